// Attitude and alarms: a motion thread samples the IMU ten times a second, filters pitch and
// roll with one two-state (angle, rate bias) Kalman filter per axis, and watches the pitch change
// over a short window. A change above kMoveDegrees marks the bike as moving (the GPS loop reacts)
// and, with the motor lock engaged, raises the movement alarm bit; a change above kTiltDegrees
// raises the tilt alarm bit. The bits accumulate until telemetry reads and clears them.
//
// Separately, four event operations that the host may call report movement and falls through
// the host's event callback, with hold-off times on the wall clock.
//
// Flags and bits are atomics (the motion thread sets, the GPS loop and the report thread read
// and clear); the filters and detectors belong to the motion thread.
#pragma once

#include <cstdint>

#include "iotsvr.h"

// Pitch change thresholds, degrees. The tilt threshold is 45 degrees (the log line says so): the
// window sees a fall only partly, and at 45 a fall that takes 0.1 to 0.5 s is still caught in four
// of the six window phases, where 60 catches it in one to three.
inline constexpr float kMoveDegrees = 3.0f;
inline constexpr float kTiltDegrees = 45.0f;

// Alarm bits.
inline constexpr uint8_t kAlarmTilt = 0x01;
inline constexpr uint8_t kAlarmMove = 0x02;

// Filter step, seconds (fixed, whatever the real pass period).
inline constexpr float kMotionDt = 0.1f;
// Good acceleration samples that only warm up before the filters see any.
inline constexpr int kMotionWarmup = 9;
// Change detector: kDetectorSpan values stored, the change returned on the next call.
inline constexpr int kDetectorSpan = 5;

// Hold-offs of the event operations, seconds.
inline constexpr long kMoveEventHoldoff = 6;
inline constexpr long kMoveStopAfter = 60;
inline constexpr long kFallEventHoldoff = 180;

// One axis of the filter (angles in degrees, as the raw angles come).
struct Kalman_t {
  float Q_angle;
  float Q_bias;
  float R_measure;
  float angle;
  float bias;
  float P[2][2];
};
inline constexpr Kalman_t kKalmanStart = {0.05f, 0.0003f, 0.01f, 0.0f, 0.0f, {{0.0f, 0.0f}, {0.0f, 0.0f}}};

// One filter step with the measured angle, the rate and the time step; the new angle estimate.
float Kalman_getAngle(Kalman_t* k, float new_angle, float new_rate, float dt);

// Change detectors of the filtered pitch and roll: 0 while filling, then |v[4] - v[0]| on every
// sixth call (whose own value is not stored).
float get_pitch_offset(float angle);
float get_roll_offset(float angle);

// Starts the motion thread (detached). sensor_handle_thread_create does the same;
// sensor_handle_thread_destroy makes the running thread end at its next pass.
void load_sensor_loop();
int sensor_handle_thread_create();
int sensor_handle_thread_destroy();

// One pass of the motion thread after its 100 ms sleep: read, warm up, filter, detect, alarm.
// 1 when the filters ran.
int sensor_handle_pass();
// The part of a pass after a good acceleration sample (gyro null: its read failed).
void motion_update(const iot_gsensor_info& acc, const iot_gyroscope_info* gyro);
// Alarm rules for one window's pitch and roll changes.
void motion_alarm_check(float pitch_change, float roll_change);

int get_ebike_move_status();
void set_ebike_move_status(int value);
uint8_t get_alarm_info_t();
void clear_alarm_info_t();
// Clears only the given bits (those a delivered record carried); a bit raised since stays.
void clear_alarm_bits(uint8_t bits);

// The host's movement lock operations, called with 1 on a movement event and after its stop
// while the unit runs from the main battery. The wiring looks them up in the host process
// (set_tovik_tk2_moving_lock / _unlock); an empty slot is skipped.
struct MotionHostOps {
  using Fn = int (*)(int);
  Fn lock;
  Fn unlock;
};
void motion_host_ops_set(const MotionHostOps* ops);  // copied; null empties it
MotionHostOps motion_host_ops();

// Test hooks: filters, detectors, counters, flags and event state back to the start.
void motion_reset_for_test();
float motion_pitch_for_test();
