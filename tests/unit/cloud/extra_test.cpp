/*
 * Checks the 170-byte answer to a request for extra data, and the packing of the ICCID into bytes.
 * Fake links fill each source record with a pattern of record kind and offset, so a slice of the
 * frame shows which part of which record was copied there. ask() sends one request and returns the
 * decoded frame, or an empty vector when not exactly one message was published. The bike state and
 * the ICCID are globals that the links read at call time.
 */
#include "cloud/extra.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cloud_fixture.h"

namespace {

using cloudtest::published;
using cloudtest::unhex;

int g_bike_on = 0;
const char* g_iccid = "8986012345678901234";

int iccid(char* out) {
  std::strcpy(out, g_iccid);
  return static_cast<int>(std::strlen(g_iccid));
}
int bike_on() { return g_bike_on; }
// Each record filled with a recognisable pattern: its kind in the high nibble, offset low.
template <uint8_t Kind, int N>
int fill(uint8_t* out) {
  // Offset 52 in the motor record gives 0x10 | 4 = 0x14; the low digit repeats every 16 bytes.
  for (int i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(Kind | (i & 0x0F));
  return 1;
}

class Extra : public cloudtest::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    CloudLinks l = cloudtest::base_links();
    l.get_iccid = iccid;
    l.get_BikeOnStatus = bike_on;
    l.get_extra_motor_info_t = fill<0x10, kMotorRecordLen>;
    l.get_extra_display_info_t = fill<0x20, kDisplayRecordLen>;
    l.get_extra_gd_info_t = fill<0x30, kGdRecordLen>;
    l.get_extra_ble_info_t = fill<0x40, kBleRecordLen>;
    cloud_links_set_for_test(&l);
  }
  static std::vector<uint8_t> ask(const std::string& id) {
    const uint8_t req[] = {0x01, 0x02, 0x03, 0x05, 0xA1, 0xB2, 0xC3, 0xD4};
    cloudtest::clear_published();
    post_iot_extra_message(id.c_str(), req, sizeof req);
    auto p = published();
    if (p.size() != 1) return {};
    EXPECT_EQ(p[0].topic, std::string("ar/ebike/devices/") + cloudtest::kImei + "/extra_data/response/" + id);
    EXPECT_EQ(p[0].payload.size(), 340u);
    return unhex(p[0].payload);
  }
};

// from is the offset in the source record, not in the frame.
std::vector<uint8_t> pattern(uint8_t kind, int from, int n) {
  std::vector<uint8_t> v;
  for (int i = from; i < from + n; ++i) v.push_back(static_cast<uint8_t>(kind | (i & 0x0F)));
  return v;
}
std::vector<uint8_t> slice(const std::vector<uint8_t>& f, int at, int n) {
  return std::vector<uint8_t>(f.begin() + at, f.begin() + at + n);
}

TEST_F(Extra, FrameWithTheBikeOnCarriesEveryRecordInPlace) {
  g_bike_on = 1;
  auto f = ask("r1");
  ASSERT_EQ(f.size(), 170u);
  // The request's 8 bytes come back first, then the length of the rest, low byte first: A0 00 is
  // 160, that is 170 less the 10 header bytes.
  EXPECT_EQ(slice(f, 0, 10), (std::vector<uint8_t>{1, 2, 3, 5, 0xA1, 0xB2, 0xC3, 0xD4, 0xA0, 0x00}));
  EXPECT_EQ(slice(f, 10, 4), pattern(0x10, 48, 4));
  EXPECT_EQ(slice(f, 14, 4), pattern(0x10, 52, 4));
  EXPECT_EQ(slice(f, 18, 10),
            (std::vector<uint8_t>{0x89, 0x86, 0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x40}));
  EXPECT_EQ(slice(f, 28, 24), pattern(0x10, 24, 24));
  EXPECT_EQ(std::string(f.begin() + 52, f.begin() + 58), "Nodo20");
  EXPECT_EQ(slice(f, 58, 4), pattern(0x20, 0, 4));
  EXPECT_EQ(slice(f, 62, 20), pattern(0x20, 4, 20));
  EXPECT_EQ(slice(f, 82, 30), pattern(0x20, 24, 30));
  EXPECT_EQ(slice(f, 112, 20), pattern(0x10, 56, 20));
  EXPECT_EQ(slice(f, 132, 30), pattern(0x10, 76, 30));
  EXPECT_EQ(slice(f, 162, 4), pattern(0x30, 0, 4));
  // The BLE bytes are taken from offset 5 of their record, not from its start.
  EXPECT_EQ(slice(f, 166, 4), pattern(0x40, 5, 4));
}

TEST_F(Extra, BikeOffLeavesDriveUnitAndDisplayFieldsFF) {
  g_bike_on = 0;
  auto f = ask("r2");
  ASSERT_EQ(f.size(), 170u);
  // Covers offsets 58 to 161: 4 + 20 + 30 display bytes and 20 + 30 motor bytes.
  std::vector<uint8_t> ff(104, 0xFF);
  EXPECT_EQ(slice(f, 10, 8), std::vector<uint8_t>(8, 0xFF));
  EXPECT_EQ(slice(f, 28, 24), std::vector<uint8_t>(24, 0xFF));
  EXPECT_EQ(slice(f, 58, 104), ff);
  EXPECT_EQ(slice(f, 162, 4), pattern(0x30, 0, 4));
  EXPECT_EQ(slice(f, 166, 4), pattern(0x40, 5, 4));
}

// Two digits go into each byte and ten bytes are the limit, so a 24-digit number loses its last
// four. An odd last digit gets a 0 after it, a letter outside hex counts as 0 ("x1" gives 01), and
// bytes past the text are 0.
TEST(ExtraIccid, DigitPairsWithPaddingAndForeignCharacters) {
  struct Case {
    const char* iccid;
    std::vector<uint8_t> want;
  } cases[] = {
      {"8986012345678901234", {0x89, 0x86, 0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x40}},
      {"89860123456789012345", {0x89, 0x86, 0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x45}},
      {"898601234567890123456789", {0x89, 0x86, 0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x45}},
      {"89abCDx1", {0x89, 0xAB, 0xCD, 0x01, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    uint8_t out[kIccidBytes];
    iccid_to_bytes(c.iccid, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + kIccidBytes), c.want) << c.iccid;
  }
}

TEST_F(Extra, NoIccidOrNoImeiNoResponse) {
  g_iccid = "8986";
  EXPECT_TRUE(ask("r3").empty());
  // Restored for the second half, where only the IMEI may be missing, and for later tests, since
  // the global outlives this one.
  g_iccid = "8986012345678901234";
  CloudLinks l = cloudtest::base_links();
  l.get_iccid = iccid;
  l.get_imei = nullptr;
  cloud_links_set_for_test(&l);
  EXPECT_TRUE(ask("r4").empty());
}

}  // namespace
