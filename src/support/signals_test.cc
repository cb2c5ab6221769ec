// Unit tests of caught signals: noted while caught, acting once released.
#include "support/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

namespace {

// Caught, the signal is only noted; released, it ends the process as its
// default action would.
TEST(TerminatingSignals, ACaughtSignalActsWhenReleased) {
  EXPECT_EXIT(
      {
        catch_terminating_signals();
        raise(SIGTERM);
        raise(SIGHUP);  // the first one counts
        if (caught_terminating_signal() != SIGTERM) _exit(3);
        release_terminating_signals();
        _exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
}

TEST(TerminatingSignals, AnIgnoredSignalStaysIgnoredAndNothingCaughtRaisesNothing) {
  EXPECT_EXIT(
      {
        signal(SIGUSR1, SIG_IGN);
        catch_terminating_signals();
        raise(SIGUSR1);
        if (caught_terminating_signal() != 0) _exit(3);
        release_terminating_signals();
        if (signal(SIGUSR1, SIG_DFL) != SIG_IGN) _exit(4);
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Every signal whose default action ends the process is caught and acts
// when released, the real-time ones included; those whose default action
// is to be ignored, to stop or to go on, SIGKILL and the fault signals are
// left as they were.
TEST(TerminatingSignals, TheCaughtSetIsEverySignalThatEndsTheProcessByDefault) {
  std::vector<int> caught = {SIGHUP,  SIGINT,    SIGQUIT, SIGTRAP, SIGABRT,   SIGUSR1,
                             SIGUSR2, SIGPIPE,   SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                             SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
  for (int number = SIGRTMIN; number <= SIGRTMAX; number++) caught.push_back(number);
  for (int number : caught) {
    SCOPED_TRACE(number);
    EXPECT_EXIT(
        {
          catch_terminating_signals();
          raise(number);
          if (caught_terminating_signal() != number) _exit(3);
          release_terminating_signals();
          _exit(0);
        },
        testing::KilledBySignal(number), "");
  }
  for (int number : {SIGCHLD, SIGURG, SIGWINCH, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU,
                     SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    SCOPED_TRACE(number);
    EXPECT_EXIT(
        {
          // A sanitizer runtime may have its own handler for a fault signal.
          struct sigaction before {};
          sigaction(number, nullptr, &before);
          catch_terminating_signals();
          struct sigaction now {};
          sigaction(number, nullptr, &now);
          _exit(now.sa_handler == before.sa_handler ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
