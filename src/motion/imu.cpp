// IMU access through the sensor driver's sysfs attributes.
#include "motion/imu.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "log/log.h"
#include "motion/attitude.h"
#include "platform/os.h"

namespace {

// Turns the text attributes of two input devices into scaled acceleration and rotation samples,
// and writes their settings back as decimal text. Detection stores a device number for each
// sensor; readers and setters build a path from that number. A sample travels from read_value
// through read_counts to a division by the current scale, and the scale is replaced after a range
// is written or read successfully. Device numbers, scales and level are atomics, while each
// kept-open value file has its own mutex. sensor_mdm_init has to run before samples or settings
// can reach a detected device.
constexpr const char kInputDir[] = "/sys/devices/virtual/input/input%d/%s";
constexpr const char kCodecPower[] = "/sys/bus/i2c/drivers/bmi160/codec_power";
constexpr size_t kNameRead = 64;
constexpr size_t kValueRead = 32;
constexpr size_t kNumberRead = 64;
constexpr size_t kUnitPathSize = 128;

constexpr const char* kAccelNames[] = {"icm42607_accel", "mi220_accel"};
constexpr const char* kGyroNames[] = {"icm42607_gyro", "mi220_gyro"};

// Counts per g by accelerometer range; counts per degree per second by gyroscope range.
constexpr float kAccScale[] = {16384.0f, 8192.0f, 4096.0f, 2048.0f};
// Runs the opposite way to the accelerometer table: a higher gyroscope range value means more
// counts per degree, a higher accelerometer one fewer counts per g. kAccRangeMax and kGyroRangeMax
// must stay the last index of their tables, because the lookups are bounded by them.
constexpr double kGyroPerDegree[] = {16.384, 32.768, 65.536, 131.072, 262.144};
// Degrees per radian as the driver's figures have always been converted (6.283 for a turn).
constexpr double kDegreesPerRadian = 360.0 / 6.283;

// Before detection the number 255 is formatted into a path like any other (input255), so a missing
// sensor shows up as a failed open, not through a separate check.
std::atomic<int> bmi160_accel_fid{kImuNotFound};
std::atomic<int> bmi160_gyro_fid{kImuNotFound};
std::atomic<float> g_acc_scale{kAccScale[0]};
// Starts as range 0 in counts per radian per second: 16.384 * 57.2975 is about 938.76.
std::atomic<float> g_gyro_scale{static_cast<float>(kGyroPerDegree[0] * kDegreesPerRadian)};
std::atomic<int> g_sensor_level{kDefaultSensorLevel};

// Machine path of an attribute of input device `fid`.
platform::Path attr_path(int fid, const char* attr) {
  char unit[kUnitPathSize];
  std::snprintf(unit, sizeof unit, kInputDir, fid, attr);
  return platform::path(unit);
}

// Reads up to cap - 1 bytes of an attribute, NUL-terminated. Bytes read, or -1.
int read_attr(const platform::Path& p, char* buf, size_t cap) {
  buf[0] = '\0';
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    // One byte is held back for the terminator. An empty attribute gives 0, not -1, so callers
    // that need text test for less than 1.
    n = ::read(fd, buf, cap - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return -1;
  buf[n] = '\0';
  return static_cast<int>(n);
}

// A value attribute read ten times a second, kept open: each sample is one pread at offset 0,
// which makes the driver show the current value (not an open, a read and a close). The slot
// remembers the machine path it opened and opens again when the path changes (a new detection,
// another root); a failed read closes it, so the next read opens again.
struct ValueFile {
  // Guards fd and path together; fd is -1 while nothing is open.
  std::mutex mu;
  int fd = -1;
  char path[platform::kMaxPath] = {};
};
ValueFile g_acc_file;
ValueFile g_gyro_file;

// Waits for a read in progress on the same slot, so the descriptor is not closed under a running
// pread.
void close_value_file(ValueFile* f) {
  std::lock_guard<std::mutex> lk(f->mu);
  if (f->fd >= 0) ::close(f->fd);
  f->fd = -1;
  f->path[0] = '\0';
}

// Reads up to cap - 1 bytes of the value, NUL-terminated. Bytes read, or -1.
int read_value(ValueFile* f, const platform::Path& p, char* buf, size_t cap) {
  buf[0] = '\0';
  // Held through the pread as well as the open: readers of one sensor take turns, while the two
  // sensors do not block each other.
  std::lock_guard<std::mutex> lk(f->mu);
  // The path holds the device number, so a move from input1 to input2 is noticed here and the old
  // descriptor is dropped before the new open.
  if (f->fd >= 0 && std::strcmp(f->path, p.c_str()) != 0) {
    ::close(f->fd);
    f->fd = -1;
  }
  if (f->fd < 0) {
    f->fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (f->fd < 0) return -1;
    std::snprintf(f->path, sizeof f->path, "%s", p.c_str());
  }
  ssize_t n;
  do {
    // The explicit offset leaves the file position alone, so the same descriptor can serve the
    // next sample without a seek.
    n = ::pread(f->fd, buf, cap - 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ::close(f->fd);
    f->fd = -1;
    return -1;
  }
  buf[n] = '\0';
  return static_cast<int>(n);
}

// Writes text to an attribute (no creation: a missing node is a failure). true when written.
bool write_attr(const platform::Path& p, const char* text) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t len = std::strlen(text);
  ssize_t n;
  do {
    n = ::write(fd, text, len);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // A partial write counts as a failure; only an interrupted call is repeated.
  return n == static_cast<ssize_t>(len);
}

bool name_matches(const char* name, const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // A substring test, so the newline that ends a sysfs name, or text around it, does not prevent
    // a match.
    if (std::strstr(name, names[i]) != nullptr) return true;
  }
  return false;
}

// Bounded decimal write of a setting. -1 out of bounds, 0 write failed, 1 written.
int set_bounded(int fid, const char* attr, int value, int lo, int hi, const char* func) {
  if (value < lo || value > hi) {
    mlog(0, "%d/%s failed.\n", __LINE__, func);
    return -1;
  }
  // Enough for any 32-bit int: the longest text is 11 characters plus the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  if (!write_attr(attr_path(fid, attr), text)) {
    mlog(0, "%d/%s set_file_buf [%d][%s] failed.\n", __LINE__, func, fid, attr);
    return 0;
  }
  return 1;
}

// Parses the leading decimal number, so "2\n" gives 2; text with no leading digits gives 0 and
// still returns 1. A null out is accepted, and a failed read leaves *out as it was.
int get_number(int fid, const char* attr, int* out, const char* func) {
  char buf[kNumberRead + 1];
  if (read_attr(attr_path(fid, attr), buf, sizeof buf) < 1) {
    mlog(0, "%d/%s get_file_buf [%d] failed.\n", __LINE__, func, fid);
    return 0;
  }
  if (out != nullptr) *out = static_cast<int>(std::strtol(buf, nullptr, 10));
  return 1;
}

// Three blank-separated counts of a value attribute. 1 and the counts, or 0.
int read_counts(ValueFile* file, int fid, const char* attr, long counts[3], bool report) {
  char buf[kValueRead + 1];
  const int n = read_value(file, attr_path(fid, attr), buf, sizeof buf);
  // Covers both a failed read (-1) and text too short to hold counts. On either 0 return the
  // contents of counts must not be used, since sscanf may have filled some of them.
  if (n < 2) {
    if (report) std::printf("## rtn < 2 \r");
    return 0;
  }
  if (std::sscanf(buf, "%ld %ld %ld", &counts[0], &counts[1], &counts[2]) != 3) {
    if (report) std::printf("## rtn != 3 \r");
    return 0;
  }
  return 1;
}

}  // namespace

// Range 2 gives 4096 counts per g; a value outside 0..3, such as 7 or -1, gives entry 0, 16384,
// and never indexes past the table.
float gsensor_scale_for_range(int range) {
  return range >= 1 && range <= kAccRangeMax ? kAccScale[range] : kAccScale[0];
}

float gyroscope_scale_for_range(int range) {
  // Range 0 and unknown values both land on entry 0. The product is formed in double and narrowed
  // once at the end.
  const int r = range >= 1 && range <= kGyroRangeMax ? range : 0;
  return static_cast<float>(kGyroPerDegree[r] * kDegreesPerRadian);
}

float get_gsensor_scale() { return g_acc_scale.load(); }
float get_gyroscope_scale() { return g_gyro_scale.load(); }
int get_accel_fid() { return bmi160_accel_fid.load(); }
int get_gyro_fid() { return bmi160_gyro_fid.load(); }

// Leaves *out untouched on failure; get_mdm_measure_gsensor_info is the variant that clears it. At
// range 1, a count of 4096 becomes 4096 / 8192 = 0.5 g.
int fw_gsensor_get_info(iot_gsensor_info* out) {
  if (out == nullptr) return 0;
  long c[3];
  if (read_counts(&g_acc_file, bmi160_accel_fid.load(), "acc_value", c, true) == 0) return 0;
  // Loaded once so that all three axes share one divisor even if another thread changes the range
  // meanwhile.
  const float s = g_acc_scale.load();
  out->x = static_cast<float>(c[0]) / s;
  out->y = static_cast<float>(c[1]) / s;
  out->z = static_cast<float>(c[2]) / s;
  out->t = 0.0f;
  return 1;
}

int fw_gyroscope_get_info(iot_gyroscope_info* out) {
  if (out == nullptr) return 0;
  long c[3];
  if (read_counts(&g_gyro_file, bmi160_gyro_fid.load(), "gyro_value", c, false) == 0) return 0;
  const float s = g_gyro_scale.load();
  out->x = static_cast<float>(c[0]) / s;
  out->y = static_cast<float>(c[1]) / s;
  out->z = static_cast<float>(c[2]) / s;
  return 1;
}

int get_mdm_measure_gsensor_info(iot_gsensor_info* out) {
  if (out == nullptr) return 0;
  if (fw_gsensor_get_info(out) == 1) return 1;
  std::printf("## get gsensor failed \r");
  *out = iot_gsensor_info{0.0f, 0.0f, 0.0f, 0.0f};
  return 0;
}

// Unlike the accelerometer counterpart, a failure leaves the caller's sample as it was.
int get_mdm_gyroscope_info(iot_gyroscope_info* out) { return fw_gyroscope_get_info(out); }
int opencpu_get_gsensor_info(iot_gsensor_info* out) { return get_mdm_measure_gsensor_info(out); }
int opencpu_get_gyroscope_info(iot_gyroscope_info* out) { return get_mdm_gyroscope_info(out); }

int fw_gsensor_set_measure_range(int range) {
  const int r = set_bounded(bmi160_accel_fid.load(), "acc_range", range, 0, kAccRangeMax, __func__);
  // The scale follows only a successful write. Changing it after a rejected or failed one would
  // divide counts of the old range by the new factor.
  if (r == 1) g_acc_scale.store(gsensor_scale_for_range(range));
  return r;
}

int fw_gyroscope_set_measure_range(int range) {
  if (range >= 0 && range <= kGyroRangeMax) mlog(2, "%d/%s --- nRange:%d ---.\n", __LINE__, __func__, range);
  const int r = set_bounded(bmi160_gyro_fid.load(), "gyro_range", range, 0, kGyroRangeMax, __func__);
  if (r == 1) g_gyro_scale.store(gyroscope_scale_for_range(range));
  return r;
}

int fw_gsensor_set_sampled_frequency(int odr) {
  return set_bounded(bmi160_accel_fid.load(), "acc_odr", odr, kOdrMin, kOdrMax, __func__);
}
int fw_gyroscope_set_sampled_frequency(int odr) {
  return set_bounded(bmi160_gyro_fid.load(), "gyro_odr", odr, kOdrMin, kOdrMax, __func__);
}
int fw_gsensor_set_threshold(int threshold) {
  return set_bounded(bmi160_accel_fid.load(), "anymot_threshold", threshold, kAnyMotionThresholdMin,
                     kAnyMotionThresholdMax, __func__);
}
int fw_gsensor_set_duration(int duration) {
  return set_bounded(bmi160_accel_fid.load(), "anymot_duration", duration, 0, kAnyMotionDurationMax,
                     __func__);
}

// Takes the scale from the range the driver reports. An unknown range is still passed to the
// caller as read, while the scale falls back to entry 0; a failed read changes neither.
int gsensor_get_measure_range(int* out) {
  mlog(2, "%d/%s ------.\n", __LINE__, __func__);
  int range = 0;
  if (get_number(bmi160_accel_fid.load(), "acc_range", &range, __func__) == 0) return 0;
  g_acc_scale.store(gsensor_scale_for_range(range));
  if (out != nullptr) *out = range;
  return 1;
}

int gyroscope_get_measure_range(int* out) {
  int range = 0;
  if (get_number(bmi160_gyro_fid.load(), "gyro_range", &range, __func__) == 0) return 0;
  g_gyro_scale.store(gyroscope_scale_for_range(range));
  if (out != nullptr) *out = range;
  return 1;
}

int fw_gsensor_get_sampled_frequency(int* out) {
  return get_number(bmi160_accel_fid.load(), "acc_odr", out, __func__);
}
int fw_gyroscope_get_sampled_frequency(int* out) {
  return get_number(bmi160_gyro_fid.load(), "gyro_odr", out, __func__);
}

void fw_sensor_enable() {
  // Off and on again: the driver starts sampling only on a fresh enable.
  const platform::Path acc = attr_path(bmi160_accel_fid.load(), "enable");
  const platform::Path gyro = attr_path(bmi160_gyro_fid.load(), "gyro_enable");
  // The leading "1" makes the following "0" a real switch-off even if the sensor was off, so the
  // last "1" is a fresh enable from either starting state. Write results are ignored here.
  for (const char* v : {"1", "0", "1"}) write_attr(acc, v);
  for (const char* v : {"1", "0", "1"}) write_attr(gyro, v);
  write_attr(platform::path(kCodecPower), "1");
}

void fw_sensor_disable() {
  write_attr(attr_path(bmi160_accel_fid.load(), "enable"), "0");
  write_attr(attr_path(bmi160_gyro_fid.load(), "gyro_enable"), "0");
  write_attr(platform::path(kCodecPower), "0");
}

// May be called again to detect afresh. When it returns 0, a sensor that was found keeps its
// stored number, but nothing is enabled and the loop is not started.
int sensor_mdm_init() {
  int accel = kImuNotFound;
  int gyro = kImuNotFound;
  for (int fid = 0; fid < kImuProbeDevices; ++fid) {
    char name[kNameRead + 1];
    // An unreadable number is skipped rather than ending the scan, so gaps in the numbering are
    // harmless. If two devices match the same sensor, the higher number wins.
    if (read_attr(attr_path(fid, "name"), name, sizeof name) < 1) {
      std::printf("## get_file_buf < 1 \r");
      continue;
    }
    if (name_matches(name, kAccelNames, std::size(kAccelNames))) {
      std::printf("##1 != NULL \r");
      accel = fid;
    } else if (name_matches(name, kGyroNames, std::size(kGyroNames))) {
      std::printf("##2 != NULL \r");
      gyro = fid;
    }
  }
  bmi160_accel_fid.store(accel);
  bmi160_gyro_fid.store(gyro);
  // The path comparison in read_value cannot notice a different device behind an unchanged path,
  // so both descriptors are dropped after each detection.
  close_value_file(&g_acc_file);
  close_value_file(&g_gyro_file);
  mlog(2, "%d/%s --bmi160_accel_fid:%d;bmi160_gyro_fid:%d.\n", __LINE__, __func__, accel, gyro);
  std::printf("%d/%s --bmi160_accel_fid:%d;bmi160_gyro_fid:%d.\n", __LINE__, __func__, accel, gyro);
  if (accel == kImuNotFound) {
    std::printf("## bmi160_accel_fid == 0xff \r");
    return 0;
  }
  if (gyro == kImuNotFound) {
    std::printf("## bmi160_gyro_fid == 0xff \r");
    return 0;
  }
  fw_sensor_enable();
  int range = 0;
  // Both scales are refreshed before load_sensor_loop runs. A failed range read does not fail the
  // start: the previous scale stays in force.
  gsensor_get_measure_range(&range);
  std::printf("%d/%s  -------- nRange:%d -----\n", __LINE__, __func__, range);
  gyroscope_get_measure_range(&range);
  load_sensor_loop();
  return 1;
}

extern "C" {

int iot_get_gsensor_info(iot_gsensor_info* out) { return get_mdm_measure_gsensor_info(out); }
int iot_get_gyroscope_info(iot_gyroscope_info* out) { return get_mdm_gyroscope_info(out) == 1 ? 1 : 0; }
// Stores the level as given, with no bounds check; no scale or driver attribute depends on it
// here.
int iot_set_measure_gsensor(int level) {
  g_sensor_level.store(level);
  return 1;
}
int iot_get_measure_gsensor(int* level) {
  if (level != nullptr) *level = g_sensor_level.load();
  return 1;
}

}  // extern "C"

// Resets this process's state only: the driver keeps its enable and range settings, so its range
// may differ from the restored range 0 scales until it is read or set again.
void imu_reset_for_test() {
  close_value_file(&g_acc_file);
  close_value_file(&g_gyro_file);
  bmi160_accel_fid.store(kImuNotFound);
  bmi160_gyro_fid.store(kImuNotFound);
  g_acc_scale.store(gsensor_scale_for_range(0));
  g_gyro_scale.store(gyroscope_scale_for_range(0));
  g_sensor_level.store(kDefaultSensorLevel);
}
