// Stop signals and thread supervision. A stop stays asked for the life of
// a process, so every stop case runs in a child process of its own.
#include "kiv/daemon.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "kiv/time.h"

namespace {

template <typename Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 2000 && !cond(); ++i) kiv::sleep_ms(5);
  return cond();
}

// The stop cases: each returns 0 when everything held, else the number of
// the check that failed, as the child's exit status.

std::atomic<int> g_hook_signal{0};
void hook(int sig) { g_hook_signal = sig; }

int signal_is_recorded_wakes_waiters_and_calls_the_hook() {
  if (kiv::stop_requested() || kiv::stop_signal() != 0 || kiv::wait_for_stop(10)) return 1;
  if (!kiv::install_stop_handlers({SIGTERM, SIGINT}, hook)) return 2;
  std::thread sender([] {
    kiv::sleep_ms(20);
    ::kill(::getpid(), SIGINT);
  });
  const bool woken = kiv::wait_for_stop(60000);
  sender.join();
  if (!woken) return 3;
  if (kiv::stop_signal() != SIGINT || g_hook_signal != SIGINT) return 4;
  ::raise(SIGTERM);
  if (kiv::stop_signal() != SIGINT) return 5;  // the first one stays
  pollfd p{kiv::stop_fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 1 || ::poll(&p, 1, 0) != 1) return 6;  // and stays readable
  return 0;
}

int blocking_call_in_the_signalled_thread_returns() {
  kiv::install_stop_handlers({SIGTERM});
  int p[2];
  if (::pipe(p) != 0) return 1;
  const pthread_t self = pthread_self();
  std::atomic<bool> returned{false};
  // Signals until the read has returned: one that comes before the read
  // starts only sets the flag.
  std::thread sender([&] {
    while (!returned) {
      pthread_kill(self, SIGTERM);
      kiv::sleep_ms(20);
    }
  });
  char c;
  // Nothing is ever written: only a signal ends the read.
  const ssize_t n = ::read(p[0], &c, 1);
  const int err = errno;
  returned = true;
  sender.join();
  return n < 0 && err == EINTR && kiv::stop_requested() ? 0 : 2;
}

int blocked_signals_land_in_the_thread_that_leaves_them_open() {
  kiv::install_stop_handlers({SIGTERM});
  kiv::block_stop_signals(true);
  sigset_t in_worker;
  sigemptyset(&in_worker);
  std::thread worker([&] { pthread_sigmask(SIG_BLOCK, nullptr, &in_worker); });
  worker.join();
  if (sigismember(&in_worker, SIGTERM) != 1) return 1;
  kiv::block_stop_signals(false);
  ::raise(SIGTERM);
  return kiv::stop_requested() && kiv::stop_signal() == SIGTERM ? 0 : 2;
}

int request_from_within_ends_the_supervision() {
  kiv::ThreadGroup threads;
  if (!threads.start("sleeper", [] { kiv::sleep_ms(60000); })) return 1;
  std::thread asker([] {
    kiv::sleep_ms(20);
    kiv::request_stop(0);
  });
  const int ended = kiv::supervise(threads, 5);
  asker.join();
  return ended == -1 && kiv::stop_signal() == 0 ? 0 : 2;
}

class StopSignals : public ::testing::Test {
 protected:
  // A plain fork: the child of a re-executing style would not start under
  // the emulator that runs the router's build. ctest runs every case in a
  // process of its own, so no other thread is forked along.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(StopSignals, ASignalIsRecordedWakesWaitersAndCallsTheHook) {
  EXPECT_EXIT(_exit(signal_is_recorded_wakes_waiters_and_calls_the_hook()), ::testing::ExitedWithCode(0), "");
}

TEST_F(StopSignals, ABlockingCallInTheSignalledThreadReturns) {
  EXPECT_EXIT(_exit(blocking_call_in_the_signalled_thread_returns()), ::testing::ExitedWithCode(0), "");
}

TEST_F(StopSignals, BlockedSignalsLandInTheThreadThatLeavesThemOpen) {
  EXPECT_EXIT(_exit(blocked_signals_land_in_the_thread_that_leaves_them_open()), ::testing::ExitedWithCode(0), "");
}

TEST_F(StopSignals, RequestStopFromWithinEndsTheSupervision) {
  EXPECT_EXIT(_exit(request_from_within_ends_the_supervision()), ::testing::ExitedWithCode(0), "");
}

TEST(ThreadGroup, NoticesAThreadThatReturnsOrExits) {
  kiv::ThreadGroup threads;
  std::atomic<bool> end_first{false}, end_second{false}, end_rest{false};
  ASSERT_TRUE(threads.start("first", [&] {
    while (!end_first) kiv::sleep_ms(1);
  }));
  ASSERT_TRUE(threads.start(
      "second",
      [&] {
        while (!end_second) kiv::sleep_ms(1);
        pthread_exit(nullptr);
      },
      256 * 1024));
  ASSERT_TRUE(threads.start("third", [&] {
    while (!end_rest) kiv::sleep_ms(1);
  }));
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.name(1), "second");
  EXPECT_EQ(threads.first_ended(), -1);

  end_second = true;
  ASSERT_TRUE(eventually([&] { return threads.first_ended() == 1; })) << "pthread_exit counts as ended";
  EXPECT_TRUE(threads.alive(0));
  EXPECT_FALSE(threads.alive(1));
  end_first = true;
  ASSERT_TRUE(eventually([&] { return threads.first_ended() == 0; }));
  end_rest = true;
  ASSERT_TRUE(eventually([&] { return !threads.alive(2); }));
}

TEST(ThreadGroup, SupervisionRunsItsPassesUntilAThreadEnds) {
  kiv::ThreadGroup threads;
  std::atomic<bool> end{false};
  ASSERT_TRUE(threads.start("steady", [] { kiv::sleep_ms(600000); }));
  ASSERT_TRUE(threads.start("mortal", [&] {
    while (!end) kiv::sleep_ms(1);
  }));
  int passes = 0;
  const int ended = kiv::supervise(threads, 1, [&] {
    if (++passes == 3) end = true;
  });
  EXPECT_EQ(ended, 1);
  EXPECT_GE(passes, 3);
}

TEST(ThreadGroup, AThreadThatCannotStartIsNotCounted) {
  kiv::ThreadGroup threads;
  // A stack size below the minimum is refused.
  EXPECT_FALSE(threads.start("tiny", [] {}, 1));
  EXPECT_EQ(threads.size(), 0u);
  EXPECT_EQ(threads.first_ended(), -1);
}

}  // namespace
