// Restart control, CRC-16/ARC and the byte-order helpers.
#include "sys/sys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/os.h"
#include "support/temp_root.h"

namespace {

TEST(Sys, Crc16ArcCheckValues) {
  struct Case {
    std::string data;
    uint16_t crc;
  } cases[] = {
      {"", 0x0000},
      {"123456789", 0xBB3D},
      {std::string(1, '\x01'), 0xC0C1},
      {std::string(1, '\xff'), 0x4040},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(crc16_IBM(reinterpret_cast<const uint8_t*>(c.data.data()), static_cast<int>(c.data.size())),
              c.crc);
  }
  uint8_t all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(crc16_IBM(all, 256), 0xBAD3);
  EXPECT_EQ(crc16_IBM(nullptr, 5), 0);
  EXPECT_EQ(crc16_IBM(all, -1), 0);
}

TEST(Sys, ByteOrder) {
  struct Case {
    uint16_t in, out;
  } cases[] = {{0x1234, 0x3412}, {0x00ff, 0xff00}, {0xabab, 0xabab}, {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(m_ntohS(c.in), c.out) << c.in;
  // the development machines are little-endian, as the unit is
  EXPECT_EQ(checkCPUenDian(), 0);
}

// Under the simulator a restart ends the process with the reboot exit code.
TEST(Sys, RebootNowEndsTheProcess) {
  iottest::TempRoot root;
  auto r = iottest::run_child([] { reboot_system_now(); }, 10000);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, platform::kRebootExitCode);
}

// The delayed restart returns to its caller at once and restarts from its own thread.
TEST(Sys, DelayedRebootRunsBesideTheCaller) {
  iottest::TempRoot root;
  auto r = iottest::run_child(
      [] {
        std::printf("started %d\n", reboot_system());
        for (;;) ::pause();
      },
      30000);
  EXPECT_EQ(r.output, "started 0\n");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, platform::kRebootExitCode);
}

}  // namespace
