// The IMU: an accelerometer and a gyroscope, each an input device of the sensor driver with text
// attributes under /sys/devices/virtual/input/input<N>/. Detection by name at start-up, enabling,
// scale factors that follow the measuring ranges, one-sample reads, the range/rate/threshold
// setters, and the motion sensitivity level (stored and reported only).
//
// Reads may run on any thread: each opens, reads and closes its attribute. Device numbers, scale
// factors and the level are atomics.
#pragma once

#include "iotsvr.h"

// Device numbers probed at detection, and the number of a sensor that was not found.
inline constexpr int kImuProbeDevices = 4;
inline constexpr int kImuNotFound = 255;

// Bounds of the setters (inclusive).
inline constexpr int kAccRangeMax = 3;
inline constexpr int kGyroRangeMax = 4;
inline constexpr int kOdrMin = 5;
inline constexpr int kOdrMax = 12;
inline constexpr int kAnyMotionThresholdMin = 1;
inline constexpr int kAnyMotionThresholdMax = 255;
inline constexpr int kAnyMotionDurationMax = 3;

// Sensitivity level at start.
inline constexpr int kDefaultSensorLevel = 3;

// Finds both sensors (names "icm42607_accel"/"mi220_accel", "icm42607_gyro"/"mi220_gyro" among
// input0..3), enables them, takes the scales from the ranges and starts the motion thread.
// 1, or 0 when a sensor is missing (no motion thread then).
int sensor_mdm_init();
int get_accel_fid();
int get_gyro_fid();

// One sample in g / radians per second. 1, or 0 when the attribute cannot be read or parsed.
int fw_gsensor_get_info(iot_gsensor_info* out);
int fw_gyroscope_get_info(iot_gyroscope_info* out);
// As above; a failed acceleration read zeroes the sample.
int get_mdm_measure_gsensor_info(iot_gsensor_info* out);
int get_mdm_gyroscope_info(iot_gyroscope_info* out);
// Slots 13 and 14 of the device operations table.
int opencpu_get_gsensor_info(iot_gsensor_info* out);
int opencpu_get_gyroscope_info(iot_gyroscope_info* out);

// Counts per g / per radian per second for a range value (anything unknown: the widest range).
float gsensor_scale_for_range(int range);
float gyroscope_scale_for_range(int range);
float get_gsensor_scale();
float get_gyroscope_scale();

// Setters: -1 out of bounds (nothing written), 0 when the write failed, 1 written.
int fw_gsensor_set_measure_range(int range);
int fw_gyroscope_set_measure_range(int range);
int fw_gsensor_set_sampled_frequency(int odr);
int fw_gyroscope_set_sampled_frequency(int odr);
int fw_gsensor_set_threshold(int threshold);
int fw_gsensor_set_duration(int duration);
// Readers: 1 and *out, or 0 when the attribute cannot be read. The range readers also set the
// scale.
int gsensor_get_measure_range(int* out);
int gyroscope_get_measure_range(int* out);
int fw_gsensor_get_sampled_frequency(int* out);
int fw_gyroscope_get_sampled_frequency(int* out);

void fw_sensor_enable();
void fw_sensor_disable();

// Test hook: device numbers, scales and level back to their start values.
void imu_reset_for_test();
