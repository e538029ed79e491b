#include "host/crash_trace.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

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

volatile sig_atomic_t engine_calls = 0;
void engine_handler(int, siginfo_t*, void*) { engine_calls = engine_calls + 1; }

// The engine's suspension signal still reaches its handler from a thread of the process;
// one sent by another process is logged with its sender and reaches nothing.
TEST(CrashTraceDeathTest, ASuspendSignalFromAnotherProcessIsIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct sigaction engine {};
        engine.sa_sigaction = engine_handler;
        engine.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&engine.sa_mask);
        ::sigaction(SIGUSR1, &engine, nullptr);
        pelko::host::guard_engine_suspend_signal();
        ::pthread_kill(::pthread_self(), SIGUSR1);
        const int own = engine_calls;
        if (pid_t sender = ::fork(); sender == 0) {
          ::kill(::getppid(), SIGUSR1);
          ::_exit(0);
        } else {
          ::waitpid(sender, nullptr, 0);
        }
        std::exit(own == 1 && engine_calls == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "pelko-clips: ignored SIGUSR1 from process [1-9][0-9]*\n");
}

}  // namespace
