#pragma once
// A process that dies of a fatal signal leaves its stack on the standard error stream
// (the log), so a crash inside a library still says where it came from.

namespace pelko::host {

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT once. Each writes
// the signal and a backtrace with async-signal-safe calls only, then hands the signal to
// the handler installed before (the web engine's own, else the default: the process ends
// as it would have, core dump included). Installed once the web view exists, so that it
// runs first also for a fault that the engine's handler would pass on.
void install_crash_trace();

// The web engine suspends its threads with SIGUSR1 and its handler crashes on one it did
// not send. Once the engine has installed it, a SIGUSR1 from anywhere but a thread of this
// process is written to the standard error with its sender and otherwise ignored.
void guard_engine_suspend_signal();

}  // namespace pelko::host
