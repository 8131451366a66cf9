// The configuration store: the ini file iot/conf/iot.ini (section IotCfg) held in memory, its
// typed getters and setters, and the small single-purpose files beside it.
//
// The getters and setters of IotCfg keys that the host may call are declared in iotsvr.h with C
// linkage; the rest of the store is internal and declared here.
//
// Unit paths ("/iot/conf/...") given to the helpers below are mapped through the platform root;
// relative paths are relative to the working directory (the launcher sets it to the root).
// Every rewrite goes to a temporary file in the same directory, is flushed and renamed over the
// old file, so a reader (or a power cut) sees either the old or the new content.
#pragma once

#include <cstddef>

#include "iotsvr.h"

inline constexpr const char kIniPath[] = "iot/conf/iot.ini";
inline constexpr const char kIniSection[] = "IotCfg";
// Longest line content the reader accepts; longer lines are ignored as a whole.
inline constexpr int kIniMaxLine = 63;

inline constexpr const char kLibSelectorPath[] = "/iot/conf/libiot.ini";
inline constexpr const char kAuthPath[] = "/iot/conf/auth.bin";
inline constexpr const char kFtmModePath[] = "/media/ram/iotdebug.ini";
inline constexpr const char kUsbModePath[] = "/etc/mode.cfg";
inline constexpr const char kFocTagPath[] = "/iot/conf/foc.tag";
inline constexpr const char kLedTagPath[] = "/iot/conf/led.tag";
inline constexpr const char kBtnLedTagPath[] = "/iot/conf/btnled.tag";

// --- operations of higher modules -------------------------------------------------------------
// Installed by the start-up; an empty slot is skipped.
struct ConfigLinks {
  int (*set_imu_level)(int level);  // hands a sensitivity level 0..9 to the IMU
};
ConfigLinks config_links();
// Installs a table (copied); null empties it.
void config_links_set(const ConfigLinks* links);

// --- start-up -------------------------------------------------------------------------------
// Loads kIniPath; 1 on success (and latches get_enable_check_nv), 0 when it cannot be loaded.
int init_iotconfig();
// The latched check-NV switch (read by the low-power manager's factory boot check).
int get_latched_check_nv();

// --- ini store ------------------------------------------------------------------------------
int iniFileLoad(const char* path);
void iniFileFree();
// Value without surrounding quotes, at most size - 1 characters, and 1; the default and 0 when
// the key is absent (missing, empty value, or no file loaded).
int iniGetString(const char* section, const char* key, char* out, int size, const char* def);
long iniGetInt(const char* section, const char* key, long def);
double iniGetDouble(const char* section, const char* key, double def);
// 1 when the file was rewritten; 0 with no loaded file or when the write failed.
int iniSetString(const char* section, const char* key, const char* value);
// 1 when iniSetString(section, key, value) would leave a line that the reader gives back whole:
// the line within kIniMaxLine characters (with what the writer keeps of an old line, a comment),
// no comment mark, quote or blank that the reader would cut or strip, not empty (an empty value
// reads as absent), and the value with its terminator within `size` bytes (the reader's buffer).
// 0 otherwise. Writers of settings the unit cannot do without check before they store.
int ini_value_storable(const char* section, const char* key, const char* value, int size);
// base 16: "0x%x", base 8: "0%o", otherwise "%d".
int iniSetInt(const char* section, const char* key, int value, int base);

// --- broker settings -------------------------------------------------------------------------
// Whether a new broker host, user name and password (null: that one is not changed) can all be
// stored and read back whole by get_mqttinfo (the rules of ini_value_storable with the fields of
// mqtt_conf). Every path that writes broker settings (the cloud's switch-server command, the
// unit information writers of the bike links) checks the whole set first and, on 0, changes
// nothing and answers failure: a setting the store cannot read back would cut the unit off the
// cloud after its next restart. set_domain_name, set_user_name and set_user_pass refuse such a
// value too (one at a time).
int broker_settings_storable(const char* host, const char* user, const char* pass);

// --- broker allow-list ------------------------------------------------------------------------
// The brokers the unit may hand its IMEI, user name and password: MqttHostAllow, host names or
// addresses separated by commas (blanks around an entry and letter case ignored, no wildcards);
// without it, the official server's host (MqttOfficialHost). The session connects only to a host
// on the list, and the phone app's server changes and the cloud's switch-server order move the
// unit only to one. One ini line holds the list: "MqttHostAllow=" leaves 49 characters.
// 1 when host (terminated within the 64 bytes of mqtt_conf::hostip, not empty) is on the list; 0
// otherwise, also when neither key can be read.
int mqtt_host_allowed(const char* host);

// --- cloud link options (each off unless set) ---------------------------------------------------
// TLS to the broker: MqttTls=1 (default 0, plain TCP). MqttCaFile: the CA certificates that sign
// the broker's certificate (unit path; empty: the system's store); MqttCertFile and MqttKeyFile:
// an optional client certificate and its key. The broker's certificate and host name are always
// verified.
struct mqtt_tls_conf {
  int on;
  char ca_file[kIniMaxLine + 1];
  char cert_file[kIniMaxLine + 1];
  char key_file[kIniMaxLine + 1];
};
void get_mqtt_tls(mqtt_tls_conf* out);
// Store-and-forward: MqttOfflineStore=1 (default 0) keeps the telemetry records made while the
// session is not usable in the offline file; MqttOfflineMax bounds the file in bytes (default
// kDefOfflineMax, at least one record).
inline constexpr int kDefOfflineMax = 256 * 1024;
int get_offline_store();
int get_offline_max();
// The largest service library an update order may download: OtaLibraryMax bytes (default
// kDefOtaLibraryMax, 4 MiB; a value below 1 reads as the default). A longer announced body is
// refused before any of it is written.
inline constexpr int kDefOtaLibraryMax = 4 * 1024 * 1024;
int get_ota_library_max();
// Reconnect jitter: MqttRedialJitterMs (default 0, off): a redial after a lost connection first
// waits a random time below this many milliseconds.
int get_redial_jitter_ms();

// Brokers tried after MqttHost, in order, with the same port rules, credentials and TLS
// settings: MqttHostList, comma-separated "host:port" (a host name, an IPv4 address or an IPv6
// address in brackets), e.g. "10.0.0.2:1883,[fd00::3]:1883". The setting is one line of the
// store (kIniMaxLine), so it names two or three brokers. The cloud's switch-server and the
// official-server rules set MqttHost only; the list stays.
inline constexpr int kMaxBrokerList = 4;
struct mqtt_broker {
  char host[sizeof(mqtt_conf::hostip) + 1];  // as in a URI: an IPv6 address keeps its brackets
  uint16_t port;
};
// The entries of text into out, in order, at most max. An entry that is not "host:port" with a
// port of 1..65535 and a host of letters, digits, '.', '-', '_' (or a bracketed IPv6 address),
// and entries past max, are skipped and counted in *skipped (when not null). Blanks around an
// entry are ignored. Returns the number of entries stored.
int parse_broker_list(const char* text, mqtt_broker* out, int max, int* skipped);
// MqttHostList parsed (absent: 0); skipped entries are logged.
int get_mqtt_host_list(mqtt_broker* out, int max);

// --- pending system backup flag ---------------------------------------------------------------
// 1 means a backup is pending. Kept under its own key "SysBackup" (not the BLE switch's key).
int get_systerm_backup();
int set_systerm_backup(int value);

// --- library selector /iot/conf/libiot.ini ---------------------------------------------------
int set_so_libiot(const char* path);
// Text up to the first CR, LF or NUL of at most 64 bytes read; 0 when fewer than 6 bytes.
int get_so_libiot(char* out, int size);
int get_so_filename(char* out, int size);

// --- other small files ------------------------------------------------------------------------
int save_auth_data(const void* data, int len);
int load_auth_data(void* out, int len);
int get_lte_ftm_mode();
int get_modem_ftm_mode();
int set_usb_debugauth(int on);
int set_foc_status(int on);
int get_foc_status();
int set_led_status(int on);
int get_led_status();
int set_bottom_led_status(int on);
int get_bottom_led_status();

// --- file helpers -----------------------------------------------------------------------------
int rewrite_buf2file(const char* path, const char* text);
int write_buf2file(const char* path, const void* data, int len);
int read_file2buf(const char* path, void* buf, int len);
int get_file_buf(const char* path, void* buf, int len);
int set_file_buf(const char* path, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int get_filesize(const char* path);

// Writes data atomically: temp file in the same directory, fsync, rename, directory fsync.
// path is a machine path (already mapped). 1 on success.
int atomic_write_file(const char* machine_path, const void* data, size_t len, unsigned mode);

// Test hook: drops the held copy and the latched values.
void config_reset_for_test();
