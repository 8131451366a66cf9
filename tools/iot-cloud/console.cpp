/*
 * Talks to an MQTT broker as the cloud side, builds binary request frames and turns received
 * payloads into JSON text. The Paho callbacks run on the library's threads and hand messages and
 * completions to the caller through queue_ and done_, both guarded by mutex_ and signalled by cv_.
 * There is one done_ slot, so connect, subscribe and publish must run one at a time on a Link.
 * Request builders start from a common header of version and message id. Decoders pick the layout
 * by topic and check the length before reading at fixed offsets.
 */
#include "iot-cloud/console.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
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

void json_string(std::string* out, const std::string& s) {
  *out += '"';
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and pass
  // the c < 0x20 test with a sign-extended value for %04x.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      *out += buf;
    } else {
      *out += static_cast<char>(c);
    }
  }
  *out += '"';
}

void key(std::string* out, const char* k) {
  // An object that holds just its opening brace has size 1, so its first key gets no comma and
  // later keys do.
  if (out->size() > 1) *out += ',';
  json_string(out, k);
  *out += ':';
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

// Appends one key per named field. The field offsets are not checked against f here, so callers
// must pass a full record of kTelemetryLen bytes.
void telemetry_json(std::string* out, const Bytes& f) {
  for (const cloud::Field& fl : cloud::kTelemetryFields) {
    if (fl.type == cloud::FieldType::kFiller) continue;
    key(out, fl.name);
    const uint8_t* p = f.data() + fl.offset;
    // Tested before the sign is applied, so a signed field holding -1 in full width reads as no
    // data.
    if (all_ff(p, fl.width)) {
      *out += "null";  // no data
      continue;
    }
    uint32_t v = cloud::get_le(p, fl.width);
    if (fl.type == cloud::FieldType::kSigned) {
      // Narrowing to the field's own width first makes the sign bit count: a two-byte 0xFFFE
      // becomes -2, where the plain 32-bit value would print 65534.
      int64_t s = fl.width == 4   ? static_cast<int32_t>(v)
                  : fl.width == 2 ? static_cast<int16_t>(v)
                                  : static_cast<int8_t>(v);
      *out += std::to_string(s);
    } else {
      *out += std::to_string(v);
    }
  }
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
std::string offline_json(const std::string& imei, const std::string& payload) {
  std::string out;
  key(&out, "imei");
  json_string(&out, imei);
  Bytes r(payload.begin(), payload.end());
  const bool stored = stored_record_ok(r);
  // Anything that fails the check is still shown, as raw hex, so no record is dropped for being
  // unfamiliar.
  if (!stored) {
    key(&out, "kind");
    json_string(&out, "offline_record");
    key(&out, "payload_hex");
    json_string(&out, hex(r));
    return out;
  }
  // The fixed offsets can be read without further checks because stored_record_ok has confirmed
  // the exact length.
  const uint32_t t = cloud::get_le32(r.data() + kOffStoredTime);
  key(&out, "kind");
  json_string(&out, "stored_telemetry");
  key(&out, "time");
  out += std::to_string(t);
  key(&out, "time_utc");
  time_t tt = static_cast<time_t>(t);
  tm utc{};
  char iso[32];
  gmtime_r(&tt, &utc);
  std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &utc);
  json_string(&out, iso);
  telemetry_json(&out,
                 Bytes(r.begin() + kOffStoredRecord, r.begin() + kOffStoredRecord + cloud::kTelemetryLen));
  return out;
}

// Reads at fixed offsets without checking them, so f must be a full frame of kExtraLen bytes,
// which to_json verifies.
void extra_json(std::string* out, const Bytes& f) {
  for (const cloud::Span& s : cloud::kExtraFields) {
    key(out, s.name);
    const uint8_t* p = f.data() + s.offset;
    if (all_ff(p, s.width)) {
      *out += "null";
      continue;
    }
    Bytes b(p, p + s.width);
    if (s.text) {
      std::string t;
      for (uint8_t c : b) {
        // Text fields have a fixed width and are padded, so the text ends at the first 00 or FF. A
        // field without either uses its whole width.
        if (c == 0 || c == 0xFF) break;
        t += static_cast<char>(c);
      }
      json_string(out, t);
    } else {
      json_string(out, hex(b));
    }
  }
}

}  // namespace

// --- Link -------------------------------------------------------------------------------------------

Link::~Link() { close(); }

// Called by Paho on its own thread. The topic and payload are copied out before both are freed,
// and returning 1 tells the library the message was taken, which makes freeing them this
// function's duty.
int Link::on_message(void* ctx, char* topic, int topic_len, MQTTAsync_message* m) {
  auto* self = static_cast<Link*>(ctx);
  Message msg;
  // Paho passes length 0 for an ordinary zero-terminated topic and a real length when the topic
  // has embedded zeros.
  msg.topic = topic_len > 0 ? std::string(topic, static_cast<size_t>(topic_len)) : std::string(topic);
  msg.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
  {
    std::lock_guard<std::mutex> lk(self->mutex_);
    self->queue_.push_back(std::move(msg));
  }
  // Signalled after the lock is released, so a woken reader does not block at once on the mutex.
  self->cv_.notify_all();
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  return 1;
}

// Records the reason and does not reconnect. Messages already queued can still be taken with
// next().
void Link::on_lost(void* ctx, char*) {
  auto* self = static_cast<Link*>(ctx);
  std::lock_guard<std::mutex> lk(self->mutex_);
  self->error_ = "connection lost";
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

// Bridges Paho's C callbacks to the private done_. The context pointer is the Link itself, so the
// Link must outlive its client; the destructor sees to that order by calling close().
struct LinkAccess {
  static void ok(void* ctx, MQTTAsync_successData*) { finish(static_cast<Link*>(ctx), 1); }
  static void fail(void* ctx, MQTTAsync_failureData*) { finish(static_cast<Link*>(ctx), -1); }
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
  // Drops an earlier connection first, so connect() may be called again on the same Link without
  // leaking the old client.
  close();
  host_ = host;
  port_ = port;
  std::string uri = "tcp://" + host + ":" + std::to_string(port);
  // A broker disconnects an existing client when another arrives with the same id, so a random id
  // lets several consoles run side by side. At most 10 + 12 = 22 characters, within the 23 that
  // MQTT 3.1.1 brokers must accept.
  std::string id = "iot-cloud-" + std::to_string(random64() % 1000000000000ULL);
  if (MQTTAsync_create(&client_, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
      MQTTASYNC_SUCCESS) {
    error_ = "cannot create the client for " + uri;
    client_ = nullptr;
    return false;
  }
  MQTTAsync_setCallbacks(client_, this, on_lost, on_message, nullptr);
  MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
  o.keepAliveInterval = kKeepAliveS;
  o.cleansession = 1;
  // The cast drops fractions and the added second makes up for it, so the library's limit lies
  // past the one in wait_done: 5000 ms gives 6, and 500 ms gives 1 rather than 0.
  o.connectTimeout = static_cast<int>(duration_cast<seconds>(timeout).count()) + 1;
  // Empty credentials stay unset, so the broker sees an anonymous login instead of an empty name.
  if (!user.empty()) o.username = user.c_str();
  if (!pass.empty()) o.password = pass.c_str();
  o.onSuccess = LinkAccess::ok;
  o.onFailure = LinkAccess::fail;
  o.context = this;
  // After a refusal client_ is still allocated; the next connect() or close() releases it.
  if (MQTTAsync_connect(client_, &o) != MQTTASYNC_SUCCESS || !wait_done(timeout)) {
    error_ = "broker " + uri + " did not accept the connection";
    return false;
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

// Does nothing without a client, so it can be called repeatedly and again from the destructor. The
// queue is left as it is.
void Link::close() {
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

// Replaces whatever f held with the 4 version bytes and the message id, lowest byte first:
// 0x01020304 is sent as 04 03 02 01.
static void header(Bytes* f, uint32_t message_id) {
  f->assign(cloud::kIoTVersion, cloud::kIoTVersion + 4);
  for (int i = 0; i < 4; ++i) f->push_back(static_cast<uint8_t>(message_id >> (8 * i)));
}

// After the 8 header bytes come the target, the command and the body length, both low byte first,
// so the body starts at byte 13. The length field has 16 bits, so a body must not exceed 65535
// bytes.
Bytes cmd_frame(uint32_t message_id, uint8_t target, uint16_t cmd, const Bytes& body) {
  Bytes f;
  header(&f, message_id);
  f.push_back(target);
  f.push_back(static_cast<uint8_t>(cmd));
  f.push_back(static_cast<uint8_t>(cmd >> 8));
  f.push_back(static_cast<uint8_t>(body.size()));
  f.push_back(static_cast<uint8_t>(body.size() >> 8));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// *cmd is set on success alone, but *body may hold leftover bytes after a bad echo argument, so
// use neither when this returns false.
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
  // The word count is part of each test, and on_off rejects other words, so "lock now" or "light
  // dim" falls through to the unknown command error.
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
    // Requires the whole word to be a number: an empty word, "30s" and "256" are refused. A value
    // too large for long is clamped by strtol and fails the upper bound.
    if (end == w[1].c_str() || *end != '\0' || n < 0 || n > 255) {
      *error = "interval takes 0 to 255 seconds";
      return false;
    }
    *cmd = cloud::kCmdReportInterval;
    *body = {static_cast<uint8_t>(n)};
  } else if (w.size() == 2 && w[0] == "echo") {
    // unhex accepts an empty string, so emptiness is tested separately.
    if (!unhex(w[1], body) || body->empty()) {
      *error = "echo takes hex bytes";
      return false;
    }
    *cmd = cloud::kCmdDiagnosis;
  } else if (w.size() == 2 && w[0] == "switch-server") {
    *cmd = cloud::kCmdSwitchServers;
    body->assign(w[1].rbegin(), w[1].rend());  // the unit reads the text reversed
  } else {
    *error = "unknown command";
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
  // Names are tried first, then a number for targets without one. Base 0 also takes hexadecimal
  // and octal, so "8", "0x8" and "010" all mean 8.
  if (addr < 0) {
    char* end = nullptr;
    long v = std::strtol(target.c_str(), &end, 0);
    if (end != target.c_str() && *end == '\0' && v >= 0 && v <= 255) addr = static_cast<int>(v);
  }
  // Leaves room for the bytes ahead of the URL and the one id byte after it, so the finished frame
  // fits in kMaxFrame. Checked before anything is written, so *out is unchanged on failure.
  if (addr < 0 || url.empty() || url.size() > cloud::kMaxFrame - cloud::kOffOtaAddress - 1) {
    *error = "ota takes a target (mc, display, opencpu, ble, gd32 or a number) and a URL";
    return false;
  }
  header(out, message_id);
  out->push_back(static_cast<uint8_t>(addr));
  out->push_back(static_cast<uint8_t>(url.size()));
  out->push_back(static_cast<uint8_t>(url.size() >> 8));
  // Sent back to front: "http" goes out as "ptth".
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

// Leaves *value alone when it returns false, for an unknown name, a record too short for the field
// or a field without data. Callers can rely on that to keep a default.
bool field_value(const Bytes& record, const char* name, int64_t* value) {
  for (const cloud::Field& fl : cloud::kTelemetryFields) {
    if (std::strcmp(fl.name, name) != 0) continue;
    if (record.size() < static_cast<size_t>(fl.offset) + fl.width) return false;
    const uint8_t* p = record.data() + fl.offset;
    if (all_ff(p, fl.width)) return false;
    uint32_t v = cloud::get_le(p, fl.width);
    if (fl.type == cloud::FieldType::kSigned) {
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
  std::string out = "{";
  key(&out, "topic");
  json_string(&out, m.topic);
  std::string imei, rest;
  Bytes f;
  const std::string resp = std::string(cloud::kTopicIotResp) + "/";
  if (m.topic.rfind(resp, 0) == 0) return out + offline_json(m.topic.substr(resp.size()), m.payload) + "}";
  if (!split_topic(m.topic, &imei, &rest)) {
    key(&out, "kind");
    json_string(&out, "other");
    key(&out, "payload_hex");
    json_string(&out, hex(Bytes(m.payload.begin(), m.payload.end())));
    return out + "}";
  }
  key(&out, "imei");
  json_string(&out, imei);
  // A frame too short for its header is reported as an error here, which makes the message id
  // below readable for the branches after it.
  if (!unhex(m.payload, &f) || f.size() < cloud::kHeaderLen) {
    key(&out, "error");
    json_string(&out, "payload is not a frame");
    return out + "}";
  }
  key(&out, "message_id");
  out += std::to_string(cloud::get_le32(f.data() + cloud::kOffMessageId));
  // Each branch needs both its topic and a fitting length. A known topic with an unexpected length
  // ends in the last branch, where the frame is shown as hex.
  if (rest == "common/data/" && f.size() == cloud::kTelemetryLen) {
    key(&out, "kind");
    json_string(&out, "telemetry");
    telemetry_json(&out, f);
  } else if (rest.rfind("cmd/response/", 0) == 0 && f.size() >= cloud::kOffCmdBody) {
    uint16_t cmd = cloud::get_le16(f.data() + cloud::kOffCmdId);
    // This is the length the frame claims; the body itself is taken to the end of the frame.
    // Printing both lets a mismatch show.
    uint16_t n = cloud::get_le16(f.data() + cloud::kOffCmdDataLen);
    Bytes body(f.begin() + cloud::kOffCmdBody, f.end());
    key(&out, "kind");
    json_string(&out, "cmd_response");
    key(&out, "request_id");
    json_string(&out, last_level(m.topic));
    key(&out, "target");
    out += std::to_string(f[cloud::kOffCmdTarget]);
    key(&out, "cmd_id");
    out += std::to_string(cmd);
    key(&out, "cmd");
    json_string(&out, cmd_name(cmd));
    key(&out, "body_len");
    out += std::to_string(n);
    key(&out, "body_hex");
    json_string(&out, hex(body));
    // A diagnosis response carries echoed bytes, not a result, so none is printed. Otherwise two
    // bytes are read low byte first, and 01 00 gives 1; a single byte stands for itself.
    if (cmd != cloud::kCmdDiagnosis && !body.empty()) {
      key(&out, "result");
      out += std::to_string(body.size() >= 2 ? cloud::get_le16(body.data()) : body[0]);
    }
  } else if (rest.rfind("extra_data/response/", 0) == 0 && f.size() == cloud::kExtraLen) {
    key(&out, "kind");
    json_string(&out, "extra_data_response");
    key(&out, "request_id");
    json_string(&out, last_level(m.topic));
    extra_json(&out, f);
  } else if (rest.rfind("ota/response/", 0) == 0 && f.size() == cloud::kOtaRespLen) {
    key(&out, "kind");
    json_string(&out, "ota_response");
    key(&out, "request_id");
    json_string(&out, last_level(m.topic));
    key(&out, "target");
    out += std::to_string(f[cloud::kOffOtaTarget]);
    key(&out, "result");
    out += std::to_string(f[cloud::kOffOtaRespResult]);
  } else {
    key(&out, "kind");
    json_string(&out, "unknown");
    key(&out, "frame_hex");
    json_string(&out, hex(f));
  }
  return out + "}";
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
