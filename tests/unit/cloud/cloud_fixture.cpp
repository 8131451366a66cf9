#include "cloud_fixture.h"

#include <cstdio>
#include <cstring>

#include "cloud/mqtt.h"
#include "cloud/queue.h"
#include "config/config.h"
#include "core/devtable.h"
#include "iotsvr.h"

namespace cloudtest {
namespace {

std::mutex g_mutex;
std::vector<Published> g_published;
int g_rc = 1;

int fake_post(const char* topic, const uint8_t* data, int len) {
  std::lock_guard<std::mutex> lk(g_mutex);
  // Also on the output, for tests whose code under test ends the process (a restart).
  std::printf("\nPOST %s %.*s\n", topic, len, reinterpret_cast<const char*>(data));
  std::fflush(stdout);
  g_published.push_back({topic, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
  return g_rc;
}

int fake_pub(const uint8_t* data, int len) {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_published.push_back({"", std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
  return g_rc;
}

// The entries are positional: fake_pub has to stay in the fifth slot and fake_post in the sixth.
const dev_opencpu_t kTable = {
    nullptr, nullptr, nullptr, nullptr, fake_pub, fake_post, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,  nullptr,   nullptr,
};

int imei(char* out) {
  // Writes 15 digits and a terminator, so the caller's buffer needs at least 16 bytes.
  std::strcpy(out, kImei);
  return static_cast<int>(std::strlen(kImei));
}
void no_sleep(int) {}

}  // namespace

std::vector<Published> published() {
  std::lock_guard<std::mutex> lk(g_mutex);
  return g_published;
}
void clear_published() {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_published.clear();
}
void set_publish_result(int rc) {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_rc = rc;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> out;
  // An odd last character is dropped: "ABC" gives the single byte AB.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

CloudLinks base_links() {
  CloudLinks l{};
  l.get_imei = imei;
  l.sleep_ms = no_sleep;
  return l;
}

void CloudTest::SetUp() {
  devtable_reset_for_test();
  dev_opencpu_register(&kTable);
  clear_published();
  set_publish_result(1);
  CloudLinks l = base_links();
  cloud_links_set_for_test(&l);
  load_config("");
}

void CloudTest::TearDown() {
  cloud_links_set_for_test(nullptr);
  devtable_reset_for_test();
  config_reset_for_test();
}

void CloudTest::load_config(const std::string& lines) {
  config_reset_for_test();
  root_.write("/iot/conf/iot.ini", "[IotCfg]\n" + lines);
  // A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_EQ(init_iotconfig(), 1);
}

}  // namespace cloudtest

namespace cloudtest {
void CloudTest::reload_config() {
  config_reset_for_test();
  ASSERT_EQ(init_iotconfig(), 1);
}
}  // namespace cloudtest

namespace cloudtest {

CloudLinks LiveSessionTest::session_links() {
  CloudLinks l = base_links();
  l.get_lte_data_status = [] { return 1; };
  return l;
}

void LiveSessionTest::open_session(const CloudLinks& links) {
  devtable_reset_for_test();
  dev_opencpu_register(&dev_opencpu);
  cloud_links_set_for_test(&links);
  mqtt_set_ops_for_test(nullptr);
  mqtt_reset_for_test();
  init_mqtt();
  cloud_queue_init_for_test();
  opencpu_mqtt_recv_register(dev_yun_recv_handler);
}

void LiveSessionTest::TearDown() {
  free_mqtt();
  mqtt_reset_for_test();
  opencpu_mqtt_recv_register(nullptr);
  broker_.stop();
  CloudTest::TearDown();
}

}  // namespace cloudtest
