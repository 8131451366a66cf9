// Typed settings: defaults, clamps, setter results and messages, broker records, start-up load.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config_fixture.h"
#include "log/log.h"

namespace iottest {
namespace {

// Checks the typed settings that sit on top of the ini store. Tables of function pointers let one
// loop run the same check over many getters or setters, in most cases after load() has given the
// store a file to work on. Where the printed text matters, the call runs in a child process whose
// exit code carries the verdict and whose output is searched. The held file and the latched
// checknv value are shared by the whole process, so a test that needs a fresh start resets them.
// The last test ties the check made before storing broker values to what the setters really do.
struct Default {
  const char* name;
  int (*get)();
  int want;
};

// BleAuth is listed twice because two getters read the same key and must agree on its default.
const Default kDefaults[] = {
    {"ReportingInterval", get_mqtt_report_interval, 0},
    {"SensorLevel", get_sensor_level, 1},
    {"GPSInterval", get_gps_interval, 10},
    {"LowPowerThreshold", get_lowpower_threshold, 20},
    {"BackupBatteryInterval", get_backupbattery_interval, 200},
    {"SleepInterval", get_sleep_interval, 180},
    {"LteTimeout", get_lte_reboot_timeout, 10800},
    {"BTAuthTimeout", get_bt_auth_timeout, 5},
    {"BleAuth", get_bleauth, 1},
    {"BleAuth", get_bt_auth, 1},
    {"checknv", get_enable_check_nv, 1},
    {"SysBackup", get_systerm_backup, 10},
};

TEST_F(ConfigTest, AbsentKeysGiveDefaults) {
  for (const auto& d : kDefaults) EXPECT_EQ(d.get(), d.want) << d.name << " without a file";
  // every key present but empty: still the default
  std::string file = "[IotCfg]\n";
  // The value ends at the comment mark, so the key is present with nothing in it, which the store
  // reports as absent.
  for (const auto& d : kDefaults) file += std::string(d.name) + " = ; empty\n";
  load(file);
  for (const auto& d : kDefaults) EXPECT_EQ(d.get(), d.want) << d.name << " empty";
}

// These getters read base 10 whatever the prefix, unlike iniGetInt: 0300 is 300 and not octal 192,
// and 0x20 stops at the x and gives 0. Text without digits also gives 0, not the default, so
// SensorLevel=abc is 0 although an absent key gives 1.
TEST_F(ConfigTest, StoredNumbersAreDecimal) {
  load("[IotCfg]\nLteTimeout=0300\nSleepInterval=0x20\nGPSInterval= 15s\nSensorLevel=abc\n");
  EXPECT_EQ(get_lte_reboot_timeout(), 300);
  EXPECT_EQ(get_sleep_interval(), 0);
  EXPECT_EQ(get_gps_interval(), 15);
  EXPECT_EQ(get_sensor_level(), 0);
}

// in is handed to the setter, and stored is what the getter must return afterwards.
struct Clamp {
  const char* name;
  int (*set)(int);
  int (*get)();
  int in;
  int stored;
};

// LteTimeout has a floor: anything under 300 is raised to 300, with no upper bound at 20000.
// BTAuthTimeout accepts 2 to 15, and a value outside goes to the default 5, not to the nearest
// end, so 16 becomes 5. BleAuth turns anything but 0 or 1 into 1. The remaining rows expect the
// number to be stored as given.
const Clamp kClamps[] = {
    {"lte_below", set_lte_reboot_timeout, get_lte_reboot_timeout, 100, 300},
    {"lte_299", set_lte_reboot_timeout, get_lte_reboot_timeout, 299, 300},
    {"lte_300", set_lte_reboot_timeout, get_lte_reboot_timeout, 300, 300},
    {"lte_negative", set_lte_reboot_timeout, get_lte_reboot_timeout, -5, 300},
    {"lte_large", set_lte_reboot_timeout, get_lte_reboot_timeout, 20000, 20000},
    {"bt_timeout_20", set_bt_auth_timeout, get_bt_auth_timeout, 20, 5},
    {"bt_timeout_1", set_bt_auth_timeout, get_bt_auth_timeout, 1, 5},
    {"bt_timeout_2", set_bt_auth_timeout, get_bt_auth_timeout, 2, 2},
    {"bt_timeout_15", set_bt_auth_timeout, get_bt_auth_timeout, 15, 15},
    {"bt_timeout_16", set_bt_auth_timeout, get_bt_auth_timeout, 16, 5},
    {"bt_auth_7", set_bt_auth, get_bleauth, 7, 1},
    {"bt_auth_neg", set_bt_auth, get_bleauth, -1, 1},
    {"bt_auth_0", set_bt_auth, get_bt_auth, 0, 0},
    {"bt_auth_1", set_bt_auth, get_bt_auth, 1, 1},
    {"report_no_clamp", set_mqtt_report_interval, get_mqtt_report_interval, 3, 3},
    {"sensor_level_any", set_sensor_level, get_sensor_level, 12, 12},
    {"gps", set_gps_interval, get_gps_interval, 7, 7},
    {"lowpower", set_lowpower_threshold, get_lowpower_threshold, 33, 33},
    {"backup_battery", set_backupbattery_interval, get_backupbattery_interval, 400, 400},
    {"sleep", set_sleep_interval, get_sleep_interval, 60, 60},
    {"sys_backup", set_systerm_backup, get_systerm_backup, 1, 1},
};

TEST_F(ConfigTest, SettersClampAndStore) {
  load("[IotCfg]\nMqttHost=h\n");
  for (const auto& c : kClamps) {
    // A clamped value is still a success; the caller learns the number really stored only by
    // reading it back.
    EXPECT_EQ(c.set(c.in), 1) << c.name;
    // Some setters return 1 even when nothing could be written, so this read is the real proof
    // that the value was stored.
    EXPECT_EQ(c.get(), c.stored) << c.name;
  }
}

// Odd stored numbers go opposite ways: BleAuth=5 reads as on, while checknv=2 reads as off.
TEST_F(ConfigTest, StoredSwitchesRead) {
  struct {
    const char* file;
    int bleauth;
    int check_nv;
  } cases[] = {
      {"[IotCfg]\nBleAuth=0\nchecknv=1\n", 0, 1},
      {"[IotCfg]\nBleAuth=5\nchecknv=2\n", 1, 0},
      {"[IotCfg]\nBleAuth=1\nchecknv=0\n", 1, 0},
  };
  for (const auto& c : cases) {
    load(c.file);
    EXPECT_EQ(get_bleauth(), c.bleauth) << c.file;
    EXPECT_EQ(get_enable_check_nv(), c.check_nv) << c.file;
  }
}

TEST_F(ConfigTest, BackupFlagHasItsOwnKey) {
  load("[IotCfg]\nBleAuth=1\n");
  ASSERT_EQ(set_systerm_backup(0), 1);
  EXPECT_EQ(get_systerm_backup(), 0);
  EXPECT_EQ(get_bleauth(), 1);  // clearing the flag leaves BLE authentication on
  ASSERT_EQ(set_bt_auth(0), 1);
  EXPECT_EQ(get_systerm_backup(), 0);
  // The whole file is compared to show that each setter changed its own line and that SysBackup
  // was added after the existing entry.
  EXPECT_EQ(ini(), "[IotCfg]\nBleAuth=0\nSysBackup=0\n");
}

// The result says whether the setter had to act: 0 when checknv is already stored as 1, otherwise
// 1. An absent key reads as 1 through the getter, yet here it counts as not stored, so the third
// row expects the key to be written.
TEST_F(ConfigTest, EnableCheckNv) {
  struct {
    const char* file;
    int result;
  } cases[] = {{"[IotCfg]\nchecknv=1\n", 0}, {"[IotCfg]\nchecknv=0\n", 1}, {"[IotCfg]\n", 1}};
  for (const auto& c : cases) {
    load(c.file);
    EXPECT_EQ(set_enable_check_nv(), c.result) << c.file;
    EXPECT_EQ(get("checknv"), "1") << c.file;
    if (c.result == 0) {
      EXPECT_EQ(ini(), c.file);
    }
  }
}

// Setter results and failure messages when nothing can be written (no file loaded).
struct SetterFailure {
  const char* name;
  // Lambdas without captures convert to this plain function pointer, so setters with different
  // arguments fit one table.
  int (*call)();
  // The value returned although nothing was written; for several setters it is 1, so it cannot be
  // taken as proof of a write.
  int result;
  const char* message;  // nullptr: prints nothing
};

// Host and port setters report the failure by returning 0 and printing a message. The user name
// and password setters return 1 and only print. The sleep, LTE and checknv setters return 1 and
// print no failure at all, so a caller has to read the value back to notice.
const SetterFailure kSetterFailures[] = {
    {"host", [] { return set_domain_name("h"); }, 0, "set_MqttHost_failed  \r"},
    {"port", [] { return set_port_number(1883); }, 0, "set_MqttPort_failed  \r"},
    {"test_host", [] { return set_test_domain_name("h"); }, 0, "set_MqttTestHost_failed  \r"},
    {"test_port", [] { return set_test_port_number(1); }, 0, "set_MqttTestPort_failed  \r"},
    {"official_host", [] { return set_official_domain_name("h"); }, 0, "set_MqttOfficialHost_failed  \r"},
    {"official_port", [] { return set_official_port_number(1); }, 0, "set_MqttOfficialPort_failed  \r"},
    {"user_name", [] { return set_user_name("u"); }, 1, "set_MqttUserName_failed  \r"},
    {"user_pass", [] { return set_user_pass("p"); }, 1, "set_MqttUserPass_failed  \r"},
    {"report", [] { return set_mqtt_report_interval(30); }, 0, nullptr},
    {"sleep", [] { return set_sleep_interval(30); }, 1, nullptr},
    {"lte", [] { return set_lte_reboot_timeout(500); }, 1, nullptr},
    {"check_nv", [] { return set_enable_check_nv(); }, 1, nullptr},
};

TEST_F(ConfigTest, SetterResultsWithoutFile) {
  for (const auto& c : kSetterFailures) {
    // A child per setter keeps the outputs apart, so a message can be tied to the call that
    // printed it.
    ChildResult r = run_child([&] { std::_Exit(c.call() == c.result ? 0 : 1); }, 5000);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    if (c.message != nullptr) {
      EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ": " << r.output;
    } else {
      EXPECT_EQ(r.output.find("failed"), std::string::npos) << c.name << ": " << r.output;
    }
  }
  // None of the setters may create the file as a side effect.
  EXPECT_FALSE(root_->exists(kIniPath));
}

TEST_F(ConfigTest, SettersReturnWriteResult) {
  load("[IotCfg]\n");
  EXPECT_EQ(set_domain_name("broker.example"), 1);
  EXPECT_EQ(set_port_number(8883), 1);
  EXPECT_EQ(set_mqtt_report_interval(45), 1);
  mqtt_conf c{};
  // The record is filled in key order and the result is 0 because MqttPing is absent, but the host
  // and port read before it stay in the record.
  EXPECT_EQ(get_mqttinfo(&c), 0);  // no keep-alive yet
  EXPECT_STREQ(c.hostip, "broker.example");
  // The braces refuse a narrowing conversion, so this compiles only while the field's type fits
  // into int.
  EXPECT_EQ(int{c.port}, 8883);
  EXPECT_EQ(get_mqtt_report_interval(), 45);
}

// The user name is 36 characters, longer than its field in the record, and the password holds a
// semicolon that survives only because of the quotes around it. The test and official brokers have
// just a host and a port.
const char kBrokerFile[] =
    "[IotCfg]\n"
    "MqttHost = broker.example\n"
    "MqttPort = 1883\n"
    "MqttPing = 60\n"
    "MqttUserName = \"bike-user-with-a-name-longer-than-31\"\n"
    "MqttUserPass = 'S3cr3t;pw'\n"
    "MqttTestHost = test.example\n"
    "MqttTestPort = 2883\n"
    "MqttOfficialHost = prod.example\n"
    "MqttOfficialPort = 3883\n";

TEST_F(ConfigTest, BrokerRecords) {
  load(kBrokerFile);
  mqtt_conf c;
  // Filling the record with non-zero bytes first exposes any field the reader leaves unset.
  std::memset(&c, 0x55, sizeof c);
  ASSERT_EQ(get_mqttinfo(&c), 1);
  EXPECT_STREQ(c.hostip, "broker.example");
  EXPECT_EQ(int{c.port}, 1883);
  EXPECT_EQ(int{c.keepalive}, 60);
  EXPECT_STREQ(c.user_name, "bike-user-with-a-name-longer-th");  // 31 characters
  EXPECT_STREQ(c.user_pass, "S3cr3t;pw");

  struct {
    int (*read)(mqtt_conf*);
    const char* host;
    int port;
  } cases[] = {{get_test_mqttinfo, "test.example", 2883}, {get_official_mqttinfo, "prod.example", 3883}};
  for (const auto& t : cases) {
    std::memset(&c, 0x55, sizeof c);
    ASSERT_EQ(t.read(&c), 1);
    EXPECT_STREQ(c.hostip, t.host);
    EXPECT_EQ(int{c.port}, t.port);
    EXPECT_EQ(int{c.keepalive}, 0);  // only host and port are filled, the rest is zeroed
    EXPECT_EQ(c.user_name[0], '\0');
  }
}

// The keys are read in a fixed order and the first absent one ends the read. Only that key is
// named in the message, fields read before it keep their values and the port after it is 0. In the
// second row MqttPort is present but never reaches the record, because MqttHost is missing. An
// empty MqttPort counts as absent.
TEST_F(ConfigTest, BrokerRecordStopsAtFirstAbsentKey) {
  struct {
    const char* file;
    int (*read)(mqtt_conf*);
    const char* message;
    const char* host;
    int port;
  } cases[] = {
      {"[IotCfg]\nMqttHost=h\nMqttPort=1883\nMqttUserName=u\nMqttUserPass=p\n", get_mqttinfo,
       "read_MqttPing_failed  ", "h", 1883},
      {"[IotCfg]\nMqttPort=1883\nMqttPing=5\n", get_mqttinfo, "read_MqttHost_failed  ", "", 0},
      {"[IotCfg]\nMqttHost=h\nMqttPort=\nMqttPing=5\n", get_mqttinfo, "read_MqttPort_failed  ", "h", 0},
      {"[IotCfg]\nMqttHost=h\nMqttPort=1\nMqttPing=5\nMqttUserName=u\n", get_mqttinfo,
       "read_MqttUserPass_failed  ", "h", 1},
      {"[IotCfg]\nMqttTestHost=t\n", get_test_mqttinfo, "read_MqttTestPort_failed  ", "t", 0},
      {"[IotCfg]\nMqttOfficialPort=1\n", get_official_mqttinfo, "read_MqttOfficialHost_failed  ", "", 0},
  };
  for (const auto& t : cases) {
    load(t.file);
    ChildResult r = run_child(
        [&] {
          mqtt_conf c;
          std::memset(&c, 0x55, sizeof c);
          bool ok = t.read(&c) == 0 && std::string(c.hostip) == t.host && c.port == t.port;
          std::_Exit(ok ? 0 : 1);
        },
        5000);
    EXPECT_EQ(r.exit_code, 0) << t.file;
    EXPECT_NE(r.output.find(t.message), std::string::npos) << t.file << ": " << r.output;
  }
}

TEST_F(ConfigTest, PasswordNeverPrintedOrLogged) {
  // The file is only written here; the child loads it itself through init_iotconfig, so the
  // messages printed while loading are searched too.
  root_->write(kIniPath, kBrokerFile);
  ChildResult r = run_child(
      [] {
        mLogInit(2, 1);  // every log line to the console, which the test captures
        iot_log_init(2, 1);
        init_iotconfig();
        mqtt_conf c{};
        get_mqttinfo(&c);
        set_user_pass("N3wS3cret");
        set_user_pass("Bad\nS3cret");  // refused
        get_mqttinfo(&c);
        iniFileFree();
        set_user_pass("Lost5ecret");  // fails: nothing loaded
      },
      10000);
  EXPECT_EQ(r.exit_code, 0);
  // These three checks prove that the output was captured and the calls did print. Without them
  // the search for passwords below could pass on empty output.
  EXPECT_NE(r.output.find("mqtt_conf->hostip: broker.example"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("mqtt_conf->port:1883"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("set_MqttUserPass_failed"), std::string::npos) << r.output;
  // The list covers the stored password up to its semicolon, the accepted new one, the part after
  // the line end of the refused one, and the one set with no file loaded.
  for (const char* secret : {"S3cr3t", "N3wS3cret", "S3cret", "Lost5ecret"}) {
    EXPECT_EQ(r.output.find(secret), std::string::npos) << secret << " in:\n" << r.output;
  }
  // The child's held copy is gone with it, so this looks at the file on disk. It shows that the
  // accepted password was stored and that neither later attempt replaced it.
  EXPECT_NE(ini().find("MqttUserPass=N3wS3cret"), std::string::npos);
}

TEST_F(ConfigTest, InitLoadsAndLatchesCheckNv) {
  // The failing start runs in a child so that its two messages can be checked.
  ChildResult missing = run_child([] { std::_Exit(init_iotconfig() == 0 ? 0 : 1); }, 5000);
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_NE(missing.output.find(" no_ini_file "), std::string::npos) << missing.output;
  EXPECT_NE(missing.output.find("iniFileLoad failed.\n"), std::string::npos) << missing.output;

  struct {
    const char* file;
    int latched;
  } cases[] = {{"[IotCfg]\nchecknv=1\n", 1}, {"[IotCfg]\nchecknv=0\n", 0}, {"[IotCfg]\n", 1}};
  for (const auto& c : cases) {
    // Back to the starting state, so that a row cannot pass on what the row before it left behind.
    config_reset_for_test();
    root_->write(kIniPath, c.file);
    ASSERT_EQ(init_iotconfig(), 1);
    EXPECT_EQ(get_latched_check_nv(), c.latched) << c.file;
    // latched: a later change of the key does not move it
    iniSetString(kIniSection, "checknv", c.latched == 1 ? "0" : "1");
    EXPECT_EQ(get_latched_check_nv(), c.latched) << c.file;
  }
}

}  // namespace
namespace {
// Every writer of broker settings asks the store first whether it can read the value back whole:
// the line the writer leaves (with the comment it keeps of an old line) within the reader's
// limit, nothing the reader would cut (comment marks) or strip (blanks, surrounding quotes).
TEST_F(ConfigTest, BrokerValuesAreStorableOnlyWhenTheyReadBackWhole) {
  struct Case {
    const char* file;
    std::string host;
    int want;
  } cases[] = {
      {"[IotCfg]\nMqttHost=h\n", std::string(54, 'a'), 1},  // "MqttHost=" + 54 = 63
      {"[IotCfg]\nMqttHost=h\n", std::string(55, 'a'), 0},
      {"[IotCfg]\nMqttHost=h ; main\n", std::string(54, 'a'), 1},  // the comment is not counted
      {"[IotCfg]\nMqttHost=h ; main\n", "a\"b", 0},                // the quote would swallow it
      {"[IotCfg]\n", std::string(54, 'a'), 1},                     // a new entry
      {"[Other]\n", std::string(52, 'a'), 1},                      // a new section: "key = value"
      {"[Other]\n", std::string(53, 'a'), 0},
      {"[IotCfg]\nMqttHost=h\n", "a#b", 0},
      {"[IotCfg]\nMqttHost=h\n", " lead", 0},
      {"[IotCfg]\nMqttHost=h\n", "'q'", 0},
      {"[IotCfg]\nMqttHost=h\n", "", 0},
  };
  for (const Case& c : cases) {
    load(c.file);
    EXPECT_EQ(broker_settings_storable(c.host.c_str(), nullptr, nullptr), c.want) << c.file << " " << c.host;
    // What the check accepts, the store gives back whole.
    if (c.want == 1) {
      ASSERT_EQ(set_domain_name(c.host.c_str()), 1);
      mqtt_conf conf;
      std::memset(&conf, 0, sizeof conf);
      iniGetString("IotCfg", "MqttHost", conf.hostip, sizeof conf.hostip, "");
      EXPECT_EQ(std::string(conf.hostip), c.host) << c.file;
    } else {
      EXPECT_EQ(set_domain_name(c.host.c_str()), 0) << c.file << " " << c.host;
    }
  }
  load("[IotCfg]\n");
  EXPECT_EQ(broker_settings_storable("h", std::string(31, 'u').c_str(), std::string(31, 'p').c_str()), 1);
  EXPECT_EQ(broker_settings_storable("h", std::string(32, 'u').c_str(), nullptr), 0);  // mqtt_conf field
  EXPECT_EQ(broker_settings_storable("h", nullptr, std::string(32, 'p').c_str()), 0);
}

// The brokers the unit may log in to: the list when there is one, else the official host; case
// and blanks around an entry do not count, a part of a name or a longer name does.
TEST_F(ConfigTest, BrokerAllowList) {
  struct Case {
    const char* file;
    const char* host;
    int want;
  } cases[] = {
      {"[IotCfg]\nMqttOfficialHost=mqtt.ebike.example\n", "mqtt.ebike.example", 1},
      {"[IotCfg]\nMqttOfficialHost=mqtt.ebike.example\n", "MQTT.Ebike.Example", 1},
      {"[IotCfg]\nMqttOfficialHost=mqtt.ebike.example\n", "evil.example", 0},
      {"[IotCfg]\nMqttOfficialHost=mqtt.ebike.example\n", "mqtt.ebike.example.evil", 0},
      {"[IotCfg]\nMqttOfficialHost=mqtt.ebike.example\n", "ebike.example", 0},
      {"[IotCfg]\nMqttOfficialHost=mqtt.ebike.example\n", "", 0},
      // the list replaces the official host
      {"[IotCfg]\nMqttOfficialHost=mqtt.ebike.example\nMqttHostAllow=a.example, 10.0.0.7 ,b\n", "a.example",
       1},
      {"[IotCfg]\nMqttOfficialHost=mqtt.ebike.example\nMqttHostAllow=a.example, 10.0.0.7 ,b\n", "10.0.0.7",
       1},
      {"[IotCfg]\nMqttOfficialHost=mqtt.ebike.example\nMqttHostAllow=a.example, 10.0.0.7 ,b\n", "b", 1},
      {"[IotCfg]\nMqttOfficialHost=mqtt.ebike.example\nMqttHostAllow=a.example, 10.0.0.7 ,b\n", "10.0.0.70",
       0},
      {"[IotCfg]\nMqttOfficialHost=mqtt.ebike.example\nMqttHostAllow=a.example, 10.0.0.7 ,b\n",
       "mqtt.ebike.example", 0},
      {"[IotCfg]\nMqttHostAllow=a.example,,\n", "", 0},  // empty entries name no host
      {"[IotCfg]\nMqttHostAllow= ; nothing\n", "mqtt.ebike.example", 0},
      // no list and no official host: no broker at all
      {"[IotCfg]\nMqttHost=mqtt.ebike.example\n", "mqtt.ebike.example", 0},
  };
  for (const Case& c : cases) {
    load(c.file);
    EXPECT_EQ(mqtt_host_allowed(c.host), c.want) << c.file << " " << c.host;
  }
  // a host record that is not terminated within its field is no host
  load("[IotCfg]\nMqttHostAllow=a\n");
  char unterminated[sizeof(mqtt_conf{}.hostip)];
  std::memset(unterminated, 'a', sizeof unterminated);
  EXPECT_EQ(mqtt_host_allowed(unterminated), 0);
  EXPECT_EQ(mqtt_host_allowed(nullptr), 0);
}

// The brokers after MqttHost: each entry host:port, in order; what is not one is skipped (and
// counted) without losing the entries around it.
TEST_F(ConfigTest, BrokerListEntriesInOrderAndTheRestSkipped) {
  struct {
    const char* text;
    std::string want;  // "host port;" per entry
    int skipped;
  } cases[] = {
      {"a.example:1883", "a.example 1883;", 0},
      {"10.0.0.2:1883,10.0.0.3:2883", "10.0.0.2 1883;10.0.0.3 2883;", 0},
      {" n1:1 , n2:65535 ", "n1 1;n2 65535;", 0},
      {"[fd00::3]:1883,[::1]:8883", "[fd00::3] 1883;[::1] 8883;", 0},
      {"n1:0,n2:65536,n3:,:1883,n4,n5:12a,ok:7", "ok 7;", 6},
      {"a b:1,a/b:1,a?x:1,fd00::3:1883,[zz::1]:1,[]:1,ok-1.x_y:9", "ok-1.x_y 9;", 6},
      {",,n:1,", "n 1;", 3},
      {"a:1,b:2,c:3,d:4,e:5", "a 1;b 2;c 3;d 4;", 1},  // past the table
      {"", "", 1},
  };
  for (const auto& c : cases) {
    mqtt_broker out[kMaxBrokerList];
    std::memset(out, 0x55, sizeof out);
    int skipped = -1;
    int n = parse_broker_list(c.text, out, kMaxBrokerList, &skipped);
    std::string got;
    for (int i = 0; i < n; ++i) got += std::string(out[i].host) + " " + std::to_string(out[i].port) + ";";
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(skipped, c.skipped) << c.text;
  }
  // a host as long as the broker record holds, and one longer
  std::string longest(63, 'h');
  mqtt_broker out[1];
  EXPECT_EQ(parse_broker_list((longest + ":1").c_str(), out, 1, nullptr), 1);
  EXPECT_EQ(parse_broker_list((longest + "hh:1").c_str(), out, 1, nullptr), 0);
  // the setting, read from the store
  load("[IotCfg]\nMqttHostList=n2:1884,bad,n3:1885\n");
  mqtt_broker list[kMaxBrokerList];
  ASSERT_EQ(get_mqtt_host_list(list, kMaxBrokerList), 2);
  EXPECT_STREQ(list[1].host, "n3");
  load("[IotCfg]\nMqttHost=n1\n");
  EXPECT_EQ(get_mqtt_host_list(list, kMaxBrokerList), 0);
}
}  // namespace

}  // namespace iottest
