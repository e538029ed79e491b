#include "host/crash_trace.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// A process that dies of a fault says so on its standard error, with the stack it died on,
// and still dies of that signal.
TEST(CrashTraceDeathTest, AFaultLeavesItsBacktraceAndStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGSEGV, SIGABRT}) {
    EXPECT_EXIT(
        {
          pelko::host::install_crash_trace();
          std::raise(sig);
        },
        testing::KilledBySignal(sig),
        "pelko-clips: fatal signal [0-9]+ \\(SIG[A-Z]+\\), backtrace:\n.*\\[0x[0-9a-f]+\\]")
        << "signal " << sig;
  }
}

}  // namespace
