// Unit tests of caught signals: noted while caught, acting once released.
#include "support/signals.h"

#include <gtest/gtest.h>

#include <csignal>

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

}  // namespace
