// The IMU: the accelerometer (input0) and gyroscope (input1) the sandbox lays out under
// /sys/devices/virtual/input/ (simulator/sandbox.cpp), with acc_value and gyro_value rewritten ten
// times a second from a scenario. The counts follow the range the unit
// wrote to acc_range / gyro_range; the rate and any-motion attributes keep what the unit wrote.
// The value files are written in place, at one fixed width (blank-padded), with one pwrite each:
// the unit keeps them open and reads each sample with pread, as it reads the driver's nodes, so a
// replaced file would never be seen.
//
// Scenarios ("iot-sim ctl model imu scenario NAME"): standing, riding (road vibration and a
// gentle sway), lifted (lifted and tilted to 25 degrees over a second), knocked (falls onto its
// side within 0.3 s and lies there). "status" reports the scenario, pitch and ranges.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "simulator/model.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kAccDir[] = "/sys/devices/virtual/input/input0";
constexpr const char kGyroDir[] = "/sys/devices/virtual/input/input1";
constexpr auto kPeriod = std::chrono::milliseconds(100);
constexpr double kPi = 3.14159265358979323846;
// Counts per g by acc_range; counts per degree per second by gyro_range (the driver's tables).
constexpr double kAccCounts[] = {16384, 8192, 4096, 2048};
constexpr double kGyroCounts[] = {16.384, 32.768, 65.536, 131.072, 262.144};

enum Scenario { kStanding, kRiding, kLifted, kKnocked };
constexpr const char* kNames[] = {"standing", "riding", "lifted", "knocked"};

struct State {
  Scenario scenario = kStanding;
  Clock::time_point since{};
  Clock::time_point next{};
  double pitch = 0, roll = 0;  // degrees
  double last_pitch = 0, last_roll = 0;
  uint32_t noise = 12345;
  uint64_t samples = 0;
  int acc_fd = -1;  // acc_value and gyro_value, open for writing in place
  int gyro_fd = -1;
  int acc_range_fd = -1;  // the ranges the unit sets, kept open for reading
  int gyro_range_fd = -1;
  char acc_text[64] = {};  // what each value file holds: a still bike needs no writes
  char gyro_text[64] = {};
};
State g;

double noise(double amplitude) {
  g.noise = g.noise * 1103515245u + 12345u;
  return amplitude * ((static_cast<double>((g.noise >> 8) & 0xFFFF) / 32768.0) - 1.0);
}

bool make_dirs(const char* unit_dir) {
  char p[600];
  std::snprintf(p, sizeof p, "%s", sim::world_path(unit_dir).c_str());
  for (char* s = p + 1; *s != '\0'; ++s) {
    if (*s != '/') continue;
    *s = '\0';
    ::mkdir(p, 0755);
    *s = '/';
  }
  return ::mkdir(p, 0755) == 0 || errno == EEXIST;
}

int read_number(const char* unit_path, int def) {
  char buf[32] = {};
  const int fd = ::open(sim::world_path(unit_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return def;
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return n > 0 ? static_cast<int>(std::strtol(buf, nullptr, 10)) : def;
}

// Reads a number the unit writes in place (opened once, read from its start every sample).
int read_number(const char* unit_path, int* fd, int def) {
  if (*fd < 0) *fd = ::open(sim::world_path(unit_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (*fd < 0) return def;
  char buf[32] = {};
  const ssize_t n = ::pread(*fd, buf, sizeof buf - 1, 0);
  return n > 0 ? static_cast<int>(std::strtol(buf, nullptr, 10)) : def;
}

// Width of a value file: three counts of up to 7 characters and blanks, then a line end.
constexpr size_t kValueWidth = 31;

// Writes a sample into a value file in place (opened once, at the first sample); the same
// sample as the file holds is not written again.
void write_value(const char* dir, const char* name, int* fd, char* last, size_t last_cap, const char* text) {
  if (*fd >= 0 && std::strcmp(last, text) == 0) return;
  if (*fd < 0) {
    char p[128];
    std::snprintf(p, sizeof p, "%s/%s", dir, name);
    *fd = ::open(sim::world_path(p).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (*fd < 0) return;
  }
  char line[kValueWidth + 2];
  std::snprintf(line, sizeof line, "%-*.*s\n", static_cast<int>(kValueWidth), static_cast<int>(kValueWidth),
                text);
  const size_t n = std::strlen(line);
  if (::pwrite(*fd, line, n, 0) != static_cast<ssize_t>(n)) {
    std::fprintf(stderr, "imu: %s not written\n", name);
    last[0] = '\0';
    return;
  }
  std::snprintf(last, last_cap, "%s", text);
}

// Pitch and roll of the scenario at t seconds after it began, with accelerations beyond gravity.
void attitude(double t, double* pitch, double* roll, double* shake) {
  *shake = 0.002;
  switch (g.scenario) {
    case kStanding:  // still: exactly gravity, as the driver shows a bike at rest
      *pitch = 0;
      *roll = 0;
      *shake = 0;
      break;
    case kRiding:
      *pitch = 2.5 * std::sin(2 * kPi * 0.7 * t);
      *roll = 4.0 * std::sin(2 * kPi * 0.4 * t);
      *shake = 0.05;
      break;
    case kLifted:
      *pitch = t < 1.0 ? 25.0 * t : 25.0;
      *roll = t < 1.0 ? 5.0 * t : 5.0;
      *shake = 0.01;
      break;
    case kKnocked:
      *pitch = t < 0.3 ? 89.0 * t / 0.3 : 89.0;
      *roll = 0;
      break;
  }
}

void sample(Clock::time_point now) {
  const double t = std::chrono::duration<double>(now - g.since).count();
  double shake = 0;
  attitude(t, &g.pitch, &g.roll, &shake);
  const int acc_range = read_number("/sys/devices/virtual/input/input0/acc_range", &g.acc_range_fd, 0);
  const int gyro_range = read_number("/sys/devices/virtual/input/input1/gyro_range", &g.gyro_range_fd, 0);
  const double acc = kAccCounts[acc_range >= 1 && acc_range <= 3 ? acc_range : 0];
  const double gyro = kGyroCounts[gyro_range >= 1 && gyro_range <= 4 ? gyro_range : 0];
  const double th = g.pitch * kPi / 180.0;
  const double ph = g.roll * kPi / 180.0;
  // gravity in the sensor's axes: pitch about y tips x, roll about x tips y
  const double ax = std::sin(th) + noise(shake);
  const double ay = -std::cos(th) * std::sin(ph) + noise(shake);
  const double az = std::cos(th) * std::cos(ph) + noise(shake);
  const double wx = (g.pitch - g.last_pitch) / 0.1;
  const double wy = (g.roll - g.last_roll) / 0.1;
  g.last_pitch = g.pitch;
  g.last_roll = g.roll;
  char text[64];
  std::snprintf(text, sizeof text, "%ld %ld %ld", std::lround(ax * acc), std::lround(ay * acc),
                std::lround(az * acc));
  write_value(kAccDir, "acc_value", &g.acc_fd, g.acc_text, sizeof g.acc_text, text);
  std::snprintf(text, sizeof text, "%ld %ld %ld", std::lround(wx * gyro), std::lround(wy * gyro),
                std::lround(noise(shake * 4) * gyro));
  write_value(kGyroDir, "gyro_value", &g.gyro_fd, g.gyro_text, sizeof g.gyro_text, text);
  ++g.samples;
}

bool start(const sim::World&) {
  if (!make_dirs(kAccDir) || !make_dirs(kGyroDir)) {
    std::fprintf(stderr, "imu: no input devices in the sandbox\n");
    return false;
  }
  g.since = g.next = Clock::now();
  sample(g.since);
  return true;
}

Clock::time_point due() { return g.next; }

void tick(Clock::time_point now) {
  if (now < g.next) return;
  g.next += kPeriod;
  if (g.next < now) g.next = now + kPeriod;
  sample(now);
}

int control(int argc, char** argv, char* out, size_t cap, size_t* len) {
  if (argc >= 1 && std::strcmp(argv[0], "status") == 0) {
    return sim::model_reply(
        out, cap, len, 0,
        "scenario=%s pitch=%.1f roll=%.1f acc_range=%d gyro_range=%d acc_odr=%d gyro_odr=%d enabled=%d "
        "samples=%llu\n",
        kNames[g.scenario], g.pitch, g.roll, read_number("/sys/devices/virtual/input/input0/acc_range", -1),
        read_number("/sys/devices/virtual/input/input1/gyro_range", -1),
        read_number("/sys/devices/virtual/input/input0/acc_odr", -1),
        read_number("/sys/devices/virtual/input/input1/gyro_odr", -1),
        read_number("/sys/devices/virtual/input/input0/enable", -1),
        static_cast<unsigned long long>(g.samples));
  }
  if (argc == 2 && std::strcmp(argv[0], "scenario") == 0) {
    for (int i = 0; i < static_cast<int>(std::size(kNames)); ++i) {
      if (std::strcmp(argv[1], kNames[i]) == 0) {
        g.scenario = static_cast<Scenario>(i);
        g.since = Clock::now();
        return sim::model_reply(out, cap, len, 0, "scenario %s\n", kNames[i]);
      }
    }
    return sim::model_reply(out, cap, len, -1, "unknown scenario %s\n", argv[1]);
  }
  return sim::model_reply(out, cap, len, -1, "usage: status | scenario standing|riding|lifted|knocked\n");
}

const sim::Model kImu = {"imu", start, tick, nullptr, control, nullptr, nullptr, due};

}  // namespace

SIM_MODEL(kImu)
