#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/thread.h"

namespace {

using namespace std::chrono_literals;

struct ClockScale : ::testing::Test {
  void SetUp() override { platform::set_clock_scale_for_test(1); }
  void TearDown() override { platform::set_clock_scale_for_test(1); }
};

TEST_F(ClockScale, ScaledSleepTakesLessRealTimeAndMovesTheServiceClock) {
  platform::set_clock_scale_for_test(100);
  auto real0 = std::chrono::steady_clock::now();
  auto svc0 = platform::steady_now();
  platform::sleep_for(2s);
  auto real = std::chrono::steady_clock::now() - real0;
  auto svc = platform::steady_now() - svc0;
  EXPECT_GE(svc, 2s);
  EXPECT_LT(real, 2s);  // 20 ms expected; 2 s would mean the scale was ignored
}

TEST_F(ClockScale, ClockStaysContinuousAcrossScaleChanges) {
  auto a = platform::steady_now();
  platform::set_clock_scale_for_test(50);
  auto b = platform::steady_now();
  platform::set_clock_scale_for_test(1);
  auto c = platform::steady_now();
  EXPECT_LE(a, b);
  EXPECT_LE(b, c);
  EXPECT_LT(c - a, 1s);
}

TEST_F(ClockScale, FrozenClockMovesOnlyByItsSteps) {
  platform::freeze_clock_for_test();
  auto a = platform::steady_now();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(platform::steady_now(), a);
  platform::advance_for_test(6s);
  EXPECT_EQ(platform::steady_now() - a, 6s);
  platform::set_clock_scale_for_test(1);  // runs again, from where it stood
  auto b = platform::steady_now();
  EXPECT_GE(b - a, 6s);
  EXPECT_LT(b - a, 7s);
}

TEST_F(ClockScale, StepForwardEndsAPendingSleepAndWait) {
  std::atomic<bool> woke{false};
  std::thread t([&] {
    platform::sleep_for(1h);
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  platform::advance_for_test(2h);
  t.join();
  EXPECT_TRUE(woke);

  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(m);
  std::thread stepper([] {
    std::this_thread::sleep_for(20ms);
    platform::advance_for_test(2h);
  });
  bool r = platform::wait_for(cv, lk, 1h, [] { return false; });
  stepper.join();
  EXPECT_FALSE(r);
}

TEST_F(ClockScale, WaitReturnsAsSoonAsThePredicateHolds) {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    std::lock_guard<std::mutex> g(m);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(m);
  EXPECT_TRUE(platform::wait_for(cv, lk, 1h, [&] { return ready; }));
  lk.unlock();
  t.join();
}

// A periodic loop's schedule: the work of a pass and a late wake-up do not stretch the period,
// a stall longer than a period starts the schedule again from now (no burst of passes).
TEST(Period, ScheduleIgnoresWorkAndRestartsAfterAStall) {
  using platform::Steady;
  const Steady::time_point t0{};
  struct Case {
    Steady::duration last, now, expect;  // from t0
  };
  const Case cases[] = {
      {0s, 300ms, 1s},    // 300 ms of work: the next pass is still at 1 s
      {1s, 1050ms, 2s},   // woke 50 ms late (slack): 2 s, not 2.05 s
      {9s, 9999ms, 10s},  // ten passes end at 10 s
      {2s, 3s, 3s},       // exactly one period late: now
      {2s, 7s, 7s},       // a 5 s stall: from now, no catch-up burst
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::next_period(t0 + c.last, 1s, t0 + c.now), t0 + c.expect);
  }
}

std::atomic<int> g_ran{0};
void* record_name(void* arg) {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  *static_cast<std::string*>(arg) = name;
  g_ran = 1;
  return nullptr;
}

TEST(StartThread, NamesTheThreadAndCutsLongNames) {
  std::string seen;
  ASSERT_EQ(platform::start_thread("a-very-long-thread-name", record_name, &seen), 0);
  for (int i = 0; i < 500 && g_ran.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(g_ran.load(), 1);
  EXPECT_EQ(seen, std::string("a-very-long-thread-name").substr(0, platform::kThreadNameMax));
}

}  // namespace
