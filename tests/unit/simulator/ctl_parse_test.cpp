// Parsing of control requests: what may reach the file system and the ports.
#include "simulator/ctl_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CtlParse, UnitPathsStayInsideTheRoot) {
  struct Case {
    std::string path;
    bool ok;
  };
  // Two dots are refused only as a whole path component, so "..b" and ".hidden" are ordinary
  // names. A single dot and doubled slashes are refused too, though one slash at the end is
  // allowed. The last path is a slash plus kCtlMaxUnitPath letters, which is too long.
  const Case cases[] = {
      {"/", true},
      {"/iot/conf/iot.ini", true},
      {"/run/.hidden", true},
      {"/a/..b/c", true},
      {"/a/b/", true},  // a directory
      {"", false},
      {"iot/conf/iot.ini", false},
      {"/..", false},
      {"/../etc/passwd", false},
      {"/iot/../../etc", false},
      {"/iot/..", false},
      {"/./iot", false},
      {"/iot//conf", false},
      {"//iot", false},
      {"/" + std::string(sim::kCtlMaxUnitPath, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(sim::ctl_unit_path_ok(c.path.c_str()), c.ok) << c.path;
}

TEST(CtlParse, HexAndNumbers) {
  uint8_t out[4] = {};
  EXPECT_EQ(sim::ctl_from_hex("0aFf10", out, sizeof out), 3);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0x10);
  EXPECT_EQ(sim::ctl_from_hex("", out, sizeof out), 0);
  // An odd number of digits, a character that is no hex digit, a blank, and five bytes for a
  // buffer of four.
  for (const char* bad : {"ABC", "0g", "12 3", "0102030405"})
    EXPECT_EQ(sim::ctl_from_hex(bad, out, sizeof out), -1) << bad;

  uint64_t v = 0;
  EXPECT_TRUE(sim::ctl_parse_u64("0x10", &v));
  EXPECT_EQ(v, 16u);
  EXPECT_TRUE(sim::ctl_parse_u64("18446744073709551615", &v));
  // Signs and leading blanks are refused, and so is 2^64, one above the largest value accepted
  // just before.
  for (const char* bad : {"", "-1", "+1", "12a", "18446744073709551616", " 1"}) {
    EXPECT_FALSE(sim::ctl_parse_u64(bad, &v)) << bad;
  }
}

TEST(CtlParse, SplitsAtBlanksWithinTheWordLimit) {
  char line[] = "  port-write\tttyHSL1  0102\r";
  // One place more than the word limit, for the null pointer that follows the last word.
  char* argv[4];
  ASSERT_EQ(sim::ctl_split(line, argv, 3), 3);
  EXPECT_STREQ(argv[0], "port-write");
  EXPECT_STREQ(argv[1], "ttyHSL1");
  EXPECT_STREQ(argv[2], "0102");
  EXPECT_EQ(argv[3], nullptr);
  char many[] = "a b c d e";
  ASSERT_EQ(sim::ctl_split(many, argv, 3), 3);
  EXPECT_EQ(argv[3], nullptr);
  char empty[] = " \t ";
  EXPECT_EQ(sim::ctl_split(empty, argv, 3), 0);
}

}  // namespace
