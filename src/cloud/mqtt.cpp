#include "cloud/mqtt.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/modes.h"
#include "cloud/cloud_frame.h"
#include "cloud/links.h"
#include "config/config.h"
#include "devops/devops.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/forever.h"
#include "platform/net.h"
#include "platform/os.h"
#include "platform/thread.h"
#include "platform/tls_check.h"
#include "update/ota.h"

namespace {

constexpr size_t kClientIdSize = 32;
constexpr size_t kUriSize = 128;
constexpr int kQos = 1;
constexpr int kRedialPauseMs = 2000;
constexpr int kAirplaneOffPauseMs = 2000;
constexpr int kAirplaneSettleMs = 5000;
constexpr int kMaxBrokers = 1 + kMaxBrokerList;  // MqttHost and its list
constexpr int kMaxPeers = 8;                     // resolved broker addresses remembered for the socket search
constexpr int kMaxPeerSockets = 4;
constexpr int kTlsCheckTimeoutMs = kMqttConnectTimeoutS * 1000;

// The MQTT library is not linked: its TLS variant pulls in OpenSSL (libssl, and libcrypto,
// whose relocations alone cost about 400 kB of private memory), which a unit without TLS never
// needs. The connect loads the variant its URI needs: paho-mqtt3a for "tcp://", paho-mqtt3as for
// "ssl://". Each is loaded with its own symbol scope, so the two (which export the same names)
// never bind to each other. A process that already holds the library in its global scope (the
// test programs and the console link the TLS variant, which speaks "tcp://" as well) uses that.
struct PahoVariant {
  const char* soname;
  MqttOps ops;
  bool ok;
};
PahoVariant g_paho_global{"", {}, false};
PahoVariant g_paho_tcp{"libpaho-mqtt3a.so.1", {}, false};
PahoVariant g_paho_tls{"libpaho-mqtt3as.so.1", {}, false};
std::once_flag g_paho_global_once, g_paho_tcp_once, g_paho_tls_once;

bool resolve_paho(void* h, MqttOps* o) {
  using platform::find_symbol;
  return find_symbol(h, "MQTTAsync_create", &o->create) &&
         find_symbol(h, "MQTTAsync_setCallbacks", &o->set_callbacks) &&
         find_symbol(h, "MQTTAsync_connect", &o->connect) &&
         find_symbol(h, "MQTTAsync_subscribe", &o->subscribe) &&
         find_symbol(h, "MQTTAsync_sendMessage", &o->send_message) &&
         find_symbol(h, "MQTTAsync_isConnected", &o->is_connected) &&
         find_symbol(h, "MQTTAsync_unsubscribe", &o->unsubscribe) &&
         find_symbol(h, "MQTTAsync_destroy", &o->destroy) &&
         find_symbol(h, "MQTTAsync_waitForCompletion", &o->wait_for_completion) &&
         find_symbol(h, "MQTTAsync_freeMessage", &o->free_message) &&
         find_symbol(h, "MQTTAsync_free", &o->free_mem) &&
         find_symbol(h, "MQTTAsync_isComplete", &o->is_complete);
}

// The library operations for a connect with or without TLS; null when the library cannot be
// loaded (logged once).
const MqttOps* paho_for(bool tls) {
  std::call_once(g_paho_global_once,
                 [] { g_paho_global.ok = resolve_paho(RTLD_DEFAULT, &g_paho_global.ops); });
  if (g_paho_global.ok) return &g_paho_global.ops;
  PahoVariant& v = tls ? g_paho_tls : g_paho_tcp;
  std::call_once(tls ? g_paho_tls_once : g_paho_tcp_once, [&v] {
    void* h = platform::load_library(v.soname);
    v.ok = h != nullptr && resolve_paho(h, &v.ops);
    if (!v.ok)
      mlog(0, "%d/%s MQTT library %s not usable: %s\n", __LINE__, __func__, v.soname,
           platform::library_error());
  });
  return v.ok ? &v.ops : nullptr;
}

// Until a connect has chosen a variant (and when none loads), every operation fails.
const MqttOps kNoLibrary = {
    [](MQTTAsync*, const char*, const char*, int, void*) { return MQTTASYNC_FAILURE; },
    [](MQTTAsync, void*, MQTTAsync_connectionLost*, MQTTAsync_messageArrived*, MQTTAsync_deliveryComplete*) {
      return MQTTASYNC_FAILURE;
    },
    [](MQTTAsync, const MQTTAsync_connectOptions*) { return MQTTASYNC_FAILURE; },
    [](MQTTAsync, const char*, int, MQTTAsync_responseOptions*) { return MQTTASYNC_FAILURE; },
    [](MQTTAsync, const char*, const MQTTAsync_message*, MQTTAsync_responseOptions*) {
      return MQTTASYNC_FAILURE;
    },
    [](MQTTAsync) { return 0; },
    [](MQTTAsync, const char*, MQTTAsync_responseOptions*) { return MQTTASYNC_FAILURE; },
    [](MQTTAsync*) {},
    [](MQTTAsync, MQTTAsync_token, unsigned long) { return MQTTASYNC_FAILURE; },
    [](MQTTAsync_message**) {},
    [](void*) {},
    [](MQTTAsync, MQTTAsync_token) { return MQTTASYNC_FAILURE; },
};

MqttOps g_test_ops;
std::atomic<bool> g_ops_for_test{false};
// The library of the current client; changed only by a connect, with no client left.
std::atomic<const MqttOps*> g_ops{&kNoLibrary};
const MqttOps& ops() { return *g_ops.load(std::memory_order_acquire); }

// The client has one owner: it is created and destroyed only under the session lock (by the
// supervision's redial, or free_mqtt before a data call restart), and every other use of the
// handle (publish, the connected check, the wait before a restart) takes the same lock. The
// library's callbacks never touch the handle: they only record what happened in g_state, and
// only for the client they were registered for (their context is that client's generation),
// so a late callback of a destroyed client changes nothing.
MQTTAsync Mqtt_Client = nullptr;  // guarded by mqtt_mutex
std::atomic<uintptr_t> g_generation{0};
std::atomic<MqttState> g_state{MqttState::kNoClient};
std::atomic<int> mqtt_failed_count{kMqttRedialNow};
std::atomic<int> mqtt_force_redial{0};
std::atomic<int> mqtt_retry_count{0};
std::atomic<cloud_msg_handler> mqtt_callback{nullptr};
std::atomic<MQTTAsync_token> g_last_token{0};
std::atomic<bool> g_nodelay{true};
std::atomic<int> g_retained_dropped{0};
// The current client dials TLS / its connect failed (set by the callback).
std::atomic<bool> g_tls_dialled{false};
std::atomic<bool> g_connect_refused{false};
std::atomic<platform::TlsVerdict> g_last_verdict{platform::TlsVerdict::kVerified};
// Backoff after a certificate refusal; the supervision thread alone reads and writes these.
bool g_backing_off = false;
platform::Steady::time_point g_backoff_until{};
int g_backoff_s = 0;

// Paho C's lost wake-up (every release up to 1.3.15, Debian's 1.3.12 among them; upstream issue
// 1638, mended by PR 1639 on its development branch only): a command queued between the send
// thread's look at its queue and its wait on the condition is not seen until that wait times
// out, 1 s later, so about one message in 24,000 leaves a second late. Any command queued while
// the thread waits wakes it, and it then sends everything queued. So the last message accepted
// is watched: when its delivery is still pending after kDeliveryOverdueMs (on a link slower
// than that the watch only costs an extra small packet), a harmless command is queued behind
// it: an unsubscribe of a topic the unit never subscribes (kTopicWake).
constexpr int kDeliveryOverdueMs = 250;
constexpr auto kWatchIdle = std::chrono::seconds(60);
constexpr const char kTopicWake[] = "ar/ebike/devices/%s/wake";
struct DeliveryWatch {
  bool armed = false;
  MQTTAsync_token token = 0;
  uintptr_t generation = 0;  // the client that accepted the message
  platform::Steady::time_point due{};
};
std::mutex g_watch_mutex;  // taken inside the session lock, never around it
Forever<std::condition_variable> g_watch_cv;
DeliveryWatch g_watch;
std::once_flag g_watch_once;
std::atomic<int> g_wakeups{0};

std::mutex* mqtt_mutex = nullptr;
std::once_flag g_mutex_once;

// Written by the connect, read by publishers (both under the session lock) and by the peer
// search; g_names_mutex keeps the texts whole for readers outside the session lock.
std::mutex g_names_mutex;
char Imei_Buf[cloud::kImeiSize];
char IotReqTopic_Buf[kReqTopicSize];
sockaddr_storage g_peers[kMaxPeers];
int g_peer_count = 0;

// The jitter's random numbers: seeded once from the kernel, so that units started together
// still draw apart (xorshift; only the supervision thread draws).
uint32_t next_random() {
  static uint32_t state = [] {
    uint32_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed) || seed == 0) {
      seed = static_cast<uint32_t>(platform::steady_now().time_since_epoch().count()) | 1U;
    }
    return seed;
  }();
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

void* context_of(uintptr_t generation) { return reinterpret_cast<void*>(generation); }
bool is_current(void* context) { return reinterpret_cast<uintptr_t>(context) == g_generation.load(); }

// A callback's transition, taken only from the state it expects.
void move(MqttState from, MqttState to) { g_state.compare_exchange_strong(from, to); }

int read_imei(char* out) {
  std::memset(out, 0, cloud::kImeiSize);
  const CloudLinks& l = cloud_links();
  if (l.get_imei == nullptr) return 0;
  char tmp[cloud::kImeiSize + 12] = {};
  int n = l.get_imei(tmp);
  if (n <= 0) return 0;
  cloud::copy_text(out, cloud::kImeiSize, tmp);
  return static_cast<int>(std::strlen(out));
}

// The allow-list holds a listed broker's host as written, an IPv6 address without the brackets
// of the list's host:port form. One not on it is left out of the connect (and logged once).
bool broker_allowed(const mqtt_broker& b) {
  char host[sizeof b.host];
  const size_t len = std::strlen(b.host);
  if (len >= 2 && b.host[0] == '[' && b.host[len - 1] == ']') {
    std::memcpy(host, b.host + 1, len - 2);
    host[len - 2] = '\0';
  } else {
    std::memcpy(host, b.host, len + 1);
  }
  if (mqtt_host_allowed(host) == 1) return true;
  static std::atomic<bool> logged{false};
  std::printf("%d/%s MqttHostList: %s is not an allowed broker (MqttHostAllow): left out\n", __LINE__,
              __func__, b.host);
  if (!logged.exchange(true)) mlog(0, "%d/%s MqttHostList: %s is not allowed\n", __LINE__, __func__, b.host);
  return false;
}

// Broker addresses for the socket search after a connect (every broker the library may pick
// from the list); the library resolves the same names.
void remember_peers(const mqtt_broker* brokers, int n_brokers) {
  int count = 0;
  sockaddr_storage found[kMaxPeers] = {};
  for (int b = 0; b < n_brokers && count < kMaxPeers; ++b) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(brokers[b].port));
    // getaddrinfo takes an IPv6 address without the URI's brackets
    char host[sizeof brokers[b].host];
    const char* h = brokers[b].host;
    size_t len = std::strlen(h);
    if (len >= 2 && h[0] == '[' && h[len - 1] == ']') {
      std::memcpy(host, h + 1, len - 2);
      host[len - 2] = '\0';
    } else {
      std::memcpy(host, h, len + 1);
    }
    if (getaddrinfo(host, service, &hints, &res) == 0) {
      for (addrinfo* a = res; a != nullptr && count < kMaxPeers; a = a->ai_next) {
        if (a->ai_addrlen <= sizeof(sockaddr_storage))
          std::memcpy(&found[count++], a->ai_addr, a->ai_addrlen);
      }
      freeaddrinfo(res);
    }
  }
  std::lock_guard<std::mutex> lk(g_names_mutex);
  std::memcpy(g_peers, found, sizeof g_peers);
  g_peer_count = count;
}

// The library opens its socket without TCP_NODELAY, so a response published right after the
// acknowledgement of a request waits for the broker's delayed ACK (about 40 ms a round trip on
// loopback, more on other systems). Set it on every new connection.
void set_nodelay_on_broker_socket() {
  sockaddr_storage peers[kMaxPeers];
  int n = 0;
  {
    std::lock_guard<std::mutex> lk(g_names_mutex);
    std::memcpy(peers, g_peers, sizeof peers);
    n = g_peer_count;
  }
  int done = 0;
  for (int i = 0; i < n; ++i) {
    int fds[kMaxPeerSockets];
    socklen_t len = peers[i].ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int k =
        platform::sockets_to_peer(reinterpret_cast<const sockaddr*>(&peers[i]), len, fds, kMaxPeerSockets);
    for (int j = 0; j < k; ++j) {
      int one = 1;
      if (setsockopt(fds[j], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) ++done;
    }
  }
  if (done == 0) mlog(0, "%d/%s broker socket not found, TCP_NODELAY not set\n", __LINE__, __func__);
}

void onSend(void* /*context*/, MQTTAsync_successData* /*response*/) {}

// The watched message's delivery is overdue: wake the library's send thread if the message is
// still pending on the client that accepted it.
void wake_if_pending(const DeliveryWatch& w) {
  mqtt_lock();
  MQTTAsync client = Mqtt_Client;
  if (client != nullptr && g_generation.load() == w.generation && g_state.load() == MqttState::kUsable &&
      ops().is_complete(client, w.token) != MQTTASYNC_TRUE) {
    char topic[kReqTopicSize];
    {
      std::lock_guard<std::mutex> lk(g_names_mutex);
      cloud::format_topic(topic, sizeof topic, kTopicWake, Imei_Buf);
    }
    if (ops().unsubscribe(client, topic, nullptr) == MQTTASYNC_SUCCESS) g_wakeups.fetch_add(1);
  }
  mqtt_unlock();
}

void watch_loop() {
  for (;;) {
    DeliveryWatch w;
    {
      std::unique_lock<std::mutex> lk(g_watch_mutex);
      platform::wait_for(*g_watch_cv, lk, kWatchIdle, [] { return g_watch.armed; });
      // A newer message moves the deadline: it is the one a lost wake-up would hold back.
      while (g_watch.armed && platform::steady_now() < g_watch.due) {
        const platform::Steady::time_point due = g_watch.due;
        platform::wait_until(*g_watch_cv, lk, due, [due] { return !g_watch.armed || g_watch.due != due; });
      }
      if (!g_watch.armed) continue;
      w = g_watch;
      g_watch.armed = false;
    }
    wake_if_pending(w);
  }
}

// Caller holds the session lock; the message with this token was just accepted.
void watch_delivery(MQTTAsync_token token) {
  std::call_once(g_watch_once, [] {
    int rc = platform::start_thread("iot-mqtt-watch", watch_loop);
    if (rc != 0) mlog(0, "%d/%s delivery watch not started: %d\n", __LINE__, __func__, rc);
  });
  {
    std::lock_guard<std::mutex> lk(g_watch_mutex);
    g_watch.armed = true;
    g_watch.token = token;
    g_watch.generation = g_generation.load();
    g_watch.due = platform::steady_now() + std::chrono::milliseconds(kDeliveryOverdueMs);
  }
  g_watch_cv->notify_all();
}

// A TLS connect that failed: the library tells nothing useful of why, so one handshake of our
// own reads the broker certificate's verdict, and logs it. True when the certificate is at fault
// (unknown CA, host name, validity): redialling cannot mend that, and neither can cycling the
// radio (the broker was reached), so the caller backs off for minutes instead. Any other
// failure (broker unreachable, handshake cut) is left to the redial and radio rules.
bool certificate_refused() {
  if (!g_tls_dialled.load() || !g_connect_refused.load()) return false;
  mqtt_conf conf;
  std::memset(&conf, 0, sizeof conf);
  const bool have = get_mqttinfo(&conf) == 1;
  std::memset(conf.user_pass, 0, sizeof conf.user_pass);
  mqtt_tls_conf tls;
  get_mqtt_tls(&tls);
  if (!have || tls.on != 1) return false;
  char host[sizeof conf.hostip + 1] = {};
  std::memcpy(host, conf.hostip, sizeof conf.hostip);
  platform::Path ca = platform::path(tls.ca_file);
  platform::Path cert = platform::path(tls.cert_file);
  platform::Path key = platform::path(tls.key_file);
  const platform::TlsCheckResult r = platform::tls_check_broker(
      host, conf.port, tls.ca_file[0] != '\0' ? ca.c_str() : "", tls.cert_file[0] != '\0' ? cert.c_str() : "",
      tls.key_file[0] != '\0' ? key.c_str() : "", kTlsCheckTimeoutMs);
  g_last_verdict.store(r.verdict);
  if (!platform::tls_verdict_is_certificate(r.verdict)) {
    mlog(0, "%d/%s TLS connect to %s:%d failed, not for the certificate (%s: %s)\n", __LINE__, __func__, host,
         static_cast<int>(conf.port), platform::tls_verdict_name(r.verdict), r.detail);
    return false;
  }
  g_backoff_s = g_backoff_s == 0 ? kMqttCertBackoffFirstS : std::min(2 * g_backoff_s, kMqttCertBackoffMaxS);
  // A certificate that expires refuses the whole fleet at once: the jitter spreads its retries.
  const int window = get_redial_jitter_ms();
  const int jitter = window > 0 ? static_cast<int>(next_random() % static_cast<uint32_t>(window)) : 0;
  const int64_t wait_ms = static_cast<int64_t>(g_backoff_s) * 1000 + jitter;
  g_backoff_until = platform::steady_now() + std::chrono::milliseconds(wait_ms);
  g_backing_off = true;
  mlog(0, "%d/%s broker %s:%d certificate refused: %s (%s), next dial in %lld s\n", __LINE__, __func__, host,
       static_cast<int>(conf.port), platform::tls_verdict_name(r.verdict), r.detail,
       static_cast<long long>(wait_ms / 1000));
  return true;
}

// The library's TLS errors (a certificate that does not verify, a wrong host name), logged once.
int on_tls_error(const char* text, size_t len, void* /*context*/) {
  mlog(0, "%d/%s %.*s\n", __LINE__, __func__, static_cast<int>(len), text);
  return 0;
}

// Caller holds the session lock; client is the current one.
void subscribe_one(MQTTAsync client, const char* pattern, const char* what) {
  char topic[kReqTopicSize];
  {
    std::lock_guard<std::mutex> lk(g_names_mutex);
    cloud::format_topic(IotReqTopic_Buf, sizeof IotReqTopic_Buf, pattern, Imei_Buf);
    std::memcpy(topic, IotReqTopic_Buf, sizeof topic);
  }
  std::printf(" %d /%s : %s topic:%s\n", __LINE__, __func__, what, topic);
  if (std::strcmp(what, "cmd") == 0) mlog(2, " %d /%s : cmd topic:%s\n", __LINE__, __func__, topic);
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = onSubscribe_Success;
  opts.onFailure = onSubscribe_Failure;
  opts.context = context_of(g_generation.load());
  int rc = ops().subscribe(client, topic, kQos, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    std::printf("Failed to start subscribe, return code %d\n", rc);
    mqtt_force_redial.store(1);
  }
}

// The broker accepted the connection (recorded by the callback): the four subscriptions, made
// again for every connection since the session is clean. Caller holds the session lock.
void subscribe_all(MQTTAsync client) {
  if (g_nodelay.load()) set_nodelay_on_broker_socket();
  g_state.store(MqttState::kSubscribing);
  subscribe_one(client, cloud::kTopicExtraReq, "extra data");
  subscribe_one(client, cloud::kTopicCmdReq, "cmd");
  subscribe_one(client, cloud::kTopicOtaReq, "ota");
  subscribe_one(client, cloud::kTopicAdvReq, "adv");
}

int publish(const char* topic, const uint8_t* data, int len, MQTTAsync_onSuccess* delivered, void* context) {
  mqtt_lock();
  int result = 0;
  MQTTAsync client = Mqtt_Client;
  if (client == nullptr) {
    std::printf(" ## Mqtt_Client == NULL \r");
  } else {
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = const_cast<uint8_t*>(data);
    msg.payloadlen = len;
    msg.qos = kQos;
    msg.retained = 0;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = delivered != nullptr ? delivered : onSend;
    opts.context = context;
    int rc = ops().send_message(client, topic, &msg, &opts);
    if (rc == MQTTASYNC_SUCCESS) {
      std::printf(" ##send Message successed ");
      g_last_token.store(opts.token);
      watch_delivery(opts.token);
      result = 1;
    } else {
      std::printf("Failed to start sendMessage, return code %d\n", rc);
    }
  }
  mqtt_unlock();
  return result;
}

// Caller holds the session lock.
bool usable_locked() {
  return Mqtt_Client != nullptr && g_state.load() == MqttState::kUsable &&
         ops().is_connected(Mqtt_Client) != 0;
}

}  // namespace

const char* mqtt_state_name(MqttState s) {
  switch (s) {
    case MqttState::kNoClient:
      return "no client";
    case MqttState::kConnecting:
      return "connecting";
    case MqttState::kConnected:
      return "connected";
    case MqttState::kSubscribing:
      return "subscribing";
    case MqttState::kUsable:
      return "usable";
    case MqttState::kLost:
      return "lost";
  }
  return "?";
}

MqttState mqtt_state() { return g_state.load(); }

// --- callbacks (library threads): they record, the supervision acts ----------------------------

void onConnect_Success(void* context, MQTTAsync_successData* response) {
  if (!is_current(context)) return;
  // which broker of the list took the connection
  if (response != nullptr && response->alt.connect.serverURI != nullptr) {
    std::printf(" %d /%s mqtt connected to %s\n", __LINE__, __func__, response->alt.connect.serverURI);
  }
  move(MqttState::kConnecting, MqttState::kConnected);
}

void onConnect_Failure(void* context, MQTTAsync_failureData* /*response*/) {
  std::printf(" %d /%s \n", __LINE__, __func__);
  if (!is_current(context)) return;
  g_connect_refused.store(true);
  g_state.store(MqttState::kLost);
  mqtt_force_redial.store(1);
}

void onSubscribe_Success(void* context, MQTTAsync_successData* /*response*/) {
  if (!is_current(context)) return;
  move(MqttState::kSubscribing, MqttState::kUsable);
  if (g_state.load() != MqttState::kUsable) return;
  mqtt_failed_count.store(0);
  const CloudLinks& l = cloud_links();
  if (l.set_dial_mqtt_success != nullptr) l.set_dial_mqtt_success();
  ota_cloud_reached();  // a library on trial has shown that it reaches the cloud
  std::printf(" %d /%s \n", __LINE__, __func__);
}

void onSubscribe_Failure(void* context, MQTTAsync_failureData* response) {
  std::printf("Subscribe failed, rc %d\n", response != nullptr ? response->code : 0);
  if (!is_current(context)) return;
  g_state.store(MqttState::kLost);
  mqtt_force_redial.store(1);
}

void MQTT_Connect_Lost(void* context, char* /*cause*/) {
  std::printf(" %d /%s \n", __LINE__, __func__);
  if (!is_current(context)) return;
  mqtt_force_redial.store(1);
  g_state.store(MqttState::kLost);
}

int MQTT_Message_Arrivd(void* /*context*/, char* topic, int topic_len, MQTTAsync_message* message) {
  if (message == nullptr) {
    std::printf("%d/%s : message is NULL\n", __LINE__, __func__);
    return 0;
  }
  if (message->payload == nullptr) {
    std::printf("%d/%s : message payload is NULL\n", __LINE__, __func__);
    return 0;
  }
  // The broker hands a retained message to every new subscription, that is after every
  // reconnect of the clean session: a request must act once, when it is sent, never again.
  if (message->retained != 0) {
    g_retained_dropped.fetch_add(1, std::memory_order_relaxed);
    mlog(0, "%d/%s retained request dropped: %s\n", __LINE__, __func__, topic != nullptr ? topic : "");
    ops().free_message(&message);
    ops().free_mem(topic);
    return 1;
  }
  std::printf("%d/%s : msg len:%d\n", __LINE__, __func__, message->payloadlen);
  mqtt_failed_count.store(0);
  // The library terminates the topic unless it holds a zero byte, in which case topic_len says
  // how long it is; such a topic is cut at its first zero, which no request topic contains.
  (void)topic_len;
  cloud_msg_handler h = mqtt_callback.load();
  if (h != nullptr && topic != nullptr) {
    h(topic, static_cast<const uint8_t*>(message->payload), message->payloadlen);
  }
  ops().free_message(&message);
  ops().free_mem(topic);
  return 1;
}

// --- operations ---------------------------------------------------------------------------------

int init_mqtt() {
  std::call_once(g_mutex_once, [] { mqtt_mutex = new std::mutex; });
  return 0;
}

void mqtt_lock() {
  if (mqtt_mutex != nullptr) mqtt_mutex->lock();
}
void mqtt_unlock() {
  if (mqtt_mutex != nullptr) mqtt_mutex->unlock();
}

int opencpu_mqtt_recv_register(cloud_msg_handler handler) {
  mqtt_callback.store(handler);
  return 0;
}

int connect_mqtt() {
  mqtt_lock();
  mqtt_conf conf;
  std::memset(&conf, 0, sizeof conf);
  if (get_mqttinfo(&conf) == 1) {
    dev_mqtt_connect(&conf);
  } else {
    std::printf("%s get_mqttinfo_failed\n", __func__);
  }
  std::memset(conf.user_pass, 0, sizeof conf.user_pass);
  mqtt_unlock();
  return 0;
}

int opencpu_mqtt_connect(mqtt_conf* conf) {
  if (conf == nullptr) return -1;
  // The IMEI (the client id), user name and password go to a broker the owner listed, never to
  // one that a changed setting names: such a unit stays offline rather than handed over.
  if (mqtt_host_allowed(conf->hostip) != 1) {
    static std::atomic<bool> logged{false};
    std::printf("%d/%s broker %.63s is not an allowed broker (MqttHostAllow): not connecting\n", __LINE__,
                __func__, conf->hostip);
    if (!logged.exchange(true))
      mlog(0, "%d/%s broker %.63s is not allowed\n", __LINE__, __func__, conf->hostip);
    return -1;
  }
  char client_id[kClientIdSize] = {};
  Mqtt_Client = nullptr;
  if (read_imei(client_id) < static_cast<int>(cloud::kMinImeiLen)) return -1;
  char imei[cloud::kImeiSize];
  if (read_imei(imei) < static_cast<int>(cloud::kMinImeiLen)) {
    mlog(0, " %d /%s  get imei failed:\n", __LINE__, __func__);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lk(g_names_mutex);
    std::memcpy(Imei_Buf, imei, sizeof Imei_Buf);
  }
  // Fields of the record are fixed-size texts; never read past them.
  char host[sizeof conf->hostip + 1] = {};
  std::memcpy(host, conf->hostip, sizeof conf->hostip);
  char user[sizeof conf->user_name + 1] = {};
  std::memcpy(user, conf->user_name, sizeof conf->user_name);
  char pass[sizeof conf->user_pass + 1] = {};
  std::memcpy(pass, conf->user_pass, sizeof conf->user_pass);

  mqtt_tls_conf tls;
  get_mqtt_tls(&tls);
  // MqttHost first, then the brokers of MqttHostList in their order: the library tries them in
  // turn at each connect, so a unit whose broker is gone for good lands on the next one within
  // the same redial (and its jitter).
  mqtt_broker brokers[kMaxBrokers] = {};
  std::memcpy(brokers[0].host, host, sizeof brokers[0].host - 1);
  brokers[0].port = conf->port;
  int n_brokers = 1;
  {
    mqtt_broker listed[kMaxBrokerList];
    const int n = get_mqtt_host_list(listed, kMaxBrokerList);
    for (int i = 0; i < n; ++i) {
      if (!broker_allowed(listed[i])) continue;
      bool dup = false;
      for (int j = 0; j < n_brokers; ++j) {
        dup = dup || (brokers[j].port == listed[i].port && std::strcmp(brokers[j].host, listed[i].host) == 0);
      }
      if (!dup) brokers[n_brokers++] = listed[i];
    }
  }
  char uris[kMaxBrokers][kUriSize];
  char* uri_list[kMaxBrokers];
  for (int i = 0; i < n_brokers; ++i) {
    std::snprintf(uris[i], sizeof uris[i], "%s://%.*s:%d", tls.on == 1 ? "ssl" : "tcp",
                  static_cast<int>(sizeof brokers[i].host - 1), brokers[i].host,
                  static_cast<int>(brokers[i].port));
    uri_list[i] = uris[i];
  }
  const char* uri = uris[0];
  remember_peers(brokers, n_brokers);

  if (!g_ops_for_test.load()) {
    const MqttOps* lib = paho_for(tls.on == 1);
    if (lib == nullptr) {
      std::memset(pass, 0, sizeof pass);
      return -1;
    }
    g_ops.store(lib, std::memory_order_release);
  }
  MQTTAsync client = nullptr;
  int rc = ops().create(&client, uri, client_id, MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  if (rc != MQTTASYNC_SUCCESS || client == nullptr) {
    mlog(0, "%d/%s MQTTAsync_create failed, return code %d\n", __LINE__, __func__, rc);
    std::memset(pass, 0, sizeof pass);
    return -1;
  }
  Mqtt_Client = client;
  g_tls_dialled.store(tls.on == 1);
  g_connect_refused.store(false);
  void* context = context_of(g_generation.fetch_add(1) + 1);
  g_state.store(MqttState::kConnecting);
  mlog(2, "Login Mqtt Service:%s\n", uri);
  for (int i = 1; i < n_brokers; ++i) mlog(2, "Mqtt Service %d after it:%s\n", i, uris[i]);
  std::printf("#imei--> %s", imei);
  std::printf("#service--> %s", uri);
  ops().set_callbacks(client, context, MQTT_Connect_Lost, MQTT_Message_Arrivd, nullptr);

  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.keepAliveInterval = conf->keepalive;
  opts.cleansession = 1;
  opts.username = user;
  opts.password = pass;
  opts.connectTimeout = kMqttConnectTimeoutS;
  opts.retryInterval = kMqttRetryIntervalS;
  opts.automaticReconnect = 1;
  opts.onSuccess = onConnect_Success;
  opts.onFailure = onConnect_Failure;
  opts.context = context;
  if (n_brokers > 1) {  // one broker: the address given at the create, as before
    opts.serverURIs = uri_list;
    opts.serverURIcount = n_brokers;
  }
  // TLS: the broker's certificate must chain to the configured CA and name the host dialled.
  // The library copies these texts at the connect.
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  platform::Path ca = platform::path(tls.ca_file);
  platform::Path cert = platform::path(tls.cert_file);
  platform::Path key = platform::path(tls.key_file);
  if (tls.on == 1) {
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    if (tls.ca_file[0] != '\0') ssl.trustStore = ca.c_str();
    if (tls.cert_file[0] != '\0') ssl.keyStore = cert.c_str();
    if (tls.key_file[0] != '\0') ssl.privateKey = key.c_str();
    ssl.ssl_error_cb = on_tls_error;
    opts.ssl = &ssl;
  }
  rc = ops().connect(client, &opts);
  std::memset(pass, 0, sizeof pass);
  if (rc != MQTTASYNC_SUCCESS) {
    mlog(0, "Failed to start connect, return code %d\n", rc);
    return -1;
  }
  std::printf("________________________opencpu_mqtt_connect()___________________________\r\n");
  std::printf("mqtt_conf->user_name: %s\r\n", user);
  std::printf("ClientID_Buf: %s\r\n", client_id);
  std::printf("MqttService_Buf: %s\r\n", uri);
  std::printf("__________________________________________________________________________\r\n");
  return 0;
}

void free_mqtt() {
  mqtt_lock();
  MQTTAsync client = Mqtt_Client;
  if (client != nullptr) {
    // From here on the library's callbacks for this client are stale.
    g_generation.fetch_add(1);
    char topic[kReqTopicSize];
    {
      std::lock_guard<std::mutex> lk(g_names_mutex);
      std::memcpy(topic, IotReqTopic_Buf, sizeof topic);
    }
    if (ops().unsubscribe(client, topic, nullptr) == MQTTASYNC_SUCCESS) {
      std::printf("%s MQTTAsync_unsubscribe success\n", __func__);
    } else {
      std::printf("%s MQTTAsync_unsubscribe failed\n", __func__);
    }
    ops().destroy(&client);
    Mqtt_Client = nullptr;
  }
  g_tls_dialled.store(false);
  g_connect_refused.store(false);
  g_state.store(MqttState::kNoClient);
  mqtt_unlock();
}

int opencpu_mqtt_post(const char* topic, const uint8_t* data, int len) {
  return opencpu_mqtt_post_confirmed(topic, data, len, nullptr, nullptr);
}

int opencpu_mqtt_post_confirmed(const char* topic, const uint8_t* data, int len,
                                MQTTAsync_onSuccess* delivered, void* context) {
  if (g_state.load() != MqttState::kUsable) {
    std::printf("opencpu_mqtt_post:---> save_offline_mqtt_data \r");
    return 0;
  }
  if (topic == nullptr || data == nullptr || len < 0) return 0;
  return publish(topic, data, len, delivered, context);
}

int opencpu_mqtt_pub(const uint8_t* data, int len) {
  return opencpu_mqtt_pub_confirmed(data, len, nullptr, nullptr);
}

int opencpu_mqtt_pub_confirmed(const uint8_t* data, int len, MQTTAsync_onSuccess* delivered, void* context) {
  if (data == nullptr || len < 0) return 0;
  dhex("--->>> mqtt send --->>>", data, len);
  if (g_state.load() != MqttState::kUsable) {
    std::printf(" ## mqtt_onSubscribel_success == 0 ");
    return 0;
  }
  char topic[sizeof cloud::kTopicIotResp + cloud::kImeiSize + 1];
  {
    std::lock_guard<std::mutex> lk(g_names_mutex);
    cloud::format_topic(topic, sizeof topic, "%s/%s", cloud::kTopicIotResp, Imei_Buf);
  }
  return publish(topic, data, len, delivered, context);
}

int mqtt_wait_last_delivery(int timeout_ms) {
  if (timeout_ms < 0) timeout_ms = 0;
  mqtt_lock();
  MQTTAsync client = Mqtt_Client;
  int rc = MQTTASYNC_FAILURE;
  if (client != nullptr) {
    rc = ops().wait_for_completion(client, g_last_token.load(), static_cast<unsigned long>(timeout_ms));
  }
  mqtt_unlock();
  return rc == MQTTASYNC_SUCCESS ? 1 : 0;
}

int get_mqqt_connected() {
  mqtt_lock();
  bool usable = usable_locked();
  mqtt_unlock();
  return usable ? 1 : 0;
}

int get_mqtt_subscribel() { return g_state.load() == MqttState::kUsable ? 1 : 0; }
int get_mqtt_status() { return get_mqtt_subscribel(); }

int set_mqtt_Reregister(int value) {
  mqtt_force_redial.store(value);
  return 1;
}

int check_mqqt_connected() {
  if (get_factory_mode() == 1) return 0;
  const CloudLinks& l = cloud_links();
  if (l.get_lte_data_status == nullptr || l.get_lte_data_status() != 1) {
    mqtt_failed_count.store(kMqttRedialNow);
    return 0;
  }
  if (g_backing_off) {
    if (platform::steady_now() < g_backoff_until) return -1;
    g_backing_off = false;
    mqtt_force_redial.store(1);
  }
  bool redial = false;
  if (mqtt_failed_count.load() != 0) {
    std::printf("mqtt_failed_count:%d mqtt_retry_count:%d\n", mqtt_failed_count.load(),
                mqtt_retry_count.load());
    if (mqtt_force_redial.load() == 1) {
      if (mqtt_failed_count.load() <= kMqttRedialAfter) mqtt_failed_count.store(kMqttRedialNow);
      redial = true;
    } else {
      redial = mqtt_failed_count.load() > kMqttRedialAfter;
    }
  } else if (mqtt_force_redial.load() == 1) {
    mqtt_failed_count.store(kMqttRedialNow);
    redial = true;
  }
  if (redial) {
    std::printf(" %d /%s mqtt_failed_count:%d.\n", __LINE__, __func__, mqtt_failed_count.load());
    if (certificate_refused()) {
      free_mqtt();
      mqtt_force_redial.store(0);
      mqtt_failed_count.store(0);
      mqtt_retry_count.store(0);
      return -1;
    }
    // After a lost session (a broker restart loses every unit's at once) a random wait within
    // the window spreads the fleet's redials over it.
    const bool after_loss = g_state.load() == MqttState::kLost;
    const int window = get_redial_jitter_ms();
    free_mqtt();
    l.sleep_ms(kRedialPauseMs);
    if (after_loss && window > 0) {
      const int wait = static_cast<int>(next_random() % static_cast<uint32_t>(window));
      std::printf(" %d /%s redial jitter %d ms\n", __LINE__, __func__, wait);
      l.sleep_ms(wait);
    }
    connect_mqtt();
    mqtt_retry_count.fetch_add(1);
    mqtt_force_redial.store(0);
    mqtt_failed_count.store(0);
    if (mqtt_retry_count.load() > kMqttRetriesBeforeRadio) {
      std::printf(" mqtt_failed_count:%d.release lte\n", 0);
      if (l.release_lte != nullptr) l.release_lte();
      if (l.network_set_airplane_on != nullptr) l.network_set_airplane_on();
      l.sleep_ms(kAirplaneOffPauseMs);
      if (l.network_set_airplane_off != nullptr) l.network_set_airplane_off();
      l.sleep_ms(kAirplaneSettleMs);
      mqtt_retry_count.store(0);
    }
  }
  mqtt_lock();
  bool have_client = Mqtt_Client != nullptr;
  if (have_client && g_state.load() == MqttState::kConnected) subscribe_all(Mqtt_Client);
  bool usable = have_client && usable_locked();
  mqtt_unlock();
  if (!have_client) {
    std::printf(" %d /%s Mqtt_Client == NULL \n", __LINE__, __func__);
    mqtt_failed_count.fetch_add(1);
    return -1;
  }
  if (usable) {
    mqtt_retry_count.store(0);
    mqtt_failed_count.store(0);
    g_backoff_s = 0;
    g_last_verdict.store(platform::TlsVerdict::kVerified);
    return 0;
  }
  int n = mqtt_failed_count.fetch_add(1) + 1;
  std::printf(" %d /%s mqtt_failed_count:%d ,Subscribel:%d ,state:%s .\n", __LINE__, __func__, n,
              get_mqtt_subscribel(), mqtt_state_name(g_state.load()));
  return -1;
}

// --- test hooks -----------------------------------------------------------------------------------

void mqtt_set_ops_for_test(const MqttOps* o) {
  if (o == nullptr) {
    g_ops_for_test.store(false);
    g_ops.store(&kNoLibrary);  // the next connect loads the library it needs
    return;
  }
  g_test_ops = *o;
  g_ops.store(&g_test_ops);
  g_ops_for_test.store(true);
}

void mqtt_reset_for_test() {
  mqtt_lock();
  Mqtt_Client = nullptr;
  mqtt_unlock();
  g_generation.fetch_add(1);
  g_state.store(MqttState::kNoClient);
  g_retained_dropped.store(0);
  mqtt_failed_count.store(kMqttRedialNow);
  mqtt_force_redial.store(0);
  mqtt_retry_count.store(0);
  g_last_token.store(0);
  g_tls_dialled.store(false);
  g_connect_refused.store(false);
  g_last_verdict.store(platform::TlsVerdict::kVerified);
  g_backing_off = false;
  g_backoff_s = 0;
  {
    std::lock_guard<std::mutex> lk(g_watch_mutex);
    g_watch.armed = false;
  }
  g_wakeups.store(0);
}

bool mqtt_post_slot_is_ours() {
  const dev_opencpu_t* t = devops_table();
  return t != nullptr && t->mqtt_post == opencpu_mqtt_post;
}
bool mqtt_pub_slot_is_ours() {
  const dev_opencpu_t* t = devops_table();
  return t != nullptr && t->mqtt_pub == opencpu_mqtt_pub;
}

int mqtt_send_wakeups() { return g_wakeups.load(); }

platform::TlsVerdict mqtt_last_tls_verdict() { return g_last_verdict.load(); }

int mqtt_retained_dropped() { return g_retained_dropped.load(std::memory_order_relaxed); }
int mqtt_failed_count_for_test() { return mqtt_failed_count.load(); }
int mqtt_retry_count_for_test() { return mqtt_retry_count.load(); }
int mqtt_force_redial_for_test() { return mqtt_force_redial.load(); }

void mqtt_set_nodelay_for_bench(bool on) { g_nodelay.store(on); }
