// tools/iot-image: the unit's loader on an engineer's file, one JSON object, the flat image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_root.h"
#include "update/intel_hex.h"

namespace {

using iottest::slurp;

// stdout alone (the loader's console lines go to stderr), or stderr alone
iottest::ChildResult run_tool(const std::vector<const char*>& args, bool want_stderr = false) {
  return iottest::run_child(
      [&] {
        const std::string tool = std::string(IOT_BINARY_DIR) + "/tools/iot-image";
        if (freopen("/dev/null", "w", want_stderr ? stdout : stderr) == nullptr) _exit(9);
        iottest::exec_built_program(tool.c_str(), args);
      },
      30000);
}

// Under user-mode qemu (the armhf test run) a test cannot start another ARM program.
bool tool_runs() { return run_tool({}).exit_code != 127; }

TEST(IotImage, CompleteLoadPrintsItsCrcAndWritesTheImage) {
  if (!tool_runs()) GTEST_SKIP() << "cannot run the tool from here";
  iottest::TempRoot root;
  const std::string hex = std::string(IOT_SOURCE_DIR) + "/tests/unit/update/fixtures/gd32.hex";
  const std::string out = root.dir() + "/gd32.bin";
  const auto r = run_tool({"gd32", hex.c_str(), "--out", out.c_str()});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // the same load in this process gives the CRC the tool must report
  ASSERT_EQ(hex_load_file(kHexGd32, hex.c_str()), 1);
  char want[160];
  std::snprintf(want, sizeof want, "\"outcome\":\"complete\",\"image_size\":114688,\"crc\":\"0x%08X\"}\n",
                hex_image_crc(kHexGd32));
  EXPECT_NE(r.output.find(want), std::string::npos) << r.output;
  EXPECT_EQ(
      r.output.rfind("{\"target\":\"gd32\",\"window\":{\"first\":\"0x08004000\",\"last\":\"0x0801FFFF\"", 0),
      0u)
      << r.output;
  EXPECT_NE(r.output.find("\"file_size\":2476,\"records\":35"), std::string::npos) << r.output;
  const std::string img = slurp(out);
  ASSERT_EQ(img.size(), hex_image_size(kHexGd32));
  EXPECT_EQ(img, std::string(reinterpret_cast<const char*>(hex_image_data(kHexGd32)), img.size()));
}

TEST(IotImage, StoppedLoadSaysWhyAndFails) {
  if (!tool_runs()) GTEST_SKIP() << "cannot run the tool from here";
  iottest::TempRoot root;
  root.write("/bad.hex", ":020000040000FA\n:0400000001020304F2\n:00000001FF\n");  // below the K20 window
  const std::string hex = root.path("/bad.hex");
  const auto r = run_tool({"k20", hex.c_str()});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("\"outcome\":\"stopped\",\"reason\":\"Unexpected address range in HEX file\""),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("\"ended_by\":null"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\"crc\":null"), std::string::npos) << r.output;  // none was stored
}

// What srec_info refuses is not an image: how the load ended, exit 1, no --out file, no CRC.
TEST(IotImage, WhatIsNotAWholeImageSaysHowItEndedAndWritesNothing) {
  if (!tool_runs()) GTEST_SKIP() << "cannot run the tool from here";
  iottest::TempRoot root;
  std::string digit = slurp(std::string(IOT_SOURCE_DIR) + "/tests/unit/update/fixtures/gd32.hex");
  digit[digit.find('\n') + 2] = 'G';  // the second record's length "20" becomes "G0"
  std::string cut = slurp(std::string(IOT_SOURCE_DIR) + "/tests/unit/update/fixtures/gd32.hex");
  cut.resize(cut.rfind(':'));  // cut at the line end before the end record
  root.write("/digit.hex", digit);
  root.write("/cut.hex", cut);
  root.write("/empty.hex", "");
  root.write("/passwd", "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n");
  root.write("/outside.hex", ":020000040900F1\n:0400000001020304F2\n:00000001FF\n");  // above the window
  struct {
    const char* file;
    const char* target;
    const char* ended_by;
  } const cases[] = {
      {"/digit.hex", "gd32", "\"ended_by\":\"unreadable line 2\""},
      {"/passwd", "gd32", "\"ended_by\":\"unreadable line 1\""},
      {"/empty.hex", "gd32", "\"ended_by\":\"end of file\""},
      {"/cut.hex", "gd32", "\"ended_by\":\"end of file\""},
      {"/outside.hex", "display", "\"ended_by\":\"end record\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string out = root.dir() + "/out.bin";
    const auto r = run_tool({c.target, root.path(c.file).c_str(), "--out", out.c_str()});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find(c.ended_by), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\"outcome\":\"incomplete\""), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\"crc\":null"), std::string::npos) << r.output;
    EXPECT_FALSE(root.exists("/out.bin"));
  }
  // a complete load says how it ended too
  const std::string fixture = std::string(IOT_SOURCE_DIR) + "/tests/unit/update/fixtures/gd32.hex";
  const auto ok = run_tool({"gd32", fixture.c_str()});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_NE(ok.output.find("\"data_records_in_window\":32,\"ended_by\":\"end record\""), std::string::npos)
      << ok.output;
}

// The command line as its users know it from other tools.
TEST(IotImage, CommandLine) {
  if (!tool_runs()) GTEST_SKIP() << "cannot run the tool from here";
  iottest::TempRoot root;
  const std::string none = root.dir() + "/none.hex";
  const std::string fixture = std::string(IOT_SOURCE_DIR) + "/tests/unit/update/fixtures/gd32.hex";
  const auto help = run_tool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.output.rfind("usage: iot-image", 0), 0u) << help.output;  // on stdout
  const auto version = run_tool({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.output.rfind("iot-image ", 0), 0u) << version.output;
  struct {
    std::vector<const char*> args;
    const char* says;  // on stderr
  } const bad[] = {
      {{"k21", fixture.c_str()}, "unknown target 'k21'"},
      {{"--bogus", "gd32", fixture.c_str()}, "unknown option '--bogus'"},
      {{"-x", "gd32", fixture.c_str()}, "unknown option '-x'"},
      {{"gd32", fixture.c_str(), "--out"}, "option '--out' needs a value"},
      {{"gd32"}, "TARGET and FILE.hex needed"},
      {{"gd32", fixture.c_str(), "extra"}, "too many arguments"},
      {{"display", none.c_str()}, "none.hex: No such file or directory"},
  };
  for (const auto& c : bad) {
    const auto r = run_tool(c.args, true);
    EXPECT_EQ(r.exit_code, 2) << c.says << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("fp == NULL"), std::string::npos) << r.output;
  }
  // --out before the arguments, as getopt permits
  const std::string out = root.dir() + "/gd32.bin";
  EXPECT_EQ(run_tool({"--out", out.c_str(), "gd32", fixture.c_str()}).exit_code, 0);
  EXPECT_TRUE(root.exists("/gd32.bin"));
}

}  // namespace
