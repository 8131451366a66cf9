// The self-update end to end: an order from the cloud console, the download from Debian's
// http.server, verification, the selector, the unit's restart, the launcher loading the other
// library file, the system backup's commands; the launcher's rollback from a library that
// crashes at start; and a second order during the trial whose download is cut short, followed
// by kills of the unit, after which the unit must still come back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_frame.h"
#include "iot-cloud/console.h"
#include "support/files.h"
#include "support/http_peer.h"
#include "support/minisign.h"
#include "system/cloud_ask.h"
#include "system/harness.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

using iotsys::kBrokerWait;

using iottest::count_of;
using iottest::slurp;

// This build's library put into the image server's directory dir (made when missing) as name.
void serve_library(const std::string& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(std::string(IOT_BINARY_DIR) + "/libIotSvr.so", dir + "/" + name);
}

// The image server: Debian's http.server over the world's srv/, which holds this build's library
// as libIotSvr-new.so.
void serve_new_library(iotsys::World& world, iottest::HttpPeer& peer) {
  const std::string srv = world.dir() + "/srv";
  serve_library(srv, "libIotSvr-new.so");
  ASSERT_TRUE(peer.serve_dir(srv)) << peer.log();
}

TEST(SelfUpdate, OrderEndsInTheOtherLibraryRunningAndTheBackupRuns) {
  iotsys::World world;
  iotsys::SimOptions opt;
  opt.files["/sdcard/iot/bin/iotSvr"] = "the mounted root volume holds the service";
  ASSERT_TRUE(world.start(opt)) << world.error();

  iottest::HttpPeer http;
  ASSERT_NO_FATAL_FAILURE(serve_new_library(world, http));
  const int port = http.port();

  std::string imei;
  iotcloud::Link cloud;
  ASSERT_EQ(iotsys::cloud_up(world, cloud, &imei), "");
  const std::string id = iotcloud::fresh_request_id();
  const std::string resp = iotcloud::topic_of(cloud::kTopicOtaResp, imei, id);
  ASSERT_TRUE(cloud.subscribe(resp, kBrokerWait));
  const std::string req = iotcloud::request_topic(cloud::kTopicOtaReq, imei, id);
  iotcloud::Bytes frame;
  std::string err;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/libIotSvr-new.so";
  ASSERT_TRUE(iotcloud::ota_frame(iotcloud::fresh_message_id(), "opencpu", url, 0, &frame, &err)) << err;

  const auto asked = steady_clock::now();
  auto ordered = asked;  // when the unit took the order up
  auto published = asked - 10s;
  iotcloud::Message m;
  const std::string taken = "topic: " + req + " ";
  bool answered = false, seen = false;
  while (!answered && steady_clock::now() - asked < 60s) {
    // the unit may still be subscribing: ask again every 5 s until it takes the order up
    if (!seen && slurp(world.path("/run/console.log")).find(taken) != std::string::npos) {
      seen = true;
      ordered = steady_clock::now();
    }
    if (!seen && steady_clock::now() - published >= 5s) {
      ASSERT_TRUE(cloud.publish(req, iotcloud::hex(frame), kBrokerWait));
      published = steady_clock::now();
    }
    while (!answered && cloud.next(&m, steady_clock::now() + 200ms)) answered = m.topic == resp;
  }
  ASSERT_TRUE(answered) << world.logs_tail();
  iotcloud::Bytes r;
  ASSERT_TRUE(iotcloud::unhex(m.payload, &r)) << m.payload;
  ASSERT_EQ(r.size(), cloud::kOtaRespLen);
  EXPECT_EQ(r[8], 6);
  EXPECT_EQ(r[9], 1);
  EXPECT_EQ(r[10], 0);

  // the unit restarts and the launcher loads the other file
  const std::string running_ex = "Runing lib:" + world.path("/iot/lib/libIotSvrEx.so");
  ASSERT_TRUE(world.wait_for_text("/run/console.log", running_ex, 60s)) << world.logs_tail();
  const auto running = steady_clock::now();
  std::cout << "[ figure ] self-update from the unit taking the order up to the new library running: "
            << duration_cast<milliseconds>(running - ordered).count() << " ms\n";
  EXPECT_EQ(slurp(world.path("/iot/conf/libiot.ini")), "/iot/lib/libIotSvrEx.so");
  EXPECT_EQ(slurp(world.path("/iot/lib/libIotSvrEx.so")), slurp(world.dir() + "/srv/libIotSvr-new.so"));
  EXPECT_NE(slurp(world.path("/run/console.log")).find("on trial, start 1 of 3"), std::string::npos);
  // the system backup ten seconds after the start, its commands recorded, not run
  ASSERT_TRUE(world.wait_for_text("/run/console.log", "OPENCPU: backup_system_success.", 60s))
      << world.logs_tail();
  const std::string cmds = slurp(world.path("/run/commands.log"));
  EXPECT_NE(cmds.find("mount -t ubifs " + world.path("/dev/ubi0_0") + " " + world.path("/sdcard")),
            std::string::npos)
      << cmds;
  EXPECT_NE(cmds.find("mkfs.ubifs -r " + world.path("/sdcard/") + " -o " + world.path("/run/fs.ubifs")),
            std::string::npos)
      << cmds;
  EXPECT_NE(cmds.find("ubiformat " + world.path("/dev/mtd16") + " -f " + world.path("/run/runsysfs.ubi")),
            std::string::npos)
      << cmds;
  cloud.close();
}

// The cloud's side of the OTA topic for one unit.
struct OtaCloud {
  iotsys::World& world;
  iotcloud::Link link;
  std::string imei;

  std::string connect() { return iotsys::cloud_up(world, link, &imei); }
  // Publishes the request until the unit takes it up (it may still be subscribing), then waits
  // for the answer; an empty message when none came.
  iotcloud::Message ask(const char* req_pattern, const char* resp_pattern, const iotcloud::Bytes& frame,
                        milliseconds timeout) {
    return iotsys::ask_unit(world, link, imei,
                            {req_pattern, resp_pattern, iotcloud::hex(frame), timeout, {}, {}});
  }
  // The result byte of a service update order for url; -1 without an answer.
  int order_service(const std::string& url) {
    iotcloud::Bytes frame;
    std::string err;
    if (!iotcloud::ota_frame(iotcloud::fresh_message_id(), "opencpu", url, 0, &frame, &err)) return -1;
    return iotsys::ota_result(ask(cloud::kTopicOtaReq, cloud::kTopicOtaResp, frame, 60s));
  }
  // An echo command answered: the unit is subscribed and serving.
  bool echoes(milliseconds timeout) {
    uint16_t cmd = 0;
    iotcloud::Bytes body;
    std::string err;
    if (!iotcloud::command_from_words({"echo", "5AA5"}, &cmd, &body, &err)) return false;
    const iotcloud::Message m = ask(cloud::kTopicCmdReq, cloud::kTopicCmdResp,
                                    iotcloud::cmd_frame(iotcloud::fresh_message_id(), 6, cmd, body), timeout);
    return !m.topic.empty() && iotcloud::confirmed(m, cmd, body);
  }
};

TEST(SelfUpdate, CutDownloadDuringTheTrialThenFourKillsTheUnitComesBack) {
  iotsys::World world;
  ASSERT_TRUE(world.start()) << world.error();
  const std::string installed = slurp(world.path("/iot/lib/libIotSvr.so"));
  ASSERT_FALSE(installed.empty());
  // a good server (Debian's http.server) and one that cuts a 3 MB library off after 60 KiB
  iottest::HttpPeer good_peer;
  ASSERT_NO_FATAL_FAILURE(serve_new_library(world, good_peer));
  const int good = good_peer.port();
  iottest::HttpPeer cut_peer;
  ASSERT_TRUE(cut_peer.run_script(IOT_SOURCE_DIR "/tests/support/http_misbehave.py")) << cut_peer.log();
  const int cut = cut_peer.port();

  OtaCloud cloud{world, {}, {}};
  ASSERT_EQ(cloud.connect(), "");
  ASSERT_EQ(cloud.order_service("http://127.0.0.1:" + std::to_string(good) + "/libIotSvr-new.so"), 1)
      << world.logs_tail();
  const std::string running_ex = "Runing lib:" + world.path("/iot/lib/libIotSvrEx.so");
  ASSERT_TRUE(world.wait_for_text("/run/console.log", running_ex, 60s)) << world.logs_tail();

  // the library on trial gets a second order; its server sends 60 KiB of 3000000 bytes
  EXPECT_EQ(cloud.order_service("http://127.0.0.1:" + std::to_string(cut) + "/cut3m"), 0)
      << world.logs_tail();
  EXPECT_TRUE(slurp(world.path("/iot/lib/libIotSvr.so")) == installed) << "the way back was changed";
  EXPECT_FALSE(std::filesystem::exists(world.path("/iot/lib/libIotSvr.so.tmp")));
  EXPECT_FALSE(std::filesystem::exists(world.path("/iot/lib/libIotSvrEx.so.tmp")));

  // four kills within the trial's first minute: the launcher goes back after three starts
  const size_t runs_before = count_of(slurp(world.path("/run/console.log")), "Runing lib:");
  for (int kill = 1; kill <= 4; ++kill) {
    int rc = 0;
    ASSERT_EQ(world.ctl("unit kill", &rc), "kill\n") << world.logs_tail();
    ASSERT_TRUE(world.wait_until(
        [&] { return count_of(slurp(world.path("/run/console.log")), "Runing lib:") >= runs_before + kill; },
        60s))
        << "kill " << kill << ": the unit did not start again\n"
        << world.logs_tail();
  }
  const std::string console = slurp(world.path("/run/console.log"));
  EXPECT_NE(console.find("did not confirm, back to /iot/lib/libIotSvr.so"), std::string::npos);
  EXPECT_EQ(console.find("no library loads"), std::string::npos);
  // the unit is back on the library it came from, subscribed and serving
  EXPECT_TRUE(cloud.echoes(90s)) << world.logs_tail();
  EXPECT_EQ(slurp(world.path("/iot/conf/libiot.ini")), "/iot/lib/libIotSvr.so");
  EXPECT_NE(slurp(world.path("/run/console.log")).rfind("Runing lib:" + world.path("/iot/lib/libIotSvr.so")),
            std::string::npos);
  cloud.link.close();
}

// With the owner's key on the unit and version 5 of the service installed before, a library
// signed for another target or at an older version is refused without a restart; version 5
// itself is installed, and the unit runs it after its restart.
TEST(SelfUpdate, WithAKeyOnlyTheServiceSignedAtItsVersionOrAboveIsInstalled) {
  iotsys::World world;
  const std::string srv = world.dir() + "/srv";
  const std::string keys = world.dir() + "/keys";
  std::filesystem::create_directories(srv);
  std::filesystem::create_directories(keys);
  iottest::MinisignPair k;
  ASSERT_TRUE(iottest::minisign_keygen(keys, &k));
  struct {
    const char* name;
    const char* comment;
  } const libs[] = {{"v4.so", "target=service version=4"},
                    {"display.so", "target=display version=9"},
                    {"v5.so", "target=service version=5"}};
  for (const auto& l : libs) {
    serve_library(srv, l.name);
    ASSERT_FALSE(iottest::minisign_sign(k, srv + "/" + l.name, l.comment).empty());
  }
  iotsys::SimOptions opt;
  opt.files["/sdcard/iot/bin/iotSvr"] = "the mounted root volume holds the service";
  opt.files["/iot/conf/update.pub"] = k.pub_text();
  opt.files["/iot/conf/update.state"] = "service=5\n";
  ASSERT_TRUE(world.start(opt)) << world.error();
  iottest::HttpPeer http;
  ASSERT_TRUE(http.serve_dir(srv)) << http.log();
  const int port = http.port();
  std::string imei;
  iotcloud::Link cloud;
  ASSERT_EQ(iotsys::cloud_up(world, cloud, &imei), "");
  // the order of the library served as name; the response's result, or -1 when none came
  auto order = [&](const std::string& name) {
    iotcloud::Bytes frame;
    std::string err;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + name;
    EXPECT_TRUE(iotcloud::ota_frame(iotcloud::fresh_message_id(), "opencpu", url, 0, &frame, &err)) << err;
    return iotsys::ota_result(
        iotsys::ask_unit(world, cloud, imei,
                         {cloud::kTopicOtaReq,
                          cloud::kTopicOtaResp,
                          iotcloud::hex(frame),
                          60s,
                          [](const iotcloud::Message& m) { return iotsys::ota_result(m) >= 0; },
                          {}}));
  };
  EXPECT_EQ(order("v4.so"), 0);
  EXPECT_EQ(order("display.so"), 0);
  const std::string console = slurp(world.path("/run/console.log"));
  EXPECT_NE(console.find("refused: older than the version installed"), std::string::npos);
  EXPECT_NE(console.find("refused: signed for another target"), std::string::npos);
  EXPECT_EQ(slurp(world.path("/iot/conf/libiot.ini")), "/iot/lib/libIotSvr.so");
  EXPECT_EQ(count_of(console, "Runing lib:"), 1u) << "no restart";
  EXPECT_EQ(order("v5.so"), 1);
  ASSERT_TRUE(
      world.wait_for_text("/run/console.log", "Runing lib:" + world.path("/iot/lib/libIotSvrEx.so"), 60s))
      << world.logs_tail();
  EXPECT_EQ(slurp(world.path("/iot/conf/update.state")), "service=5\n");
  cloud.close();
}

TEST(SelfUpdate, LibraryCrashingAtStartIsRolledBackAfterThreeStarts) {
  iotsys::World world;
  iotsys::SimOptions opt;
  opt.files["/iot/lib/libIotSvrEx.so"] = slurp(IOT_CRASH_LIB);
  opt.files["/iot/conf/libiot.ini"] = "/iot/lib/libIotSvrEx.so";
  opt.files["/iot/conf/libiot.trial"] = "previous=/iot/lib/libIotSvr.so\nstarts=0\n";
  ASSERT_TRUE(world.start(opt)) << world.error();
  ASSERT_TRUE(world.wait_for_text("/run/console.log", "did not confirm, back to /iot/lib/libIotSvr.so", 60s))
      << world.logs_tail();
  ASSERT_TRUE(
      world.wait_for_text("/run/console.log", "Runing lib:" + world.path("/iot/lib/libIotSvr.so"), 60s))
      << world.logs_tail();
  const std::string console = slurp(world.path("/run/console.log"));
  EXPECT_EQ(count_of(console, "starts and crashes"), 3u);
  EXPECT_EQ(slurp(world.path("/iot/conf/libiot.ini")), "/iot/lib/libIotSvr.so");
  EXPECT_FALSE(std::filesystem::exists(world.path("/iot/conf/libiot.trial")));
}

}  // namespace
