#pragma once
// pick_music: a native open dialog for one audio track.
#include "base/invocation.h"

namespace pelko::rpc {

// Task body: shows the dialog (blocking this worker), allows the chosen file's
// folder in the asset scope without its subfolders, replies {"path","name"} or null.
void pick_music(invocation::Invocation& inv);

}  // namespace pelko::rpc
