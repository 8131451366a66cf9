#include "support/ota_orders.h"

#include <cstring>

#include "base/modes.h"
#include "config/config.h"
#include "platform/clock.h"

namespace iottest {

namespace {

OtaRecord g_rec;

int fake_imei(char* out) {
  std::strcpy(out, "861234567890123");
  return 15;
}
int fake_respond(const char*, const uint8_t* f, int n) {
  std::lock_guard<std::mutex> g(g_rec.m);
  g_rec.responses.emplace_back(f, f + n);
  return 1;
}
int fake_wait(int ms) {
  std::lock_guard<std::mutex> g(g_rec.m);
  g_rec.waited_ms = ms;
  return 1;
}
int fake_restart_now() {
  std::lock_guard<std::mutex> g(g_rec.m);
  return ++g_rec.restarts_now;
}
int fake_restart_later() {
  std::lock_guard<std::mutex> g(g_rec.m);
  return ++g_rec.restarts_later;
}
int fake_port(const uint8_t* f, int n) {
  std::lock_guard<std::mutex> g(g_rec.m);
  g_rec.answers.emplace_back(f, f + n);
  return n;
}

}  // namespace

OtaRecord& ota_record() { return g_rec; }

void ota_record_clear() {
  std::lock_guard<std::mutex> g(g_rec.m);
  g_rec.responses.clear();
  g_rec.answers.clear();
  g_rec.restarts_now = g_rec.restarts_later = 0;
  g_rec.waited_ms = -1;
}

OtaLinks ota_recording_links() {
  OtaLinks l{};
  l.get_imei = fake_imei;
  l.respond = fake_respond;
  l.wait_delivery = fake_wait;
  l.restart_now = fake_restart_now;
  l.restart_later = fake_restart_later;
  l.send_port[1] = fake_port;
  return l;
}

std::vector<uint8_t> ota_last_response() {
  std::lock_guard<std::mutex> g(g_rec.m);
  return g_rec.responses.empty() ? std::vector<uint8_t>{} : g_rec.responses.back();
}

size_t ota_responses() {
  std::lock_guard<std::mutex> g(g_rec.m);
  return g_rec.responses.size();
}

void OtaOrderTest::SetUp() {
  ota_record_clear();
  const OtaLinks l = ota_recording_links();
  ota_links_set_for_test(&l);
  ota_set_load_path(nullptr);
  for (const char* d : {"/iot/conf", "/iot/lib", "/iot/log", "/run", "/srv"}) root_.mkdir(d);
  root_.write("/iot/conf/iot.ini", kOtaOrdersIni);
  ASSERT_EQ(init_iotconfig(), 1);
  set_systerm_backup(10);
  platform::set_clock_scale_for_test(50);
}

void OtaOrderTest::TearDown() {
  platform::set_clock_scale_for_test(1);
  ota_links_set_for_test(nullptr);
  set_ota_mode(0);
}

std::string OtaOrderTest::selector() {
  return root_.exists("/iot/conf/libiot.ini") ? root_.read("/iot/conf/libiot.ini") : "";
}

void OtaOrderTest::serve(const std::string& name, const std::string& content) {
  root_.write("/srv/" + name, content);
  if (peer_.pid() == 0) {
    ASSERT_TRUE(peer_.serve_dir(root_.path("/srv"))) << peer_.log();
  }
}

std::string OtaOrderTest::url(const std::string& name) {
  return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/" + name;
}

}  // namespace iottest
