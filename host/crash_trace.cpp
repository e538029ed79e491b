#include "host/crash_trace.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace pelko::host {

namespace {

constexpr std::array kFatal = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The handler each signal had before: the engine of the web view keeps its own for faults
// it causes on purpose, and gets the signal after the trace.
struct sigaction previous[NSIG];

void write_text(const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// `text` followed by the decimal digits of `value`, in `line`.
void put_number(char (&line)[96], const char* text, long value) {
  std::strcpy(line, text);
  char digits[24];
  int n = 0;
  for (unsigned long v = value < 0 ? 0 : static_cast<unsigned long>(value); n == 0 || v > 0; v /= 10)
    digits[n++] = static_cast<char>('0' + v % 10);
  std::size_t at = std::strlen(line);
  while (n > 0) line[at++] = digits[--n];
  line[at] = '\0';
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  // A second fault while tracing (or in another thread) is not traced again.
  static volatile sig_atomic_t tracing = 0;
  if (!tracing) {
    tracing = 1;
    char line[96];
    put_number(line, "pelko-clips: fatal signal ", sig);
    std::strcat(line, " ");
    // strsignal is not safe here; the short names of the few signals handled are.
    const char* name = sig == SIGSEGV  ? "(SIGSEGV)"
                       : sig == SIGBUS ? "(SIGBUS)"
                       : sig == SIGILL ? "(SIGILL)"
                       : sig == SIGFPE ? "(SIGFPE)"
                                       : "(SIGABRT)";
    write_text(line);
    write_text(name);
    write_text(", backtrace:\n");
    void* frames[64];
    int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  }
  struct sigaction before = previous[sig];
  if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler == SIG_IGN) before.sa_handler = SIG_DFL;
  ::sigaction(sig, &before, nullptr);
  // A fault happens again when the instruction runs again, now meeting the earlier handler;
  // a signal that was sent (abort(), kill) is sent again.
  if (sig == SIGABRT || !info || info->si_code <= 0) ::raise(sig);
}

struct sigaction engine_suspend;

// The engine's handler takes every SIGUSR1 for one of its own thread suspensions and
// crashes on any other. Its own come from a thread of this process (pthread_kill).
void on_suspend_signal(int sig, siginfo_t* info, void* context) {
  if (info && info->si_code == SI_TKILL && info->si_pid == ::getpid()) {
    if (engine_suspend.sa_flags & SA_SIGINFO)
      engine_suspend.sa_sigaction(sig, info, context);
    else
      engine_suspend.sa_handler(sig);
    return;
  }
  // The interrupted thread goes on: it must find errno as it left it.
  const int saved_errno = errno;
  char line[96];
  put_number(line, "pelko-clips: ignored SIGUSR1 from process ", info ? info->si_pid : 0);
  std::strcat(line, "\n");
  write_text(line);
  errno = saved_errno;
}

}  // namespace

void guard_engine_suspend_signal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGUSR1, nullptr, &current) != 0) return;
    const bool handled = (current.sa_flags & SA_SIGINFO)
                             ? current.sa_sigaction != nullptr
                             : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    // No handler of the engine's: a stray signal has its usual effect.
    if (!handled) return;
    engine_suspend = current;
    struct sigaction sa = current;
    sa.sa_sigaction = on_suspend_signal;
    sa.sa_flags |= SA_SIGINFO;
    ::sigaction(SIGUSR1, &sa, nullptr);
  });
}

void install_crash_trace() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace() loads its unwinder on first use, which is not safe inside a handler.
    void* warm[1];
    (void)::backtrace(warm, 1);
    // A stack overflow leaves no stack to run the handler on: it gets one of its own.
    static std::array<char, 64 * 1024> alt_stack;
    stack_t ss{};
    ss.ss_sp = alt_stack.data();
    ss.ss_size = alt_stack.size();
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
    for (int sig : kFatal) ::sigaction(sig, &sa, &previous[sig]);
  });
}

}  // namespace pelko::host
