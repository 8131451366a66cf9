// The session manager driven through the library's callbacks: a fake library records what the
// session asks of it, and the test plays the broker's answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/modes.h"
#include "cloud/cloud_frame.h"
#include "cloud/mqtt.h"
#include "cloud/offline.h"
#include "cloud/telemetry.h"
#include "cloud_fixture.h"
#include "core/devtable.h"
#include "platform/clock.h"

namespace {

// One handle per client created; a destroyed one must never be used again.
int g_handles[64];
struct Lib {
  int created = 0;
  bool dead[64] = {};
  int dead_use = 0;  // library calls through a destroyed handle
  std::vector<MQTTAsync_responseOptions> sent_opts;
  bool auto_ack = false;         // the broker acknowledges every message at once
  std::vector<std::string> log;  // "create URI ID", "connect", "destroy", "unsub T", "sub T"
  MQTTAsync_connectOptions opts{};
  std::vector<std::string> uris;  // the connect's list of brokers (none: the create's address)
  std::string user, pass;
  int connected = 0;
  int connect_rc = MQTTASYNC_SUCCESS;
  std::vector<MQTTAsync_message> sent;
  std::vector<std::string> sent_topics;
} g_lib;
// Touched by the session's delivery watch thread as well.
std::atomic<int> g_complete{1};  // what is_complete answers
std::atomic<int> g_wake_unsubs{0};
std::atomic<int> g_tokens{0};

int count(const std::string& prefix) {
  int n = 0;
  for (const auto& l : g_lib.log) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

void check_alive(MQTTAsync h) {
  if (g_lib.dead[static_cast<int*>(h) - g_handles]) ++g_lib.dead_use;
}

const MqttOps kFake = {
    [](MQTTAsync* h, const char* uri, const char* id, int, void*) {
      g_lib.log.push_back(std::string("create ") + uri + " " + id);
      *h = &g_handles[g_lib.created++ % 64];
      return MQTTASYNC_SUCCESS;
    },
    [](MQTTAsync, void*, MQTTAsync_connectionLost*, MQTTAsync_messageArrived*, MQTTAsync_deliveryComplete*) {
      return MQTTASYNC_SUCCESS;
    },
    [](MQTTAsync, const MQTTAsync_connectOptions* o) {
      g_lib.log.push_back("connect");
      g_lib.opts = *o;
      g_lib.uris.clear();
      for (int i = 0; i < o->serverURIcount; ++i) g_lib.uris.push_back(o->serverURIs[i]);
      g_lib.user = o->username != nullptr ? o->username : "";
      g_lib.pass = o->password != nullptr ? o->password : "";
      return g_lib.connect_rc;
    },
    [](MQTTAsync h, const char* t, int qos, MQTTAsync_responseOptions*) {
      check_alive(h);
      g_lib.log.push_back(std::string("sub ") + t + " " + std::to_string(qos));
      return MQTTASYNC_SUCCESS;
    },
    [](MQTTAsync h, const char* t, const MQTTAsync_message* m, MQTTAsync_responseOptions* r) {
      check_alive(h);
      r->token = g_tokens.fetch_add(1) + 1;
      g_lib.sent.push_back(*m);
      g_lib.sent_opts.push_back(*r);
      if (g_lib.auto_ack && r->onSuccess != nullptr) r->onSuccess(r->context, nullptr);
      g_lib.sent_topics.push_back(t);
      return MQTTASYNC_SUCCESS;
    },
    [](MQTTAsync h) {
      check_alive(h);
      return g_lib.connected;
    },
    [](MQTTAsync, const char* t, MQTTAsync_responseOptions*) {
      if (std::string(t) == "ar/ebike/devices/" + std::string(cloudtest::kImei) + "/wake") {
        g_wake_unsubs.fetch_add(1);
      } else {
        g_lib.log.push_back(std::string("unsub ") + t);
      }
      return MQTTASYNC_SUCCESS;
    },
    [](MQTTAsync* h) {
      g_lib.log.push_back("destroy");
      g_lib.dead[static_cast<int*>(*h) - g_handles] = true;
      *h = nullptr;
    },
    [](MQTTAsync, MQTTAsync_token, unsigned long) { return MQTTASYNC_SUCCESS; },
    [](MQTTAsync_message**) {},
    [](void*) {},
    [](MQTTAsync, MQTTAsync_token) { return g_complete.load(); },
};

int g_data = 1;
std::vector<std::string> g_lte;  // release / on / off / sleep N, in order
int g_dial_success = 0;

class Session : public cloudtest::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // The service's own table: the connect goes through its slot.
    devtable_reset_for_test();
    dev_opencpu_register(&dev_opencpu);
    g_lib = Lib{};
    g_complete.store(1);
    g_wake_unsubs.store(0);
    g_lte.clear();
    g_data = 1;
    g_dial_success = 0;
    CloudLinks l = cloudtest::base_links();
    l.get_lte_data_status = [] { return g_data; };
    l.release_lte = [] {
      g_lte.push_back("release");
      return 1;
    };
    l.network_set_airplane_on = [] {
      g_lte.push_back("on");
      return 0;
    };
    l.network_set_airplane_off = [] {
      g_lte.push_back("off");
      return 0;
    };
    l.set_dial_mqtt_success = [] { ++g_dial_success; };
    l.sleep_ms = [](int ms) { g_lte.push_back("sleep " + std::to_string(ms)); };
    cloud_links_set_for_test(&l);
    load_config(
        "MqttHost=broker.test\nMqttOfficialHost=broker.test\nMqttPort=1884\nMqttPing=45\nMqttUserName="
        "unit\nMqttUserPass=pw\n");
    mqtt_set_ops_for_test(&kFake);
    mqtt_reset_for_test();
    init_mqtt();
    set_factory_mode(0);
  }
  void TearDown() override {
    platform::set_clock_scale_for_test(1);
    mqtt_reset_for_test();
    mqtt_set_ops_for_test(nullptr);
    set_factory_mode(0);
    CloudTest::TearDown();
  }
  static void* ctx() { return g_lib.opts.context; }
  // The broker accepts the connection and the first subscription.
  // The broker accepts the connection; the next pass subscribes; the broker acknowledges.
  static void become_usable() {
    g_lib.opts.onSuccess(ctx(), nullptr);
    g_lib.connected = 1;
    check_mqqt_connected();
    onSubscribe_Success(ctx(), nullptr);
  }
};

const std::string kImei = cloudtest::kImei;

TEST_F(Session, FirstPassRedialsAtOnceWithTheConfiguredOptions) {
  EXPECT_EQ(check_mqqt_connected(), -1);  // dialled, not yet usable
  ASSERT_EQ(count("create"), 1);
  EXPECT_EQ(g_lib.log[0], "create tcp://broker.test:1884 " + kImei);
  EXPECT_EQ(count("destroy"), 0) << "nothing to free on the first pass";
  EXPECT_EQ(g_lte, (std::vector<std::string>{"sleep 2000"}));
  EXPECT_EQ(g_lib.opts.keepAliveInterval, 45);
  EXPECT_EQ(g_lib.opts.cleansession, 1);
  EXPECT_EQ(g_lib.opts.connectTimeout, 3);
  EXPECT_EQ(g_lib.opts.retryInterval, 5);
  EXPECT_EQ(g_lib.opts.automaticReconnect, 1);
  EXPECT_EQ(g_lib.user, "unit");
  EXPECT_EQ(g_lib.pass, "pw");
  EXPECT_EQ(mqtt_failed_count_for_test(), 1);
}

// A broker setting that names a host off the allow-list (changed by hand, or by a unit of an
// older build) gets no connection at all: no IMEI as client id, no user name, no password.
TEST_F(Session, NoConnectionToABrokerOffTheList) {
  const char* base = "MqttPort=1884\nMqttPing=45\nMqttUserName=unit\nMqttUserPass=pw\n";
  load_config(std::string("MqttHost=evil.example\nMqttOfficialHost=broker.test\n") + base);
  EXPECT_EQ(check_mqqt_connected(), -1);
  for (int i = 0; i < 25; ++i) check_mqqt_connected();  // past the next redial
  EXPECT_EQ(count("create"), 0);
  EXPECT_EQ(count("connect"), 0);
  EXPECT_EQ(g_lib.user, "");
  EXPECT_EQ(g_lib.pass, "");
  // listed, the same host is dialled
  load_config(std::string("MqttHost=evil.example\nMqttHostAllow=broker.test, Evil.Example\n") + base);
  set_mqtt_Reregister(1);
  check_mqqt_connected();
  ASSERT_EQ(count("create"), 1);
  EXPECT_EQ(g_lib.log[0], "create tcp://evil.example:1884 " + kImei);
  EXPECT_EQ(g_lib.pass, "pw");
}

TEST_F(Session, SubscribesTheFourTopicsAfterEveryConnectAndBecomesUsable) {
  check_mqqt_connected();
  become_usable();
  MQTT_Connect_Lost(ctx(), nullptr);  // the clean session forgets the subscriptions
  check_mqqt_connected();             // redial
  become_usable();
  EXPECT_EQ(count("create"), 2);
  std::vector<std::string> subs;
  for (const auto& l : g_lib.log) {
    if (l.rfind("sub ", 0) == 0) subs.push_back(l);
  }
  const std::string p = "sub ar/ebike/devices/" + kImei + "/";
  std::vector<std::string> four = {p + "extra_data/request/+ 1", p + "cmd/request/+ 1", p + "ota/request/+ 1",
                                   p + "adv/request/+ 1"};
  std::vector<std::string> want = four;
  want.insert(want.end(), four.begin(), four.end());
  EXPECT_EQ(subs, want);
  EXPECT_EQ(g_dial_success, 2);
  EXPECT_EQ(mqtt_state(), MqttState::kUsable);
  EXPECT_EQ(get_mqqt_connected(), 1);
  EXPECT_EQ(check_mqqt_connected(), 0);
  EXPECT_EQ(mqtt_failed_count_for_test(), 0);
  EXPECT_EQ(mqtt_retry_count_for_test(), 0);
}

TEST_F(Session, TwentyOneFailedPassesThenARedial) {
  check_mqqt_connected();  // the first dial; the broker never answers
  for (int i = 0; i < 20; ++i) check_mqqt_connected();
  EXPECT_EQ(count("create"), 1);
  EXPECT_EQ(mqtt_failed_count_for_test(), 21);
  check_mqqt_connected();
  EXPECT_EQ(count("create"), 2);
  EXPECT_EQ(count("destroy"), 1);
  // The teardown unsubscribes the last topic formatted (none yet: empty).
  EXPECT_EQ(count("unsub"), 1);
}

TEST_F(Session, CallbacksForceARedialAtTheNextPass) {
  struct Case {
    const char* what;
    void (*event)();
  } cases[] = {
      {"connection lost", [] { MQTT_Connect_Lost(ctx(), nullptr); }},
      {"connect failed", [] { onConnect_Failure(ctx(), nullptr); }},
      {"subscription failed", [] { onSubscribe_Failure(ctx(), nullptr); }},
  };
  for (const Case& c : cases) {
    mqtt_reset_for_test();
    g_lib = Lib{};
    check_mqqt_connected();
    become_usable();
    EXPECT_EQ(check_mqqt_connected(), 0);
    c.event();
    EXPECT_EQ(get_mqtt_subscribel(), 0) << c.what;
    check_mqqt_connected();
    EXPECT_EQ(count("create"), 2) << c.what;
  }
}

TEST_F(Session, FifthRedialWithoutASessionCyclesTheRadio) {
  for (int i = 0; i < 4; ++i) {
    check_mqqt_connected();
    onConnect_Failure(ctx(), nullptr);
  }
  EXPECT_EQ(mqtt_retry_count_for_test(), 4);
  g_lte.clear();
  check_mqqt_connected();
  EXPECT_EQ(count("create"), 5);
  EXPECT_EQ(g_lte,
            (std::vector<std::string>{"sleep 2000", "release", "on", "sleep 2000", "off", "sleep 5000"}));
  EXPECT_EQ(mqtt_retry_count_for_test(), 0);
}

TEST_F(Session, NoDataCallOrFactoryModeMeansNoDial) {
  g_data = 0;
  for (int i = 0; i < 30; ++i) EXPECT_EQ(check_mqqt_connected(), 0);
  EXPECT_EQ(count("create"), 0);
  EXPECT_EQ(mqtt_failed_count_for_test(), 26);
  set_factory_mode(1);
  g_data = 1;
  for (int i = 0; i < 30; ++i) EXPECT_EQ(check_mqqt_connected(), 0);
  EXPECT_EQ(count("create"), 0);
  set_factory_mode(0);
  check_mqqt_connected();  // the data call is back: at once
  EXPECT_EQ(count("create"), 1);
}

TEST_F(Session, PublishingNeedsAnAcknowledgedSubscription) {
  const uint8_t data[] = {'0', '1'};
  EXPECT_EQ(opencpu_mqtt_post("t/x", data, 2), 0);
  check_mqqt_connected();
  EXPECT_EQ(opencpu_mqtt_post("t/x", data, 2), 0) << "connected is not enough";
  become_usable();
  EXPECT_EQ(opencpu_mqtt_post("t/x", data, 2), 1);
  EXPECT_EQ(opencpu_mqtt_pub(data, 2), 1);
  ASSERT_EQ(g_lib.sent.size(), 2u);
  EXPECT_EQ(g_lib.sent_topics[0], "t/x");
  EXPECT_EQ(g_lib.sent_topics[1], "/iotresp/" + kImei);
  for (const auto& m : g_lib.sent) {
    EXPECT_EQ(m.qos, 1);
    EXPECT_EQ(m.retained, 0);
    EXPECT_EQ(m.payloadlen, 2);
  }
}

// The library may miss the wake-up of its send thread for a message queued at the wrong moment
// (it then leaves a second late): a message still undelivered after the overdue time gets a
// harmless unsubscribe queued behind it, which wakes that thread. A delivered message, or one of
// a client torn down since, gets none.
TEST_F(Session, OverdueDeliveryWakesTheLibrarysSendThread) {
  auto settles = [](int want) {
    for (int i = 0; i < 100 && g_wake_unsubs.load() != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // nothing more comes
    return g_wake_unsubs.load() == want;
  };
  struct Case {
    const char* what;
    int complete;
    bool new_client;
    int wakeups;
  } cases[] = {{"pending", 0, false, 1}, {"delivered", 1, false, 0}, {"client torn down", 0, true, 0}};
  platform::freeze_clock_for_test();
  check_mqqt_connected();
  become_usable();
  const uint8_t data[] = {'0', '1'};
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_complete.store(c.complete);
    ASSERT_EQ(opencpu_mqtt_post("t/x", data, 2), 1);
    if (c.new_client) {
      MQTT_Connect_Lost(ctx(), nullptr);
      check_mqqt_connected();
      become_usable();
    }
    platform::advance_for_test(std::chrono::milliseconds(200));
    EXPECT_TRUE(settles(expected)) << "not yet overdue";
    platform::advance_for_test(std::chrono::milliseconds(100));
    expected += c.wakeups;
    EXPECT_TRUE(settles(expected));
  }
  EXPECT_EQ(mqtt_send_wakeups(), 1);
}

std::string g_arrived;
TEST_F(Session, ArrivalHandsTopicAndPayloadOverAndRestartsTheRedialTimer) {
  opencpu_mqtt_recv_register([](const char* topic, const uint8_t* p, int len) {
    g_arrived =
        std::string(topic) + " " + std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
  });
  check_mqqt_connected();
  for (int i = 0; i < 10; ++i) check_mqqt_connected();
  EXPECT_EQ(mqtt_failed_count_for_test(), 11);
  char topic[] = "a/cmd/request/1";
  char payload[] = "0102";
  MQTTAsync_message m = MQTTAsync_message_initializer;
  m.payload = payload;
  m.payloadlen = 4;
  EXPECT_EQ(MQTT_Message_Arrivd(ctx(), topic, 0, &m), 1);
  EXPECT_EQ(g_arrived, "a/cmd/request/1 0102");
  EXPECT_EQ(mqtt_failed_count_for_test(), 0);
  MQTTAsync_message empty = MQTTAsync_message_initializer;
  EXPECT_EQ(MQTT_Message_Arrivd(ctx(), topic, 0, &empty), 0);
  EXPECT_EQ(MQTT_Message_Arrivd(ctx(), topic, 0, nullptr), 0);
  opencpu_mqtt_recv_register(nullptr);
}

TEST_F(Session, MissingBrokerSettingsOrImeiCreateNoClient) {
  load_config("MqttPort=1884\n");
  check_mqqt_connected();
  EXPECT_EQ(count("create"), 0);
  load_config(
      "MqttHost=broker.test\nMqttOfficialHost=broker.test\nMqttPort=1884\nMqttPing=45\nMqttUserName="
      "unit\nMqttUserPass=pw\n");
  CloudLinks l = cloud_links();
  l.get_imei = [](char* out) {
    std::strcpy(out, "12345");
    return 5;
  };
  cloud_links_set_for_test(&l);
  set_mqtt_Reregister(1);
  check_mqqt_connected();
  EXPECT_EQ(count("create"), 0);
}

// A retained request reaches every new subscription again: acting on it would repeat it at
// every reconnect (a retained switch-server order would restart the unit for ever).
TEST_F(Session, RetainedRequestsAreDroppedOnEveryRequestTopic) {
  static int handled;
  handled = 0;
  opencpu_mqtt_recv_register([](const char*, const uint8_t*, int) { ++handled; });
  for (const char* pattern :
       {cloud::kTopicExtraReq, cloud::kTopicCmdReq, cloud::kTopicOtaReq, cloud::kTopicAdvReq}) {
    char topic[128];
    cloud::format_topic(topic, sizeof topic, pattern, cloudtest::kImei);
    topic[std::strlen(topic) - 1] = '7';  // the request identifier in place of the "+"
    char payload[] = "0102";
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = payload;
    m.payloadlen = 4;
    m.retained = 1;
    EXPECT_EQ(MQTT_Message_Arrivd(ctx(), topic, 0, &m), 1) << topic << ": consumed, not redelivered";
    EXPECT_EQ(handled, 0) << topic;
    m.retained = 0;
    EXPECT_EQ(MQTT_Message_Arrivd(ctx(), topic, 0, &m), 1);
    EXPECT_EQ(handled, 1) << topic << ": the same request live is handled";
    handled = 0;
  }
  opencpu_mqtt_recv_register(nullptr);
}

// The library's threads may still deliver a callback of a client the supervision has already
// destroyed: it must neither reach the library through that handle nor count for the new client.
TEST_F(Session, LateCallbacksOfADestroyedClientChangeNothing) {
  check_mqqt_connected();
  void* old = ctx();
  set_mqtt_Reregister(1);
  check_mqqt_connected();  // the first client destroyed, a second one connecting
  ASSERT_EQ(count("destroy"), 1);
  onConnect_Success(old, nullptr);
  onSubscribe_Success(old, nullptr);
  g_lib.connected = 1;
  check_mqqt_connected();
  EXPECT_EQ(g_lib.dead_use, 0) << "a call through the destroyed handle";
  EXPECT_EQ(get_mqtt_subscribel(), 0) << "the old client's acknowledgement made the new one usable";
  EXPECT_EQ(count("sub "), 0);
}

// Callbacks only record what happened; the supervision thread, the client's owner, acts on it.
TEST_F(Session, CallbacksRecordAndTheSupervisionActs) {
  EXPECT_STREQ(mqtt_state_name(mqtt_state()), "no client");
  check_mqqt_connected();
  EXPECT_STREQ(mqtt_state_name(mqtt_state()), "connecting");
  g_lib.opts.onSuccess(ctx(), nullptr);
  EXPECT_STREQ(mqtt_state_name(mqtt_state()), "connected");
  EXPECT_EQ(count("sub "), 0) << "subscribed from the library's thread";
  g_lib.connected = 1;
  check_mqqt_connected();
  EXPECT_EQ(count("sub "), 4);
  EXPECT_STREQ(mqtt_state_name(mqtt_state()), "subscribing");
  onSubscribe_Success(ctx(), nullptr);
  EXPECT_STREQ(mqtt_state_name(mqtt_state()), "usable");
  MQTT_Connect_Lost(ctx(), nullptr);
  EXPECT_STREQ(mqtt_state_name(mqtt_state()), "lost");
  free_mqtt();
  EXPECT_STREQ(mqtt_state_name(mqtt_state()), "no client");
}

std::atomic<int> g_bits{0};
TEST_F(Session, AlarmBitsClearOnlyOnDeliveryAndOnlyTheBitsTheRecordCarried) {
  CloudLinks l = cloud_links();
  l.get_alarm_info_t = [] { return g_bits.load(); };
  l.clear_alarm_bits = [](uint8_t b) { g_bits.fetch_and(~b); };
  cloud_links_set_for_test(&l);
  check_mqqt_connected();
  become_usable();
  g_bits = 0x02;
  ASSERT_EQ(post_iot_common_data_message(), 1);
  ASSERT_EQ(g_lib.sent.size(), 1u);
  EXPECT_EQ(g_bits.load(), 0x02) << "accepted for sending is not delivered";
  g_bits |= 0x01;  // raised while the record is in flight
  ASSERT_NE(g_lib.sent_opts[0].onSuccess, nullptr);
  g_lib.sent_opts[0].onSuccess(g_lib.sent_opts[0].context, nullptr);  // the broker's PUBACK
  EXPECT_EQ(g_bits.load(), 0x01) << "only the bit the delivered record carried is cleared";
  // A record that dies with its client (torn down before the acknowledgement) clears nothing.
  ASSERT_EQ(post_iot_common_data_message(), 1);
  set_mqtt_Reregister(1);
  check_mqqt_connected();
  EXPECT_EQ(g_bits.load(), 0x01);
}

// After a lost session a random wait within the window spreads a fleet's redials; the first
// dial and the setting's default (0) wait the fixed pause only.
TEST_F(Session, RedialAfterALossWaitsARandomTimeWithinTheJitterWindow) {
  const std::string base =
      "MqttHost=broker.test\nMqttOfficialHost=broker.test\nMqttPort=1884\nMqttPing=45\nMqttUserName="
      "unit\nMqttUserPass=pw\n";
  load_config(base + "MqttRedialJitterMs=10000\n");
  check_mqqt_connected();
  EXPECT_EQ(g_lte, (std::vector<std::string>{"sleep 2000"})) << "the first dial follows no loss";
  std::set<int> waits;
  for (int i = 0; i < 20; ++i) {
    become_usable();
    check_mqqt_connected();  // usable: the redial count starts again
    g_lte.clear();
    MQTT_Connect_Lost(ctx(), nullptr);
    check_mqqt_connected();
    ASSERT_EQ(g_lte.size(), 2u);
    EXPECT_EQ(g_lte[0], "sleep 2000");
    int w = std::stoi(g_lte[1].substr(6));
    EXPECT_GE(w, 0);
    EXPECT_LT(w, 10000);
    waits.insert(w);
  }
  EXPECT_GT(waits.size(), 10u) << "the waits are drawn, not fixed";
  load_config(base);
  become_usable();
  check_mqqt_connected();
  g_lte.clear();
  MQTT_Connect_Lost(ctx(), nullptr);
  check_mqqt_connected();
  EXPECT_EQ(g_lte, (std::vector<std::string>{"sleep 2000"})) << "off by default";
}

// The brokers of MqttHostList follow MqttHost in the library's list, with the same scheme; a
// redial after a loss takes the whole list again, after its jitter.
TEST_F(Session, BrokerListFollowsTheHostInTheConnectAndEveryRedial) {
  const std::string base =
      "MqttHost=broker.test\nMqttHostAllow=broker.test,n2.test,n3.test,fd00::3\nMqttPort=1884\nMqttPing=45\n"
      "MqttUserName=unit\nMqttUserPass=pw\n";
  struct {
    std::string extra;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"MqttHostList=n2.test:1885,n3.test:1886\n",
       {"tcp://broker.test:1884", "tcp://n2.test:1885", "tcp://n3.test:1886"}},
      {"MqttHostList=broker.test:1884,junk,[fd00::3]:1885\n",
       {"tcp://broker.test:1884", "tcp://[fd00::3]:1885"}},
      {"MqttHostList=broker.test:1884\n", {}},  // only the host itself: as without a list
      {"MqttHostList=n2.test:1885\nMqttTls=1\n", {"ssl://broker.test:1884", "ssl://n2.test:1885"}},
      // a broker off the allow-list never gets the unit's IMEI and credentials
      {"MqttHostList=evil.test:1885,n3.test:1886\n", {"tcp://broker.test:1884", "tcp://n3.test:1886"}},
  };
  for (const auto& c : cases) {
    load_config(base + c.extra + "MqttRedialJitterMs=5000\n");
    mqtt_reset_for_test();
    g_lib.log.clear();
    check_mqqt_connected();
    ASSERT_EQ(count("create"), 1) << c.extra;
    const std::string first = c.want.empty() ? "tcp://broker.test:1884" : c.want[0];
    EXPECT_EQ(g_lib.log[0], "create " + first + " " + kImei)
        << "the create names the host first: " << c.extra;
    EXPECT_EQ(g_lib.uris, c.want) << c.extra;
    become_usable();
    g_lte.clear();
    g_lib.uris.clear();
    MQTT_Connect_Lost(ctx(), nullptr);
    check_mqqt_connected();
    EXPECT_EQ(g_lib.uris, c.want) << "the redial after a loss: " << c.extra;
    EXPECT_EQ(g_lte.size(), 2u) << "the pause and the jitter, once for the whole list: " << c.extra;
    free_mqtt();
  }
}

// A replayed record leaves the offline file only once the broker acknowledged it: one that
// dies in flight (no acknowledgement) stays, with everything after it.
TEST_F(Session, ReplayedRecordsLeaveTheFileOnlyWhenAcknowledged) {
  load_config(
      "MqttHost=broker.test\nMqttOfficialHost=broker.test\nMqttPort=1884\nMqttPing=45\nMqttUserName="
      "unit\nMqttUserPass=pw\n");
  check_mqqt_connected();
  become_usable();
  uint8_t rec[cloud::kTelemetryLen] = {};
  ASSERT_EQ(offline_store(rec, 100), 1);
  ASSERT_EQ(offline_store(rec, 101), 1);
  platform::set_clock_scale_for_test(1000);  // the acknowledgement wait passes at once
  EXPECT_EQ(offline_replay(), 1);
  EXPECT_EQ(root_.read(kOfflinePath).size(), 2 * kStoredRecordLen) << "nothing acknowledged, nothing gone";
  ASSERT_EQ(g_lib.sent.size(), 1u) << "the replay stops at the first unacknowledged record";
  g_lib.auto_ack = true;
  EXPECT_EQ(offline_replay(), 0);
  platform::set_clock_scale_for_test(1);
  EXPECT_FALSE(root_.exists(kOfflinePath));
  ASSERT_EQ(g_lib.sent.size(), 3u);
  EXPECT_EQ(g_lib.sent_topics[2], "/iotresp/" + kImei);
  EXPECT_EQ(cloud::get_le32(static_cast<const uint8_t*>(g_lib.sent[2].payload) + 6), 101u);
}

// With the store on, a record the library accepted but the broker never acknowledged (its
// session died with it in flight: a broker or cluster node killed) goes to the offline file at
// the next pass, beside the records of the intervals without a session; one acknowledged does not.
TEST_F(Session, RecordsInFlightWhenTheSessionDiesAreStored) {
  load_config(
      "MqttHost=broker.test\nMqttOfficialHost=broker.test\nMqttPort=1884\nMqttPing=45\nMqttUserName="
      "unit\nMqttUserPass=pw\nReportingInterval=1\nMqttOfflineStore=1\n");
  check_mqqt_connected();
  become_usable();
  g_lib.auto_ack = true;
  check_loop();  // acknowledged at once
  g_lib.auto_ack = false;
  check_loop();  // accepted, never acknowledged
  ASSERT_EQ(g_lib.sent.size(), 2u);
  EXPECT_FALSE(root_.exists(kOfflinePath));
  MQTT_Connect_Lost(ctx(), nullptr);
  check_loop();  // no session: this interval's record, and the one lost in flight
  EXPECT_EQ(root_.read(kOfflinePath).size(), 2 * kStoredRecordLen);
  check_loop();
  EXPECT_EQ(root_.read(kOfflinePath).size(), 3 * kStoredRecordLen) << "each record once";
}

}  // namespace
