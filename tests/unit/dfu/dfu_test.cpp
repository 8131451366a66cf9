// The BLE chip's update from its package: SLIP, the manifest's shapes, and whole transfers over a
// pty to the simulator's serial bootloader (simulator/bike/dfu_target.h), which checks every
// object's CRC the way the chip does.
#include "dfu/dfu.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dfu/dfu_serial.h"
#include "dfu/manifest.h"
#include "dfu/slip.h"
#include "line_fixture.h"
#include "platform/clock.h"
#include "simulator/bike/dfu_target.h"
#include "support/dfu_package.h"
#include "support/temp_root.h"

namespace {

using iottest::Bytes;
using iottest::DfuImage;

// --- SLIP ------------------------------------------------------------------------------------

TEST(Slip, EncodesAndDecodesTheEscapes) {
  // The end byte 0xC0 travels as DB DC and the escape byte 0xDB as DB DD, so these 3 bytes become
  // 5, and the closing 0xC0 makes 6. No 0xC0 is expected in front of the packet.
  const Bytes plain = {0xC0, 0xDB, 0x01};
  const Bytes wire = {0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0xC0};
  uint8_t out[16];
  uint32_t n = 0;
  encode_slip(out, &n, plain.data(), 3);
  EXPECT_EQ(Bytes(out, out + n), wire);
  ASSERT_EQ(decode_slip(out, &n, sizeof out, wire.data(), static_cast<uint32_t>(wire.size())), kSlipComplete);
  EXPECT_EQ(Bytes(out, out + n), plain);
}

// One line input and what the decoder must make of it; out is compared only when result is
// kSlipComplete, so the other rows leave it empty.
struct DecodeCase {
  const char* name;
  Bytes in;
  int result;
  Bytes out;
};

TEST(Slip, DecodeCases) {
  const DecodeCase cases[] = {
      {"end byte first is an empty packet", {0xC0, 0x01, 0xC0}, kSlipComplete, {}},
      {"DC and DD alone are data", {0xDC, 0xDD, 0xC0}, kSlipComplete, {0xDC, 0xDD}},
      {"other byte after DB is taken", {0xDB, 0x05, 0xC0}, kSlipComplete, {0x05}},
      {"DB DB is invalid", {0x01, 0xDB, 0xDB, 0xDC, 0xC0}, kSlipInvalid, {}},
      {"escape pending at the end", {0x01, 0xDB, 0xC0}, kSlipInvalid, {}},
      {"no end byte yet", {0x60, 0x09, 0x01}, kSlipIncomplete, {}},
      {"only the first packet", {0x60, 0xC0, 0x61, 0xC0}, kSlipComplete, {0x60}},
  };
  for (const DecodeCase& c : cases) {
    uint8_t out[8];
    // Preset to a length that no case expects, so a decoder that completes without setting it is
    // caught, above all on the empty packet, which must report 0.
    uint32_t n = 99;
    EXPECT_EQ(decode_slip(out, &n, sizeof out, c.in.data(), static_cast<uint32_t>(c.in.size())), c.result)
        << c.name;
    if (c.result == kSlipComplete) {
      EXPECT_EQ(Bytes(out, out + n), c.out) << c.name;
    }
  }
}

TEST(Slip, APacketLongerThanTheOutputIsRefusedWithoutWritingPastIt) {
  // 129 data bytes against a stated capacity of 128: one too many. The array is really 132 bytes
  // long, and its last four, filled with 0xEE, show whether the decoder wrote past the capacity it
  // was given.
  Bytes in(129, 0x11);
  in.push_back(0xC0);
  uint8_t out[128 + 4];
  std::memset(out, 0xEE, sizeof out);
  uint32_t n = 0;
  EXPECT_EQ(decode_slip(out, &n, 128, in.data(), static_cast<uint32_t>(in.size())), kSlipTooLong);
  for (int i = 128; i < 132; ++i) EXPECT_EQ(out[i], 0xEE);
}

// --- manifest --------------------------------------------------------------------------------

std::string app_only() { return iottest::dfu_manifest({{"application", {}, "", ""}}); }

// One manifest text and the expected outcome. declared and types are compared only for rows whose
// result is 0; in the refused rows they play no part in the check.
struct ManifestCase {
  const char* name;
  std::string text;
  int result;
  const char* message;  // in the error output, or null
  int declared;
  std::vector<int> types;
};

TEST(Manifest, Shapes) {
  std::string long_name(kDfuNameSize, 'a');  // one more than the storage holds with its terminator
  std::string fits(kDfuNameSize - 1, 'b');
  // Counting each object, array, key and value, the wrapping takes 9 tokens, the x member 2 and
  // its numbers 22: 33 in all, so the text is valid JSON and fails on the token limit alone.
  std::string many =
      R"({"manifest":{"application":{"bin_file":"a","dat_file":"b","x":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22]}}})";
  // declared counts the members of the manifest object whether or not they name an image: "x":1
  // makes two declared with one found, which is refused. The same count refuses three images
  // before any of them is looked at.
  const ManifestCase cases[] = {
      {"application only", app_only(), 0, nullptr, 1, {kDfuApplication}},
      {"softdevice+bootloader and application",
       iottest::dfu_manifest({{"softdevice_bootloader", {}, "", ""}, {"application", {}, "", ""}}),
       0,
       nullptr,
       2,
       {kDfuSoftDeviceBootloader, kDfuApplication}},
      {"bootloader and softdevice",
       iottest::dfu_manifest({{"bootloader", {}, "", ""}, {"softdevice", {}, "", ""}}),
       0,
       nullptr,
       2,
       {kDfuBootloader, kDfuSoftDevice}},
      {"dat_file before bin_file",
       R"({"manifest":{"application":{"dat_file":"a.dat","bin_file":"a.bin"}}})",
       1,
       "Cannot find json DFU image object!",
       1,
       {}},
      {"more than 30 tokens", many, 1, "Cannot parse package manifest json (-1)!", 0, {}},
      {"no manifest member",
       R"({"images":{"application":{"bin_file":"a","dat_file":"b"}}})",
       1,
       "Cannot get json manifest object!",
       0,
       {}},
      {"three images",
       iottest::dfu_manifest(
           {{"application", {}, "", ""}, {"bootloader", {}, "", ""}, {"softdevice", {}, "", ""}}),
       1,
       "Cannot get json number of DFU images!",
       0,
       {}},
      {"unknown image kind",
       R"({"manifest":{"firmware":{"bin_file":"a","dat_file":"b"}}})",
       1,
       "Cannot find json DFU image object!",
       1,
       {}},
      {"two declared, one present",
       R"({"manifest":{"application":{"bin_file":"a","dat_file":"b"},"x":1}})",
       1,
       "Cannot find json DFU image object!",
       2,
       {}},
      {"name longer than its storage",
       R"({"manifest":{"application":{"bin_file":")" + long_name + R"(","dat_file":"b"}}})",
       1,
       "Cannot find json DFU image object!",
       1,
       {}},
      {"longest name that fits",
       R"({"manifest":{"application":{"bin_file":")" + fits + R"(","dat_file":"b"}}})",
       0,
       nullptr,
       1,
       {kDfuApplication}},
  };
  for (const ManifestCase& c : cases) {
    dfu_manifest_t m;
    // The parser reports its reason on stderr, so the capture surrounds just the call; the text
    // also goes into the failure messages below.
    testing::internal::CaptureStderr();
    int r = dfu_manifest_parse(c.text.c_str(), static_cast<uint32_t>(c.text.size()), &m);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result) << c.name << ": " << err;
    if (c.message != nullptr) {
      EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    }
    if (r != 0) continue;
    EXPECT_EQ(m.declared, c.declared) << c.name;
    // An assertion and not an expectation, because the loop below indexes objects by the expected
    // count and must not run past what was found.
    ASSERT_EQ(m.found, static_cast<int>(c.types.size())) << c.name;
    for (size_t i = 0; i < c.types.size(); ++i) EXPECT_EQ(m.objects[i].type, c.types[i]) << c.name;
  }
}

TEST(Manifest, NamesAreCopiedWhole) {
  // The longest name that still leaves room for the terminator. Comparing the whole string shows
  // that the last character is neither cut off nor followed by bytes of the neighbouring field.
  std::string fits(kDfuNameSize - 1, 'b');
  std::string text = R"({"manifest":{"application":{"bin_file":")" + fits + R"(","dat_file":"x.dat"}}})";
  dfu_manifest_t m;
  ASSERT_EQ(dfu_manifest_parse(text.c_str(), static_cast<uint32_t>(text.size()), &m), 0);
  EXPECT_EQ(std::string(m.objects[0].bin_file), fits);
  EXPECT_STREQ(m.objects[0].dat_file, "x.dat");
}

TEST(Chunk, SizeFollowsTheMtuUpToTheRequestBuffer) {
  // The expected sizes fit 2 * (n + 1) + 1 <= mtu: in the worst case SLIP doubles the opcode and
  // all n data bytes, and the end byte adds one. For 131 that gives 64 (2 * 65 + 1), for 5 it
  // gives 1, and for 4 not even one byte fits, hence 0.
  EXPECT_EQ(dfu_chunk_size(131), 64u);
  EXPECT_EQ(dfu_chunk_size(5), 1u);
  EXPECT_EQ(dfu_chunk_size(4), 0u);
  EXPECT_EQ(dfu_chunk_size(257), 127u);
  EXPECT_EQ(dfu_chunk_size(1000), 127u);  // an opcode and 127 bytes fill the 128-byte request
}

// --- transfers over a pty --------------------------------------------------------------------

constexpr int kClockScale = 10;  // the 5 s pause and read time-out take 500 ms, a 3 s restart 300 ms

class Transfer : public dfutest::LineTest {
 protected:
  Transfer() : LineTest(kClockScale) {}
  void SetUp() override {
    LineTest::SetUp();
    restart_chip();
    pump.add_line(pty->master(), [](const uint8_t* d, size_t n) {
      simbike::dfu_target_input(d, n, platform::steady_now());
    });
    pump.start([] { simbike::dfu_target_tick(platform::steady_now()); });
  }
  // A fresh chip in its bootloader on the line.
  void restart_chip() {
    pump.locked([this] {
      simbike::dfu_target_reset(platform::steady_now());
      simbike::dfu_target_set_output(iottest::ModelPump::to_master, pty.get());
      simbike::dfu_target_enter(platform::steady_now());
    });
  }

  void ctl(std::vector<std::string> args) {
    pump.control(simbike::dfu_target_control, std::move(args), platform::steady_now);
  }
  simbike::DfuTargetView view() {
    return pump.locked([] { return simbike::dfu_target_view(); });
  }

  // Writes the package under the temporary root but returns the path without that root, which is
  // the form the sender is given. Each call replaces the previous package.
  std::string package(const std::vector<DfuImage>& images) {
    std::string path = "/iot/conf/ble.zip";
    root->mkdir("/iot/conf");
    EXPECT_TRUE(iottest::write_dfu_package(root->path(path), images));
    return path;
  }

  // The whole procedure on the port, as the update entry runs it; the error output in *err.
  int send(const std::string& pkg, std::string* err = nullptr, const char* port = "ttyHSL2") {
    // -1 stands for a port that is not open yet; uart_slip_open() fills in the descriptor.
    uart_drv_t p{port, -1};
    testing::internal::CaptureStderr();
    int r = uart_slip_open(&p);
    // A failed open skips both the transfer and the close, and its code becomes the result.
    // Control still reaches the end of the capture below, which matters because gtest allows one
    // stderr capture at a time.
    if (r == 0) {
      r = dfu_send_package(&p, pkg.c_str());
      uart_slip_close(&p);
    }
    std::string e = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = e;
    return r;
  }
};

// The expected counts are per case. The chip is not reset between cases here, so the test compares
// the differences between two snapshots.
struct PackageCase {
  const char* name;
  std::vector<DfuImage> images;
  int pauses;      // restart pauses the unit takes
  int restarts;    // restarts of the chip into a new bootloader
  uint32_t types;  // kind of the last image the chip completed
};

TEST_F(Transfer, PackagesReachTheChipInOrderWithTheirPauses) {
  const Bytes app = iottest::dfu_test_image(10000, 1);  // three data objects of at most 4096
  const Bytes sdbl = iottest::dfu_test_image(5000, 2);
  const Bytes bl = iottest::dfu_test_image(3000, 3);
  const PackageCase cases[] = {
      {"application only", {{"application", app, "", ""}}, 0, 0, kDfuApplication},
      {"softdevice+bootloader, then application",
       {{"application", app, "", ""}, {"softdevice_bootloader", sdbl, "", ""}},
       1,
       1,
       kDfuApplication},
      {"bootloader only (one image: no pause)", {{"bootloader", bl, "", ""}}, 0, 1, kDfuBootloader},
  };
  for (const PackageCase& c : cases) {
    simbike::DfuTargetView before = view();
    int pauses = dfu_pause_count();
    std::string err;
    ASSERT_EQ(send(package(c.images), &err), 0) << c.name << ": " << err;
    // a bootloader image leaves the chip restarting: let it come back for the next case
    while (view().state == simbike::DfuTargetState::kRestarting) platform::sleep_ms(100);
    simbike::DfuTargetView after = view();
    EXPECT_EQ(dfu_pause_count() - pauses, c.pauses) << c.name;
    EXPECT_EQ(after.images - before.images, c.images.size()) << c.name;
    EXPECT_EQ(after.restarts - before.restarts, static_cast<uint32_t>(c.restarts)) << c.name;
    EXPECT_EQ(after.image_type, c.types) << c.name;
    // the last image sent is the application when there is one, else the only image
    const Bytes& last = c.images.size() == 2 ? app : c.images[0].bin;
    EXPECT_EQ(after.bytes, last.size()) << c.name;
    EXPECT_EQ(after.crc, iottest::crc32_of(last)) << c.name;
    // the application's start hands the line back: enter the bootloader again for the next case
    pump.locked([] { simbike::dfu_target_enter(platform::steady_now()); });
  }
}

TEST_F(Transfer, WithoutThePauseTheSecondImageFindsTheChipRestarting) {
  // the pause is what carries the transfer over the chip's restart: a chip that takes longer
  // than the pause leaves the application unsent
  ctl({"restart-ms", "8000"});
  // On the scaled clock the chip is away for 800 ms and the pause lasts 500 ms. The first request
  // for the application therefore falls into the restart and is dropped, and the read after it
  // times out, even though the chip comes back in the meantime.
  std::string err;
  EXPECT_EQ(send(package({{"softdevice", iottest::dfu_test_image(800, 4), "", ""},
                          {"application", iottest::dfu_test_image(900, 5), "", ""}}),
                 &err),
            1);
  EXPECT_NE(err.find("Read no data from UART!"), std::string::npos) << err;
  EXPECT_EQ(view().images, 1u);
  // Shows that the sender did write to the chip during the restart, so the failure comes from the
  // timing and not from a transfer that stopped early.
  EXPECT_GT(view().ignored, 0u);
}

// mtu is text because it is handed to ctl() as an argument; max_write is the largest data write
// the chip may have seen.
struct MtuCase {
  const char* mtu;
  int result;
  uint32_t max_write;
  const char* message;
};

TEST_F(Transfer, MtuSetsTheChunk) {
  const MtuCase cases[] = {
      {"131", 0, 64, nullptr},
      {"23", 0, 10, nullptr},
      {"1000", 0, 127, nullptr},  // held to what the 128-byte request buffer carries
      {"4", 1, 0, "MTU is too small to send data!"},
  };
  for (const MtuCase& c : cases) {
    SCOPED_TRACE(c.mtu);
    restart_chip();
    ctl({"mtu", c.mtu});
    Bytes app = iottest::dfu_test_image(1500, 6);
    std::string err;
    EXPECT_EQ(send(package({{"application", app, "", ""}}), &err), c.result) << err;
    EXPECT_EQ(view().max_write, c.max_write);
    if (c.message != nullptr) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    if (c.result == 0) {
      EXPECT_EQ(view().crc, iottest::crc32_of(app));
    }
  }
}

// The result tells two kinds of failure apart: 2 when the chip's checksum answer disagrees with
// what was sent, 1 when the answer is an error or does not come at all.
struct FailCase {
  std::vector<std::string> fail;
  int result;
  const char* message;
};

TEST_F(Transfer, TheChipsComplaintsEndTheProcedure) {
  const FailCase cases[] = {
      {{"fail", "offset"}, 2, "Invalid offset (3 -> 4)!"},  // first CRC check: the 3-byte init packet
      {{"fail", "crc"}, 2, "Invalid CRC (0x"},
      {{"fail", "error", "0x0B05"}, 1, "Bad result code (0xB05)!"},
      {{"fail", "silent"}, 1, "Read no data from UART!"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.message);
    restart_chip();
    ctl(c.fail);
    std::string pkg = package({{"application", iottest::dfu_test_image(700, 7), "", ""}});
    // an init packet of 3 bytes makes the offsets of the first CRC check known
    std::string text = app_only();
    ASSERT_TRUE(iottest::write_zip(root->path(pkg), {{"manifest.json", Bytes(text.begin(), text.end())},
                                                     {"application.bin", iottest::dfu_test_image(700, 7)},
                                                     {"application.dat", Bytes{'a', 'b', 'c'}}}));
    std::string err;
    EXPECT_EQ(send(pkg, &err), c.result) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(view().images, 0u);
  }
}

// The entries are written as they stand, so a row can leave out one part of an otherwise complete
// package.
struct BrokenCase {
  const char* name;
  std::vector<std::pair<std::string, Bytes>> entries;  // empty: no file at all
  const char* message;
};

TEST_F(Transfer, BrokenPackagesAreRefusedBeforeTheLineIsUsed) {
  std::string text = app_only();
  Bytes manifest(text.begin(), text.end());
  Bytes bin = iottest::dfu_test_image(100, 8);
  Bytes dat = iottest::dfu_init_packet("application", 100);
  const BrokenCase cases[] = {
      {"no package", {}, "Cannot open ZIP package file!"},
      {"no manifest",
       {{"application.bin", bin}, {"application.dat", dat}},
       "Cannot open package manifest file!"},
      {"no init packet",
       {{"manifest.json", manifest}, {"application.bin", bin}},
       "Cannot open package DAT file!"},
      {"no image", {{"manifest.json", manifest}, {"application.dat", dat}}, "Cannot open package BIN file!"},
  };
  for (const BrokenCase& c : cases) {
    std::string path = std::string("/iot/conf/") + "broken.zip";
    root->mkdir("/iot/conf");
    ::unlink(root->path(path).c_str());
    // With no entries nothing is written, and as any earlier file was just removed, the sender
    // finds no package at all.
    if (!c.entries.empty()) {
      ASSERT_TRUE(iottest::write_zip(root->path(path), c.entries));
    }
    std::string err;
    // send() opens the port before it looks at the package, so these cases need a working line
    // even though nothing may be sent on it.
    EXPECT_EQ(send(path, &err), 1) << c.name;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
  }
  // nothing was sent for the package errors but the two missing entries, which come after the
  // manifest: still no image reached the chip
  EXPECT_EQ(view().images, 0u);
  // No ping either: in all four cases the sender gave up before it first addressed the chip.
  EXPECT_EQ(view().pings, 0u);
}

TEST_F(Transfer, APortNameOfFifteenCharactersIsRefused) {
  std::string err;
  // The package does not exist, and need not: send() returns when the open fails and never gets to
  // it.
  EXPECT_EQ(send("/iot/conf/none.zip", &err, "ttyHSL2_1234567"), 1);
  EXPECT_NE(err.find("Invalid TTY port!"), std::string::npos) << err;
  // fourteen characters pass the name check and fail at the open (no such device)
  EXPECT_EQ(send("/iot/conf/none.zip", &err, "ttyHSL2_123456"), 1);
  EXPECT_EQ(err.find("Invalid TTY port!"), std::string::npos) << err;
  EXPECT_NE(err.find("Cannot open TTY port!"), std::string::npos) << err;
}

TEST_F(Transfer, ResponsesThatDoNotFitAreRefused) {
  pump.stop();  // the test plays the device itself
  uart_drv_t p{"ttyHSL2", -1};
  ASSERT_EQ(uart_slip_open(&p), 0);
  struct Case {
    Bytes line;
    const char* message;
  };
  Bytes longer(200, 0x60);
  longer.push_back(0xC0);
  // 257 bytes that decode to 128 with an escape pending: the SLIP buffer fills without an end
  Bytes escapes;
  for (int i = 0; i < 128; ++i) escapes.insert(escapes.end(), {0xDB, 0xDC});
  escapes.push_back(0xDB);
  const Case cases[] = {
      {longer, "Response longer than 128 bytes!"},
      {escapes, "UART buffer overflow!"},
      {{0x60, 0x01, 0x0B, 0x05, 0xC0}, "Bad result code (0xB05)!"},
      {{0x60, 0x01, 0x0B, 0xC0}, "Bad result code (0xB)!"},
      {{0x60, 0x07, 0x01, 0xC0}, "Invalid response!"},  // another opcode's answer
  };
  for (const Case& c : cases) {
    pty->write(c.line);
    uint32_t n = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dfu_serial_get_rsp(&p, kDfuOpCreate, &n), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    ::tcflush(p.tty_fd, TCIFLUSH);
  }
  uart_slip_close(&p);
}

}  // namespace
