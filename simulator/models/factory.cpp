// The factory and dealer test tool on ttyHSL3 (address 0x09): it sends the unit a query and
// waits for the frame with the same id addressed back to it (from the unit, or relayed by the
// MCU or the GD32 board while the unit is in factory mode).
//
//   iot-sim ctl model factory query ID [HEX]   ID in hex (F400), HEX the payload; prints the
//                                              decoded answer, or "no answer" after the wait
//   iot-sim ctl model factory send HEX         raw bytes to the unit (a frame, noise, half a frame)
//   iot-sim ctl model factory wait MS          how long a query waits (default 1500)
//   iot-sim ctl model factory rx [clear]       what the tool received: `total N`, then per frame
//                                              `rx MS SS IIII HEX` (ms since iot-sim started)
//
// A query's reply is "again model factory result SEQ" until the answer is in or the wait is over
// (simctl::call follows it), so the loop never blocks.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/le.h"
#include "link/frame.h"
#include "simulator/bike/text.h"
#include "simulator/model.h"
#include "simulator/ports.h"

namespace {

using Clock = std::chrono::steady_clock;
using simbike::Text;
using simbike::text_add;
using simbike::text_err;

constexpr uint8_t kToolAddr = 0x09;
constexpr int kQueries = 16;  // queries remembered (by sequence number)
constexpr int kRxLog = 64;    // frames remembered of what the tool received
constexpr int kRxKeep = 272;  // bytes kept of each (a 255-byte frame plus room)

struct Query {
  uint32_t seq = 0;
  uint16_t id = 0;
  Clock::time_point sent{};
  bool answered = false;
  uint8_t answer[kRxKeep] = {};
  int answer_len = 0;
  Clock::time_point at{};
};

struct RxEntry {
  Clock::time_point at{};
  uint8_t f[kRxKeep] = {};
  int len = 0;
  int full_len = 0;
};

struct State {
  Clock::time_point epoch = Clock::now();
  uint8_t buf[kFactoryAssembly.buffer] = {};
  FrameAssembler a;
  Clock::time_point last_byte{};
  Query q[kQueries];
  uint32_t next_seq = 1;
  RxEntry rx[kRxLog];
  uint32_t rx_total = 0;
  int wait_ms = 1500;
};
State* g = nullptr;

long long ms_of(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - g->epoch).count();
}

int from_hex(const char* s, uint8_t* out, int cap) {
  int n = 0;
  for (size_t i = 0; s[i] != '\0';) {
    if (s[i] == ' ' || s[i] == ':') {
      ++i;
      continue;
    }
    char pair[3] = {s[i], s[i + 1], 0};
    if (pair[1] == '\0' || n >= cap) return -1;
    char* end = nullptr;
    long v = std::strtol(pair, &end, 16);
    if (*end != '\0') return -1;
    out[n++] = static_cast<uint8_t>(v);
    i += 2;
  }
  return n;
}

void on_frame(const uint8_t* f, int len, Clock::time_point now) {
  RxEntry& e = g->rx[g->rx_total % kRxLog];
  ++g->rx_total;
  e.at = now;
  e.full_len = len;
  e.len = len < kRxKeep ? len : kRxKeep;
  std::memcpy(e.f, f, static_cast<size_t>(e.len));
  sim::port_count_frame(sim::kPortHsl3);
  if (f[kOffTarget] != kToolAddr) return;
  // the oldest query with this id that still waits takes it (one past its wait had "no answer")
  Query* best = nullptr;
  for (Query& q : g->q) {
    bool waiting = q.seq != 0 && !q.answered && now - q.sent <= std::chrono::milliseconds(g->wait_ms);
    if (waiting && q.id == frame_msg_id(f) && (best == nullptr || q.seq < best->seq)) best = &q;
  }
  if (best == nullptr) return;
  best->answered = true;
  best->at = now;
  best->answer_len = e.len;
  std::memcpy(best->answer, f, static_cast<size_t>(e.len));
}

void from_unit(int, const uint8_t* data, size_t len, void*) {
  Clock::time_point now = Clock::now();
  if (g->last_byte != Clock::time_point{} && now - g->last_byte > std::chrono::milliseconds(500)) {
    assembler_reset(&g->a);  // the tool starts afresh after a pause
  }
  g->last_byte = now;
  for (size_t i = 0; i < len; ++i) {
    if (assembler_feed(&g->a, data[i]) == FeedResult::kFrame) on_frame(g->buf, assembler_length(&g->a), now);
  }
}

bool start(const sim::World&) {
  g = new State;  // lives for iot-sim's run
  assembler_init(&g->a, g->buf, sizeof g->buf, kFactoryAssembly.rule);
  return sim::port_listen(sim::kPortHsl3, from_unit, nullptr) == 0;
}

void unit_started(int) { assembler_reset(&g->a); }

bool printable(const uint8_t* p, int n) {
  if (n == 0) return false;
  for (int i = 0; i < n; ++i) {
    if (p[i] < 0x20 || p[i] > 0x7E) return false;
  }
  return true;
}

// "answer F400 from 06 in 37 ms: text "867..."" and the frame's bytes.
void decode(Text* t, const Query& q) {
  const uint8_t* f = q.answer;
  int n = frame_payload_len(f);
  if (n > q.answer_len - kFrameOverhead) n = q.answer_len - kFrameOverhead;
  const uint8_t* p = frame_payload(f);
  long long rtt = std::chrono::duration_cast<std::chrono::microseconds>(q.at - q.sent).count();
  text_add(t, "answer %04X from %02X in %lld us:", q.id, f[kOffSource], rtt);
  if (q.id == MSG_GPS_POSITION && n >= 8) {
    text_add(t, " lon %.6f lat %.6f", static_cast<int32_t>(get_le32(p)) / 1e6,
             static_cast<int32_t>(get_le32(p + 4)) / 1e6);
  } else if (printable(p, n)) {
    text_add(t, " text \"%.*s\"", n, reinterpret_cast<const char*>(p));
  } else {
    text_add(t, " payload");
    for (int i = 0; i < n; ++i) text_add(t, " %02X", p[i]);
  }
  text_add(t, "\nframe");
  for (int i = 0; i < q.answer_len; ++i) text_add(t, " %02X", f[i]);
  text_add(t, "\n");
}

int cmd_query(Text* t, int argc, char** argv) {
  char* end = nullptr;
  unsigned long id = std::strtoul(argv[1], &end, 16);
  uint8_t payload[kMaxBuiltFrame - kFrameOverhead];
  int n = argc > 2 ? from_hex(argv[2], payload, sizeof payload) : 0;
  if (*end != '\0' || id > 0xFFFF || n < 0) return text_err(t, "query ID [HEX]: id in hex, payload in hex");
  uint8_t f[kMaxBuiltFrame];
  int len = frame_build(f, sizeof f, ADDR_UNIT, kToolAddr, static_cast<uint16_t>(id), payload, n);
  if (len == 0) return text_err(t, "query: frame too long");
  Query& q = g->q[g->next_seq % kQueries];
  q = Query{};
  q.seq = g->next_seq++;
  q.id = static_cast<uint16_t>(id);
  q.sent = Clock::now();
  sim::port_send(sim::kPortHsl3, f, static_cast<size_t>(len));
  text_add(t, "again model factory result %u\n", q.seq);
  return 0;
}

int cmd_result(Text* t, const char* arg) {
  unsigned long seq = std::strtoul(arg, nullptr, 10);
  Query& q = g->q[seq % kQueries];
  if (q.seq != seq || seq == 0) return text_err(t, "result SEQ: unknown query");
  if (q.answered) {
    decode(t, q);
  } else if (Clock::now() - q.sent > std::chrono::milliseconds(g->wait_ms)) {
    text_add(t, "no answer\n");
  } else {
    text_add(t, "again model factory result %u\n", q.seq);
  }
  return 0;
}

int control(int argc, char** argv, char* out, size_t cap, size_t* len) {
  Text t{out, cap, 0};
  int rc = 0;
  const char* cmd = argc > 0 ? argv[0] : "";
  if (std::strcmp(cmd, "query") == 0 && (argc == 2 || argc == 3)) {
    rc = cmd_query(&t, argc, argv);
  } else if (std::strcmp(cmd, "result") == 0 && argc == 2) {
    rc = cmd_result(&t, argv[1]);
  } else if (std::strcmp(cmd, "send") == 0 && argc == 2) {
    uint8_t b[kMaxBuiltFrame * 4];
    int n = from_hex(argv[1], b, sizeof b);
    if (n <= 0) {
      rc = text_err(&t, "send HEX");
    } else {
      text_add(&t, "sent %zu\n", sim::port_send(sim::kPortHsl3, b, static_cast<size_t>(n)));
    }
  } else if (std::strcmp(cmd, "queries") == 0 && argc == 1) {
    for (const Query& q : g->q) {
      if (q.seq != 0)
        text_add(&t, "query %u %04X sent %lld answered %d\n", q.seq, q.id, ms_of(q.sent), q.answered ? 1 : 0);
    }
  } else if (std::strcmp(cmd, "wait") == 0 && argc == 2) {
    g->wait_ms = std::atoi(argv[1]);
    text_add(&t, "wait %d\n", g->wait_ms);
  } else if (std::strcmp(cmd, "rx") == 0 &&
             (argc == 1 || (argc == 2 && std::strcmp(argv[1], "clear") == 0))) {
    if (argc == 2) {
      g->rx_total = 0;
      text_add(&t, "cleared\n");
    } else {
      uint32_t first = g->rx_total > kRxLog ? g->rx_total - kRxLog : 0;
      text_add(&t, "total %u\n", g->rx_total);
      for (uint32_t i = first; i < g->rx_total; ++i) {
        const RxEntry& e = g->rx[i % kRxLog];
        text_add(&t, "rx %lld %02X %04X", ms_of(e.at), e.f[kOffSource], frame_msg_id(e.f));
        for (int k = 0; k < e.len; ++k) text_add(&t, " %02X", e.f[k]);
        text_add(&t, "\n");
      }
    }
  } else {
    rc = text_err(&t, "usage: query ID [HEX] | result SEQ | send HEX | wait MS | rx [clear]");
  }
  *len = t.len;
  return rc;
}

const sim::Model kFactoryTool{"factory", start, nullptr, unit_started, control, nullptr, nullptr};

}  // namespace

SIM_MODEL(kFactoryTool)
