// Arbitrary bytes as the configuration file (and as the library selector): every getter stays in
// its buffers, and an entry written into any file reads back as written.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "platform/os.h"

namespace {

char g_dir[256];
char g_cwd[4096];

void remove_root() {
  for (const char* f : {"iot/conf/iot.ini", "iot/conf/iot.ini.tmp", "iot/conf/libiot.ini"}) {
    std::string p = std::string(g_dir) + "/" + f;
    ::unlink(p.c_str());
  }
  ::rmdir((std::string(g_dir) + "/iot/conf").c_str());
  ::rmdir((std::string(g_dir) + "/iot").c_str());
  ::rmdir(g_dir);
}

// A private root on tmpfs when there is one: the writer flushes every file it writes.
bool setup() {
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::snprintf(g_dir, sizeof g_dir, "%s/fuzz_ini.XXXXXX", base);
  if (::mkdtemp(g_dir) == nullptr) std::abort();
  platform::set_root(g_dir);
  if (::getcwd(g_cwd, sizeof g_cwd) == nullptr) std::abort();
  ::mkdir((std::string(g_dir) + "/iot").c_str(), 0700);
  ::mkdir((std::string(g_dir) + "/iot/conf").c_str(), 0700);
  std::atexit(remove_root);
  // the store prints a line per load; keep the fuzzer's output readable
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return true;
}

void put_file(const char* path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

void expect_value(const char* section, const char* key, const char* want) {
  char out[kIniMaxLine + 1];
  if (iniGetString(section, key, out, static_cast<int>(sizeof out), "") != 1 || std::strcmp(out, want) != 0) {
    std::fprintf(stderr, "[%s] %s reads '%s', wrote '%s'\n", section, key, out, want);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  (void)ready;
  // the configuration path is relative to the unit's root; the caller's paths to ours
  if (::chdir(g_dir) != 0) std::abort();

  put_file("iot/conf/libiot.ini", data, size);
  char sel[16];
  int n = get_so_libiot(sel, static_cast<int>(sizeof sel));
  if (n < 0 || n >= static_cast<int>(sizeof sel) || (n > 0 && std::strlen(sel) != static_cast<size_t>(n))) {
    std::abort();
  }

  put_file(kIniPath, data, size);
  config_reset_for_test();
  if (iniFileLoad(kIniPath) != 1) std::abort();

  char out[8];
  for (const char* key : {"MqttHost", "mqttport", "ReportingInterval", "", "="}) {
    iniGetString(kIniSection, key, out, static_cast<int>(sizeof out), "default");
    if (std::strlen(out) >= sizeof out) std::abort();
  }
  iniGetInt(kIniSection, "MqttPort", 0);
  iniGetDouble("Other", "x", 0.0);
  mqtt_conf conf;
  get_mqttinfo(&conf);
  get_test_mqttinfo(&conf);
  get_official_mqttinfo(&conf);
  // the broker allow-list as the file holds it (or the official host), against its own entries
  // and the stored broker; an entry of the list is on it
  char allow[kIniMaxLine + 1];
  if (iniGetString(kIniSection, "MqttHostAllow", allow, static_cast<int>(sizeof allow), "") == 1) {
    char* comma = std::strchr(allow, ',');
    if (comma != nullptr) *comma = '\0';
    char* a = allow;
    while (*a == ' ' || *a == '\t') ++a;
    size_t alen = std::strlen(a);
    while (alen > 0 && (a[alen - 1] == ' ' || a[alen - 1] == '\t')) a[--alen] = '\0';
    if (alen > 0 && mqtt_host_allowed(a) != 1) std::abort();
  }
  get_mqttinfo(&conf);
  mqtt_host_allowed(conf.hostip);
  get_lte_reboot_timeout();
  get_bleauth();
  get_enable_check_nv();

  // a key spelled from the input, letters only, so that it is a plain key whatever the bytes
  char key[9] = "Fz";
  for (size_t i = 0; i < size && i < 8; ++i) key[i] = static_cast<char>('a' + data[i] % 26);
  if (size > 0 && size < 8) key[size] = '\0';

  // a value with a line end would turn into lines of its own: refused, the file stays as it was
  if (iniSetString(kIniSection, "MqttHost", "host\nMqttUserPass=x") != 0) std::abort();
  uint8_t first[64];
  if (get_file_buf(kIniPath, first, static_cast<int>(sizeof first)) !=
          static_cast<int>(size < 64 ? size : 64) ||
      (size > 0 && std::memcmp(first, data, size < 64 ? size : 64) != 0)) {
    std::abort();
  }

  if (iniSetString(kIniSection, key, "fz1") != 1) std::abort();
  expect_value(kIniSection, key, "fz1");
  if (iniSetString(kIniSection, key, "'fz 2'") != 1) std::abort();
  expect_value(kIniSection, key, "fz 2");
  if (iniSetString("Other", "k", "v") != 1) std::abort();
  expect_value("Other", "k", "v");
  expect_value(kIniSection, key, "fz 2");
  if (iniSetInt(kIniSection, "ReportingInterval", 45, 16) != 1) std::abort();
  if (iniGetInt(kIniSection, "ReportingInterval", 0) != 45) std::abort();
  if (::chdir(g_cwd) != 0) std::abort();
  return 0;
}
