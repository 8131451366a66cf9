// Update orders, the self-update with its verification and trial, the library push and the
// system backup, against a temporary root, Debian's http.server and recorded links
// (support/ota_orders.h). The device orders, which update the bike's models, are tested in
// ota/.
#include "update/ota.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/modes.h"
#include "config/config.h"
#include "link/bus.h"
#include "link/frame.h"
#include "platform/clock.h"
#include "support/cloud_frames.h"
#include "support/files.h"
#include "support/http_peer.h"
#include "support/intel_hex.h"
#include "support/minisign.h"
#include "support/ota_orders.h"
#include "support/temp_root.h"
#include "update/crc.h"
#include "update/intel_hex.h"
#include "update/trial.h"
#include "update/verify.h"

namespace {

using Bytes = std::vector<uint8_t>;

using iottest::slurp;
// Copies the string byte for byte, embedded NULs included, so a library read with slurp can be cut
// into push frames. Each char is converted to uint8_t, which keeps bytes above 0x7F as they are.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

using iottest::ota_last_response;
using iottest::ota_responses;
// One record shared by the whole process, bound here by reference. Its answers list is read and
// cleared under g_rec.m, because a test can have an order running on a thread of its own.
iottest::OtaRecord& g_rec = iottest::ota_record();
// mcu_id stays at -1 for targets that have no controller number. The motor order below is the one
// that passes a number, 0.
Bytes order(uint8_t target, const std::string& url, int mcu_id = -1) {
  return iottest::cloud_ota_order(target, url, mcu_id);
}
// In the eleven bytes the tests index byte 9, the result: 1 once the library is installed and
// selected, 0 after a refusal or failed download. Byte 8 carries 6 in the service orders compared
// in full here.
Bytes last_response() { return ota_last_response(); }
size_t responses() { return ota_responses(); }

using Ota = iottest::OtaOrderTest;

// Read from disk on the first call and kept until the process ends, so the reference stays valid
// and the many comparisons below don't read the library again.
const std::string& service_lib() {
  static const std::string s = slurp(IOT_SERVICE_LIB);
  return s;
}

// The whole successful path in one order: download, verification, install into the file the
// selector does not name, selection, response, then one restart. The state left behind is a
// pending trial with no starts counted, which a later confirmation from the selected file closes.
TEST_F(Ota, SelfUpdateDownloadsVerifiesSelectsAndRestarts) {
  serve("lib.so", service_lib());
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
  const Bytes f = order(kOtaTargetService, url("lib.so"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(iot_ota_task_handle("req1", f.data(), static_cast<int>(f.size())), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" ## OTA_OPENCPU \r"), std::string::npos);
  EXPECT_NE(out.find("savefile is libIotSvrEx.so \r"), std::string::npos);
  EXPECT_EQ(last_response(), (Bytes{1, 2, 3, 5, 0x11, 0x22, 0x33, 0x44, 6, 1, 0}));
  EXPECT_EQ(selector(), "/iot/lib/libIotSvrEx.so");
  // Compared with == inside EXPECT_TRUE, as for the other libraries here: EXPECT_EQ would print
  // both binaries into the log on a mismatch.
  EXPECT_TRUE(root_.read("/iot/lib/libIotSvrEx.so") == service_lib());
  EXPECT_EQ(get_systerm_backup(), 1);
  // The recorded wait has to be the delivery time in full, as the restart that follows ends the
  // process which sends the response.
  EXPECT_EQ(g_rec.waited_ms, kOtaDeliveryWaitMs);
  EXPECT_EQ(g_rec.restarts_now, 1);
  EXPECT_EQ(get_ota_mode(), 0);
  LibTrial t;
  ASSERT_TRUE(lib_trial_read(root_.path(kLibTrialPath).c_str(), &t));
  EXPECT_STREQ(t.previous, "/iot/lib/libIotSvr.so");
  // The trial is on disk with a count of zero before the new library has run even once, so a start
  // that crashes at once still finds its way back recorded.
  EXPECT_EQ(t.starts, 0);
  // the new library confirms itself only when it runs from the selected file
  EXPECT_EQ(ota_confirm_library(root_.path("/iot/lib/libIotSvr.so").c_str()), 0);
  // Returns 1 and deletes the trial file. The call before it, with the path of the other library,
  // returned 0 and must have left the file in place, or this one would find nothing to confirm.
  EXPECT_EQ(ota_confirm_library(root_.path("/iot/lib/libIotSvrEx.so").c_str()), 1);
  EXPECT_FALSE(root_.exists(kLibTrialPath));
}

// Chooses the install file from the selector alone; no load path is set in this test. The two
// callers differ when there is no selector: a cloud order gets libIotSvr.so, a push gets
// libIotSvrEx.so.
TEST_F(Ota, InactiveFileByTheSelector) {
  struct {
    const char* selector;  // nullptr: no selector file
    bool push;
    const char* want;
  } const cases[] = {
      {"/iot/lib/libIotSvrEx.so", false, kLibFile},
      {"/iot/lib/libIotSvr.so", false, kLibExFile},
      {nullptr, false, kLibFile},
      {"/iot/lib/libIotSvrEx.so", true, kLibFile},
      {"/iot/lib/libIotSvr.so", true, kLibExFile},
      {nullptr, true, kLibExFile},
      {"/iot/lib/libIotSvr.so.old", false, kLibExFile},  // only the first 21 characters count
  };
  // "/iot/lib/libIotSvr.so" is exactly 21 characters long. With ".old" behind it the first 21
  // still match, so the answer is the Ex file, whereas "/iot/lib/libIotSvrEx.so" already differs
  // at character 19.
  for (const auto& c : cases) {
    if (c.selector != nullptr) {
      root_.write("/iot/conf/libiot.ini", c.selector);
    } else {
      // The cases share one root, so the selector an earlier case wrote has to go before a case
      // without one.
      std::remove(root_.path("/iot/conf/libiot.ini").c_str());
    }
    EXPECT_STREQ(ota_inactive_library(c.push), c.want) << (c.selector ? c.selector : "none") << " " << c.push;
  }
}

// Adds two facts to the selector: the file the process was loaded from and a pending trial's
// previous library. Neither may be overwritten, and with just two files a pending trial can leave
// none free, in which case the result is nullptr and callers must not write.
TEST_F(Ota, InactiveFileIsNeverTheRunningLibraryNorTheWayBack) {
  struct {
    const char* selector;  // nullptr: no selector file
    const char* running;   // the file the service was loaded from
    const char* way_back;  // a pending trial's previous; nullptr: none
    bool push;
    const char* want;  // nullptr: no file may be written
  } const cases[] = {
      // no readable selector: the launcher runs the default, the Part's choice for the cloud
      {nullptr, kLibFile, nullptr, false, kLibExFile},
      {nullptr, kLibFile, nullptr, true, kLibExFile},
      // the launcher fell back to the other file: the selection's own file is the free one
      {nullptr, kLibExFile, nullptr, true, kLibFile},
      {"/iot/lib/libIotSvr.so", kLibExFile, nullptr, false, kLibFile},
      {"/iot/lib/libIotSvrEx.so", kLibFile, nullptr, false, kLibExFile},
      // as the Part has it when neither is taken
      {"/iot/lib/libIotSvrEx.so", kLibExFile, nullptr, false, kLibFile},
      {"/iot/lib/libIotSvr.so", kLibFile, nullptr, true, kLibExFile},
      {"/iot/lib/libIotSvr.so", "/opt/other.so", nullptr, false, kLibExFile},
      // on trial: one file runs, the other is the way back
      {"/iot/lib/libIotSvrEx.so", kLibExFile, kLibFile, false, nullptr},
      {"/iot/lib/libIotSvrEx.so", kLibExFile, kLibFile, true, nullptr},
      {"/iot/lib/libIotSvrEx.so", "/opt/other.so", kLibFile, false, nullptr},  // the selection is on trial
  };
  for (const auto& c : cases) {
    if (c.selector != nullptr) {
      root_.write("/iot/conf/libiot.ini", c.selector);
    } else {
      std::remove(root_.path("/iot/conf/libiot.ini").c_str());
    }
    // A trial written by an earlier case would turn the next answers into nullptr, so it is
    // removed before every case and written again only where way_back is set.
    std::remove(root_.path(kLibTrialPath).c_str());
    if (c.way_back != nullptr)
      root_.write(kLibTrialPath, std::string("previous=") + c.way_back + "\nstarts=1\n");
    // Paths beginning with "/i" are moved under the temporary root, where the library files of the
    // test live. "/opt/other.so" is passed as it stands and so matches neither of the two files.
    ota_set_load_path(c.running[0] == '/' && c.running[1] == 'i' ? root_.path(c.running).c_str() : c.running);
    testing::internal::CaptureStdout();
    const char* got = ota_inactive_library(c.push);
    testing::internal::GetCapturedStdout();
    const std::string what = std::string(c.selector ? c.selector : "none") + " running " + c.running +
                             " push " + std::to_string(c.push);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << what;
    } else {
      EXPECT_STREQ(got, c.want) << what;
    }
  }
}

// The selector names libIotSvr.so while libIotSvrEx.so is running. Going by the selector alone,
// the update would overwrite the running library and record a file that does not load as the way
// back.
TEST_F(Ota, UpdateAfterTheLauncherFellBackGoesBackToTheLibraryThatRan) {
  // the selection libIotSvr.so did not load; the launcher started libIotSvrEx.so instead
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
  root_.write("/iot/lib/libIotSvr.so", "cut short", 0755);
  root_.write("/iot/lib/libIotSvrEx.so", service_lib(), 0755);
  ota_set_load_path(root_.path("/iot/lib/libIotSvrEx.so").c_str());
  // Sixteen zero bytes after the end of an ELF file leave its headers and tables valid, so
  // verification passes, while the different length shows which of the two files received the
  // download.
  serve("lib.so", service_lib() + std::string(16, '\0'));
  const Bytes f = order(kOtaTargetService, url("lib.so"));
  testing::internal::CaptureStdout();
  iot_ota_task_handle("s", f.data(), static_cast<int>(f.size()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(last_response()[9], 1);
  EXPECT_TRUE(root_.read("/iot/lib/libIotSvr.so") == service_lib() + std::string(16, '\0'));
  EXPECT_TRUE(root_.read("/iot/lib/libIotSvrEx.so") == service_lib());
  EXPECT_EQ(selector(), "/iot/lib/libIotSvr.so");
  // on trial, with the library that ran as its way back (the selection was that very file)
  LibTrial t;
  ASSERT_TRUE(lib_trial_read(root_.path(kLibTrialPath).c_str(), &t));
  // The way back is the library that really ran, not the old selection. Had the selector's text
  // been copied, previous would name the very file now on trial and a failed trial would return to
  // itself.
  EXPECT_STREQ(t.previous, "/iot/lib/libIotSvrEx.so");
}

// Temporary files of both library names are removed at start-up, whichever of them is selected.
// The finished library beside them must survive, since only the suffix tells the two apart.
TEST_F(Ota, StartUpRemovesWhatAnUpdateCutByAPowerLossLeft) {
  root_.write("/iot/lib/libIotSvr.so", "running", 0755);
  root_.write("/iot/lib/libIotSvr.so.tmp", "half a download");
  root_.write("/iot/lib/libIotSvrEx.so.tmp", "half a push");
  init_ota_update();
  EXPECT_FALSE(root_.exists("/iot/lib/libIotSvr.so.tmp"));
  EXPECT_FALSE(root_.exists("/iot/lib/libIotSvrEx.so.tmp"));
  EXPECT_EQ(root_.read("/iot/lib/libIotSvr.so"), "running");
}

// Three orders end without any response to the cloud: the BLE target, an unknown target 9, and a
// known target with an empty address. The log text is then the only sign that they were handled.
TEST_F(Ota, OrdersWithoutResponse) {
  testing::internal::CaptureStdout();
  // Both elements must have the same type for the braced list to be deduced, hence uint8_t{9} and
  // not a plain 9, which would be an int.
  for (uint8_t target : {kOtaTargetBle, uint8_t{9}}) {
    const Bytes f = order(target, "http://127.0.0.1:1/x");
    iot_ota_task_handle("r", f.data(), static_cast<int>(f.size()));
  }
  const Bytes empty = order(kOtaTargetDisplay, "");
  iot_ota_task_handle("r", empty.data(), static_cast<int>(empty.size()));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(responses(), 0u);
  EXPECT_NE(out.find(" ## OTA_BLE \r"), std::string::npos);
  EXPECT_NE(out.find(" ## body_len = 0 \r"), std::string::npos);
}

// Each target's bound: the library by OtaLibraryMax, a HEX image by what its window holds as
// HEX text; a longer announced body is refused before a byte of it is written.
TEST_F(Ota, DownloadsAreBoundedPerTarget) {
  EXPECT_EQ(hex_file_bound(kHexGd32), 300000u);  // the loader's own buffer is the smaller
  // A data record of 16 bytes takes 45 characters with CR LF, an extended address record 17 and
  // the end record 13. That makes 7168 * 45 = 322560, plus (0 + 2) * 17 = 34, plus 13: 322607
  // characters.
  EXPECT_EQ(hex_file_bound(kHexK20), 114688u / 16 * 45 + (0xE000 / 0x10000 + 2) * 17 + 13);
  EXPECT_LT(hex_file_bound(kHexDisplay), 716800u);
  // One byte over the bound, 322608 in all. The content is of no importance, because the announced
  // length alone must decide.
  serve("big.hex", std::string(hex_file_bound(kHexK20) + 1, '\n'));
  const Bytes mc = order(kOtaTargetMotor, url("big.hex"), 0);
  testing::internal::CaptureStdout();
  iot_ota_task_handle("m", mc.data(), static_cast<int>(mc.size()));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(last_response()[9], 0);
  EXPECT_NE(out.find("Content-Length out of range"), std::string::npos) << out;
  EXPECT_FALSE(root_.exists("/iot/conf/K20.hex"));

  // The bound for the library comes from the configuration, which takes effect only after
  // init_iotconfig. 20000 is below the size of the service library, so the same file that installs
  // in the first test is now refused.
  root_.write("/iot/conf/iot.ini", "[IotCfg]\nOtaLibraryMax=20000\n");
  ASSERT_EQ(init_iotconfig(), 1);
  EXPECT_EQ(get_ota_library_max(), 20000);
  serve("lib.so", service_lib());
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
  const Bytes lib = order(kOtaTargetService, url("lib.so"));
  testing::internal::CaptureStdout();
  iot_ota_task_handle("s", lib.data(), static_cast<int>(lib.size()));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(last_response()[9], 0);
  EXPECT_NE(out.find("Content-Length out of range"), std::string::npos) << out;
  EXPECT_FALSE(root_.exists("/iot/lib/libIotSvrEx.so"));
  // The temporary file must be absent too: its presence would mean that writing had begun before
  // the length was judged.
  EXPECT_FALSE(root_.exists(std::string("/iot/lib/libIotSvrEx.so") + kLibTempSuffix));
  root_.write("/iot/conf/iot.ini", "[IotCfg]\n");
  ASSERT_EQ(init_iotconfig(), 1);
  EXPECT_EQ(get_ota_library_max(), kDefOtaLibraryMax);
  // The loaded settings belong to the process and not to the fixture, so the ones the order tests
  // rely on are put back and loaded again.
  root_.write("/iot/conf/iot.ini", iottest::kOtaOrdersIni);
  ASSERT_EQ(init_iotconfig(), 1);
}

// Both files download in full and are turned down afterwards by verification: the first is no ELF
// file, the second is one without the entry symbol. A refusal must leave no trace: selector
// unchanged, no trial, no restart, no backup request.
TEST_F(Ota, DownloadedLibraryRefusedIsNotSelected) {
  // At 20000 bytes this is above the 10240 that the download demands, so the refusal has to come
  // from the check of the content and not from the transfer.
  std::string not_elf(20000, 'x');
  std::string no_entry = slurp(IOT_NO_ENTRY_LIB);
  no_entry.resize(no_entry.size() < 10240 ? 10240 : no_entry.size(), '\0');  // http_get takes 10240 or more
  serve("text.so", not_elf);
  serve("noentry.so", no_entry);
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
  for (const char* name : {"text.so", "noentry.so"}) {
    const Bytes f = order(kOtaTargetService, url(name));
    testing::internal::CaptureStdout();
    iot_ota_task_handle("s", f.data(), static_cast<int>(f.size()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(last_response()[9], 0) << name;
    EXPECT_EQ(selector(), "/iot/lib/libIotSvr.so") << name;
  }
  EXPECT_EQ(g_rec.restarts_now, 0);
  EXPECT_FALSE(root_.exists(kLibTrialPath));
  EXPECT_NE(get_systerm_backup(), 1);
}

// A library download cut short: Content-Length 3000000, 60 KiB sent, then the connection closed.
class CutDownload : public Ota {
 protected:
  // The base set-up comes first, as it prepares the root and the record. The peer started here is
  // a second server beside the well-behaved one, reached through its own port.
  void SetUp() override {
    Ota::SetUp();
    ASSERT_TRUE(cut_.run_script(IOT_SOURCE_DIR "/tests/support/http_misbehave.py")) << cut_.log();
  }
  Bytes cut_order() {
    return order(kOtaTargetService, "http://127.0.0.1:" + std::to_string(cut_.port()) + "/cut3m");
  }
  // Runs one order and appends what it printed to out_. The text therefore adds up over several
  // orders, and a test that looks for the output of a later one has to clear it first.
  void run(const Bytes& f) {
    testing::internal::CaptureStdout();
    iot_ota_task_handle("s", f.data(), static_cast<int>(f.size()));
    out_ += testing::internal::GetCapturedStdout();
  }
  // Every file of the library directory, by name.
  std::vector<std::string> lib_dir() {
    std::vector<std::string> names;
    if (DIR* d = opendir(root_.path("/iot/lib").c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
      }
      closedir(d);
    }
    // readdir promises no order, and the tests compare against a fixed sequence.
    std::sort(names.begin(), names.end());
    return names;
  }
  iottest::HttpPeer cut_;
  std::string out_;
};

// Two orders in a row: the first installs and puts libIotSvrEx.so on trial, the second arrives
// before that trial is confirmed. Both libraries are then in use, one running and one as the way
// back, so the second order must change neither file, selector nor trial.
TEST_F(CutDownload, DuringATrialTheWayBackStaysAsItWas) {
  // the unit runs libIotSvr.so and updates itself from a good server: libIotSvrEx.so on trial
  root_.write("/iot/lib/libIotSvr.so", service_lib(), 0755);
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
  serve("lib.so", service_lib() + std::string(16, '\0'));  // another build of the service
  run(order(kOtaTargetService, url("lib.so")));
  // ASSERT and not EXPECT: unless the first order succeeded there is no trial, and the checks
  // below would pass or fail for unrelated reasons.
  ASSERT_EQ(last_response()[9], 1) << out_;
  ASSERT_EQ(selector(), "/iot/lib/libIotSvrEx.so");
  // the restart: the library on trial runs, and a second order comes; its download is cut short
  ota_set_load_path(root_.path("/iot/lib/libIotSvrEx.so").c_str());
  run(cut_order());
  EXPECT_EQ(last_response()[9], 0);
  EXPECT_TRUE(root_.read("/iot/lib/libIotSvr.so") == service_lib()) << "the way back was overwritten";
  EXPECT_TRUE(root_.read("/iot/lib/libIotSvrEx.so") == service_lib() + std::string(16, '\0'));
  EXPECT_EQ(selector(), "/iot/lib/libIotSvrEx.so");
  LibTrial t;
  ASSERT_TRUE(lib_trial_read(root_.path(kLibTrialPath).c_str(), &t));
  EXPECT_STREQ(t.previous, "/iot/lib/libIotSvr.so");
  // Exactly the two libraries: a partly written temporary file would appear here as a third name.
  EXPECT_EQ(lib_dir(), (std::vector<std::string>{"libIotSvr.so", "libIotSvrEx.so"}));
  EXPECT_EQ(g_rec.restarts_now, 1);  // the first order's only
}

// Without a usable selector the load path has to protect the running library. By the selector rule
// alone a cloud order would choose libIotSvr.so, the file this process runs from.
TEST_F(CutDownload, WithoutASelectorTheRunningLibraryStaysAsItWas) {
  // no readable selector: the launcher runs the default libIotSvr.so
  ota_set_load_path(root_.path("/iot/lib/libIotSvr.so").c_str());
  root_.write("/iot/lib/libIotSvr.so", service_lib(), 0755);
  root_.write("/iot/lib/libIotSvrEx.so", "an older library", 0755);
  for (const char* sel : {"", "/x"}) {  // missing, then too short to name a library
    // Nothing is written for the empty string, so the first round runs with no selector file at
    // all. The order of the list matters, because "/x" stays on disk once written.
    if (sel[0] != '\0') root_.write("/iot/conf/libiot.ini", sel);
    run(cut_order());
    EXPECT_EQ(last_response()[9], 0);
    EXPECT_TRUE(root_.read("/iot/lib/libIotSvr.so") == service_lib()) << "selector '" << sel << "'";
    EXPECT_EQ(root_.read("/iot/lib/libIotSvrEx.so"), "an older library");
    EXPECT_EQ(lib_dir(), (std::vector<std::string>{"libIotSvr.so", "libIotSvrEx.so"}));
  }
  EXPECT_FALSE(root_.exists(kLibTrialPath));
  EXPECT_EQ(g_rec.restarts_now, 0);
}

// The refusal comes before the download, so a unit on trial spends no traffic on an update it
// cannot store. It still answers the order with result 0 and gives the update mode back, which
// lets a later order run.
TEST_F(CutDownload, ServiceOrderWhileATrialIsPendingIsRefused) {
  root_.write("/iot/lib/libIotSvr.so", service_lib(), 0755);
  root_.write("/iot/lib/libIotSvrEx.so", service_lib(), 0755);
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvrEx.so");
  root_.write(kLibTrialPath, "previous=/iot/lib/libIotSvr.so\nstarts=1\n");
  serve("lib.so", service_lib() + std::string(16, '\0'));
  run(order(kOtaTargetService, url("lib.so")));
  EXPECT_EQ(last_response(), (Bytes{1, 2, 3, 5, 0x11, 0x22, 0x33, 0x44, 6, 0, 0}));
  EXPECT_NE(out_.find("refused while /iot/lib/libIotSvrEx.so is on trial"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("http_get download"), std::string::npos) << "nothing is downloaded";
  EXPECT_TRUE(root_.read("/iot/lib/libIotSvr.so") == service_lib());
  EXPECT_TRUE(root_.read("/iot/lib/libIotSvrEx.so") == service_lib());
  EXPECT_EQ(selector(), "/iot/lib/libIotSvrEx.so");
  EXPECT_EQ(g_rec.restarts_now, 0);
  EXPECT_EQ(get_ota_mode(), 0);
  // once the running library confirmed its trial, the next order goes through
  ASSERT_EQ(ota_confirm_library(root_.path("/iot/lib/libIotSvrEx.so").c_str()), 1);
  // Cleared so that a failure below prints the output of the second order alone.
  out_.clear();
  run(order(kOtaTargetService, url("lib.so")));
  EXPECT_EQ(last_response()[9], 1) << out_;
  // With the trial confirmed, libIotSvr.so is no longer needed as a way back and becomes the free
  // file again.
  EXPECT_EQ(selector(), "/iot/lib/libIotSvr.so");
  EXPECT_TRUE(root_.read("/iot/lib/libIotSvr.so") == service_lib() + std::string(16, '\0'));
}

class Signed : public Ota {
 protected:
  // The key pair has to exist before its public half can be written to the update key path. From
  // then on every image in these tests is judged by signature as well as by its ELF content.
  void SetUp() override {
    Ota::SetUp();
    root_.mkdir("/keys");
    ASSERT_TRUE(iottest::minisign_keygen(root_.path("/keys"), &keys_));
    root_.write(kUpdateKeyPath, keys_.pub_text());
  }
  // The .minisig text of data signed with k for comment.
  std::string sign(const std::string& data, const std::string& comment = "target=service version=1",
                   const iottest::MinisignPair* k = nullptr) {
    root_.write("/keys/image", data);
    return iottest::minisign_sign(k != nullptr ? *k : keys_, root_.path("/keys/image"), comment);
  }
  iottest::MinisignPair keys_;
};

// The signature is fetched from the address of the image with ".minisig" added. All three images
// are the same valid library, so the outcome depends on the signature alone: made with another
// key, not on the server, or correct.
TEST_F(Signed, DownloadNeedsItsSignatureFromTheImagesAddress) {
  root_.mkdir("/stranger");
  iottest::MinisignPair stranger;
  ASSERT_TRUE(iottest::minisign_keygen(root_.path("/stranger"), &stranger));
  serve("good.so", service_lib());
  serve("good.so.minisig", sign(service_lib()));
  serve("forged.so", service_lib());
  serve("forged.so.minisig", sign(service_lib(), "target=service version=1", &stranger));
  serve("unsigned.so", service_lib());
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
  struct {
    const char* name;
    // The good image comes last because its success starts a trial, and a pending trial refuses
    // the orders after it.
    int result;
  } const cases[] = {{"forged.so", 0}, {"unsigned.so", 0}, {"good.so", 1}};
  for (const auto& c : cases) {
    const Bytes f = order(kOtaTargetService, url(c.name));
    testing::internal::CaptureStdout();
    iot_ota_task_handle("s", f.data(), static_cast<int>(f.size()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(last_response()[9], c.result) << c.name;
  }
  EXPECT_EQ(selector(), "/iot/lib/libIotSvrEx.so");
  EXPECT_EQ(g_rec.restarts_now, 1);
  // The fetched signature is needed only during the check and must not stay behind for a later
  // image.
  EXPECT_FALSE(root_.exists(kOtaSigFile));
}

// Each case names the reason it expects, which fixes the order of the checks as well. The damaged
// libraries carry a signature that no longer fits them, yet the ELF reason is reported, so the
// structure is examined before the signature.
TEST_F(Signed, VerificationRefusals) {
  const std::string lib = service_lib();
  std::string wrong_machine = lib;
  // Offset 18 is where the ELF header holds the machine. XOR with a value other than zero changes
  // the byte whatever it was, so this works on any build machine.
  wrong_machine[18] = static_cast<char>(wrong_machine[18] ^ 0x7F);  // e_machine
  const std::string no_entry = slurp(IOT_NO_ENTRY_LIB);
  const std::string good_sig = sign(lib);
  const std::string display_sig = sign(lib, "target=display version=1");
  struct {
    const char* what;
    std::string image;
    const std::string* sig;
    int ok;
    const char* why;
  } const cases[] = {
      {"good", lib, &good_sig, 1, ""},
      {"truncated", lib.substr(0, lib.size() / 2), &good_sig, 0, "truncated section table"},
      {"not ELF", std::string(4096, 'x'), &good_sig, 0, "not an ELF file"},
      {"wrong machine", wrong_machine, &good_sig, 0, "ELF for another machine"},
      {"no call_iotmain", no_entry, &good_sig, 0, "no call_iotmain among the dynamic symbols"},
      {"bad signature", lib.substr(0, lib.size() - 1) + "?", &good_sig, 0, "bad signature"},
      {"missing signature", lib, nullptr, 0, "signature missing"},
      {"signed for the display", lib, &display_sig, 0, "signed for another target"},
  };
  for (const auto& c : cases) {
    const char* why = "";
    UpdateCheck check;
    // A null signature with length 0 stands for none at all, which is reported as missing and not
    // as bad. why is set on refusal; check is filled in for the accepted image and may also be
    // passed as nullptr, as in the last call.
    const int ok = ota_verify_image(reinterpret_cast<const uint8_t*>(c.image.data()), c.image.size(),
                                    c.sig != nullptr ? c.sig->data() : nullptr,
                                    c.sig != nullptr ? c.sig->size() : 0, &check, &why);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (c.ok == 0) {
      EXPECT_STREQ(why, c.why) << c.what;
    } else {
      EXPECT_TRUE(check.signed_image);
      EXPECT_EQ(check.version, 1u);
    }
  }
  // a key file that holds no key refuses everything rather than nothing
  root_.write(kUpdateKeyPath, std::string(32, 'k'));
  const char* why = "";
  EXPECT_EQ(ota_verify_image(reinterpret_cast<const uint8_t*>(lib.data()), lib.size(), good_sig.data(),
                             good_sig.size(), nullptr, &why),
            0);
  EXPECT_STREQ(why, "update key unreadable");
}

// --- push ----------------------------------------------------------------------------------------

Bytes push_frame(uint8_t sub, const Bytes& body = {}) {
  const size_t payload = body.size() + 1;
  Bytes f = {kFrameStart,
             0x06,
             0x01,
             0x07,
             0x00,
             static_cast<uint8_t>(payload & 0xFF),
             static_cast<uint8_t>(payload >> 8),
             sub};
  f.reserve(f.size() + body.size() + 3);
  for (uint8_t b : body) f.push_back(b);
  // The CRC starts at index 1, so the start byte is left out, and it runs to the last payload
  // byte. It has to be taken before its own two bytes are appended.
  const uint16_t crc = crc16_ccitt(f.data() + 1, static_cast<int>(f.size() - 1));
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  f.push_back(kFrameEnd);
  return f;
}
// The body of a data frame: total size in four bytes, block size in two, then the n bytes. The
// total is that of the whole image and is repeated in every block.
Bytes data_block(uint32_t total, const uint8_t* p, uint16_t n) {
  Bytes b = {static_cast<uint8_t>(total),       static_cast<uint8_t>(total >> 8),
             static_cast<uint8_t>(total >> 16), static_cast<uint8_t>(total >> 24),
             static_cast<uint8_t>(n & 0xFF),    static_cast<uint8_t>(n >> 8)};
  for (uint16_t i = 0; i < n; ++i) b.push_back(p[i]);
  return push_frame(kPushData, b);
}
// The image as pushed: library, [signature], CRC-32/MPEG-2 of what precedes, little-endian.
Bytes with_crc(Bytes img, bool corrupt = false) {
  uint32_t crc = CRCCCITT8bit(img.data(), static_cast<int>(img.size()), 0xFFFFFFFFu, 0);
  // Flipping the lowest bit changes only the first appended byte, so the length and the image stay
  // right and nothing but the CRC comparison can object.
  if (corrupt) crc ^= 1;
  for (int i = 0; i < 4; ++i) img.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return img;
}

class Push : public Ota {
 protected:
  // The push frames of image in blocks of block bytes; the answers' status bytes.
  std::vector<int> push(const Bytes& image, size_t block, bool end = true) {
    {
      std::lock_guard<std::mutex> g(g_rec.m);
      g_rec.answers.clear();
    }
    send(push_frame(kPushStart));
    for (size_t at = 0; at < image.size(); at += block) {
      const size_t n = std::min(block, image.size() - at);
      send(data_block(static_cast<uint32_t>(image.size()), image.data() + at, static_cast<uint16_t>(n)));
    }
    if (end) send(push_frame(kPushEnd));
    std::vector<int> statuses;
    std::lock_guard<std::mutex> g(g_rec.m);
    for (const Bytes& a : g_rec.answers) statuses.push_back(a[kOffPayload]);
    return statuses;
  }
  // Hands the frame straight to the handler as if it had come in on port 1, without the bus in
  // between, and keeps the printed text in out_.
  void send(const Bytes& f) {
    testing::internal::CaptureStdout();
    handle_opencpu_upgrade_task(1, f.data(), static_cast<int>(f.size()));
    out_ += testing::internal::GetCapturedStdout();
  }
  std::string out_;
};

// Status 0 answers the start, 2 a received multiple of 2048 bytes and 8 the failed end. Both a
// wrong CRC and a correct image that is no library end in 8, so only the printed text tells the
// two apart.
TEST_F(Push, AnswersAtMultiplesOf2048AndChecksTheCrc) {
  Bytes img(4096);
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 13);
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
  // 4100 bytes in blocks of 1024 and 4: answered after 2048 and 4096 bytes only; the CRC is right
  // but 4096 bytes of pattern are no library: refused
  EXPECT_EQ(push(with_crc(img), 1024), (std::vector<int>{0, 2, 2, 8}));
  EXPECT_NE(out_.find("\r\n ## FirmWareCRC OK \r"), std::string::npos);
  EXPECT_EQ(get_ota_mode(), 1);  // held from the start until the restart
  EXPECT_EQ(selector(), "/iot/lib/libIotSvr.so");
  // Without this the second search would run over the text of the first push too.
  out_.clear();
  EXPECT_EQ(push(with_crc(img, true), 1024), (std::vector<int>{0, 2, 2, 8}));
  EXPECT_NE(out_.find("\r\n ## FirmWareCRC check failed \r"), std::string::npos);
  // the answer frame: addresses swapped, the id copied, [status, 0]
  const Bytes start = push_frame(kPushStart);
  std::lock_guard<std::mutex> g(g_rec.m);
  const Bytes& a = g_rec.answers.back();
  // Seven bytes up to the payload, two of payload, two of CRC and the end byte.
  ASSERT_EQ(a.size(), 12u);
  EXPECT_EQ(a[1], 0x01);
  EXPECT_EQ(a[2], 0x06);
  EXPECT_EQ(a[3], 0x07);
  EXPECT_EQ(a[5], 2);
  EXPECT_EQ(a[8], 0);
}

// The bus passes id 0x0007 to the registered handler unless the source is the board, whose frames
// with this id are answers. Both halves use the same frame with only the source changed.
TEST_F(Push, BikeBusHandsOverFramesToTheUnitFromAnySourceButTheBoard) {
  bus_set_push_handler(handle_opencpu_upgrade_task);
  Bytes start = push_frame(kPushStart);
  EXPECT_EQ(handle_bootMessage(start.data(), static_cast<int>(start.size())), 0);
  {
    std::lock_guard<std::mutex> g(g_rec.m);
    ASSERT_EQ(g_rec.answers.size(), 1u);  // answered on the bike bus (port 1)
    EXPECT_EQ(g_rec.answers[0][kOffPayload], kPushStatusStarted);
    g_rec.answers.clear();
  }
  start[kOffSource] = 0x08;  // the GD32 board's own 0x0007 answers complete a request instead
  // The source lies within the checksum. Left unsealed, the frame could be dropped for its CRC,
  // and the empty list below would prove nothing about the source.
  frame_reseal(start.data(), static_cast<int>(start.size()));
  handle_bootMessage(start.data(), static_cast<int>(start.size()));
  // The handler is registered for the whole process, so it is taken out again before the test
  // ends.
  bus_set_push_handler(nullptr);
  std::lock_guard<std::mutex> g(g_rec.m);
  EXPECT_TRUE(g_rec.answers.empty());
}

TEST_F(Push, VerifiedLibraryIsWrittenAndSelected) {
  const std::string tiny = slurp(IOT_TINY_LIB);
  const Bytes lib = bytes_of(tiny);
  std::remove(root_.path("/iot/conf/libiot.ini").c_str());  // unreadable: the push path takes Ex
  // With blocks of 1000 bytes the running count first meets a multiple of 2048 at 256000, so block
  // answers are rare here and the test looks at the last status only.
  const std::vector<int> st = push(with_crc(lib), 1000);
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back(), kPushStatusOk);
  EXPECT_EQ(selector(), "/iot/lib/libIotSvrEx.so");
  EXPECT_TRUE(root_.read("/iot/lib/libIotSvrEx.so") == tiny);
  // A push leaves the restart to a frame of its own, and it is counted under restarts_later. A
  // cloud order restarts by itself and counts under restarts_now.
  send(push_frame(kPushRestart));
  EXPECT_EQ(g_rec.restarts_later, 1);
  EXPECT_EQ(get_systerm_backup(), 1);
  std::lock_guard<std::mutex> g(g_rec.m);
  EXPECT_EQ(g_rec.answers.back()[kOffPayload], kPushStatusRestart);
}

// One library install at a time: a push ending while a cloud order downloads the library would
// share the inactive file's temporary file with it.
class OneInstall : public Push {
 protected:
  // The slow server runs beside the good one; its long transfer keeps a cloud order busy while the
  // test pushes.
  void SetUp() override {
    Push::SetUp();
    ASSERT_TRUE(drip_.run_script(IOT_SOURCE_DIR "/tests/support/http_misbehave.py")) << drip_.log();
  }
  iottest::HttpPeer drip_;
};

// The push completes its transfer and is refused at the end, when the file would be installed.
// Afterwards neither install has left anything behind, and a further push succeeds, which shows
// that the claim on the install is given up when the order ends.
TEST_F(OneInstall, PushEndingWhileTheCloudDownloadsTheLibraryIsRefused) {
  root_.write("/iot/lib/libIotSvr.so", service_lib(), 0755);
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
  const Bytes f = order(kOtaTargetService, "http://127.0.0.1:" + std::to_string(drip_.port()) + "/drip");
  // This thread does not capture stdout, because gtest allows one capture at a time and push()
  // needs it.
  std::thread order_thread([&] { iot_ota_task_handle("s", f.data(), static_cast<int>(f.size())); });
  // the download is under way once its temporary file is there
  for (int i = 0; i < 1000 && !root_.exists("/iot/lib/libIotSvrEx.so.tmp"); ++i) usleep(10000);
  // Kept in a variable and asserted only after the join: a failed ASSERT returns from the test,
  // and destroying a thread that is still joinable ends the process.
  const bool downloading = root_.exists("/iot/lib/libIotSvrEx.so.tmp");
  const Bytes lib = bytes_of(slurp(IOT_TINY_LIB));
  const std::vector<int> during = push(with_crc(lib), 1000);
  order_thread.join();
  ASSERT_TRUE(downloading);
  ASSERT_FALSE(during.empty());
  EXPECT_EQ(during.back(), kPushStatusFailed) << out_;
  EXPECT_EQ(selector(), "/iot/lib/libIotSvr.so");
  EXPECT_FALSE(root_.exists("/iot/lib/libIotSvrEx.so"));
  EXPECT_FALSE(root_.exists("/iot/lib/libIotSvrEx.so.tmp"));
  EXPECT_NE(out_.find("another library install is under way"), std::string::npos) << out_;
  // the order over, a push goes through again
  const std::vector<int> after = push(with_crc(lib), 1000);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), kPushStatusOk) << out_;
  EXPECT_EQ(selector(), "/iot/lib/libIotSvrEx.so");
}

TEST_F(Push, LibraryFileThatCannotBeCreatedLeavesTheSelection) {
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
  // A file cannot take the place of a directory, not even for root, whom permission bits would not
  // stop. The install therefore fails at the file while the image itself is good.
  root_.mkdir("/iot/lib/libIotSvrEx.so");  // a directory where the file would go
  const std::vector<int> st = push(with_crc(bytes_of(slurp(IOT_TINY_LIB))), 1000);
  EXPECT_EQ(st.back(), kPushStatusFailed);
  EXPECT_EQ(selector(), "/iot/lib/libIotSvr.so");
  EXPECT_FALSE(root_.exists(kLibTrialPath));
}

// The new library goes to a temporary file first, so a full disk or a write error costs the new
// copy and not the old one. The selector and the trial must not move before the file is complete.
TEST_F(Push, WriteFailingHalfwayLeavesTheOldLibraryAsItWas) {
  const std::string tiny = slurp(IOT_TINY_LIB);
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
  root_.write("/iot/lib/libIotSvrEx.so", "the library before", 0755);
  // in a child whose files may not grow beyond half the library: the write fails halfway
  const auto r = iottest::run_child(
      [&] {
        // Going over the limit raises SIGXFSZ, which by default kills the process. Ignored, it
        // lets the write return an error that the push can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit applies to the process and the hard value cannot normally be raised again,
        // which is why this runs in a child.
        const rlimit lim{tiny.size() / 2, tiny.size() / 2};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(9);
        const std::vector<int> st = push(with_crc(bytes_of(tiny)), 1000);
        // The status is judged here because the recorded answers live in the child's memory; only
        // the files are visible to the parent. _exit skips the clean-up inherited from the parent.
        // Code 9 means the limit could not be set, 3 that the push did not fail.
        _exit(!st.empty() && st.back() == kPushStatusFailed ? 0 : 3);
      },
      60000);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(root_.read("/iot/lib/libIotSvrEx.so") == "the library before") << "the old library was cut";
  EXPECT_EQ(selector(), "/iot/lib/libIotSvr.so");
  EXPECT_FALSE(root_.exists(kLibTrialPath));
  EXPECT_FALSE(root_.exists("/iot/lib/libIotSvrEx.so.tmp"));
}

// As with the cloud order, a pending trial leaves no free file. The start is turned down without
// entering the update mode, and the frames that follow cannot open the push either.
TEST_F(Push, RefusedWhileATrialIsPending) {
  const std::string tiny = slurp(IOT_TINY_LIB);
  root_.write("/iot/lib/libIotSvr.so", "the way back", 0755);
  root_.write("/iot/lib/libIotSvrEx.so", "the library on trial", 0755);
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvrEx.so");
  root_.write(kLibTrialPath, "previous=/iot/lib/libIotSvr.so\nstarts=1\n");
  const std::vector<int> st = push(with_crc(bytes_of(tiny)), 1000);
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.front(), kPushStatusFailed);  // the start is refused
  EXPECT_EQ(st.back(), kPushStatusFailed);   // and so is the end: nothing is written
  EXPECT_NE(out_.find("refused while /iot/lib/libIotSvrEx.so is on trial"), std::string::npos) << out_;
  EXPECT_EQ(get_ota_mode(), 0);
  EXPECT_EQ(root_.read("/iot/lib/libIotSvr.so"), "the way back");
  EXPECT_EQ(root_.read("/iot/lib/libIotSvrEx.so"), "the library on trial");
  EXPECT_EQ(selector(), "/iot/lib/libIotSvrEx.so");
}

// The announced total exceeds the buffer by 1000, yet the first blocks are taken: the bound is
// applied to each block as it arrives. The block that does not fit is rejected whole, the count
// stays, and the sender gets a failure at once.
TEST_F(Push, BlockBeyondTheBufferIsRefusedAndWritesNothing) {
  const Bytes chunk(1000, 0x5A);
  send(push_frame(kPushStart));
  for (uint32_t i = 0; i < kPushBufferSize / 1000; ++i)
    send(data_block(kPushBufferSize + 1000, chunk.data(), 1000));
  const uint32_t before = ota_push_received();
  // The division rounds down, so this is the largest multiple of 1000 that fits.
  ASSERT_EQ(before, kPushBufferSize / 1000 * 1000);
  {
    std::lock_guard<std::mutex> g(g_rec.m);
    g_rec.answers.clear();
  }
  send(data_block(kPushBufferSize + 1000, chunk.data(), 1000));  // 576 bytes would fit, 1000 do not
  EXPECT_EQ(ota_push_received(), before);
  std::lock_guard<std::mutex> g(g_rec.m);
  ASSERT_EQ(g_rec.answers.size(), 1u);
  EXPECT_EQ(g_rec.answers[0][kOffPayload], kPushStatusFailed);
}

// The push layout with a key: library | .minisig (N bytes) | N (uint16 LE) | CRC-32.
Bytes signed_push(const std::string& lib, const std::string& sig) {
  Bytes b = bytes_of(lib + sig);
  b.push_back(static_cast<uint8_t>(sig.size() & 0xFF));
  b.push_back(static_cast<uint8_t>(sig.size() >> 8));
  return with_crc(b);
}

// A push in blocks of 1000 bytes that returns only its final status, for fixtures not derived from
// Push. It drops the printed text and relies on at least one answer having been recorded.
int run_push(const Bytes& image) {
  {
    std::lock_guard<std::mutex> g(g_rec.m);
    g_rec.answers.clear();
  }
  auto send = [](const Bytes& f) {
    testing::internal::CaptureStdout();
    handle_opencpu_upgrade_task(1, f.data(), static_cast<int>(f.size()));
    testing::internal::GetCapturedStdout();
  };
  send(push_frame(kPushStart));
  for (size_t at = 0; at < image.size(); at += 1000) {
    const size_t n = std::min<size_t>(1000, image.size() - at);
    send(data_block(static_cast<uint32_t>(image.size()), image.data() + at, static_cast<uint16_t>(n)));
  }
  send(push_frame(kPushEnd));
  std::lock_guard<std::mutex> g(g_rec.m);
  return static_cast<int>(g_rec.answers.back()[kOffPayload]);
}

// The cases run in order on one root and share its update state. Version 3 is remembered once it
// is installed, so version 2 after it is refused although its signature is valid; placed before
// it, the same image would be accepted.
TEST_F(Signed, PushedImageCarriesItsSignatureBeforeTheChecksum) {
  const std::string tiny = slurp(IOT_TINY_LIB);
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
  const std::string v3 = sign(tiny, "target=service version=3");
  struct {
    const char* what;
    Bytes image;
    int status;
  } const cases[] = {
      {"no signature", with_crc(bytes_of(tiny)), kPushStatusFailed},
      {"for the GD32 board", signed_push(tiny, sign(tiny, "target=gd32 version=3")), kPushStatusFailed},
      {"length off by one", signed_push(tiny, v3.substr(1)), kPushStatusFailed},
      {"another library", signed_push(slurp(IOT_CRASH_LIB), v3), kPushStatusFailed},
      {"signed", signed_push(tiny, v3), kPushStatusOk},
      {"older", signed_push(tiny, sign(tiny, "target=service version=2")), kPushStatusFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_push(c.image), c.status) << c.what;
    EXPECT_EQ(selector(), c.status == kPushStatusOk ? "/iot/lib/libIotSvrEx.so" : "/iot/lib/libIotSvr.so")
        << c.what;
    if (c.status == kPushStatusOk) {
      EXPECT_TRUE(root_.read("/iot/lib/libIotSvrEx.so") == tiny);  // the library without the block
      // back to the first library, its trial over: the next push is judged by its signature alone
      root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
      // The accepted push has put the library on trial. Left there, the trial would refuse the
      // older image before its version was compared.
      std::remove(root_.path(kLibTrialPath).c_str());
    }
  }
  // Only the accepted image is recorded; the refused ones, versions 2 and 3 alike, leave no entry
  // of their own.
  EXPECT_EQ(root_.read("/iot/conf/update.state"), "service=3\n");
}

// No update key is installed here, so the signature is not required, and its comment "x" names no
// target. The block must still be recognised and cut off, or the signature text would end up in
// the library file.
TEST_F(Push, SignedImageInstallsWithoutAKeyToo) {
  const std::string tiny = slurp(IOT_TINY_LIB);
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
  root_.mkdir("/keys");
  iottest::MinisignPair k;
  ASSERT_TRUE(iottest::minisign_keygen(root_.path("/keys"), &k));
  root_.write("/keys/image", tiny);
  EXPECT_EQ(run_push(signed_push(tiny, iottest::minisign_sign(k, root_.path("/keys/image"), "x"))),
            kPushStatusOk);
  EXPECT_TRUE(root_.read("/iot/lib/libIotSvrEx.so") == tiny);
}

// --- system backup ---------------------------------------------------------------------------------

TEST_F(Ota, SystemBackupRemovesLogsAndRunsItsCommands) {
  root_.mkdir("/iot/log/20260101");
  root_.write("/iot/log/20260101/09.log", "x");
  root_.write("/iot/log/iot_seg.txt", "y");
  root_.mkdir("/keep");
  root_.write("/keep/k", "k");
  // The link leads from the log root to a directory outside it. A removal that followed links
  // would delete /keep/k as well.
  ASSERT_EQ(symlink(root_.path("/keep").c_str(), root_.path("/iot/log/link").c_str()), 0);
  root_.mkdir("/sdcard/iot/bin");
  root_.write("/sdcard/iot/bin/iotSvr", "bin");
  testing::internal::CaptureStdout();
  // The result is 2 after a full run and 0 when the volume check fails, as in the next test.
  EXPECT_EQ(ota_opencpu_recovery_handle(), 2);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(root_.exists("/iot/log/20260101"));
  EXPECT_FALSE(root_.exists("/iot/log/iot_seg.txt"));
  EXPECT_TRUE(root_.exists("/iot/log"));
  EXPECT_TRUE(root_.exists("/keep/k"));  // a link in the log root is removed, never followed
  EXPECT_NE(out.find("recover sys_bak success.\r\n"), std::string::npos);
  const std::string r = root_.dir();
  // The order is part of the check: the volume is mounted before it is read, the image built and
  // wrapped before it is written to flash, and the mount released at the end. The paths carry the
  // temporary root in front, so no device of the test machine is named.
  const std::string want =
      "umount " + r + "/sdcard/\n" + "mount -t ubifs " + r + "/dev/ubi0_0 " + r + "/sdcard\n" +
      "mkfs.ubifs -r " + r + "/sdcard/ -o " + r + "/run/fs.ubifs -m 2048 -e 126976 -c 2146 -F\n" +
      "ubinize -o " + r + "/run/runsysfs.ubi -m 2048 -p 128KiB -s 2048 " + r + "/run/ubinize.cfg\n" +
      "ubiformat " + r + "/dev/mtd16 -f " + r + "/run/runsysfs.ubi -y\n" + "umount " + r + "/sdcard/\n";
  EXPECT_EQ(root_.read("/run/commands.log"), want);
  // The configuration for ubinize is written for this run only and removed after use.
  EXPECT_FALSE(root_.exists("/run/ubinize.cfg"));
}

// Without /sdcard/iot/bin/iotSvr the run ends before an image is made, so a volume that is not
// mounted cannot replace the backup with an empty one.
TEST_F(Ota, SystemBackupStopsWhenTheVolumeHasNoService) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(ota_opencpu_recovery_handle(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("recover remount fs failed.\r\n"), std::string::npos);
  EXPECT_EQ(root_.read("/run/commands.log").find("mkfs.ubifs"), std::string::npos);
}

// A trial ends only when both conditions hold: a minute of service time and contact with the
// cloud. The exit code tells which step went wrong: 2 confirmed too early, 3 confirmed without the
// cloud, 4 not confirmed at all.
TEST_F(Ota, ConfirmationWaitsItsMinuteAndTheCloud) {
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
  ASSERT_EQ(ota_select_library("/iot/lib/libIotSvrEx.so"), 1);
  const std::string trial = root_.path(kLibTrialPath);
  const std::string lib = root_.path("/iot/lib/libIotSvrEx.so");
  // in a child of its own: the detached confirm thread never outlives this test's root
  const auto r = iottest::run_child(
      [&] {
        platform::set_clock_scale_for_test(1);
        ota_start_confirm(lib.c_str());
        usleep(200000);
        if (access(trial.c_str(), F_OK) != 0) _exit(2);  // a minute of service time has not passed
        // Moves the service clock past the minute without waiting for it; 61 seconds leave one to
        // spare.
        platform::advance_for_test(std::chrono::seconds(61));
        // a library that runs but has not reached the cloud stays on trial
        for (int i = 0; i < 50 && access(trial.c_str(), F_OK) == 0; ++i) usleep(10000);
        if (access(trial.c_str(), F_OK) != 0) _exit(3);
        ota_cloud_reached();
        // Up to 10 s of real time for the thread to notice. With the 0.2 s and 0.5 s before it,
        // this stays well below the 30 s the child is given.
        for (int i = 0; i < 1000 && access(trial.c_str(), F_OK) == 0; ++i) usleep(10000);
        _exit(access(trial.c_str(), F_OK) != 0 ? 0 : 4);
      },
      30000);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(root_.exists(kLibTrialPath));
}

}  // namespace
