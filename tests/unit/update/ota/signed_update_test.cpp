// With an update key provisioned, nothing is flashed or selected that the owner did not sign for
// that target, at that version or above. Fixtures are signed with Debian's minisign; the images
// come from Debian's http.server with their .minisig beside them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/modes.h"
#include "config/config.h"
#include "ota_fixture.h"
#include "platform/clock.h"
#include "support/cloud_frames.h"
#include "support/files.h"
#include "support/http_peer.h"
#include "support/intel_hex.h"
#include "support/minisign.h"
#include "support/ota_orders.h"
#include "support/temp_root.h"
#include "update/ota.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes order(uint8_t target, const std::string& url, int mcu_id = -1) {
  return iottest::cloud_ota_order(target, url, mcu_id);
}

using iottest::slurp;

// A device order's target and the file it lands in.
struct Device {
  const char* name;  // the target word of its signature
  uint8_t target;
  int mcu;
  const char* file;
};
const Device kDevices[] = {
    {"display", 3, -1, "/iot/conf/TQ35_CAN.hex"},
    {"motor", 1, 0, "/iot/conf/K20.hex"},
    {"motor", 1, 1, "/iot/conf/PX40.hex"},
    {"gd32", 8, -1, "/iot/conf/GD32.hex"},
};

class SignedUpdate : public iottest::OtaOrderTest {
 protected:
  void SetUp() override {
    OtaOrderTest::SetUp();
    root_.mkdir("/keys");
    ASSERT_TRUE(iottest::minisign_keygen(root_.path("/keys"), &keys_));
    ASSERT_TRUE(peer_.serve_dir(root_.path("/srv"))) << peer_.log();
    platform::set_clock_scale_for_test(otatest::kDeviceClockScale);
  }
  void provision_key() { root_.write("/iot/conf/update.pub", keys_.pub_text()); }
  // Serves content as name; with a comment, also name.minisig signed with it.
  void serve(const std::string& name, const std::string& content, const std::string& comment = "",
             bool legacy = false) {
    OtaOrderTest::serve(name, content);
    std::remove(root_.path("/srv/" + name + ".minisig").c_str());
    if (!comment.empty()) {
      ASSERT_FALSE(iottest::minisign_sign(keys_, root_.path("/srv/" + name), comment, legacy).empty());
    }
  }
  // Runs the order against a bike afresh (fail: the step its device then fails); its
  // response's result byte (-1: none) and whether the device task ran (its bootloader was asked).
  // A device reported updated must run the image from a flash that passes its own check.
  int run(const Bytes& f, bool* flashed = nullptr, const std::vector<std::string>& fail = {}) {
    const uint8_t target = f[8];
    const int mcu = target == kOtaTargetMotor ? f.back() : -1;
    iottest::ota_record_clear();
    otatest::fresh_bike(target, mcu, fail);
    testing::internal::CaptureStdout();
    iot_ota_task_handle("r", f.data(), static_cast<int>(f.size()));
    testing::internal::GetCapturedStdout();
    const Bytes r = iottest::ota_last_response();
    const int result = r.empty() ? -1 : r[9];
    if (target == kOtaTargetService) return result;
    const otatest::AtDevice at = otatest::at_device(target, mcu, result);
    if (flashed != nullptr) *flashed = at.session;
    if (result == 1) {
      EXPECT_TRUE(at.runs_image) << "target " << int{target};
    }
    return result;
  }
  // A whole HEX image of 6 KiB (the download takes 10 KB and more): at 0x08005000, inside the
  // display's, the PX40 controller's and the board's windows, or for the K20 controller (mcu 0)
  // at its word address; each fill its own bytes.
  std::string image(char fill, int mcu = -1) {
    const auto data = iottest::hex_pattern(6144, static_cast<uint8_t>(fill));
    return mcu == 0 ? iottest::intel_hex(0x3E8000, data, true) : iottest::intel_hex(0x08005000, data);
  }

  iottest::MinisignPair keys_;
};

TEST_F(SignedUpdate, DeviceImageFlashedOnlyWhenSignedForItsTarget) {
  provision_key();
  for (const Device& d : kDevices) {
    const std::string other = std::string(d.name) == "display" ? "motor" : "display";
    struct {
      const char* what;
      std::string comment;  // empty: no signature
      int result;
    } const cases[] = {
        {"unsigned", "", 0},
        {"for another target", "target=" + other + " version=1", 0},
        {"for the library", "target=service version=1", 0},
        {"no target", "version=1", 0},
        {"minisign's default comment", "timestamp:1700000000\tfile:fw.hex\thashed", 0},
        {"signed for it", std::string("target=") + d.name + " version=1", 1},
    };
    for (const auto& c : cases) {
      serve("fw.hex", image('h', d.mcu), c.comment);
      bool flashed = true;
      EXPECT_EQ(run(order(d.target, url("fw.hex"), d.mcu), &flashed), c.result) << d.file << ": " << c.what;
      EXPECT_EQ(flashed, c.result == 1) << d.file << ": " << c.what;
      if (c.result == 0) {
        EXPECT_FALSE(root_.exists(d.file)) << d.file << ": a refused image stays nowhere to be flashed";
      }
    }
  }
}

TEST_F(SignedUpdate, ImageAndSignatureMustMatch) {
  provision_key();
  serve("fw.hex", image('a'), "target=display version=2");
  const std::string sig = root_.read("/srv/fw.hex.minisig");
  struct {
    const char* what;
    std::string image;
    std::string sig;
  } const cases[] = {
      {"image changed", image('b'), sig},
      {"trusted comment changed", image('a'),
       sig.substr(0, sig.find("version=2")) + "version=9" + sig.substr(sig.find("version=2") + 9)},
      {"signature file cut", image('a'), sig.substr(0, sig.size() / 2)},
  };
  for (const auto& c : cases) {
    root_.write("/srv/fw.hex", c.image);
    root_.write("/srv/fw.hex.minisig", c.sig);
    bool flashed = true;
    EXPECT_EQ(run(order(3, url("fw.hex")), &flashed), 0) << c.what;
    EXPECT_FALSE(flashed) << c.what;
  }
  // signed with another key pair: the key id differs
  iottest::MinisignPair stranger;
  ASSERT_TRUE(iottest::minisign_keygen(root_.path("/srv"), &stranger));
  root_.write("/srv/fw.hex", image('a'));
  ASSERT_FALSE(
      iottest::minisign_sign(stranger, root_.path("/srv/fw.hex"), "target=display version=2").empty());
  EXPECT_EQ(run(order(3, url("fw.hex"))), 0);
  // both of minisign's signature forms: prehashed (the default) and the file itself (-l)
  serve("fw.hex", image('a'), "target=display version=2", true);
  EXPECT_EQ(run(order(3, url("fw.hex"))), 1);
  serve("fw.hex", image('a'), "target=display version=2");
  EXPECT_EQ(run(order(3, url("fw.hex"))), 1);
}

TEST_F(SignedUpdate, OlderVersionRefusedOnceANewerWasInstalled) {
  provision_key();
  serve("v5.hex", image('5'), "target=display version=5");
  serve("v3.hex", image('3'), "target=display version=3");
  serve("gd3.hex", image('g'), "target=gd32 version=3");
  EXPECT_EQ(run(order(3, url("v5.hex"))), 1);
  bool flashed = true;
  EXPECT_EQ(run(order(3, url("v3.hex")), &flashed), 0);  // the downgrade
  EXPECT_FALSE(flashed);
  EXPECT_EQ(run(order(3, url("v5.hex"))), 1);   // the same version again is fine
  EXPECT_EQ(run(order(8, url("gd3.hex"))), 1);  // each target has its own floor
  // a version whose install failed does not raise the floor
  serve("v7.hex", image('7'), "target=display version=7");
  serve("v6.hex", image('6'), "target=display version=6");
  bool reached = false;
  EXPECT_EQ(run(order(3, url("v7.hex")), &reached, {"crc"}), 0);
  EXPECT_TRUE(reached) << "the display's update failed at its CRC check";
  EXPECT_EQ(run(order(3, url("v6.hex"))), 1);
  EXPECT_EQ(run(order(3, url("v5.hex"))), 0);
}

TEST_F(SignedUpdate, LibraryDowngradeAndForeignTargetRefused) {
  provision_key();
  const std::string lib = slurp(IOT_SERVICE_LIB);
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
  serve("v4.so", lib, "target=service version=4");
  serve("v2.so", lib, "target=service version=2");
  serve("disp.so", lib, "target=display version=9");
  EXPECT_EQ(run(order(6, url("disp.so"))), 0);
  EXPECT_EQ(root_.read("/iot/conf/libiot.ini"), "/iot/lib/libIotSvr.so");
  EXPECT_EQ(run(order(6, url("v4.so"))), 1);
  EXPECT_EQ(root_.read("/iot/conf/libiot.ini"), "/iot/lib/libIotSvrEx.so");
  std::remove(root_.path("/iot/conf/libiot.trial").c_str());  // v4 confirmed itself
  EXPECT_EQ(run(order(6, url("v2.so"))), 0);
  EXPECT_EQ(root_.read("/iot/conf/libiot.ini"), "/iot/lib/libIotSvrEx.so");
}

TEST_F(SignedUpdate, WithoutAKeyImagesAreTakenUnsigned) {
  for (const Device& d : kDevices) {
    serve("fw.hex", image('h', d.mcu));
    bool flashed = false;
    EXPECT_EQ(run(order(d.target, url("fw.hex"), d.mcu), &flashed), 1) << d.file;
    EXPECT_TRUE(flashed) << d.file;
  }
}

}  // namespace
