// The handler that notes a terminating signal, and the signal raised again
// once released.
#include "support/signals.h"

#include <atomic>
#include <csignal>

namespace {

// Signal numbers run from 1 to SIGRTMAX, below NSIG.
bool installed[NSIG];

// Lock-free, so that the handler may write it; read by every thread.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The default actions of signal(7): every signal ends the process but those
// that are ignored, stop the process or let it go on by default. The
// real-time signals end it too, whatever their number.
bool ends_the_process_by_default(int signal_number) {
  switch (signal_number) {
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
    case SIGCONT:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU: return false;
    default: return true;
  }
}

// A fault signal comes back at once when its handler returns, since the
// instruction that failed runs again; blocking one has no defined outcome.
bool is_fault_signal(int signal_number) {
  return signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGFPE ||
         signal_number == SIGILL;
}

bool may_be_caught(int signal_number) {
  return signal_number != SIGKILL && ends_the_process_by_default(signal_number) &&
         !is_fault_signal(signal_number);
}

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
  // The numbers that the C library keeps for itself, between the classic
  // signals and SIGRTMIN, are refused by sigaction and so left out.
  for (int number = 1; number <= SIGRTMAX; number++) {
    struct sigaction inherited {};
    installed[number] =
        may_be_caught(number) && sigaction(number, nullptr, &inherited) == 0 &&
        inherited.sa_handler == SIG_DFL && sigaction(number, &noting, nullptr) == 0;
  }
}

int caught_terminating_signal() { return caught.load(std::memory_order_relaxed); }

void unblock_caught_terminating_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int number = 1; number <= SIGRTMAX; number++)
    if (installed[number]) sigaddset(&set, number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void release_terminating_signals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int number = 1; number <= SIGRTMAX; number++) {
    if (installed[number]) sigaction(number, &default_action, nullptr);
    installed[number] = false;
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
  for (int number = 1; number <= SIGRTMAX; number++)
    if (is_fault_signal(number)) sigdelset(&set, number);
  sigprocmask(SIG_BLOCK, &set, previous);
}

void restore_signal_mask(const sigset_t* previous) {
  sigprocmask(SIG_SETMASK, previous, nullptr);
}
