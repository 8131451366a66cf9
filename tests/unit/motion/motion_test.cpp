// IMU access over a temp root of fake input devices, the attitude filter, the change detector,
// the alarm bits and the host's event operations.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "link/bike_state.h"
#include "link/frame.h"
#include "link/ids.h"
#include "motion/attitude.h"
#include "motion/imu.h"
#include "platform/clock.h"
#include "platform/os.h"
#include "support/temp_root.h"

namespace {

std::string input_attr(int fid, const std::string& attr) {
  return "/sys/devices/virtual/input/input" + std::to_string(fid) + "/" + attr;
}

class Imu : public ::testing::Test {
 protected:
  void SetUp() override {
    imu_reset_for_test();
    motion_reset_for_test();
  }
  void TearDown() override {
    sensor_handle_thread_destroy();  // a thread started by a detection ends at its first pass
    imu_reset_for_test();
  }
  // Device `fid` with a name and the attributes the driver offers.
  void device(int fid, const std::string& name) {
    root_.mkdir(input_attr(fid, ""));
    root_.write(input_attr(fid, "name"), name + "\n");
    for (const char* a : {"enable", "gyro_enable", "acc_range", "gyro_range", "acc_odr", "gyro_odr",
                          "anymot_threshold", "anymot_duration"}) {
      root_.write(input_attr(fid, a), "0\n");
    }
  }
  void two_sensors() {
    device(0, "mi220_accel");
    device(1, "mi220_gyro");
    root_.mkdir("/sys/bus/i2c/drivers/bmi160");
    root_.write("/sys/bus/i2c/drivers/bmi160/codec_power", "0");
    ASSERT_EQ(sensor_mdm_init(), 1);
  }
  iottest::TempRoot root_;
};

TEST_F(Imu, DetectionByName) {
  struct Case {
    std::vector<std::string> names;  // input0.. ("" = no device)
    int accel, gyro, result;
    const char* printed;
  } cases[] = {
      {{"mi220_accel", "mi220_gyro"}, 0, 1, 1, "##2 != NULL"},
      {{"", "bmi_other", "icm42607_gyro", "icm42607_accel"}, 3, 2, 1, "##1 != NULL"},
      {{"mi220_gyro", "mi220_accel", "x", "mi220_accel"}, 3, 0, 1, "--bmi160_accel_fid:3;bmi160_gyro_fid:0."},
      {{"mi220_accel"}, 0, kImuNotFound, 0, "## bmi160_gyro_fid == 0xff"},
      {{"", "mi220_gyro"}, kImuNotFound, 1, 0, "## bmi160_accel_fid == 0xff"},
      {{"mi220_gyro", "", "", "", "mi220_accel"},
       kImuNotFound,
       0,
       0,
       "## get_file_buf < 1"},  // input4 not probed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    iottest::TempRoot root;
    for (size_t i = 0; i < c.names.size(); ++i) {
      root.mkdir(input_attr(static_cast<int>(i), ""));
      if (!c.names[i].empty()) root.write(input_attr(static_cast<int>(i), "name"), c.names[i]);
    }
    if (c.accel != kImuNotFound) root.write(input_attr(c.accel, "enable"), "0");
    testing::internal::CaptureStdout();
    const int r = sensor_mdm_init();
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(get_accel_fid(), c.accel);
    EXPECT_EQ(get_gyro_fid(), c.gyro);
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    if (c.result == 1) {
      EXPECT_EQ(root.read(input_attr(c.accel, "enable")), "1");  // enabled
    }
    sensor_handle_thread_destroy();
  }
}

TEST_F(Imu, ScalesFollowTheRanges) {
  two_sensors();
  struct Case {
    int range;
    float acc, gyro;
  } cases[] = {
      {0, 16384.0f, 938.7618f}, {1, 8192.0f, 1877.5236f},  {2, 4096.0f, 3755.0473f},
      {3, 2048.0f, 7510.0946f}, {4, 16384.0f, 15020.189f}, {7, 16384.0f, 938.7618f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    root_.write(input_attr(0, "acc_range"), std::to_string(c.range) + "\n");
    root_.write(input_attr(1, "gyro_range"), std::to_string(c.range) + "\n");
    int got = -1;
    ASSERT_EQ(gsensor_get_measure_range(&got), 1);
    EXPECT_EQ(got, c.range);
    ASSERT_EQ(gyroscope_get_measure_range(&got), 1);
    EXPECT_FLOAT_EQ(get_gsensor_scale(), c.acc);
    EXPECT_NEAR(get_gyroscope_scale(), c.gyro, c.gyro * 1e-6);
  }
  // acc_range 2: 4096 counts per g
  root_.write(input_attr(0, "acc_range"), "2");
  gsensor_get_measure_range(nullptr);
  root_.write(input_attr(0, "acc_value"), "4096 0 -4096\n");
  iot_gsensor_info a{9, 9, 9, 9};
  ASSERT_EQ(iot_get_gsensor_info(&a), 1);
  EXPECT_FLOAT_EQ(a.x, 1.0f);
  EXPECT_FLOAT_EQ(a.y, 0.0f);
  EXPECT_FLOAT_EQ(a.z, -1.0f);
  EXPECT_FLOAT_EQ(a.t, 0.0f);
  // gyro_range 0: 938 counts are about 0.9992 rad/s
  root_.write(input_attr(1, "gyro_range"), "0");
  gyroscope_get_measure_range(nullptr);
  root_.write(input_attr(1, "gyro_value"), "938 -938 0");
  iot_gyroscope_info g{};
  ASSERT_EQ(iot_get_gyroscope_info(&g), 1);
  EXPECT_NEAR(g.x, 0.9992, 1e-4);
  EXPECT_NEAR(g.y, -0.9992, 1e-4);
  // through the device operations table's slots
  EXPECT_EQ(opencpu_get_gyroscope_info(&g), 1);
}

TEST_F(Imu, BadSamplesFail) {
  two_sensors();
  struct Case {
    const char* text;
    const char* printed;
  } cases[] = {{"1", "## rtn < 2"}, {"12 34", "## rtn != 3"}, {"a b c", "## rtn != 3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    root_.write(input_attr(0, "acc_value"), c.text);
    iot_gsensor_info a{5, 5, 5, 5};
    testing::internal::CaptureStdout();
    EXPECT_EQ(iot_get_gsensor_info(&a), 0);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    EXPECT_NE(out.find("## get gsensor failed"), std::string::npos) << out;
    EXPECT_EQ(a.x + a.y + a.z + a.t, 0.0f);
  }
  iot_gyroscope_info g{};
  EXPECT_EQ(iot_get_gyroscope_info(&g), 0);  // no gyro_value node
}

// Descriptors of this process open on a file.
int open_on(const std::string& path) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

// The ten-a-second samples are read from descriptors that stay open (one read call per sample),
// and each read sees the value the driver shows now.
TEST_F(Imu, SamplesAreReadThroughDescriptorsThatStayOpen) {
  two_sensors();
  const std::string acc = root_.path(input_attr(0, "acc_value"));
  const std::string gyro = root_.path(input_attr(1, "gyro_value"));
  root_.write(input_attr(1, "gyro_value"), "0 0 0");
  for (int round = 0; round < 3; ++round) {
    root_.write(input_attr(0, "acc_value"), std::to_string(1000 * (round + 1)) + " 0 16384\n");
    iot_gsensor_info a{};
    ASSERT_EQ(iot_get_gsensor_info(&a), 1);
    EXPECT_FLOAT_EQ(a.x, 1000.0f * static_cast<float>(round + 1) / 16384.0f);
    iot_gyroscope_info g{};
    ASSERT_EQ(iot_get_gyroscope_info(&g), 1);
    EXPECT_EQ(open_on(acc), 1);
    EXPECT_EQ(open_on(gyro), 1);
  }
  imu_reset_for_test();  // a new detection lets them go
  EXPECT_EQ(open_on(acc), 0);
  EXPECT_EQ(open_on(gyro), 0);
}

TEST_F(Imu, SettersKeepTheirBounds) {
  two_sensors();
  using Setter = int (*)(int);
  struct Case {
    Setter set;
    int fid;
    const char* attr;
    int value, result;
  } cases[] = {
      {fw_gsensor_set_sampled_frequency, 0, "acc_odr", 4, -1},
      {fw_gsensor_set_sampled_frequency, 0, "acc_odr", 8, 1},
      {fw_gsensor_set_sampled_frequency, 0, "acc_odr", 13, -1},
      {fw_gyroscope_set_sampled_frequency, 1, "gyro_odr", 5, 1},
      {fw_gyroscope_set_sampled_frequency, 1, "gyro_odr", 12, 1},
      {fw_gsensor_set_threshold, 0, "anymot_threshold", 0, -1},
      {fw_gsensor_set_threshold, 0, "anymot_threshold", 256, -1},
      {fw_gsensor_set_threshold, 0, "anymot_threshold", 255, 1},
      {fw_gsensor_set_duration, 0, "anymot_duration", 3, 1},
      {fw_gsensor_set_duration, 0, "anymot_duration", -1, -1},
      {fw_gsensor_set_measure_range, 0, "acc_range", 4, -1},
      {fw_gsensor_set_measure_range, 0, "acc_range", 3, 1},
      {fw_gyroscope_set_measure_range, 1, "gyro_range", 5, -1},
      {fw_gyroscope_set_measure_range, 1, "gyro_range", 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.attr) + "=" + std::to_string(c.value));
    root_.write(input_attr(c.fid, c.attr), "x");
    EXPECT_EQ(c.set(c.value), c.result);
    EXPECT_EQ(root_.read(input_attr(c.fid, c.attr)), c.result == 1 ? std::to_string(c.value) : "x");
  }
  // the range setters replaced the scales
  EXPECT_FLOAT_EQ(get_gsensor_scale(), 2048.0f);
  EXPECT_NEAR(get_gyroscope_scale(), 15020.189f, 0.01f);
  int odr = 0;
  EXPECT_EQ(fw_gsensor_get_sampled_frequency(&odr), 1);
  EXPECT_EQ(odr, 0);  // the 13 was refused, the test's "x" stays
  root_.write(input_attr(0, "acc_odr"), "9\n");
  EXPECT_EQ(fw_gsensor_get_sampled_frequency(&odr), 1);
  EXPECT_EQ(odr, 9);
  // a write that fails (no such node) reports 0
  std::remove(root_.path(input_attr(0, "anymot_duration")).c_str());
  EXPECT_EQ(fw_gsensor_set_duration(1), 0);
  EXPECT_EQ(fw_gyroscope_get_sampled_frequency(nullptr), 1);
  std::remove(root_.path(input_attr(1, "gyro_odr")).c_str());
  EXPECT_EQ(fw_gyroscope_get_sampled_frequency(&odr), 0);
}

TEST_F(Imu, SensitivityLevel) {
  int level = -1;
  EXPECT_EQ(iot_get_measure_gsensor(&level), 1);
  EXPECT_EQ(level, kDefaultSensorLevel);
  EXPECT_EQ(iot_set_measure_gsensor(7), 1);
  iot_get_measure_gsensor(&level);
  EXPECT_EQ(level, 7);
}

// --- attitude ---

// The same filter in double precision, written out here from the step's equations.
struct RefFilter {
  double angle = 0, bias = 0, p00 = 0, p01 = 0, p10 = 0, p11 = 0;
  double step(double a, double w, double dt) {
    angle += dt * (w - bias);
    p00 += dt * (dt * p11 - p01 - p10 + 0.05);
    p01 -= dt * p11;
    p10 -= dt * p11;
    p11 += 0.0003 * dt;
    const double s = p00 + 0.01, k0 = p00 / s, k1 = p10 / s, y = a - angle;
    angle += k0 * y;
    bias += k1 * y;
    const double o00 = p00, o01 = p01;
    p00 -= k0 * o00;
    p01 -= k0 * o01;
    p10 -= k1 * o00;
    p11 -= k1 * o01;
    return angle;
  }
};

TEST(Attitude, KalmanStep) {
  Kalman_t k = kKalmanStart;
  // first step by hand: P00 = 0.005, S = 0.015, K0 = 1/3, angle = 10/3
  EXPECT_NEAR(Kalman_getAngle(&k, 10.0f, 0.0f, 0.1f), 10.0 / 3.0, 1e-5);
  EXPECT_NEAR(k.P[0][0], 0.005 * 2.0 / 3.0, 1e-7);
  EXPECT_NEAR(k.P[1][1], 0.00003, 1e-9);
  Kalman_t f = kKalmanStart;
  RefFilter ref;
  for (int i = 0; i < 200; ++i) {
    const double a = 30.0 * std::sin(i * 0.07) + (i % 7) * 0.5;
    const double w = 0.4 * std::cos(i * 0.11);
    const double want = ref.step(a, w, 0.1);
    ASSERT_NEAR(Kalman_getAngle(&f, static_cast<float>(a), static_cast<float>(w), 0.1f), want, 1e-3) << i;
  }
  EXPECT_NEAR(f.bias, ref.bias, 1e-4);
}

TEST(Attitude, ChangeDetectorWindow) {
  motion_reset_for_test();
  const float first[] = {1, 2, 3, 4, 11};
  for (float v : first) EXPECT_EQ(get_pitch_offset(v), 0.0f);
  EXPECT_FLOAT_EQ(get_pitch_offset(500.0f), 10.0f);  // sixth call: |v4 - v0|, 500 not stored
  const float second[] = {20, 0, 0, 0, 5};
  for (float v : second) EXPECT_EQ(get_pitch_offset(v), 0.0f);
  EXPECT_FLOAT_EQ(get_pitch_offset(0.0f), 15.0f);
  // roll has its own window
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get_roll_offset(static_cast<float>(-i)), 0.0f);
  EXPECT_FLOAT_EQ(get_roll_offset(0.0f), 4.0f);
}

// The motor controller's answer to a lock command sets or clears the lock bit of the bike state.
void motor_lock(bool on) {
  uint8_t f[32];
  const uint8_t state = on ? 1 : 0;
  const int n = frame_build(f, sizeof f, ADDR_REMOTE, ADDR_MOTOR, MSG_MOTOR_LOCK, &state, 1);
  ASSERT_GT(n, 0);
  ASSERT_EQ(handle_cmd_motor_lock(f, n), 0);
  ASSERT_EQ(get_MotorLockStatus(), on ? 1 : 0);
}

TEST(Attitude, MovementBitNeedsTheMotorLock) {
  bike_state_reset_for_test();
  struct Case {
    bool locked;
    float pitch_change;
    uint8_t bits;
  } cases[] = {
      {false, 10.0f, 0},
      {true, 10.0f, kAlarmMove},
      {true, 3.0f, 0},
      {true, 50.0f, kAlarmMove | kAlarmTilt},
      {false, 50.0f, kAlarmTilt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.locked << " " << c.pitch_change);
    motion_reset_for_test();
    motor_lock(c.locked);
    motion_alarm_check(c.pitch_change, 0.0f);
    EXPECT_EQ(get_alarm_info_t(), c.bits);
  }
  bike_state_reset_for_test();
}

TEST(Attitude, AlarmRules) {
  struct Case {
    float pitch_change;
    int moving;
    uint8_t bits;
  } cases[] = {
      {0.0f, 0, 0},  {3.0f, 0, 0},           {3.5f, 1, 0},           {10.0f, 1, 0},
      {45.0f, 1, 0}, {45.5f, 1, kAlarmTilt}, {90.0f, 1, kAlarmTilt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pitch_change);
    motion_reset_for_test();
    testing::internal::CaptureStdout();
    motion_alarm_check(c.pitch_change, 1.25f);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(get_ebike_move_status(), c.moving);
    // the motor lock is not engaged here: no movement alarm bit
    EXPECT_EQ(get_alarm_info_t(), c.bits);
    EXPECT_EQ(out.find("angle_offset > 45,") != std::string::npos, c.bits == kAlarmTilt) << out;
  }
  clear_alarm_info_t();
  EXPECT_EQ(get_alarm_info_t(), 0);
}

// Samples read from the fake nodes: the warm-up, then a bike knocked over on its side.
TEST_F(Imu, WarmUpThenKnockedOverRaisesTheTiltBit) {
  two_sensors();
  sensor_handle_thread_destroy();
  root_.write(input_attr(0, "acc_value"), "0 0 16384");
  root_.write(input_attr(1, "gyro_value"), "0 0 0");
  for (int i = 1; i <= kMotionWarmup; ++i) EXPECT_EQ(sensor_handle_pass(), 0) << i;
  // upright for five windows and the first sample of the next
  for (int i = 0; i < 31; ++i) ASSERT_EQ(sensor_handle_pass(), 1);
  EXPECT_EQ(get_alarm_info_t(), 0);
  EXPECT_EQ(get_ebike_move_status(), 0);
  // falls onto its side within 0.3 s: 30, 60, then 89 degrees
  for (const char* v : {"8192 0 14189", "14189 0 8192", "16381 0 286"}) {
    root_.write(input_attr(0, "acc_value"), v);
    sensor_handle_pass();
  }
  for (int i = 0; i < 2; ++i) sensor_handle_pass();
  EXPECT_GT(motion_pitch_for_test(), 80.0f);
  EXPECT_EQ(get_alarm_info_t(), kAlarmTilt);
  EXPECT_EQ(get_ebike_move_status(), 1);
  // lying still: once the filter has settled (two windows), later windows see no change
  for (int i = 0; i < 12; ++i) sensor_handle_pass();
  clear_alarm_info_t();
  set_ebike_move_status(0);
  for (int i = 0; i < 60; ++i) sensor_handle_pass();
  EXPECT_EQ(get_alarm_info_t(), 0);
  EXPECT_EQ(get_ebike_move_status(), 0);
  // a failed gyro read (nothing to read) skips the filters
  root_.write(input_attr(1, "gyro_value"), "");
  EXPECT_EQ(sensor_handle_pass(), 0);
}

// The hold-offs run on the service's steady clock, stepped here.
TEST(MotionEvents, HoldOffs) {
  iottest::TempRoot root;
  motion_reset_for_test();
  platform::freeze_clock_for_test();  // exact steps: the boundaries are to the second
  platform::Steady::time_point t0 = platform::steady_now();
  auto at = [&t0](int dt) {
    platform::Steady::duration ahead = t0 + std::chrono::seconds(dt) - platform::steady_now();
    platform::advance_for_test(ahead);
  };
  struct Step {
    int dt;
    int (*op)();
    int sent;
  } steps[] = {
      {0, post_move_alarm_msg, 1},          {5, post_move_alarm_msg, 0},  // within 6 s: one event
      {30, post_move_alarm_stop_msg, 0},    {60, post_move_alarm_stop_msg, 1},
      {61, post_move_alarm_stop_msg, 0},                                    // no movement pending
      {62, post_move_alarm_msg, 1},         {68, post_move_alarm_msg, 1},   // 6 s after the last
      {100, post_fall_alarm_normal_msg, 0},                                 // no fall yet
      {100, post_fall_alarm_msg, 1},        {200, post_fall_alarm_msg, 0},  // within 180 s
      {200, post_fall_alarm_normal_msg, 1}, {201, post_fall_alarm_msg, 1},  // after normal: at once
      {381, post_fall_alarm_msg, 1},                                        // 180 s after the last
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.dt);
    at(s.dt);
    EXPECT_EQ(s.op(), s.sent);
  }
  platform::set_clock_scale_for_test(1);
}

// Setting the wall clock (time sync, the cloud's time) neither holds events off nor ends a
// hold-off early.
TEST(MotionEvents, WallClockStepsDoNotMoveTheHoldOffs) {
  iottest::TempRoot root;
  motion_reset_for_test();
  constexpr time_t t0 = 1700000000;
  auto wall = [](time_t t) {
    timespec ts{t, 0};
    ASSERT_EQ(platform::set_wall(ts), 0);
  };
  wall(t0);
  EXPECT_EQ(post_move_alarm_msg(), 1);
  wall(t0 + 86400);  // a day forward: still within the 6 s
  EXPECT_EQ(post_move_alarm_msg(), 0);
  platform::advance_for_test(std::chrono::seconds(7));
  wall(t0 - 3600);  // an hour back, 7 s later: the hold-off is over
  EXPECT_EQ(post_move_alarm_msg(), 1);
  EXPECT_EQ(post_fall_alarm_msg(), 1);
  wall(t0 + 3600);
  EXPECT_EQ(post_fall_alarm_msg(), 0);
  wall(t0);
}

// The host's movement lock: taken with a movement event and released with its stop, only while
// the unit runs from the main battery; without host operations the events go out all the same.
int g_host_locks = 0;
int g_host_unlocks = 0;
TEST(MotionEvents, HostLockFollowsTheMovementOnTheMainBattery) {
  iottest::TempRoot root;
  platform::freeze_clock_for_test();
  const MotionHostOps ops{[](int v) { return g_host_locks += v; }, [](int v) { return g_host_unlocks += v; }};
  struct Case {
    bool installed;
    uint16_t backup_mv;  // the host's backup-battery report (state 1)
    int locks;           // lock and unlock calls of one movement and its stop
  } cases[] = {{true, 0, 1}, {true, 3900, 0}, {false, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.installed << "/" << c.backup_mv);
    motion_reset_for_test();
    motion_host_ops_set(c.installed ? &ops : nullptr);
    set_lpm_backup_battery(c.backup_mv, 1);
    g_host_locks = g_host_unlocks = 0;
    EXPECT_EQ(post_move_alarm_msg(), 1);
    EXPECT_EQ(g_host_locks, c.locks);
    EXPECT_EQ(g_host_unlocks, 0);
    platform::advance_for_test(std::chrono::seconds(61));
    EXPECT_EQ(post_move_alarm_stop_msg(), 1);
    EXPECT_EQ(g_host_unlocks, c.locks);
  }
  motion_host_ops_set(nullptr);
  set_lpm_backup_battery(0, 0);
  platform::set_clock_scale_for_test(1);
}

}  // namespace
