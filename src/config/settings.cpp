// Typed getters and setters of the IotCfg keys, the broker records and start-up loading.
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "platform/os.h"

namespace {

// Copy of the checknv setting taken by init_iotconfig after a successful load. Later writes to the
// key leave it alone, so readers see one answer until the next load. It is 0 before that.
std::atomic<int> g_latched_check_nv{0};
// Hook through which set_sensor_level reaches the IMU. Null means that a new level is stored but
// not passed on.
std::atomic<int (*)(int)> g_set_imu_level{nullptr};

// Defaults of keys that are absent (missing, empty value, or no file loaded).
constexpr int kDefReportInterval = 0;
constexpr int kDefSensorLevel = 1;
constexpr int kDefGpsInterval = 10;
constexpr int kDefLowPowerThreshold = 20;
constexpr int kDefBackupBatteryInterval = 200;
constexpr int kDefSleepInterval = 180;
constexpr int kDefLteTimeout = 10800;
constexpr int kDefBtAuthTimeout = 5;
constexpr int kDefBleAuth = 1;
constexpr int kDefCheckNv = 1;
// "no backup pending"; 1 means pending.
constexpr int kDefSysBackup = 10;

// These limits are applied by the setters alone. The getters return whatever number the file
// holds, so a hand-edited value can lie outside them.
constexpr int kMinLteTimeout = 300;
constexpr int kMinBtAuthTimeout = 2;
constexpr int kMaxBtAuthTimeout = 15;

// Settings are decimal numbers: "0300" is 300, not an octal 192.
bool read_number(const char* key, long* out) {
  // Sized from the store's own line limit, so the buffer does not depend on which key is read.
  char v[kIniMaxLine + 1];
  // A zero length covers a missing key and an empty value alike. Returning before the conversion
  // leaves *out untouched.
  if (iniGetString(kIniSection, key, v, static_cast<int>(sizeof v), "") == 0) return false;
  *out = std::strtol(v, nullptr, 10);
  return true;
}

// The default replaces an absent key, not a bad value: "0" gives 0, and text without leading
// digits also gives 0, because strtol finds nothing to convert.
int get_number(const char* key, int def) {
  long v = 0;
  return read_number(key, &v) ? static_cast<int>(v) : def;
}

int set_number(const char* key, int value) {
  // The longest int, "-2147483648", takes 11 characters plus the terminator, so 16 bytes hold any
  // value uncut.
  char v[16];
  std::snprintf(v, sizeof v, "%d", value);
  return iniSetString(kIniSection, key, v);
}

// Broker host and port into conf; prints and fails at the first absent key.
int read_host_port(mqtt_conf* conf, const char* host_key, const char* port_key) {
  // The host goes straight into the caller's record, so a port that is absent afterwards returns 0
  // with hostip already filled. Callers must go by the result, not by the contents.
  if (iniGetString(kIniSection, host_key, conf->hostip, static_cast<int>(sizeof conf->hostip), "") == 0) {
    std::printf("read_%s_failed  ", host_key);
    return 0;
  }
  std::printf("\r\n---------------------------------------------\r\n");
  std::printf("mqtt_conf->hostip: %s\r\n", conf->hostip);
  std::printf("---------------------------------------------\r\n");
  long port = 0;
  if (!read_number(port_key, &port)) {
    std::printf("read_%s_failed  ", port_key);
    return 0;
  }
  conf->port = static_cast<uint16_t>(port);
  std::printf("\n mqtt_conf->port:%d\n", conf->port);
  return 1;
}

int set_text_reported(const char* key, const char* value) {
  int r = iniSetString(kIniSection, key, value);
  if (r != 1) std::printf("set_%s_failed  \r", key);
  return r;
}

int set_number_reported(const char* key, int value) {
  int r = set_number(key, value);
  if (r != 1) std::printf("set_%s_failed  \r", key);
  return r;
}

// The file holds the broker password: only its owner may read it.
void keep_private(const char* unit_path) {
  // The key path is a path on the unit; platform::path turns it into the one to use on this system
  // before stat and chmod see it.
  platform::Path p = platform::path(unit_path);
  struct stat st {};
  // Just the permission bits are compared: a file at 0644 is changed to 0600, one already at 0600
  // is not touched. A failed stat is passed over silently, a failed chmod is logged, and start-up
  // goes on in both cases.
  if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0777) != 0600 && ::chmod(p.c_str(), 0600) != 0) {
    mlog(0, "%d/%s chmod %s failed\n", __LINE__, __func__, unit_path);
  }
}

}  // namespace

// --- start-up -------------------------------------------------------------------------------

ConfigLinks config_links() { return ConfigLinks{g_set_imu_level.load(std::memory_order_acquire)}; }

// A null argument removes the hook. The release store pairs with the acquire loads in config_links
// and set_sensor_level.
void config_links_set(const ConfigLinks* links) {
  g_set_imu_level.store(links != nullptr ? links->set_imu_level : nullptr, std::memory_order_release);
}

int init_iotconfig() {
  if (iniFileLoad(kIniPath) != 1) {
    std::printf("%d/%s iniFileLoad failed.\n", __LINE__, __func__);
    mlog(0, "%d/%s iniFileLoad failed.\n", __LINE__, __func__);
    return 0;
  }
  keep_private(kIniPath);
  std::printf("%d/%s \n", __LINE__, __func__);
  // Must follow the load, since the getter reads the loaded keys; taken earlier it would latch the
  // default of 1. When the load fails this line is not reached and the latch keeps its former
  // value.
  g_latched_check_nv.store(get_enable_check_nv(), std::memory_order_relaxed);
  return 1;
}

int get_latched_check_nv() { return g_latched_check_nv.load(std::memory_order_relaxed); }

// Drops the loaded keys and the latch but keeps the IMU hook, which config_links_set controls.
void config_reset_for_test() {
  iniFileFree();
  g_latched_check_nv.store(0, std::memory_order_relaxed);
}

// --- pending system backup ------------------------------------------------------------------

void get_mqtt_tls(mqtt_tls_conf* out) {
  if (out == nullptr) return;
  std::memset(out, 0, sizeof *out);
  // Exactly 1 switches TLS on; an absent key or another number such as 2 gives 0.
  out->on = get_number("MqttTls", 0) == 1 ? 1 : 0;
  iniGetString(kIniSection, "MqttCaFile", out->ca_file, static_cast<int>(sizeof out->ca_file), "");
  iniGetString(kIniSection, "MqttCertFile", out->cert_file, static_cast<int>(sizeof out->cert_file), "");
  iniGetString(kIniSection, "MqttKeyFile", out->key_file, static_cast<int>(sizeof out->key_file), "");
}

int get_offline_store() { return get_number("MqttOfflineStore", 0) == 1 ? 1 : 0; }
int get_offline_max() { return get_number("MqttOfflineMax", kDefOfflineMax); }
int get_ota_library_max() {
  const int v = get_number("OtaLibraryMax", kDefOtaLibraryMax);
  return v > 0 ? v : kDefOtaLibraryMax;
}
int get_redial_jitter_ms() {
  int v = get_number("MqttRedialJitterMs", 0);
  return v > 0 ? v : 0;
}

namespace {

bool host_char(char c, bool bracketed) {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0)
    return !bracketed || std::isxdigit(static_cast<unsigned char>(c)) != 0;
  if (bracketed) return c == ':' || c == '.';
  return c == '.' || c == '-' || c == '_';
}

// One entry [b, e) into *out; false when it is not "host:port".
bool parse_broker(const char* b, const char* e, mqtt_broker* out) {
  while (b < e && (*b == ' ' || *b == '\t')) ++b;
  while (e > b && (e[-1] == ' ' || e[-1] == '\t')) --e;
  const char* colon = nullptr;
  for (const char* p = e; p > b; --p) {
    if (p[-1] == ':') {
      colon = p - 1;
      break;
    }
  }
  if (colon == nullptr || colon == b || e - colon - 1 < 1 || e - colon - 1 > 5) return false;
  long port = 0;
  for (const char* p = colon + 1; p < e; ++p) {
    if (*p < '0' || *p > '9') return false;
    port = port * 10 + (*p - '0');
  }
  if (port < 1 || port > 65535) return false;
  const char* hb = b;
  const char* he = colon;
  const bool bracketed = *hb == '[';
  if (bracketed) {
    if (he - hb < 3 || he[-1] != ']') return false;
    ++hb;
    --he;
  }
  for (const char* p = hb; p < he; ++p) {
    if (!host_char(*p, bracketed)) return false;
  }
  const size_t len = static_cast<size_t>(colon - b);
  if (len >= sizeof out->host) return false;
  std::memcpy(out->host, b, len);
  out->host[len] = '\0';
  out->port = static_cast<uint16_t>(port);
  return true;
}

}  // namespace

int parse_broker_list(const char* text, mqtt_broker* out, int max, int* skipped) {
  int n = 0;
  int bad = 0;
  if (text != nullptr) {
    for (const char* b = text;;) {
      const char* e = std::strchr(b, ',');
      if (e == nullptr) e = b + std::strlen(b);
      mqtt_broker entry{};
      if (!parse_broker(b, e, &entry) || n >= max || out == nullptr) {
        ++bad;
      } else {
        out[n++] = entry;
      }
      if (*e == '\0') break;
      b = e + 1;
    }
  }
  if (skipped != nullptr) *skipped = bad;
  return n;
}

int get_mqtt_host_list(mqtt_broker* out, int max) {
  char v[kIniMaxLine + 1];
  if (iniGetString(kIniSection, "MqttHostList", v, static_cast<int>(sizeof v), "") == 0) return 0;
  int skipped = 0;
  int n = parse_broker_list(v, out, max, &skipped);
  if (skipped > 0)
    mlog(0, "%d/%s MqttHostList: %d entries skipped (not host:port, or more than %d)\n", __LINE__, __func__,
         skipped, max);
  return n;
}

// The recovery thread in entry.cpp acts on 1 alone and then writes 0, so an absent key (10) and a
// finished backup (0) both mean there is nothing to do.
int get_systerm_backup() { return get_number("SysBackup", kDefSysBackup); }

int set_systerm_backup(int value) {
  set_number("SysBackup", value);
  return 1;
}

namespace {

// A broker setting that the store cannot read back whole would leave every later connect
// without settings ("get_mqttinfo_failed") until someone edits the file by hand: refused.
int set_broker_text(const char* key, const char* value, int size) {
  if (ini_value_storable(kIniSection, key, value, size) != 1) {
    mlog(0, "%d/%s %s refused: the store cannot hold it whole\n", __LINE__, __func__, key);
    return 0;
  }
  return set_text_reported(key, value);
}

// Taken from the mqtt_conf fields that get_mqttinfo reads into, so the check before a write
// follows the struct when a field is resized.
constexpr int kHostField = static_cast<int>(sizeof(mqtt_conf::hostip));
constexpr int kUserField = static_cast<int>(sizeof(mqtt_conf::user_name));
constexpr int kPassField = static_cast<int>(sizeof(mqtt_conf::user_pass));

}  // namespace

// Checks without writing, so a caller can test a whole set of values before changing one of them.
// A null argument means that value is not being set and is skipped.
int broker_settings_storable(const char* host, const char* user, const char* pass) {
  if (host != nullptr && ini_value_storable(kIniSection, "MqttHost", host, kHostField) != 1) return 0;
  if (user != nullptr && ini_value_storable(kIniSection, "MqttUserName", user, kUserField) != 1) return 0;
  if (pass != nullptr && ini_value_storable(kIniSection, "MqttUserPass", pass, kPassField) != 1) return 0;
  return 1;
}

// The list is one ini line, so it is read into a buffer of that size; entries are split at the
// commas in place of a copy per entry.
int mqtt_host_allowed(const char* host) {
  if (host == nullptr) return 0;
  size_t n = strnlen(host, kHostField);
  if (n == 0 || n >= static_cast<size_t>(kHostField)) return 0;
  char list[kIniMaxLine + 1];
  if (iniGetString(kIniSection, "MqttHostAllow", list, static_cast<int>(sizeof list), "") == 0 &&
      iniGetString(kIniSection, "MqttOfficialHost", list, static_cast<int>(sizeof list), "") == 0) {
    return 0;
  }
  const char* p = list;
  while (*p != '\0') {
    const char* end = std::strchr(p, ',');
    if (end == nullptr) end = p + std::strlen(p);
    const char* a = p;
    const char* b = end;
    while (a < b && (*a == ' ' || *a == '\t')) ++a;
    while (b > a && (b[-1] == ' ' || b[-1] == '\t')) --b;
    if (static_cast<size_t>(b - a) == n && strncasecmp(a, host, n) == 0) return 1;
    if (*end == '\0') break;
    p = end + 1;
  }
  return 0;
}

extern "C" {

// --- broker records -------------------------------------------------------------------------

int get_mqttinfo(mqtt_conf* conf) {
  if (conf == nullptr) return 0;
  // Cleared first because reading stops at the first absent key: the fields after that point are
  // then zero rather than leftovers from the caller.
  std::memset(conf, 0, sizeof *conf);
  if (read_host_port(conf, "MqttHost", "MqttPort") != 1) return 0;
  // Unlike the settings below, the keepalive has no default: without MqttPing the whole record
  // counts as unreadable, just as it does without host, port, user name or password.
  long ping = 0;
  if (!read_number("MqttPing", &ping)) {
    std::printf("read_MqttPing_failed  ");
    return 0;
  }
  conf->keepalive = static_cast<int32_t>(ping);
  if (iniGetString(kIniSection, "MqttUserName", conf->user_name, static_cast<int>(sizeof conf->user_name),
                   "") == 0) {
    std::printf("read_MqttUserName_failed  ");
    return 0;
  }
  if (iniGetString(kIniSection, "MqttUserPass", conf->user_pass, static_cast<int>(sizeof conf->user_pass),
                   "") == 0) {
    std::printf("read_MqttUserPass_failed  ");
    return 0;
  }
  return 1;
}

// Fills host and port and nothing more. Keepalive, user name and password stay zero, and the
// caller has to supply them if it needs them.
int get_test_mqttinfo(mqtt_conf* conf) {
  if (conf == nullptr) return 0;
  std::memset(conf, 0, sizeof *conf);
  return read_host_port(conf, "MqttTestHost", "MqttTestPort");
}

int get_official_mqttinfo(mqtt_conf* conf) {
  if (conf == nullptr) return 0;
  std::memset(conf, 0, sizeof *conf);
  return read_host_port(conf, "MqttOfficialHost", "MqttOfficialPort");
}

int set_domain_name(const char* host) { return set_broker_text("MqttHost", host, kHostField); }
int set_port_number(int port) { return set_number_reported("MqttPort", port); }
int set_test_domain_name(const char* host) { return set_text_reported("MqttTestHost", host); }
int set_test_port_number(int port) { return set_number_reported("MqttTestPort", port); }
int set_official_domain_name(const char* host) { return set_text_reported("MqttOfficialHost", host); }
int set_official_port_number(int port) { return set_number_reported("MqttOfficialPort", port); }

int set_user_name(const char* name) {
  set_broker_text("MqttUserName", name, kUserField);
  return 1;
}

int set_user_pass(const char* pass) {
  set_broker_text("MqttUserPass", pass, kPassField);
  return 1;
}

// --- numeric settings -------------------------------------------------------------------------

int get_mqtt_report_interval() { return get_number("ReportingInterval", kDefReportInterval); }
int set_mqtt_report_interval(int seconds) { return set_number("ReportingInterval", seconds); }

int get_sensor_level() { return get_number("SensorLevel", kDefSensorLevel); }
// The level is stored whatever its value, but the IMU is told only about 0 to 9: 12 is written to
// the file and not passed on. init_delay applies the same range to the stored level at start-up.
int set_sensor_level(int level) {
  set_number("SensorLevel", level);
  // Loaded once into a local, so the pointer tested for null is the one called even if the hook is
  // replaced in between.
  auto to_imu = g_set_imu_level.load(std::memory_order_acquire);
  if (level >= 0 && level <= 9 && to_imu != nullptr) to_imu(level);
  return 1;
}

int get_gps_interval() { return get_number("GPSInterval", kDefGpsInterval); }
int set_gps_interval(int seconds) {
  set_number("GPSInterval", seconds);
  return 1;
}

int get_lowpower_threshold() { return get_number("LowPowerThreshold", kDefLowPowerThreshold); }
int set_lowpower_threshold(int value) {
  set_number("LowPowerThreshold", value);
  return 1;
}

int get_backupbattery_interval() { return get_number("BackupBatteryInterval", kDefBackupBatteryInterval); }
int set_backupbattery_interval(int value) {
  set_number("BackupBatteryInterval", value);
  return 1;
}

int get_sleep_interval() { return get_number("SleepInterval", kDefSleepInterval); }
int set_sleep_interval(int seconds) {
  set_number("SleepInterval", seconds);
  return 1;
}

int get_lte_reboot_timeout() { return get_number("LteTimeout", kDefLteTimeout); }
// Low values are raised to the minimum instead of being refused: 120 is stored as 300, while 10800
// is stored unchanged.
int set_lte_reboot_timeout(int cycles) {
  set_number("LteTimeout", cycles < kMinLteTimeout ? kMinLteTimeout : cycles);
  return 1;
}

int get_bt_auth_timeout() { return get_number("BTAuthTimeout", kDefBtAuthTimeout); }
int set_bt_auth_timeout(int seconds) {
  // A value outside 2 to 15 is replaced by the default, not by the nearest limit: 20 and 1 are
  // both stored as 5, 15 stays 15.
  bool ok = seconds >= kMinBtAuthTimeout && seconds <= kMaxBtAuthTimeout;
  set_number("BTAuthTimeout", ok ? seconds : kDefBtAuthTimeout);
  return 1;
}

// Only a stored 0 turns this off; an absent key or any other number reads as 1. The setter follows
// the same rule, so 7 is stored as 1.
int get_bleauth() { return get_number("BleAuth", kDefBleAuth) == 0 ? 0 : 1; }
int get_bt_auth() { return get_bleauth(); }
int set_bt_auth(int on) {
  set_number("BleAuth", (on == 0 || on == 1) ? on : 1);
  return 1;
}

int get_enable_check_nv() { return get_number("checknv", kDefCheckNv) == 1 ? 1 : 0; }
int set_enable_check_nv() {
  long v = 0;
  // Reads the key itself, because get_enable_check_nv reports 1 for an absent key too and the
  // explicit "1" would then never be written. The result is 0 when the file already says 1 and 1
  // when a write was made; the latched copy does not change here.
  if (read_number("checknv", &v) && v == 1) return 0;
  iniSetString(kIniSection, "checknv", "1");
  return 1;
}

}  // extern "C"
