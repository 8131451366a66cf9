#include "simulator/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

const char* const kSandboxDirs[] = {
    "/iot/conf/", "/iot/lib/", "/iot/log/", "/media/ram/", "/etc/", "/run/", "/tmp/", "/dev/", nullptr,
};

// Sysfs nodes the unit reads or writes, with the value they hold after a power-on.
const SandboxNode kSandboxNodes[] = {
    // GPIO export and the two lines the unit drives (GPS antenna amplifier, CAN transceiver)
    {"/sys/class/gpio/export", ""},
    {"/sys/class/gpio/unexport", ""},
    {"/sys/class/gpio/gpio4/direction", "in"},
    {"/sys/class/gpio/gpio4/value", "0"},
    {"/sys/class/gpio/gpio7/direction", "in"},
    {"/sys/class/gpio/gpio7/value", "0"},
    // LEDs and the audio amplifier of the module's platform drivers
    {"/sys/bus/platform/drivers/ledctrl/gps_led", "0"},
    {"/sys/bus/platform/drivers/ledctrl/net_led", "0"},
    {"/sys/bus/platform/drivers/mdm9607-asoc-tomtom/audio_pa_mode", "0"},
    // why the module last powered on (1: power key) and off (0: none recorded)
    {"/sys/bus/spmi/drivers/qcom,qpnp-power-on/on_reason", "1"},
    {"/sys/bus/spmi/drivers/qcom,qpnp-power-on/off_reason", "0"},
    // the IMU: accelerometer input0, gyroscope input1, two unrelated input devices
    {"/sys/devices/virtual/input/input0/name", "icm42607_accel"},
    {"/sys/devices/virtual/input/input0/enable", "0"},
    {"/sys/devices/virtual/input/input0/acc_value", "0 0 16384"},
    {"/sys/devices/virtual/input/input0/acc_range", "0"},
    {"/sys/devices/virtual/input/input0/acc_odr", "8"},
    {"/sys/devices/virtual/input/input0/anymot_threshold", "20"},
    {"/sys/devices/virtual/input/input0/anymot_duration", "1"},
    {"/sys/devices/virtual/input/input1/name", "icm42607_gyro"},
    {"/sys/devices/virtual/input/input1/gyro_enable", "0"},
    {"/sys/devices/virtual/input/input1/gyro_value", "0 0 0"},
    {"/sys/devices/virtual/input/input1/gyro_range", "0"},
    {"/sys/devices/virtual/input/input1/gyro_odr", "8"},
    {"/sys/devices/virtual/input/input2/name", "qpnp_pon"},
    {"/sys/devices/virtual/input/input3/name", "gpio-keys"},
    {"/sys/bus/i2c/drivers/bmi160/codec_power", "0"},
    // power management and the USB gadget
    {"/sys/power/wake_lock", ""},
    {"/sys/power/wake_unlock", ""},
    {"/sys/power/autosleep", "off"},
    {"/sys/devices/virtual/android_usb/android0/dusb", "0"},
    {"/sys/devices/virtual/android_usb/android0/enable", "1"},
    {nullptr, nullptr},
};

namespace {

constexpr const char kSelector[] = "/iot/conf/libiot.ini";
// The same path as the first entry of kLibNames, the one written whenever a library is given.
constexpr const char kSelectorValue[] = "/iot/lib/libIotSvr.so";
constexpr const char kIni[] = "/iot/conf/iot.ini";
constexpr const char kWakeFifo[] = "/tmp/wakemsgid_fifo";
constexpr const char* kLibNames[] = {"/iot/lib/libIotSvr.so", "/iot/lib/libIotSvrEx.so"};
constexpr size_t kPathMax = 600;

char g_root[512];
// The extra "Key=value" lines, one key once (a later line for the same key replaces the earlier).
char g_ini_extra[kSandboxIniLines][kSandboxIniLineMax];
size_t g_ini_extra_count = 0;

size_t key_len(const char* line) {
  const char* eq = std::strchr(line, '=');
  return eq == nullptr ? std::strlen(line) : static_cast<size_t>(eq - line);
}

bool same_key(const char* line, const char* key, size_t n) {
  return key_len(line) == n && std::strncmp(line, key, n) == 0;
}

// The extra line for this key, or null.
const char* extra_for(const char* key) {
  const size_t n = std::strlen(key);
  for (size_t i = 0; i < g_ini_extra_count; ++i) {
    if (same_key(g_ini_extra[i], key, n)) return g_ini_extra[i];
  }
  return nullptr;
}

// False when the path was cut: snprintf returns the length it needed, so with size 600 the longest
// path that passes has 599 characters.
bool full(const char* unit_path, char* out, size_t size) {
  int n = std::snprintf(out, size, "%s%s", g_root, unit_path);
  return n > 0 && static_cast<size_t>(n) < size;
}

// Makes each missing level in turn by cutting the path at every slash: /a/b/c gives /a, /a/b and
// /a/b/c. A level that exists is no error.
int mkdirs(const char* machine_path) {
  char p[kPathMax];
  std::snprintf(p, sizeof p, "%s", machine_path);
  // Starts past the leading slash, as cutting there would leave an empty path.
  for (char* c = p + 1; *c != '\0'; ++c) {
    if (*c != '/') continue;
    *c = '\0';
    if (::mkdir(p, 0755) != 0 && errno != EEXIST) return -1;
    *c = '/';
  }
  // A path ending in a slash, as in kSandboxDirs, has its last directory already; this call then
  // ends in EEXIST.
  if (::mkdir(p, 0755) != 0 && errno != EEXIST) return -1;
  return 0;
}

// Parent directories made as needed; an existing file is left alone.
int write_if_absent(const char* unit_path, const char* text, unsigned mode) {
  char p[kPathMax];
  if (!full(unit_path, p, sizeof p)) return -1;
  char dir[kPathMax];
  std::snprintf(dir, sizeof dir, "%s", p);
  if (char* slash = std::strrchr(dir, '/')) *slash = '\0';
  if (mkdirs(dir) != 0) return -1;
  // O_EXCL makes the check and the creation one step, and an existing file comes back as EEXIST,
  // which counts as success.
  int fd = ::open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno == EEXIST ? 0 : -1;
  size_t len = std::strlen(text);
  bool ok = ::write(fd, text, len) == static_cast<ssize_t>(len);
  ::fchmod(fd, mode);  // not subject to the umask
  ::close(fd);
  return ok ? 0 : -1;
}

// Copies src to the unit path through a temporary file and a rename, so a unit that is running
// keeps its mapped copy intact.
int install(const char* src, const char* unit_path) {
  char dst[kPathMax];
  char tmp[kPathMax + 8];
  if (!full(unit_path, dst, sizeof dst)) return -1;
  // In the same directory as the target, because rename() cannot cross filesystems. The 8 extra
  // bytes of tmp leave room for the suffix.
  std::snprintf(tmp, sizeof tmp, "%s.new", dst);
  int in = ::open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  int out = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    ::close(in);
    return -1;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // A short write, as on a full disk, fails the copy so that no truncated library gets the final
    // name.
    if (::write(out, buf, static_cast<size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // close() stands first so that it runs even when ok is already false; it can also report a write
  // error that came late.
  ok = ::close(out) == 0 && ok;
  // The old file stays under its name until the rename replaces it in one step; on failure only
  // the temporary copy is removed.
  if (!ok || ::rename(tmp, dst) != 0) {
    ::unlink(tmp);
    return -1;
  }
  return 0;
}

}  // namespace

int sandbox_ini_add(const char* line) {
  if (line == nullptr || std::strpbrk(line, "\r\n") != nullptr) return -1;
  const size_t n = std::strlen(line);
  if (n + 1 > kSandboxIniLineMax) return -1;
  const size_t k = key_len(line);
  size_t at = 0;
  while (at < g_ini_extra_count && !same_key(g_ini_extra[at], line, k)) ++at;
  if (at == g_ini_extra_count) {
    if (g_ini_extra_count == kSandboxIniLines) return -1;
    ++g_ini_extra_count;
  }
  std::memcpy(g_ini_extra[at], line, n + 1);
  return 0;
}

int sandbox_layout(const SandboxOptions& opt) {
  if (opt.root == nullptr || opt.root[0] != '/') {
    std::fprintf(stderr, "iot-sim: the root must be an absolute path\n");
    return -1;
  }
  std::snprintf(g_root, sizeof g_root, "%s", opt.root);
  if (mkdirs(g_root) != 0) {
    std::fprintf(stderr, "iot-sim: cannot make %s: %s\n", g_root, std::strerror(errno));
    return -1;
  }
  for (const char* const* d = kSandboxDirs; *d != nullptr; ++d) {
    char p[kPathMax];
    if (!full(*d, p, sizeof p) || mkdirs(p) != 0) {
      std::fprintf(stderr, "iot-sim: cannot make %s%s\n", g_root, *d);
      return -1;
    }
  }
  for (const SandboxNode* n = kSandboxNodes; n->path != nullptr; ++n) {
    if (write_if_absent(n->path, n->value, 0644) != 0) {
      std::fprintf(stderr, "iot-sim: cannot write %s%s\n", g_root, n->path);
      return -1;
    }
  }

  // Every IotCfg key, with the broker settings pointing at the local broker; an extra line for a
  // key of the sample takes the sample's place (the unit reads the first of two lines with one
  // key), the others follow. It holds the broker password: readable by its owner only.
  char port[8];
  std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(opt.broker_port));
  const struct {
    const char* key;
    const char* value;
  } sample[] = {
      {"MqttHost", opt.broker_host},
      {"MqttPort", port},
      {"MqttPing", "60"},
      {"MqttUserName", "iotsim"},
      {"MqttUserPass", "iotsim"},
      {"MqttTestHost", opt.broker_host},
      {"MqttTestPort", port},
      {"MqttOfficialHost", opt.broker_host},
      {"MqttOfficialPort", port},
      {"ReportingInterval", "30"},
      {"SensorLevel", "3"},
      {"GPSInterval", "10"},
      {"LowPowerThreshold", "20"},
      {"BackupBatteryInterval", "200"},
      {"SleepInterval", "180"},
      {"LteTimeout", "10800"},
      {"BTAuthTimeout", "5"},
      {"BleAuth", "1"},
      {"checknv", "1"},
  };
  char ini[2048 + kSandboxIniLines * kSandboxIniLineMax];
  size_t len = 0;
  auto add = [&](const char* a, const char* b, const char* c) {
    const int n = std::snprintf(ini + len, sizeof ini - len, "%s%s%s\n", a, b, c);
    if (n > 0) len = std::min(sizeof ini - 1, len + static_cast<size_t>(n));
  };
  add("# unit configuration laid out by iot-sim", "", "");
  add("[IotCfg]", "", "");
  for (const auto& kv : sample) {
    const char* extra = extra_for(kv.key);
    if (extra != nullptr) {
      add(extra, "", "");
    } else {
      add(kv.key, "=", kv.value);
    }
  }
  for (size_t i = 0; i < g_ini_extra_count; ++i) {
    bool in_sample = false;
    for (const auto& kv : sample)
      in_sample = in_sample || same_key(g_ini_extra[i], kv.key, std::strlen(kv.key));
    if (!in_sample) add(g_ini_extra[i], "", "");
  }
  if (write_if_absent(kIni, ini, 0600) != 0 || write_if_absent(kSelector, kSelectorValue, 0644) != 0 ||
      write_if_absent("/run/commands.log", "", 0644) != 0) {
    std::fprintf(stderr, "iot-sim: cannot write the configuration under %s\n", g_root);
    return -1;
  }

  char fifo[kPathMax];
  if (full(kWakeFifo, fifo, sizeof fifo) && ::mkfifo(fifo, 0600) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "iot-sim: cannot make %s: %s\n", fifo, std::strerror(errno));
    return -1;
  }

  if (opt.library != nullptr) {
    for (size_t i = 0; i < (opt.both_library_names ? 2u : 1u); ++i) {
      if (install(opt.library, kLibNames[i]) != 0) {
        std::fprintf(stderr, "iot-sim: cannot install %s as %s%s: %s\n", opt.library, g_root, kLibNames[i],
                     std::strerror(errno));
        return -1;
      }
    }
  }
  return 0;
}

}  // namespace sim
