// The platform socket: the library's client against the simulator's server framework.
#include "platform/simlink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simulator/loop.h"
#include "simulator/platform_server.h"
#include "support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using simlink::Header;

// Builds one frame as it goes over the socket: the encoded header, then the payload straight
// behind it. The length field is taken from the payload, so a frame made here is consistent; tests
// that need a wrong length patch bytes 6 and 7 of the result afterwards.
std::vector<uint8_t> frame(uint8_t kind, uint8_t service, uint16_t message, uint32_t id, int32_t result,
                           const std::vector<uint8_t>& payload) {
  Header h;
  h.kind = kind;
  h.service = service;
  h.message = message;
  h.id = id;
  h.result = result;
  h.length = static_cast<uint16_t>(payload.size());
  std::vector<uint8_t> out(simlink::kHeaderSize);
  simlink::encode_header(h, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// One delivered frame. The payload is copied, so the checks made after the feed do not depend on
// the buffer the callback was handed.
struct Seen {
  Header h;
  std::vector<uint8_t> payload;
};

// Frame callback for assembler_feed. ctx must be the std::vector<Seen> passed to the feed; frames
// are appended in order of delivery, which is what lets the tests index seen[0], seen[1] and so
// on.
void collect(const Header& h, const uint8_t* payload, void* ctx) {
  static_cast<std::vector<Seen>*>(ctx)->push_back(Seen{h, std::vector<uint8_t>(payload, payload + h.length)});
}

// Three frames, with a short, an empty and a largest payload, are joined into one stream and fed
// in pieces of several sizes. With 1-byte pieces a frame is spread over many calls; with
// stream.size() one call has to deliver all three.
TEST(SimlinkAssembler, FramesSurviveAnyChunking) {
  std::vector<uint8_t> big(simlink::kMaxPayload);
  // The pattern 7 * i modulo 256 repeats after 256 bytes and neighbours differ (index 36 gives
  // 252, index 37 gives 3), so a lost, doubled or shifted byte breaks the comparison with big.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> stream;
  for (const auto& f : {frame(simlink::kKindAnswer, 4, 0x22, 9, -2, {1, 2, 3}),
                        frame(simlink::kKindIndication, 6, 0x1234, 0, 0, {}),
                        frame(simlink::kKindRequest, 1, 0xFFFF, 0xDEADBEEF, 0, big)}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (size_t chunk :
       {size_t{1}, size_t{3}, size_t{15}, size_t{16}, size_t{17}, simlink::kMaxFrame, stream.size()}) {
    SCOPED_TRACE(chunk);
    // Static, so it is the same object in each round and has to be reset before the new stream
    // starts.
    static simlink::Assembler a;
    simlink::assembler_reset(&a);
    std::vector<Seen> seen;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      // The last piece is cut to what is left, as the stream length need not be a multiple of the
      // chunk.
      ASSERT_TRUE(simlink::assembler_feed(&a, stream.data() + off, std::min(chunk, stream.size() - off),
                                          collect, &seen));
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].h.kind, simlink::kKindAnswer);
    EXPECT_EQ(seen[0].h.service, 4);
    EXPECT_EQ(seen[0].h.message, 0x22);
    EXPECT_EQ(seen[0].h.id, 9u);
    EXPECT_EQ(seen[0].h.result, -2);
    EXPECT_EQ(seen[0].payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(seen[1].h.message, 0x1234);
    EXPECT_TRUE(seen[1].payload.empty());
    EXPECT_EQ(seen[2].h.id, 0xDEADBEEFu);
    EXPECT_EQ(seen[2].payload, big);
  }
}

// Each case spoils a good frame by overwriting the byte at `at`. The feed must fail without
// delivering anything, and must go on failing for the intact frame that follows.
TEST(SimlinkAssembler, BrokenHeaderStopsTheStream) {
  auto good = frame(simlink::kKindAnswer, 1, 1, 1, 0, {5});
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  const Case cases[] = {
      {"magic", 0, 'X'},
      {"kind 0", 2, 0},
      {"kind 4", 2, 4},
      {"length above the limit", 7, static_cast<uint8_t>((simlink::kMaxPayload + 1) >> 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bad = good;
    bad[c.at] = c.value;
    // The length is stored low byte first in bytes 6 and 7. The table can change one byte, the
    // high one, so the low byte is set here; together they spell kMaxPayload + 1, the smallest
    // length over the limit.
    if (c.at == 7) bad[6] = static_cast<uint8_t>(simlink::kMaxPayload + 1);
    static simlink::Assembler a;
    simlink::assembler_reset(&a);
    std::vector<Seen> seen;
    EXPECT_FALSE(simlink::assembler_feed(&a, bad.data(), bad.size(), collect, &seen));
    // Fed without a reset in between: after a broken header the assembler cannot know where the
    // next frame starts, so a good one must not revive it.
    EXPECT_FALSE(simlink::assembler_feed(&a, good.data(), good.size(), collect, &seen));
    EXPECT_TRUE(seen.empty());
  }
}

// --- client against the server ---------------------------------------------------------------

constexpr uint8_t kSvc = simlink::kServiceNas;
constexpr uint16_t kMsgEcho = 1;      // answers result = first payload byte, payload reversed
constexpr uint16_t kMsgIndicate = 2;  // sends an indication with the payload, then answers
constexpr uint16_t kMsgLater = 3;     // answers 20 ms later from a timer
constexpr uint16_t kMsgHold = 4;      // never answered until kMsgRelease
constexpr uint16_t kMsgRelease = 5;   // answers the held request, then itself

// Requests kept by service() so that they can be answered after it has returned. There is room for
// one of each sort; a second kMsgLater before the timer fires would overwrite the first.
sim::PlatformRequest g_later;
sim::PlatformRequest g_held;
// True from kMsgHold until kMsgRelease has answered g_held, so a release with nothing held sends
// no stray answer.
bool g_holding = false;

// Timer callback that completes kMsgLater. Result 7 and payload 0x42 are what the "deferred
// answer" row expects.
void answer_later(void*) {
  const uint8_t v[] = {0x42};
  sim::platform_answer(g_later, 7, v, sizeof v);
}

// The server side of the tests. The return value becomes the result of the answer and out the
// payload, unless it is kAnswerLater, which leaves the answer to a later platform_answer call with
// the stored request.
int32_t service(const sim::PlatformRequest& req, const uint8_t* p, size_t len, uint8_t* out, size_t* out_len,
                void*) {
  switch (req.message) {
    case kMsgEcho:
      // {9, 8, 7} comes back as {7, 8, 9} with result 9. The reversal tells a real answer from an
      // untouched copy of the request.
      for (size_t i = 0; i < len; ++i) out[i] = p[len - 1 - i];
      *out_len = len;
      // An empty request has no first byte to read, so its result is 0.
      return len > 0 ? p[0] : 0;
    case kMsgIndicate:
      sim::platform_indicate(kSvc, 0x77, p, len);
      return simlink::kResultOk;
    case kMsgLater:
      // Stored before the timer is armed, because answer_later reads it.
      g_later = req;
      sim::loop_timer_in(20ms, answer_later, nullptr);
      return sim::kAnswerLater;
    case kMsgHold:
      g_held = req;
      g_holding = true;
      return sim::kAnswerLater;
    case kMsgRelease:
      if (g_holding) {
        const uint8_t late[] = {0xEE, 0xEE};
        // Sent from inside the handler, so the held answer goes out before the one for kMsgRelease
        // itself. Its 99 and two 0xEE bytes differ from that answer's 1 and empty payload, which
        // makes a mix-up visible.
        sim::platform_answer(g_held, 99, late, sizeof late);
        g_holding = false;
      }
      return 1;
    default:
      return simlink::kResultUnknownMessage;
  }
}

// Runs the simulator's server on a socket under a temporary root, with its loop in a thread of its
// own, while the test body acts as the client through ask().
class SimlinkClient : public ::testing::Test {
 protected:
  // The socket and the service are in place before the loop thread starts, so a test can connect
  // as soon as SetUp returns.
  void SetUp() override {
    ASSERT_EQ(sim::loop_init(), 0);
    sock_ = root_.path("/run/platform.sock");
    ASSERT_EQ(sim::platform_start(sock_.c_str()), 0);
    ASSERT_EQ(sim::platform_register(kSvc, service, nullptr), 0);
    loop_ = std::thread([] { sim::loop_run(); });
  }
  // The client goes first and its callback is taken off, so the next test does not inherit a
  // context pointer from this one. The loop is then stopped and joined before platform_stop, which
  // therefore does not run alongside it.
  void TearDown() override {
    simlink::disconnect();
    simlink::on_indication(kSvc, nullptr, nullptr);
    sim::loop_quit();
    loop_.join();
    sim::platform_stop();
  }

  // Sends one request and waits for its answer. The return value is the client's own status, while
  // *result is the number the server gave. After success or truncation *answer is cut to the bytes
  // received; after another error it is empty.
  int ask(uint16_t msg, const std::vector<uint8_t>& req, int32_t* result, std::vector<uint8_t>* answer,
          size_t cap = simlink::kMaxPayload, uint8_t svc = kSvc, std::chrono::milliseconds timeout = 2000ms) {
    answer->assign(cap, 0);
    size_t n = 0;
    int rc = simlink::request(svc, msg, req.data(), req.size(), result, answer->data(), cap, &n, timeout);
    answer->resize(rc == 0 || rc == simlink::kErrTruncated ? n : 0);
    return rc;
  }

  iottest::TempRoot root_;
  std::string sock_;
  std::thread loop_;
};

TEST_F(SimlinkClient, RequestsGetTheirAnswers) {
  ASSERT_EQ(simlink::connect(), 0);  // the default path through the platform root
  // A second connect, now with an explicit path, must succeed although a link already exists.
  ASSERT_EQ(simlink::connect(sock_.c_str()), 0);
  std::vector<uint8_t> full(simlink::kMaxPayload, 0x5A);
  // The echo returns the first byte as its result, hence the 3 in the "largest request" row; in
  // the reversed answer this byte comes last.
  full[0] = 3;
  std::vector<uint8_t> full_reversed(full.rbegin(), full.rend());
  struct Case {
    const char* what;
    uint8_t svc;
    uint16_t msg;
    std::vector<uint8_t> req;
    size_t cap;
    // Status of the exchange, apart from the server's result: an unknown message still gives 0
    // here, and a truncated answer still delivers its result.
    int rc;
    int32_t result;
    std::vector<uint8_t> answer;
  };
  const Case cases[] = {
      {"echo", kSvc, kMsgEcho, {9, 8, 7}, 64, 0, 9, {7, 8, 9}},
      {"empty request", kSvc, kMsgEcho, {}, 64, 0, 0, {}},
      {"largest request", kSvc, kMsgEcho, full, simlink::kMaxPayload, 0, 3, full_reversed},
      {"answer longer than the buffer", kSvc, kMsgEcho, {1, 2, 3, 4}, 2, simlink::kErrTruncated, 1, {4, 3}},
      {"deferred answer", kSvc, kMsgLater, {}, 8, 0, 7, {0x42}},
      {"framework ping", simlink::kServiceSim, simlink::kSimPing, {1, 2}, 8, 0, simlink::kResultOk, {1, 2}},
      {"unknown message", kSvc, 0x999, {}, 8, 0, simlink::kResultUnknownMessage, {}},
      {"unknown service", simlink::kServiceLoc, 1, {}, 8, 0, simlink::kResultUnknownService, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A start value the service does not return, so a result that was left unwritten shows up.
    int32_t result = 12345;
    std::vector<uint8_t> answer;
    ASSERT_EQ(ask(c.msg, c.req, &result, &answer, c.cap, c.svc), c.rc);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(answer, c.answer);
  }
}

// The server keeps the first request past its 50 ms limit, then answers it just ahead of the
// second one. The client has to match answers to requests and drop the late one instead of handing
// it to the request now waiting.
TEST_F(SimlinkClient, TimedOutRequestDoesNotTakeALaterAnswer) {
  ASSERT_EQ(simlink::connect(sock_.c_str()), 0);
  int32_t result = 0;
  std::vector<uint8_t> answer;
  EXPECT_EQ(ask(kMsgHold, {}, &result, &answer, 8, kSvc, 50ms), simlink::kErrTimeout);
  // the held request's answer now arrives first, then this one's: only this one may be taken
  ASSERT_EQ(ask(kMsgRelease, {}, &result, &answer, 8), 0);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(answer.empty());
  // every slot is free again
  for (size_t i = 0; i < simlink::kMaxPending + 1; ++i) ASSERT_EQ(ask(kMsgEcho, {4}, &result, &answer, 8), 0);
}

TEST_F(SimlinkClient, IndicationsReachTheirCallback) {
  // Shared between the callback and the test body, hence the mutex; calls is the condition the
  // test waits for.
  struct Got {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> payload;
    uint16_t id = 0;
    int calls = 0;
  } got;
  // Registered before connecting, so no indication can arrive without a callback.
  simlink::on_indication(
      kSvc,
      [](uint8_t svc, uint16_t ind, const uint8_t* p, size_t len, void* ctx) {
        auto* g = static_cast<Got*>(ctx);
        std::lock_guard<std::mutex> lk(g->mu);
        if (svc != kSvc) return;
        g->payload.assign(p, p + len);
        g->id = ind;
        ++g->calls;
        g->cv.notify_all();
      },
      &got);
  ASSERT_EQ(simlink::connect(sock_.c_str()), 0);
  int32_t result = -1;
  std::vector<uint8_t> answer;
  ASSERT_EQ(ask(kMsgIndicate, {0xA1, 0xB2}, &result, &answer, 8), 0);
  std::unique_lock<std::mutex> lk(got.mu);
  // The answer to the request does not prove that the callback has run yet. The predicate also
  // covers a callback that finished before the wait began.
  ASSERT_TRUE(got.cv.wait_for(lk, 2s, [&] { return got.calls > 0; }));
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.id, 0x77);
  EXPECT_EQ(got.payload, (std::vector<uint8_t>{0xA1, 0xB2}));
}

TEST_F(SimlinkClient, OversizeFramesAreRefusedOnBothSides) {
  ASSERT_EQ(simlink::connect(sock_.c_str()), 0);
  std::vector<uint8_t> too_big(simlink::kMaxPayload + 1);
  int32_t result = 0;
  std::vector<uint8_t> answer;
  EXPECT_EQ(ask(kMsgEcho, too_big, &result, &answer), simlink::kErrTooLarge);
  EXPECT_EQ(ask(kMsgEcho, {1}, &result, &answer), 0);  // nothing was sent: the link is intact

  // A peer that announces more than the limit is cut off by the server.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The header announces kMaxPayload + 1 bytes but no payload follows, so the server has to refuse
  // on the header alone.
  auto bad = frame(simlink::kKindRequest, kSvc, kMsgEcho, 1, 0, {});
  bad[6] = static_cast<uint8_t>(simlink::kMaxPayload + 1);
  bad[7] = static_cast<uint8_t>((simlink::kMaxPayload + 1) >> 8);
  ASSERT_EQ(::write(fd, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  EXPECT_EQ(iottest::read_all(fd, 2000), "");  // closed without an answer
  ::close(fd);
}

TEST_F(SimlinkClient, ClientDropsAServerThatBreaksTheStream) {
  // a fake server in place of the simulator
  std::string path = root_.path("/run/fake.sock");
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  // The kernel completes the connection against the listen backlog, so connecting before accept()
  // does not block this single thread.
  ASSERT_EQ(simlink::connect(path.c_str()), 0);
  int cfd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(cfd, 0);
  // The fake server needs its own thread because ask() blocks the test body. The request has an
  // empty payload, so it is exactly one header long.
  std::thread peer([cfd] {
    uint8_t req[simlink::kHeaderSize];
    if (::read(cfd, req, sizeof req) != static_cast<ssize_t>(sizeof req)) return;
    auto bad = frame(simlink::kKindAnswer, kSvc, kMsgEcho, 1, 0, {});
    bad[6] = 0xFF;
    bad[7] = 0xFF;
    ssize_t w = ::write(cfd, bad.data(), bad.size());
    (void)w;
  });
  int32_t result = 0;
  std::vector<uint8_t> answer;
  // kErrIo well within the 5 s limit, not kErrTimeout, shows that the broken stream itself ended
  // the wait.
  EXPECT_EQ(ask(kMsgEcho, {}, &result, &answer, 8, kSvc, 5000ms), simlink::kErrIo);
  peer.join();
  EXPECT_FALSE(simlink::connected());
  EXPECT_EQ(ask(kMsgEcho, {}, &result, &answer), simlink::kErrNotConnected);
  ::close(cfd);
  ::close(lfd);
}

}  // namespace
