#include "cloud/queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/modes.h"
#include "cloud/cmd.h"
#include "cloud/extra.h"
#include "cloud/hex_text.h"
#include "cloud/mqtt.h"
#include "cloud/respond.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/forever.h"
#include "platform/thread.h"
#include "update/ota.h"

namespace {

enum BufState : uint8_t { kFree = 0, kTaken = 1, kReady = 2 };

constexpr auto kIdleWake = std::chrono::seconds(10);
// Hex text takes two characters for each decoded byte, so a longer payload could not fit the data
// field.
constexpr size_t kMaxPayloadChars = 2 * kCloudDataSize;

struct Route {
  const char* key;
  cloud_route_fn builtin;
};
// Tested in this order: a topic holding "extra_data" is extra data even when its identifier
// contains "cmd". The adv topic (and anything else) matches none and is dropped unhandled.
constexpr Route kRoutes[] = {
    {"extra_data", post_iot_extra_message},
    {"cmd", iot_cmd_task_handle},
    {"ota", iot_ota_task_handle},
};
constexpr int kRouteCount = static_cast<int>(sizeof kRoutes / sizeof kRoutes[0]);
std::atomic<cloud_route_fn> g_route_override[kRouteCount] = {};

cloud_recv_info_t* g_pool = nullptr;  // allocated once at start-up
BufState g_state[kCloudPoolSize] = {};
std::mutex g_queue_mutex;
Forever<std::condition_variable> g_queue_cv;  // the receive thread waits on it for ever
// Guarded by g_queue_mutex. It records a push made while the receive thread was busy, so that the
// next wait returns at once instead of missing the notification.
bool g_signalled = false;

std::mutex g_body_mutex;
uint8_t g_body[kCloudDataSize];

std::atomic<int> g_dropped{0};
std::once_flag g_init_once;

void init_pool() {
  // The pool is allocated once and kept; a repeated call only marks its buffers free again, so
  // none may be in use at that time.
  std::call_once(g_init_once, [] { g_pool = new cloud_recv_info_t[kCloudPoolSize]; });
  std::lock_guard<std::mutex> lk(g_queue_mutex);
  for (int i = 0; i < kCloudPoolSize; ++i) g_state[i] = kFree;
}

int index_of(const cloud_recv_info_t* buf) {
  for (int i = 0; i < kCloudPoolSize; ++i) {
    if (&g_pool[i] == buf) return i;
  }
  return -1;
}

void drop(const char* why) {
  g_dropped.fetch_add(1, std::memory_order_relaxed);
  mlog(0, "%d/%s cloud message dropped: %s\n", __LINE__, __func__, why);
}

// The buffer stays kReady while it is handled, which keeps get_new_cloudbuf from giving it out
// again. A second thread calling this would get the same buffer, so only one thread may drain the
// queue.
cloud_recv_info_t* take_ready() {
  std::lock_guard<std::mutex> lk(g_queue_mutex);
  for (int i = 0; i < kCloudPoolSize; ++i) {
    if (g_state[i] == kReady) {
      std::printf("get_new_data_cloudbuf: %d,%x,%x\r\n", i, 0u, static_cast<unsigned>(g_state[i]));
      return &g_pool[i];
    }
  }
  return nullptr;
}

// Cuts the identifier after "request/" up to a blank or the end. False when the topic cannot
// be routed (no "request", nothing after it, or an identifier too long for its field).
bool request_id(const char* topic, char* id) {
  const char* pos = std::strstr(topic, "request");
  if (pos == nullptr) {
    std::printf("!pos \r");
    return false;
  }
  std::printf("pos :%s \r\n", pos);
  // The search starts at the first "request" but needs the slash: "a/request/42 x" gives "42".
  // Only a blank ends the identifier, so "request/42/b" gives "42/b".
  const char* p = std::strstr(pos, "request/");
  size_t n = 0;
  if (p != nullptr) {
    p += sizeof "request/" - 1;
    n = std::strcspn(p, " ");
  }
  if (n == 0) {
    std::printf("!ret \r");
    std::printf("id: %s\r\n", "");
    return false;
  }
  // The terminator needs a place too: 31 characters are accepted, 32 are refused.
  if (n >= kRequestIdSize) {
    drop("request identifier too long");
    return false;
  }
  std::memcpy(id, p, n);
  id[n] = '\0';
  return true;
}

void route(const cloud_recv_info_t* buf) {
  char id[kRequestIdSize] = {};
  if (!request_id(buf->topic, id)) return;
  for (int r = 0; r < kRouteCount; ++r) {
    if (std::strstr(buf->topic, kRoutes[r].key) == nullptr) continue;
    std::printf(" ## %s \r", kRoutes[r].key);
    // The override is read again for each message, so a replaced handler takes effect from the
    // next one. The first matching key ends the search, whatever its handler returns.
    cloud_route_fn fn = g_route_override[r].load(std::memory_order_acquire);
    if (fn == nullptr) fn = kRoutes[r].builtin;
    if (fn != nullptr) fn(id, buf->data, buf->data_len);
    return;
  }
}

// The received frame on the console; a command may carry broker credentials, which are masked.
uint8_t g_shown[kCloudDataSize];
void dump_data(const cloud_recv_info_t* buf) {
  // Follows the order of kRoutes: a topic holding both keys goes to the extra-data handler, so it
  // is not treated as a command here either.
  bool cmd = std::strstr(buf->topic, "extra_data") == nullptr && std::strstr(buf->topic, "cmd") != nullptr;
  if (!cmd) {
    dhex("--->>> data <<<---", buf->data, buf->data_len);
    return;
  }
  int n = cmd_printable_copy(buf->data, buf->data_len, g_shown, static_cast<int>(sizeof g_shown));
  dhex("--->>> data <<<---", g_shown, n);
}

void handle_cloud_recv_loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(g_queue_mutex);
      // One signal may stand for several messages, which is why the drain after it runs until
      // nothing is ready. The drain also runs when the wait times out without a signal.
      platform::wait_for(*g_queue_cv, lk, kIdleWake, [] { return g_signalled; });
      g_signalled = false;
    }
    handle_cloud_recv_task();
  }
}

}  // namespace

int init_ardel_handle() {
  init_pool();
  set_ota_mode(0);
  int rc = platform::start_thread("iot-cloud-rx", handle_cloud_recv_loop);
  if (rc != 0) mlog(0, "%d/%s cloud receive thread not started: %d\n", __LINE__, __func__, rc);
  return 1;
}

void cloud_queue_init_for_test() {
  init_pool();
  g_dropped.store(0);
}

void cloud_queue_set_route_for_test(int r, cloud_route_fn fn) {
  if (r >= 0 && r < kRouteCount) g_route_override[r].store(fn, std::memory_order_release);
}

int cloud_queue_dropped() { return g_dropped.load(std::memory_order_relaxed); }

cloud_recv_info_t* get_new_cloudbuf() {
  if (g_pool == nullptr) return nullptr;
  std::lock_guard<std::mutex> lk(g_queue_mutex);
  for (int i = 0; i < kCloudPoolSize; ++i) {
    if (g_state[i] == kFree) {
      // Zeroed before use, so no topic or data of the previous message is left behind a shorter
      // new one.
      std::memset(&g_pool[i], 0, sizeof g_pool[i]);
      g_state[i] = kTaken;
      std::printf("get_new_cloudbuf: %d,%x,%x\r\n", i, 0u, static_cast<unsigned>(g_state[i]));
      return &g_pool[i];
    }
  }
  return nullptr;
}

void free_new_cloudbuf(cloud_recv_info_t* buf) {
  if (g_pool == nullptr) return;
  std::lock_guard<std::mutex> lk(g_queue_mutex);
  // A pointer that is not the start of a pool buffer, null included, is ignored.
  int i = index_of(buf);
  if (i < 0) return;
  g_state[i] = kFree;
  std::printf("  -free_new_cloudbuf--- %d,%x\r\n", i, 0u);
}

void dev_yun_recv_handler(const char* topic, const uint8_t* payload, int len) {
  if (topic == nullptr || payload == nullptr) return;
  // What does not fit the buffer's fields is dropped whole: a cut topic or payload would be
  // routed or answered as something the cloud never sent.
  if (std::strlen(topic) >= kCloudTopicSize) {
    drop("topic too long");
    return;
  }
  if (len < 0 || static_cast<size_t>(len) > kMaxPayloadChars) {
    drop("payload too long");
    return;
  }
  cloud_recv_info_t* buf = get_new_cloudbuf();
  if (buf == nullptr) {
    std::printf(" cloud get new buf failed ");
    drop("no free receive buffer");
    return;
  }
  // The buffer is kTaken here, so neither the drain nor another taker touches it and it can be
  // filled without the lock.
  std::memcpy(buf->topic, topic, std::strlen(topic) + 1);
  int n = at_chars_to_hex(reinterpret_cast<const char*>(payload), len, buf->data,
                          static_cast<int>(sizeof buf->data));
  // A payload that does not decode is still queued, with length 0 and cleared data, so its handler
  // is called and can see that nothing usable came.
  if (n <= 0) {
    std::memset(buf->data, 0, sizeof buf->data);
    n = 0;
  }
  buf->data_len = n;
  std::lock_guard<std::mutex> lk(g_queue_mutex);
  int i = index_of(buf);
  // Set only after topic, data and length are complete: from here on the receive thread may read
  // the buffer.
  g_state[i] = kReady;
  std::printf("push_cloudbuf_to_handle: %d,%x \r\n", i, 0u);
  g_signalled = true;
  g_queue_cv->notify_one();
}

void handle_cloud_recv_task() {
  if (g_pool == nullptr) return;
  for (;;) {
    cloud_recv_info_t* buf = take_ready();
    if (buf == nullptr) return;
    std::printf(" topic: %s \r\n", buf->topic);
    dump_data(buf);
    route(buf);
    free_new_cloudbuf(buf);
  }
}

uint8_t* get_request_cmdValue(const uint8_t* body, int len, int* out_len) {
  std::lock_guard<std::mutex> lk(g_body_mutex);
  // Cleared before the copy, so body must not point into g_body itself. The returned bytes last
  // until the next call, which overwrites them for both handlers.
  std::memset(g_body, 0, sizeof g_body);
  int n = len;
  if (n < 0 || body == nullptr) n = 0;
  if (static_cast<size_t>(n) > sizeof g_body) n = static_cast<int>(sizeof g_body);
  if (n > 0) std::memcpy(g_body, body, static_cast<size_t>(n));
  if (out_len != nullptr) *out_len = n;
  return g_body;
}
