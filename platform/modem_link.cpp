// Requests to the modem's services and the delivery thread of their indications.
#include "platform/modem_link.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/forever.h"
#include "platform/simlink.h"
#include "platform/thread.h"

namespace modem_link {
namespace {

// Requests run on the caller's thread and go to the test transport when one is set, otherwise to
// the platform socket. Indications come back through a fixed ring: inject copies them in, and a
// single delivery thread copies them out and calls the service's handler with the lock released.
// The ring, the handler table and the delivery flag share one lock and one condition variable. The
// thread is started on demand by subscribe or inject.
struct Pending {
  uint8_t service;
  uint16_t indication;
  uint16_t len;
  uint8_t payload[kMaxIndication];
};

// The queue lives for the process; entries are copied in and out, never allocated.
struct Queue {
  std::mutex lock;
  std::condition_variable cv;
  Pending items[kQueueDepth];
  size_t head = 0;
  size_t count = 0;
  // Stays true until the handler has returned; with count alone, drain could finish while the last
  // handler still runs.
  bool delivering = false;
  bool thread_started = false;
  IndicationFn handlers[simlink::kServiceCount] = {};
};
// The delivery thread waits on it until the process ends.
Queue& queue() {
  static Forever<Queue> q;
  return *q;
}

std::atomic<RequestFn> g_transport{nullptr};

void* delivery_main(void*) {
  Queue& q = queue();
  static Pending current;  // only this thread touches it
  for (;;) {
    IndicationFn fn = nullptr;
    {
      std::unique_lock<std::mutex> l(q.lock);
      q.delivering = false;
      q.cv.notify_all();
      q.cv.wait(l, [&] { return q.count > 0; });
      // Copied before the lock is released, because inject may then reuse the slot.
      current = q.items[q.head];
      q.head = (q.head + 1) % kQueueDepth;
      --q.count;
      q.delivering = true;
      fn = current.service < simlink::kServiceCount ? q.handlers[current.service] : nullptr;
    }
    // Runs unlocked, so a handler may call subscribe or inject; drain called from here would wait
    // forever.
    if (fn != nullptr) fn(current.service, current.indication, current.payload, current.len);
  }
  return nullptr;
}

// Called with the lock held.
void start_thread_locked(Queue& q) {
  if (q.thread_started) return;
  // After a failed start the flag stays false, so the next call tries again.
  if (platform::start_thread("modem_ind", delivery_main) == 0) q.thread_started = true;
}

void from_socket(uint8_t service, uint16_t indication, const uint8_t* payload, size_t len, void*) {
  inject(service, indication, payload, len);
}

}  // namespace

int request(uint8_t service, uint16_t message, const void* payload, size_t len, int32_t* result, void* answer,
            size_t answer_cap, size_t* answer_len, std::chrono::milliseconds timeout) {
  RequestFn fn = g_transport.load();
  if (fn != nullptr)
    return fn(service, message, payload, len, result, answer, answer_cap, answer_len, timeout);
  if (simlink::connect() != 0) return simlink::kErrNotConnected;
  return simlink::request(service, message, payload, len, result, answer, answer_cap, answer_len, timeout);
}

bool available() { return g_transport.load() != nullptr || simlink::connect() == 0; }

void subscribe(uint8_t service, IndicationFn fn) {
  if (service >= simlink::kServiceCount) return;
  Queue& q = queue();
  {
    std::lock_guard<std::mutex> l(q.lock);
    q.handlers[service] = fn;
    start_thread_locked(q);
  }
  simlink::on_indication(service, fn != nullptr ? from_socket : nullptr, nullptr);
}

void set_transport_for_test(RequestFn fn) { g_transport.store(fn); }

void inject(uint8_t service, uint16_t indication, const uint8_t* payload, size_t len) {
  Queue& q = queue();
  std::lock_guard<std::mutex> l(q.lock);
  if (len > kMaxIndication || (len > 0 && payload == nullptr)) return;
  if (q.count == kQueueDepth) {
    std::fprintf(stderr, "modem indication %u/%u dropped: queue full\n", service, indication);
    return;
  }
  // First free slot, wrapping at the end: head 30 and count 5 give (30 + 5) % 32 = 3.
  Pending& p = q.items[(q.head + q.count) % kQueueDepth];
  p.service = service;
  p.indication = indication;
  p.len = static_cast<uint16_t>(len);
  if (len > 0) std::memcpy(p.payload, payload, len);
  ++q.count;
  start_thread_locked(q);
  // Wakes all waiters, since drain waits on the same variable and a single wake-up could reach it
  // instead of the delivery thread.
  q.cv.notify_all();
}

void drain() {
  Queue& q = queue();
  std::unique_lock<std::mutex> l(q.lock);
  q.cv.wait(l, [&] { return q.count == 0 && !q.delivering; });
}

}  // namespace modem_link
