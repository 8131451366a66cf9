// tools/iot-image: the unit's loader on an engineer's file, one JSON object, the flat image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_root.h"
#include "update/hex.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

iottest::ChildResult run_tool(std::initializer_list<const char*> args) {
  return iottest::run_child(
      [&] {
        const std::string tool = std::string(IOT_BINARY_DIR) + "/tools/iot-image";
        // stdout alone: the loader's console lines go to stderr
        if (freopen("/dev/null", "w", stderr) == nullptr) _exit(9);
        iottest::exec_built_program(tool.c_str(), std::vector<const char*>(args));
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
  EXPECT_NE(r.output.find("\"crc\":\"0xFFFFFFFF\""), std::string::npos) << r.output;
  EXPECT_EQ(run_tool({"k21", hex.c_str()}).exit_code, 2);
  EXPECT_EQ(run_tool({"display", (root.dir() + "/none.hex").c_str()}).exit_code, 1);
}

}  // namespace
