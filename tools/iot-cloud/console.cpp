#include "iot-cloud/console.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "cloud/cloud_frame.h"
#include "cloud/offline.h"
#include "platform/net.h"

namespace iotcloud {
namespace {

using namespace std::chrono;

// Seconds of silence before the client pings. By the MQTT rules a broker may drop a client after
// one and a half times this, here 45 seconds.
constexpr int kKeepAliveS = 30;
// Bounds the descriptor array in nodelay_to_peer for each resolved address; sockets beyond this
// count keep their setting.
constexpr int kMaxPeerSockets = 4;

// Reads 8 bytes from the kernel's generator. A failed open or a short read discards what was read
// and joins two 32-bit random_device draws instead, so the caller gets a value either way.
uint64_t random64() {
  uint64_t v = 0;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = ::read(fd, &v, sizeof v);
    ::close(fd);
    if (n == static_cast<ssize_t>(sizeof v)) return v;
  }
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) | rd();
}

// The MQTT client owns its socket, so the descriptors are looked up by the broker's address rather
// than asked for. Must run after the connection is up, when there is a socket to find. Failure is
// silent because the option affects latency, not correctness.
void nodelay_to_peer(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return;
  // A host name may resolve to several addresses, and the one the client connected to is not known
  // here, so each is tried.
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fds[kMaxPeerSockets];
    int n = platform::sockets_to_peer(a->ai_addr, a->ai_addrlen, fds, kMaxPeerSockets);
    for (int i = 0; i < n; ++i) {
      int one = 1;
      setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
  }
  freeaddrinfo(res);
}

using Json = nlohmann::ordered_json;

// Resolves the host and opens (and closes) a plain TCP connection, so that a name that does not
// resolve, a port nobody listens on and an address that does not answer are told apart before
// MQTT is tried.
ConnectError tcp_probe(const std::string& host, int port, milliseconds timeout, std::string* why) {
  const std::string where = host + ":" + std::to_string(port);
  // A name no resolver could know is refused here, without asking one.
  bool name_ok =
      !host.empty() && host.size() <= 253 && host.front() != '.' && host.find("..") == std::string::npos;
  for (char c : host) {
    name_ok = name_ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_');
  }
  if (!name_ok) {
    *why = "unknown host '" + host + "': not a host name or address";
    return ConnectError::kUnknownHost;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (gai != 0) {
    *why = "unknown host " + host + ": " + gai_strerror(gai);
    return ConnectError::kUnknownHost;
  }
  ConnectError result = ConnectError::kUnreachable;
  *why = "no answer from " + where;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        socklen_t len = sizeof err;
        if (n <= 0) {
          err = ETIMEDOUT;
        } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = errno;
        }
      }
    }
    ::close(fd);
    if (err == 0) {
      freeaddrinfo(res);
      return ConnectError::kNone;
    }
    if (err == ECONNREFUSED) {
      result = ConnectError::kRefused;
      *why = "connection refused by " + where + " (no broker listens there)";
    } else if (result != ConnectError::kRefused) {
      *why = err == ETIMEDOUT ? "no answer from " + where + " within " +
                                    std::to_string(duration_cast<seconds>(timeout).count()) + " s"
                              : "cannot reach " + where + ": " + std::strerror(err);
    }
  }
  freeaddrinfo(res);
  return result;
}

// All bytes FF is how a field says it has no data. A zero width would count as no data too.
bool all_ff(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

const char* cmd_name(uint16_t cmd) {
  switch (cmd) {
    case cloud::kCmdBikeControl:
      return "BIKE_CONTROL";
    case cloud::kCmdMotorLock:
      return "MOTOR_LOCK";
    case cloud::kCmdLightControl:
      return "FLASH_LIGHT_CONTROL";
    case cloud::kCmdSpeakerControl:
      return "SPEAKER_CONTROL";
    case cloud::kCmdDiagnosis:
      return "DIAGNOSIS";
    case cloud::kCmdReportInterval:
      return "REPORT_INTERVAL";
    case cloud::kCmdSwitchServers:
      return "SWITCH_SERVERS";
    default:
      return "UNKNOWN";
  }
}

// "ar/ebike/devices/<imei>/<rest>": imei and rest; false for other topics.
bool split_topic(const std::string& t, std::string* imei, std::string* rest) {
  const std::string p = "ar/ebike/devices/";
  // rfind with position 0 is a prefix test. The topic "ar/ebike/devices/123/common/data/" gives
  // imei "123" and rest "common/data/", with the closing slash kept, which the callers compare
  // against.
  if (t.rfind(p, 0) != 0) return false;
  size_t slash = t.find('/', p.size());
  if (slash == std::string::npos) return false;
  *imei = t.substr(p.size(), slash - p.size());
  *rest = t.substr(slash + 1);
  return true;
}

// In response topics this is the request id that pairs the answer with its request. A topic
// without a slash is returned whole, and one ending in a slash gives an empty string.
std::string last_level(const std::string& t) {
  size_t s = t.rfind('/');
  return s == std::string::npos ? t : t.substr(s + 1);
}

void telemetry_json(Json* out, const Bytes& f) {
  for (const cloud::Field& fl : cloud::kTelemetryFields) {
    if (fl.type == cloud::FieldType::kFiller) continue;
    int64_t v = 0;
    if (field_value(f, fl.name, &v)) {
      (*out)[fl.name] = v;
    } else {
      (*out)[fl.name] = nullptr;  // no data
    }
  }
}

std::string iso(uint32_t t) {
  time_t tt = static_cast<time_t>(t);
  tm utc{};
  char buf[32];
  gmtime_r(&tt, &utc);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// CRC-16/ARC, as the unit's offline records carry it (big-endian in their last two bytes).
uint16_t crc16_arc(const uint8_t* p, size_t n) {
  // Starts from zero and works on the lowest bit first, with 0xA001 as the reflected polynomial.
  // The single byte 0x01 gives 0xC0C1.
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b)
      crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

// Tells a stored telemetry record from other offline data by length, start byte, the length
// repeated in byte 2, and the checksum. The size comparison must stay first, since it guards the
// indexing after it. The checksum covers all but the last two bytes, which hold it high byte
// first: C0 C1 means 0xC0C1.
bool stored_record_ok(const Bytes& r) {
  return r.size() == kStoredRecordLen && r[0] == kOfflineStart && r[2] == kStoredRecordLen &&
         crc16_arc(r.data(), r.size() - 2) == ((r[r.size() - 2] << 8) | r[r.size() - 1]);
}

// A record of the offline file replayed on "/iotresp/<imei>" (binary, not hex text): a stored
// telemetry record with the time it was made, or any other record as its bytes.
void offline_json(Json* out, const std::string& imei, const std::string& payload) {
  (*out)["imei"] = imei;
  Bytes r(payload.begin(), payload.end());
  if (!stored_record_ok(r)) {
    (*out)["kind"] = "offline_record";
    (*out)["payload_hex"] = hex(r);
    return;
  }
  const uint32_t t = cloud::get_le32(r.data() + kOffStoredTime);
  (*out)["kind"] = "stored_telemetry";
  (*out)["time"] = t;
  (*out)["time_utc"] = iso(t);
  telemetry_json(out,
                 Bytes(r.begin() + kOffStoredRecord, r.begin() + kOffStoredRecord + cloud::kTelemetryLen));
}

void extra_json(Json* out, const Bytes& f) {
  for (const cloud::Span& s : cloud::kExtraFields) {
    const uint8_t* p = f.data() + s.offset;
    if (all_ff(p, s.width)) {
      (*out)[s.name] = nullptr;
      continue;
    }
    Bytes b(p, p + s.width);
    if (s.text) {
      std::string t;
      for (uint8_t c : b) {
        if (c == 0 || c == 0xFF) break;
        t += static_cast<char>(c);
      }
      (*out)[s.name] = t;
    } else {
      (*out)[s.name] = hex(b);
    }
  }
}

// One line of JSON: what cannot be UTF-8 (a topic or a device's text is any bytes) is replaced,
// never thrown on.
std::string line_of(const Json& j) { return j.dump(-1, ' ', true, Json::error_handler_t::replace); }

}  // namespace

// --- Link -------------------------------------------------------------------------------------------

Link::~Link() { close(); }

int Link::on_message(void* ctx, char* topic, int topic_len, MQTTAsync_message* m) {
  auto* self = static_cast<Link*>(ctx);
  Message msg;
  msg.topic = topic_len > 0 ? std::string(topic, static_cast<size_t>(topic_len)) : std::string(topic);
  msg.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
  msg.received_utc = static_cast<uint32_t>(std::time(nullptr));
  {
    std::lock_guard<std::mutex> lk(self->mutex_);
    self->queue_.push_back(std::move(msg));
  }
  self->cv_.notify_all();
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  return 1;
}

void Link::on_lost(void* ctx, char* cause) {
  auto* self = static_cast<Link*>(ctx);
  {
    std::lock_guard<std::mutex> lk(self->mutex_);
    self->error_ = std::string("connection to ") + self->host_ + ":" + std::to_string(self->port_) + " lost" +
                   (cause != nullptr && cause[0] != '\0' ? std::string(": ") + cause : std::string());
    self->connected_ = false;
  }
  self->cv_.notify_all();
}

bool Link::connected() {
  std::lock_guard<std::mutex> lk(mutex_);
  return connected_;
}

// Waits for the completion callback of the request just started and turns it into a result; a
// timeout counts as failure. The predicate is needed because cv_ also wakes for incoming messages,
// which must not end the wait.
bool Link::wait_done(milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mutex_);
  bool ok = cv_.wait_until(lk, steady_clock::now() + timeout, [this] { return done_ != 0; });
  int d = done_;
  // Cleared for the next request, which would otherwise return at once with this outcome.
  done_ = 0;
  return ok && d == 1;
}

struct LinkAccess {
  static void ok(void* ctx, MQTTAsync_successData*) { finish(static_cast<Link*>(ctx), 1); }
  static void fail(void* ctx, MQTTAsync_failureData* d) {
    auto* l = static_cast<Link*>(ctx);
    {
      std::lock_guard<std::mutex> lk(l->mutex_);
      l->failure_code_ = d != nullptr ? d->code : 0;
    }
    finish(l, -1);
  }
  static void finish(Link* l, int v) {
    {
      std::lock_guard<std::mutex> lk(l->mutex_);
      l->done_ = v;
    }
    l->cv_.notify_all();
  }
};

bool Link::connect(const std::string& host, int port, const std::string& user, const std::string& pass,
                   milliseconds timeout) {
  close();
  host_ = host;
  port_ = port;
  const std::string where = host + ":" + std::to_string(port);
  std::string why;
  connect_error_ = tcp_probe(host, port, timeout, &why);
  if (connect_error_ != ConnectError::kNone) {
    error_ = why;
    return false;
  }
  std::string uri = "tcp://" + where;
  std::string id = "iot-cloud-" + std::to_string(random64() % 1000000000000ULL);
  if (MQTTAsync_create(&client_, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
      MQTTASYNC_SUCCESS) {
    error_ = "cannot create the client for " + uri;
    connect_error_ = ConnectError::kUnreachable;
    client_ = nullptr;
    return false;
  }
  MQTTAsync_setCallbacks(client_, this, on_lost, on_message, nullptr);
  MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
  o.keepAliveInterval = kKeepAliveS;
  o.cleansession = 1;
  o.connectTimeout = static_cast<int>(duration_cast<seconds>(timeout).count()) + 1;
  if (!user.empty()) o.username = user.c_str();
  if (!pass.empty()) o.password = pass.c_str();
  o.onSuccess = LinkAccess::ok;
  o.onFailure = LinkAccess::fail;
  o.context = this;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    failure_code_ = 0;
  }
  if (MQTTAsync_connect(client_, &o) != MQTTASYNC_SUCCESS || !wait_done(timeout)) {
    int code = 0;
    {
      std::lock_guard<std::mutex> lk(mutex_);
      code = failure_code_;
    }
    // A CONNACK's refusal (MQTT 3.1.1 return codes 1-5) came from a broker; anything else on a
    // port that accepted TCP is a peer that does not speak MQTT.
    static const char* const kRefusals[] = {"",
                                            "unacceptable protocol version",
                                            "client identifier rejected",
                                            "server unavailable",
                                            "bad user name or password",
                                            "not authorised"};
    if (code >= 1 && code <= 5) {
      connect_error_ = ConnectError::kBrokerRefused;
      error_ = "the broker at " + where + " refused the connection: " + kRefusals[code];
    } else {
      connect_error_ = ConnectError::kNotMqtt;
      error_ = where + " accepts TCP connections but did not answer as an MQTT broker within " +
               std::to_string(duration_cast<seconds>(timeout).count()) + " s";
    }
    close();
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(mutex_);
    connected_ = true;
  }
  // Without it every request/response pair waits for the broker's delayed ACK.
  if (nodelay_) nodelay_to_peer(host_, port_);
  return true;
}

bool Link::subscribe(const std::string& filter, milliseconds timeout) {
  if (client_ == nullptr) return false;
  MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
  r.onSuccess = LinkAccess::ok;
  r.onFailure = LinkAccess::fail;
  r.context = this;
  // The 1 is the QoS asked for. Success here means the broker answered the subscription, not just
  // that the request was queued.
  if (MQTTAsync_subscribe(client_, filter.c_str(), 1, &r) != MQTTASYNC_SUCCESS) return false;
  return wait_done(timeout);
}

bool Link::publish(const std::string& topic, const std::string& payload, milliseconds timeout) {
  if (client_ == nullptr) return false;
  MQTTAsync_message m = MQTTAsync_message_initializer;
  // The message structure takes a plain void pointer, hence the cast.
  m.payload = const_cast<char*>(payload.data());
  m.payloadlen = static_cast<int>(payload.size());
  m.qos = 1;
  MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
  r.onSuccess = LinkAccess::ok;
  r.onFailure = LinkAccess::fail;
  r.context = this;
  if (MQTTAsync_sendMessage(client_, topic.c_str(), &m, &r) != MQTTASYNC_SUCCESS) return false;
  return wait_done(timeout);
}

// Hands out messages in order of arrival. The queue is tested before waiting, so a deadline
// already past still returns a waiting message and works as a poll.
bool Link::next(Message* out, steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(mutex_);
  if (!cv_.wait_until(lk, deadline, [this] { return !queue_.empty(); })) return false;
  *out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void Link::close() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    connected_ = false;
  }
  if (client_ == nullptr) return;
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
  d.timeout = 1000;
  MQTTAsync_disconnect(client_, &d);
  MQTTAsync_destroy(&client_);
  client_ = nullptr;
}

// --- requests ---------------------------------------------------------------------------------------

std::string fresh_request_id() {
  char buf[24];
  // Zero-padded to 16 digits, so identifiers have one length: the value 0x1F gives
  // 000000000000001f.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(random64()));
  return buf;
}

uint32_t fresh_message_id() {
  uint32_t v = static_cast<uint32_t>(random64());
  return v == 0xFFFFFFFFu ? 1 : v;  // FF FF FF FF is the telemetry's
}

std::string topic_of(const char* pattern, const std::string& imei, const std::string& id) {
  char buf[256];
  cloud::format_topic(buf, sizeof buf, pattern, imei.c_str(), id.c_str());
  return buf;
}

// Little-endian fields appended to a frame being built.
static void append_le16(Bytes* f, uint16_t v) {
  uint8_t b[2];
  cloud::put_le16(b, v);
  f->insert(f->end(), b, b + 2);
}
static void append_le32(Bytes* f, uint32_t v) {
  uint8_t b[4];
  cloud::put_le32(b, v);
  f->insert(f->end(), b, b + 4);
}

std::string request_topic(const char* pattern, const std::string& imei, const std::string& id) {
  std::string t = topic_of(pattern, imei);
  if (!t.empty() && t.back() == '+') t.pop_back();
  return t + id;
}

static void header(Bytes* f, uint32_t message_id) {
  f->assign(cloud::kIoTVersion, cloud::kIoTVersion + 4);
  append_le32(f, message_id);
}

Bytes cmd_frame(uint32_t message_id, uint8_t target, uint16_t cmd, const Bytes& body) {
  Bytes f;
  header(&f, message_id);
  f.push_back(target);
  append_le16(&f, cmd);
  append_le16(&f, static_cast<uint16_t>(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

bool command_from_words(const std::vector<std::string>& w, uint16_t* cmd, Bytes* body, std::string* error) {
  auto on_off = [&](const std::string& s, uint8_t* v) {
    if (s == "on")
      *v = 1;
    else if (s == "off")
      *v = 0;
    else
      return false;
    return true;
  };
  uint8_t v = 0;
  if (w.size() == 1 && (w[0] == "lock" || w[0] == "unlock")) {
    *cmd = cloud::kCmdMotorLock;
    *body = {static_cast<uint8_t>(w[0] == "lock" ? 1 : 0), 0};
  } else if (w.size() == 2 && w[0] == "light" && on_off(w[1], &v)) {
    *cmd = cloud::kCmdLightControl;
    *body = {v, 0};
  } else if (w.size() == 2 && w[0] == "power" && on_off(w[1], &v)) {
    *cmd = cloud::kCmdBikeControl;
    *body = {v};
  } else if (w.size() == 2 && w[0] == "interval") {
    char* end = nullptr;
    long n = std::strtol(w[1].c_str(), &end, 10);
    if (end == w[1].c_str() || *end != '\0' || n < 0 || n > 255) {
      *error = "interval takes 0 to 255 seconds";
      return false;
    }
    *cmd = cloud::kCmdReportInterval;
    *body = {static_cast<uint8_t>(n)};
  } else if (w.size() == 2 && w[0] == "echo") {
    if (!unhex(w[1], body) || body->empty()) {
      *error = "echo takes hex bytes";
      return false;
    }
    *cmd = cloud::kCmdDiagnosis;
  } else if (w.size() == 2 && w[0] == "switch-server") {
    *cmd = cloud::kCmdSwitchServers;
    body->assign(w[1].rbegin(), w[1].rend());  // the unit reads the text reversed
  } else {
    std::string said;
    for (const std::string& x : w) said += (said.empty() ? "" : " ") + x;
    *error = "unknown command '" + said +
             "' (lock, unlock, light on|off, power on|off, interval N, echo HEX, "
             "switch-server HOST:PORT[,USER,PASS])";
    return false;
  }
  return true;
}

Bytes extra_frame(uint32_t message_id) {
  Bytes f;
  header(&f, message_id);
  return f;
}

bool ota_frame(uint32_t message_id, const std::string& target, const std::string& url, int mcu_id, Bytes* out,
               std::string* error) {
  struct Name {
    const char* name;
    uint8_t addr;
  } names[] = {{"mc", 1}, {"display", 3}, {"opencpu", 6}, {"ble", 7}, {"gd32", 8}};
  int addr = -1;
  for (const Name& n : names) {
    if (target == n.name) addr = n.addr;
  }
  if (addr < 0) {
    char* end = nullptr;
    long v = std::strtol(target.c_str(), &end, 0);
    if (end != target.c_str() && *end == '\0' && v >= 0 && v <= 255) addr = static_cast<int>(v);
  }
  if (addr < 0 || url.empty() || url.size() > cloud::kMaxFrame - cloud::kOffOtaAddress - 1) {
    *error = "ota takes a target (mc, display, opencpu, ble, gd32 or a number) and a URL";
    return false;
  }
  header(out, message_id);
  out->push_back(static_cast<uint8_t>(addr));
  append_le16(out, static_cast<uint16_t>(url.size()));
  out->insert(out->end(), url.rbegin(), url.rend());
  out->push_back(static_cast<uint8_t>(mcu_id));
  return true;
}

// --- decoding ---------------------------------------------------------------------------------------

std::string hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Accepts both letter cases. Odd length fails before *out is touched, while a bad character leaves
// the bytes decoded so far. "3A" gives 3 << 4 | 10, which is 0x3A.
bool unhex(const std::string& text, Bytes* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v[2];
    for (int k = 0; k < 2; ++k) {
      char c = text[i + static_cast<size_t>(k)];
      v[k] = c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
      if (v[k] < 0) return false;
    }
    out->push_back(static_cast<uint8_t>(v[0] << 4 | v[1]));
  }
  return true;
}

// Recognises both forms of telemetry and refuses everything else. A false return may still have
// changed out->imei, so read *out after true alone.
bool telemetry_of(const Message& m, TelemetryRecord* out) {
  const std::string resp = std::string(cloud::kTopicIotResp) + "/";
  if (m.topic.rfind(resp, 0) == 0) {
    Bytes r(m.payload.begin(), m.payload.end());
    if (!stored_record_ok(r)) return false;
    out->imei = m.topic.substr(resp.size());
    out->record.assign(r.begin() + kOffStoredRecord, r.begin() + kOffStoredRecord + cloud::kTelemetryLen);
    out->stored = true;
    out->made_utc = cloud::get_le32(r.data() + kOffStoredTime);
    return true;
  }
  std::string rest;
  Bytes f;
  if (!split_topic(m.topic, &out->imei, &rest) || rest != "common/data/" || !unhex(m.payload, &f) ||
      f.size() != cloud::kTelemetryLen) {
    return false;
  }
  out->record = f;
  out->stored = false;
  out->made_utc = 0;
  return true;
}

bool field_value(const Bytes& record, const char* name, int64_t* value) {
  for (const cloud::Field& fl : cloud::kTelemetryFields) {
    if (std::strcmp(fl.name, name) != 0) continue;
    if (record.size() < static_cast<size_t>(fl.offset) + fl.width) return false;
    const uint8_t* p = record.data() + fl.offset;
    if (all_ff(p, fl.width)) return false;
    uint32_t v = cloud::get_le(p, fl.width);
    if (fl.type == cloud::FieldType::kSigned || fl.type == cloud::FieldType::kCopied) {
      *value = fl.width == 4   ? static_cast<int32_t>(v)
               : fl.width == 2 ? static_cast<int16_t>(v)
                               : static_cast<int8_t>(v);
    } else {
      *value = v;
    }
    return true;
  }
  return false;
}

std::string to_json(const Message& m) {
  Json out;
  out["topic"] = m.topic;
  if (m.received_utc != 0) out["received_utc"] = iso(m.received_utc);
  std::string imei, rest;
  Bytes f;
  const std::string resp = std::string(cloud::kTopicIotResp) + "/";
  if (m.topic.rfind(resp, 0) == 0) {
    offline_json(&out, m.topic.substr(resp.size()), m.payload);
    return line_of(out);
  }
  if (!split_topic(m.topic, &imei, &rest)) {
    out["kind"] = "other";
    out["payload_hex"] = hex(Bytes(m.payload.begin(), m.payload.end()));
    return line_of(out);
  }
  out["imei"] = imei;
  if (!unhex(m.payload, &f) || f.size() < cloud::kHeaderLen) {
    out["kind"] = "not_a_frame";
    out["error"] = "payload is not a frame";
    out["payload_hex"] = hex(Bytes(m.payload.begin(), m.payload.end()));
    return line_of(out);
  }
  out["message_id"] = cloud::get_le32(f.data() + cloud::kOffMessageId);
  if (rest == "common/data/" && f.size() == cloud::kTelemetryLen) {
    out["kind"] = "telemetry";
    telemetry_json(&out, f);
  } else if (rest.rfind("cmd/response/", 0) == 0 && f.size() >= cloud::kOffCmdBody) {
    uint16_t cmd = cloud::get_le16(f.data() + cloud::kOffCmdId);
    uint16_t n = cloud::get_le16(f.data() + cloud::kOffCmdDataLen);
    Bytes body(f.begin() + cloud::kOffCmdBody, f.end());
    out["kind"] = "cmd_response";
    out["request_id"] = last_level(m.topic);
    out["target"] = f[cloud::kOffCmdTarget];
    out["cmd_id"] = cmd;
    out["cmd"] = cmd_name(cmd);
    out["body_len"] = n;
    out["body_hex"] = hex(body);
    if (cmd != cloud::kCmdDiagnosis && !body.empty()) {
      out["result"] = body.size() >= 2 ? cloud::get_le16(body.data()) : body[0];
    }
  } else if (rest.rfind("extra_data/response/", 0) == 0 && f.size() == cloud::kExtraLen) {
    out["kind"] = "extra_data_response";
    out["request_id"] = last_level(m.topic);
    extra_json(&out, f);
  } else if (rest.rfind("ota/response/", 0) == 0 && f.size() == cloud::kOtaRespLen) {
    out["kind"] = "ota_response";
    out["request_id"] = last_level(m.topic);
    out["target"] = f[cloud::kOffOtaTarget];
    out["result"] = f[cloud::kOffOtaRespResult];
  } else {
    out["kind"] = "unknown";
    out["frame_hex"] = hex(f);
  }
  return line_of(out);
}

std::string timeout_json(const std::string& topic, const std::string& request_id, int waited_s,
                         uint32_t now_utc) {
  Json out;
  out["topic"] = topic;
  out["received_utc"] = iso(now_utc);
  out["kind"] = "timeout";
  out["request_id"] = request_id;
  out["waited_s"] = waited_s;
  out["error"] = "no response within " + std::to_string(waited_s) + " s";
  return line_of(out);
}

bool valid_imei(const std::string& imei) {
  if (imei.size() != 15) return false;
  for (char c : imei) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The kind of response comes from its topic; cmd and request_body matter for command responses
// alone. The command id inside the frame is not compared, so the caller must pass the request this
// response belongs to.
bool confirmed(const Message& response, uint16_t cmd, const Bytes& request_body) {
  Bytes f;
  std::string imei, rest;
  if (!split_topic(response.topic, &imei, &rest) || !unhex(response.payload, &f)) return false;
  if (rest.rfind("extra_data/response/", 0) == 0) return f.size() == cloud::kExtraLen;
  if (rest.rfind("ota/response/", 0) == 0)
    return f.size() == cloud::kOtaRespLen && f[cloud::kOffOtaRespResult] == 1;
  if (f.size() < cloud::kOffCmdBody) return false;
  Bytes body(f.begin() + cloud::kOffCmdBody, f.end());
  if (cmd == cloud::kCmdDiagnosis) return body == request_body;
  // Accepts a one-byte or a wider result of 1: 01 and 01 00 confirm, while 01 01, 00 and an empty
  // body do not.
  return !body.empty() && body[0] == 1 && (body.size() < 2 || body[1] == 0);
}

}  // namespace iotcloud
