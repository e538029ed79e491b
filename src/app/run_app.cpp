/*
 * Sets up logging from the environment, then ends the process with status 0.
 */
#include "src/app/run_app.h"

#include <cstdlib>

#include "src/common/log.h"

namespace pelko::app {

void run_app(int, char**) {
  log::install_from_environment();
  std::exit(0);
}

}  // namespace pelko::app
