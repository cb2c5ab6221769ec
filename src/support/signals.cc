// The handler that notes a terminating signal, and the signal raised again
// once released.
#include "support/signals.h"

#include <atomic>
#include <csignal>
#include <initializer_list>

namespace {

constexpr int kCaught[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGUSR1,
                           SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};
constexpr int kCount = sizeof kCaught / sizeof kCaught[0];

// Lock-free, so that the handler may write it; read by every thread.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);
bool installed[kCount];

extern "C" void note_signal(int signal_number) {
  int none = 0;
  caught.compare_exchange_strong(none, signal_number, std::memory_order_relaxed);
}

}  // namespace

void catch_terminating_signals() {
  caught.store(0, std::memory_order_relaxed);
  struct sigaction noting {};
  noting.sa_handler = note_signal;
  noting.sa_flags = SA_RESTART;
  sigfillset(&noting.sa_mask);
  for (int i = 0; i < kCount; i++) {
    struct sigaction inherited {};
    installed[i] = sigaction(kCaught[i], nullptr, &inherited) == 0 &&
                   inherited.sa_handler == SIG_DFL &&
                   sigaction(kCaught[i], &noting, nullptr) == 0;
  }
}

int caught_terminating_signal() { return caught.load(std::memory_order_relaxed); }

void unblock_caught_terminating_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int i = 0; i < kCount; i++)
    if (installed[i]) sigaddset(&set, kCaught[i]);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void release_terminating_signals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int i = 0; i < kCount; i++) {
    if (installed[i]) sigaction(kCaught[i], &default_action, nullptr);
    installed[i] = false;
  }
  int signal_number = caught_terminating_signal();
  if (signal_number == 0) return;
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
}

void block_terminating_signals(sigset_t* previous) {
  sigset_t set;
  sigfillset(&set);
  // A fault signal that is blocked while the fault happens has no defined
  // outcome; these stay deliverable.
  for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
    sigdelset(&set, signal_number);
  sigprocmask(SIG_BLOCK, &set, previous);
}

void restore_signal_mask(const sigset_t* previous) {
  sigprocmask(SIG_SETMASK, previous, nullptr);
}
