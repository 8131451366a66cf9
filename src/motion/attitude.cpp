// Attitude filter, movement and tilt alarms, and the host's movement and fall event operations.
#include "motion/attitude.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include "base/host.h"
#include "base/modes.h"
#include "link/bike_state.h"
#include "log/log.h"
#include "motion/imu.h"
#include "platform/clock.h"
#include "platform/os.h"
#include "platform/thread.h"

namespace {

constexpr auto kStartDelay = std::chrono::seconds(10);
constexpr auto kFactoryIdle = std::chrono::seconds(1);
constexpr auto kPassPeriod = std::chrono::milliseconds(100);
// pi as the single-precision constant the angles have always been computed with.
constexpr double kPi = static_cast<double>(3.1415927410125732f);

// --- motion thread state (only the motion thread, and the test reset) ---
Kalman_t KalmanX = kKalmanStart;  // roll
Kalman_t KalmanY = kKalmanStart;  // pitch
float pitch_raw = 0.0f;
float roll_raw = 0.0f;
float g_pitch = 0.0f;

struct Detector {
  float v[kDetectorSpan];
  uint8_t count;
};
Detector g_pitch_det{};
Detector g_roll_det{};
// Stops growing one past kMotionWarmup, so it cannot overflow in a long run.
int g_good_samples = 0;

// Bumped to end a running motion thread; each thread remembers the generation it started in.
std::atomic<uint32_t> g_thread_generation{0};

// --- shared flags ---
std::atomic<int> BikeMoveStatus{0};
std::atomic<uint8_t> alarm_info{0};

// --- event operations (host threads) ---
std::mutex g_event_mu;
// 1 from a movement report until the matching stop event has gone out.
int move_alarm_stats = 0;
// When the last movement and fall events went out, on the steady clock (a step of the wall clock
// must neither hold events off nor end a hold-off); empty: none yet.
std::optional<platform::Steady::time_point> move_post_mtime;
int fall_alarm_stats = 0;
std::optional<platform::Steady::time_point> fall_post_ftime;

// True while less than `seconds` have passed since `since`.
bool within(const std::optional<platform::Steady::time_point>& since, platform::Steady::time_point now,
            long seconds) {
  // An empty time holds nothing back, and the limit itself is outside: with 6 seconds, 5.9 still
  // holds and 6.0 does not.
  return since.has_value() && now - *since < std::chrono::seconds(seconds);
}

// For angles 10, 11, 12, 13, 17 the first five calls return 0; the sixth returns |17 - 10| = 7 and
// empties the window. Only the ends are compared, so a swing that comes back within the window
// does not show.
float detect(Detector* d, float angle) {
  if (d->count < kDetectorSpan) {
    d->v[d->count++] = angle;
    return 0.0f;
  }
  d->count = 0;
  return std::fabs(d->v[kDetectorSpan - 1] - d->v[0]);
}

// The host's operations, installed by the wiring (empty slots: the host has none).
std::atomic<MotionHostOps::Fn> g_host_lock{nullptr};
std::atomic<MotionHostOps::Fn> g_host_unlock{nullptr};

// The event operations call this with g_event_mu held. A host callback that called one of them
// again on the same thread would deadlock.
void send_event(const char* name, const char* value) {
  mlog(1, "%d/%s event %s/%s\n", __LINE__, __func__, name, value);
  cb_event_msg(name, value);
}

void* sensor_handle_loop(void* arg) {
  // The generation travels inside the pointer argument itself, so there is no memory to own or
  // free.
  const auto generation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  platform::sleep_for(kStartDelay);
  while (g_thread_generation.load() == generation) {
    // Factory mode suspends sampling. The generation is tested here too, otherwise a thread told
    // to end would stay as long as the mode lasts.
    while (get_factory_mode() == 1 && g_thread_generation.load() == generation) {
      platform::sleep_for(kFactoryIdle);
    }
    platform::sleep_for(kPassPeriod);
    // The thread may have been told to end during the sleep; without this test it would run one
    // more pass on the filter state.
    if (g_thread_generation.load() != generation) break;
    sensor_handle_pass();
  }
  return nullptr;
}

}  // namespace

float Kalman_getAngle(Kalman_t* k, float new_angle, float new_rate, float dt) {
  // Prediction: the gyro rate, less its estimated bias, carries the angle forward by dt.
  const float rate = new_rate - k->bias;
  k->angle += dt * rate;

  // P[0][0] must come first, since it needs the other three elements as they were before this
  // step.
  k->P[0][0] += dt * (dt * k->P[1][1] - k->P[0][1] - k->P[1][0] + k->Q_angle);
  k->P[0][1] -= dt * k->P[1][1];
  k->P[1][0] -= dt * k->P[1][1];
  k->P[1][1] += k->Q_bias * dt;

  // Correction: the gains weigh the prediction against the measurement. In the first step from
  // kKalmanStart with dt 0.1, P[0][0] is 0.005, s is 0.015 and k0 is 1/3, so a measured 9 degrees
  // at zero rate moves the angle to 3. k1 is still 0, so the bias does not change yet.
  const float s = k->P[0][0] + k->R_measure;
  const float k0 = k->P[0][0] / s;
  const float k1 = k->P[1][0] / s;

  const float y = new_angle - k->angle;
  k->angle += k0 * y;
  k->bias += k1 * y;

  // Both old values are kept because the second row needs them after the first row has been
  // overwritten.
  const float p00 = k->P[0][0];
  const float p01 = k->P[0][1];
  k->P[0][0] -= k0 * p00;
  k->P[0][1] -= k0 * p01;
  k->P[1][0] -= k1 * p00;
  k->P[1][1] -= k1 * p01;
  return k->angle;
}

float get_pitch_offset(float angle) { return detect(&g_pitch_det, angle); }
float get_roll_offset(float angle) { return detect(&g_roll_det, angle); }

// Both rules look at pitch; the roll change is only printed. A change of 50 sets the moving flag
// and the tilt bit, plus the move bit if the motor lock status is 1. The moving flag is not
// lowered here, so it stays until set_ebike_move_status changes it.
void motion_alarm_check(float pitch_change, float roll_change) {
  if (pitch_change > kMoveDegrees) {
    BikeMoveStatus.store(1);
    if (get_MotorLockStatus() == 1) alarm_info.fetch_or(kAlarmMove);
    std::printf("  angle_offset > 3,  = %.2f %.2f \r\n", static_cast<double>(pitch_change),
                static_cast<double>(roll_change));
  }
  if (pitch_change > kTiltDegrees) {
    alarm_info.fetch_or(kAlarmTilt);
    std::printf("  angle_offset > 45,   = %.2f %.2f \r\n", static_cast<double>(pitch_change),
                static_cast<double>(roll_change));
  }
}

void motion_update(const iot_gsensor_info& acc, const iot_gyroscope_info* gyro) {
  // The angle comes from the ratio to z, so it stays within -90 to 90 degrees: equal x and z give
  // 45.
  pitch_raw =
      static_cast<float>(std::atan(static_cast<double>(acc.x) / static_cast<double>(acc.z)) * 180.0 / kPi);
  roll_raw =
      static_cast<float>(-std::atan(static_cast<double>(acc.y) / static_cast<double>(acc.z)) * 180.0 / kPi);
  // Without a gyro reading only the raw angles change. The filters and detectors skip the pass, so
  // the detector window then covers more time.
  if (gyro == nullptr) return;
  g_pitch = Kalman_getAngle(&KalmanY, pitch_raw, gyro->x, kMotionDt);
  const float roll = Kalman_getAngle(&KalmanX, roll_raw, gyro->y, kMotionDt);
  const float pitch_change = get_pitch_offset(g_pitch);
  const float roll_change = get_roll_offset(roll);
  motion_alarm_check(pitch_change, roll_change);
}

int sensor_handle_pass() {
  iot_gsensor_info acc{0.0f, 0.0f, 0.0f, 0.0f};
  if (fw_gsensor_get_info(&acc) == 0) return 0;
  // The first nine good samples return here and the tenth is the first to reach the filters.
  // Failed reads neither count nor restart the warm-up.
  if (g_good_samples <= kMotionWarmup) ++g_good_samples;
  if (g_good_samples <= kMotionWarmup) return 0;
  iot_gyroscope_info gyro{0.0f, 0.0f, 0.0f};
  const bool have_gyro = fw_gyroscope_get_info(&gyro) == 1;
  motion_update(acc, have_gyro ? &gyro : nullptr);
  return have_gyro ? 1 : 0;
}

void load_sensor_loop() {
  // The thread runs as long as the global number equals the one read here. Call
  // sensor_handle_thread_destroy before starting again: two threads of one generation would share
  // the unlocked filter state.
  const uint32_t generation = g_thread_generation.load();
  const int r = platform::start_thread("motion", sensor_handle_loop,
                                       reinterpret_cast<void*>(static_cast<uintptr_t>(generation)));
  if (r != 0) mlog(0, "%d/%s motion thread not started: %d\n", __LINE__, __func__, r);
}

int sensor_handle_thread_create() {
  load_sensor_loop();
  return 1;
}

int sensor_handle_thread_destroy() {
  // Returns without waiting; the old thread notices after its current sleep, which can be the
  // ten-second start delay. A thread started afterwards carries the new number and is not
  // affected.
  g_thread_generation.fetch_add(1);
  return 1;
}

int get_ebike_move_status() { return BikeMoveStatus.load(); }
void set_ebike_move_status(int value) { BikeMoveStatus.store(value); }
uint8_t get_alarm_info_t() { return alarm_info.load(); }
void clear_alarm_info_t() { alarm_info.store(0); }
// A single atomic AND, so a bit raised at the same moment by the motion thread is not lost:
// clearing 0x02 from 0x03 leaves 0x01.
void clear_alarm_bits(uint8_t bits) { alarm_info.fetch_and(static_cast<uint8_t>(~bits)); }

void motion_host_ops_set(const MotionHostOps* ops) {
  g_host_lock.store(ops != nullptr ? ops->lock : nullptr);
  g_host_unlock.store(ops != nullptr ? ops->unlock : nullptr);
}

MotionHostOps motion_host_ops() { return MotionHostOps{g_host_lock.load(), g_host_unlock.load()}; }

extern "C" {

int post_move_alarm_msg() {
  std::lock_guard<std::mutex> lk(g_event_mu);
  move_alarm_stats = 1;
  const platform::Steady::time_point now = platform::steady_now();
  if (within(move_post_mtime, now, kMoveEventHoldoff)) return 0;
  const MotionHostOps host = motion_host_ops();
  if (iot_check_main_battery_mode() == 1 && host.lock != nullptr) host.lock(1);
  move_post_mtime = now;
  send_event("gsensor", "motion");
  return 1;
}

int post_move_alarm_stop_msg() {
  std::lock_guard<std::mutex> lk(g_event_mu);
  if (move_alarm_stats != 1) return 0;
  if (within(move_post_mtime, platform::steady_now(), kMoveStopAfter)) return 0;
  send_event("gsensor", "stop");
  move_post_mtime.reset();
  move_alarm_stats = 0;
  const MotionHostOps host = motion_host_ops();
  if (iot_check_main_battery_mode() == 1 && host.unlock != nullptr) host.unlock(1);
  return 1;
}

int post_fall_alarm_msg() {
  std::lock_guard<std::mutex> lk(g_event_mu);
  const platform::Steady::time_point now = platform::steady_now();
  // The hold-off applies only while the fall is still open. Once post_fall_alarm_normal_msg has
  // closed it, a new fall goes out immediately, even within the 180 seconds.
  if (fall_alarm_stats == 1 && within(fall_post_ftime, now, kFallEventHoldoff)) return 0;
  fall_alarm_stats = 1;
  fall_post_ftime = now;
  send_event("gsensor", "fall");
  return 1;
}

int post_fall_alarm_normal_msg() {
  std::lock_guard<std::mutex> lk(g_event_mu);
  if (fall_alarm_stats != 1) return 0;
  fall_alarm_stats = 0;
  send_event("gsensor", "normal");
  return 1;
}

}  // extern "C"

// The lock covers only the event state. The filters and detectors are reset without one, so the
// motion thread must not be running.
void motion_reset_for_test() {
  KalmanX = kKalmanStart;
  KalmanY = kKalmanStart;
  pitch_raw = roll_raw = g_pitch = 0.0f;
  g_pitch_det = Detector{};
  g_roll_det = Detector{};
  g_good_samples = 0;
  BikeMoveStatus.store(0);
  alarm_info.store(0);
  std::lock_guard<std::mutex> lk(g_event_mu);
  move_alarm_stats = fall_alarm_stats = 0;
  move_post_mtime.reset();
  fall_post_ftime.reset();
}

float motion_pitch_for_test() { return g_pitch; }
