// A UnitLinks table for tests: sources the test sets, and every frame sent recorded per port.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/modes.h"
#include "config/config.h"
#include "link/answers.h"
#include "link/frame.h"
#include "support/le_bytes.h"
#include "support/link_frame.h"
#include "support/temp_root.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;

// Replaces the unit's surroundings with a World of settable values and per-port recordings.
// LinkFixture points g_world at its own World and installs the table from fake_links, after which
// code under test reads its sources from that World and its outgoing frames land in sent, indexed
// by this enum. The last enumerator is the number of ports and sizes that array. The remaining
// helpers build and take apart frames for comparison.
enum PortId { kBus, kApp, kFactory, kMcu, kPorts };

struct World {
  std::string imei = "867584031234567";
  std::string iccid = "89860012345678901234";
  std::string sn = "SN20230410001";
  int data_status = 1;
  int csq = 23;
  int cell_ok = 1, cell_id = 0x1A2B3C, lac = 0x4D5E, rssi = -71;
  int fix = 1;
  int32_t lon_udeg = 0, lat_udeg = 0;  // millionths of a degree, as the fix model holds them
  int snr_sum = 0x12345, satellites = 9;
  int snr_num = 4;
  unsigned snr_threshold = 0;
  iot_gsensor_info g{0.1F, -0.25F, 0.98F, 0.0F};
  iot_gyroscope_info gyro{0.01F, 0.02F, -0.03F};
  int reboots = 0;

  // Guards the recordings alone, since frames may be sent from another thread. The source fields
  // above are read without it, so set them before such a thread can run.
  std::mutex m;
  std::vector<Bytes> sent[kPorts];

  // Returns a copy, so the caller can inspect it without holding the lock while more frames
  // arrive.
  std::vector<Bytes> frames(PortId p) {
    std::lock_guard<std::mutex> lk(m);
    return sent[p];
  }
  size_t total() {
    std::lock_guard<std::mutex> lk(m);
    size_t n = 0;
    for (auto& v : sent) n += v.size();
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(m);
    for (auto& v : sent) v.clear();
  }
};

// The link functions are plain function pointers without a context argument, so they find the
// current World through this pointer. It must be set before any of them is called.
inline World* g_world = nullptr;

// Copies the terminating zero too but returns the length without it: a 15-digit IMEI needs 16
// bytes at out and gives 15.
inline int copy_text(const std::string& s, char* out) {
  std::memcpy(out, s.c_str(), s.size() + 1);
  return static_cast<int>(s.size());
}

// The port is a template argument, so each port gets a distinct plain function that fits the
// table. Returning n reports the whole frame as sent.
template <PortId P>
int record(const uint8_t* f, int n) {
  std::lock_guard<std::mutex> lk(g_world->m);
  g_world->sent[P].emplace_back(f, f + n);
  return n;
}

inline UnitLinks fake_links() {
  UnitLinks l{};
  l.get_imei = [](char* out) { return copy_text(g_world->imei, out); };
  l.get_iccid = [](char* out) { return copy_text(g_world->iccid, out); };
  l.get_module_sn = [](char* out) { copy_text(g_world->sn, out); };
  l.get_lte_cellinfo = [](int* mcc, int* mnc, int* cell, int* lac, int* rssi) {
    *mcc = 262;
    *mnc = 1;
    *cell = g_world->cell_id;
    *lac = g_world->lac;
    *rssi = g_world->rssi;
    return g_world->cell_ok;
  };
  l.get_lte_data_status = [] { return g_world->data_status; };
  l.get_lte_csq = [] { return g_world->csq; };
  l.iot_get_gps_info = [](iot_gps_info_t* info) {
    info->longitude = g_world->lon_udeg / 1e6;
    info->latitude = g_world->lat_udeg / 1e6;
    info->snr_sum = g_world->snr_sum;
    info->satellites = g_world->fix != 0 ? g_world->satellites : 0;
    return g_world->fix;
  };
  l.get_gps_position = [](gps_position_t* p) {
    p->lon_udeg = g_world->lon_udeg;
    p->lat_udeg = g_world->lat_udeg;
    return g_world->fix;
  };
  l.iot_get_gps_snr_num = [](unsigned t) {
    g_world->snr_threshold = t;
    return g_world->snr_num;
  };
  l.iot_get_gsensor_info = [](iot_gsensor_info* out) {
    *out = g_world->g;
    return 1;
  };
  l.iot_get_gyroscope_info = [](iot_gyroscope_info* out) {
    *out = g_world->gyro;
    return 1;
  };
  l.reboot_system_now = [] {
    ++g_world->reboots;
    return 0;
  };
  l.to_bus = record<kBus>;
  l.to_app = record<kApp>;
  l.to_factory = record<kFactory>;
  l.to_mcu = record<kMcu>;
  return l;
}

using iottest::frame;

// Cuts off the header and the 3 trailing bytes by position and ignores the length field, so a
// wrong length field has to be checked separately.
inline Bytes payload_of(const Bytes& f) {
  if (f.size() < static_cast<size_t>(kFrameOverhead)) return {};
  return Bytes(f.begin() + kOffPayload, f.end() - 3);
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes le32(int32_t v) { return iottest::le_bytes(static_cast<uint32_t>(v), 4); }

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline constexpr char kIni[] =
    "[IotCfg]\n"
    "MqttHost=192.168.10.20\n"
    "MqttPort=1883\n"
    "MqttPing=60\n"
    "MqttUserName=unit\n"
    "MqttUserPass=secret\n"
    "MqttTestHost=192.168.10.20\n"
    "MqttTestPort=1883\n"
    "MqttOfficialHost=broker.ebike-cloud.example\n"
    "MqttOfficialPort=8883\n";

// A temp root with the ini file loaded, the fake table installed, both modes off.
class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write("/iot/conf/iot.ini", kIni);
    ASSERT_EQ(iniFileLoad(kIniPath), 1);
    g_world = &w;
    UnitLinks l = fake_links();
    unit_links_set(&l);
    set_ota_mode(0);
    set_factory_mode(0);
  }
  void TearDown() override {
    unit_links_set(nullptr);
    set_ota_mode(0);
    set_factory_mode(0);
    config_reset_for_test();
  }
  // The fixture's settings with one more line (a broker allow-list, say).
  void load_with(const std::string& line) {
    root_.write("/iot/conf/iot.ini", std::string(kIni) + line + "\n");
    ASSERT_EQ(iniFileLoad(kIniPath), 1);
  }
  std::string ini(const char* key) {
    char v[kIniMaxLine + 1] = {};
    iniGetString(kIniSection, key, v, sizeof v, "");
    return v;
  }

  iottest::TempRoot root_;
  World w;
};

}  // namespace linktest
