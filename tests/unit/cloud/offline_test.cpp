#include "cloud/offline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "iotsvr.h"

namespace {

using cloudtest::published;

uint16_t crc_arc(const std::string& b) {
  uint16_t crc = 0;
  for (unsigned char x : b) {
    crc ^= x;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

// A record with the given content; the long form puts the length at bytes 4-5.
std::string record(const std::string& content, bool long_form = false) {
  size_t n = content.size() + 8;
  std::string r;
  if (long_form) {
    r = {'^', 0, static_cast<char>(0xFF), 0, static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
  } else {
    r = {'^', 1, static_cast<char>(n), 2, 3, 4};
  }
  r += content;
  uint16_t c = crc_arc(r);
  r += static_cast<char>(c >> 8);
  r += static_cast<char>(c & 0xFF);
  return r;
}

std::vector<int> g_sleeps;

class Offline : public cloudtest::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    g_sleeps.clear();
    CloudLinks l = cloudtest::base_links();
    l.sleep_ms = [](int ms) { g_sleeps.push_back(ms); };
    cloud_links_set_for_test(&l);
  }
  std::vector<std::string> replay(const std::string& file) {
    root_.write(kOfflinePath, file);
    EXPECT_EQ(check_offline_mqtt_data(), 0);
    EXPECT_FALSE(root_.exists(kOfflinePath)) << "the file is deleted in every case";
    std::vector<std::string> out;
    for (const auto& p : published()) {
      EXPECT_EQ(p.topic, "") << "published on the fixed response topic";
      out.push_back(p.payload);
    }
    return out;
  }
};

TEST_F(Offline, ReplayCases) {
  const std::string a = record("first"), b = record("second record"), c = record(std::string(3, '\0'));
  const std::string big = record(std::string(248, 'x'), true);  // 256 bytes, length 01 00
  ASSERT_EQ(big.size(), 256u);
  ASSERT_EQ(static_cast<uint8_t>(big[4]), 0x01);
  std::string bad_crc = b;
  bad_crc.back() ^= 0x01;
  std::string too_short = {'^', 0, 5, 0, 0, 0};
  std::string too_long = record(std::string(505, 'y'), true);  // 513 bytes
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"three good records", a + b + c, {a, b, c}},
      {"long length form", big + a, {big, a}},
      {"a bad CRC ends the replay", a + bad_crc + c, {a}},
      {"wrong start byte", "x" + a, {}},
      {"cut short", a + b.substr(0, 9), {a}},
      {"length below the header", too_short + a, {}},
      {"longer than the record buffer", too_long + a, {}},
  };
  for (const Case& k : cases) {
    cloudtest::clear_published();
    g_sleeps.clear();
    EXPECT_EQ(replay(k.file), k.want) << k.what;
    EXPECT_EQ(g_sleeps, std::vector<int>(k.want.size(), 50)) << k.what;
  }
}

TEST_F(Offline, NoFileNothingToDo) {
  EXPECT_EQ(check_offline_mqtt_data(), 0);
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(save_offline_mqtt_data(), 0);
}

}  // namespace
