/*
 * Drives the pool between the receive callback and the request handlers. dev_yun_recv_handler()
 * puts a topic and its hex payload into a free buffer or counts a drop, and
 * handle_cloud_recv_task() later drains the pool, picks a route from the topic and passes on the
 * identifier and the decoded bytes. The tests make both calls themselves, so they decide how many
 * messages wait at once. Recording handlers take the place of the real routes and log into
 * g_calls.
 */
#include "cloud/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud_fixture.h"

namespace {

struct Call {
  int route;
  std::string id;
  std::vector<uint8_t> data;
};
std::vector<Call> g_calls;
// Runs inside a handler, with a reference into g_calls. It may queue a message but must not start
// another drain, since a further push_back could move the element it refers to.
void (*g_during)(const Call&) = nullptr;

// A handler is not told its route, so each route gets its own instance with the number built in.
template <int R>
int record(const char* id, const uint8_t* data, int len) {
  g_calls.push_back({R, id, std::vector<uint8_t>(data, data + len)});
  if (g_during != nullptr) g_during(g_calls.back());
  return 0;
}

class Queue : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_queue_init_for_test();
    cloud_queue_set_route_for_test(0, record<0>);
    cloud_queue_set_route_for_test(1, record<1>);
    cloud_queue_set_route_for_test(2, record<2>);
    g_calls.clear();
    g_during = nullptr;
  }
  void TearDown() override {
    // The routes are set outside the fixture object, so the recording handlers have to be taken
    // out again.
    for (int r = 0; r < 3; ++r) cloud_queue_set_route_for_test(r, nullptr);
  }
  static void arrive(const std::string& topic, const std::string& payload) {
    dev_yun_recv_handler(topic.c_str(), reinterpret_cast<const uint8_t*>(payload.data()),
                         static_cast<int>(payload.size()));
  }
};

const std::string kPrefix = "ar/ebike/devices/861234567890123/";

TEST_F(Queue, TwentyWaitTheTwentyFirstIsDroppedAndLowestIndexGoesFirst) {
  // The receive thread is not draining: every arrival stays in the pool.
  for (int i = 0; i < 21; ++i) arrive(kPrefix + "cmd/request/" + std::to_string(i), "01");
  EXPECT_EQ(cloud_queue_dropped(), 1);
  // While message 5 is handled a new one arrives; it takes the lowest free buffer (0) and is
  // handled next, before the older messages 6 to 19.
  g_during = [](const Call& c) {
    // The late message has another identifier and so queues nothing more, which lets the drain
    // come to an end.
    if (c.id == "5") arrive(kPrefix + "cmd/request/late", "02");
  };
  handle_cloud_recv_task();
  std::vector<std::string> order;
  for (const Call& c : g_calls) order.push_back(c.id);
  std::vector<std::string> want = {"0", "1", "2", "3", "4", "5", "late"};
  for (int i = 6; i < 20; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(order, want);
  // All buffers are free again.
  for (int i = 0; i < 20; ++i) arrive(kPrefix + "cmd/request/x", "01");
  // The count is still 1 after twenty more arrivals, so none was refused: a buffer not released by
  // the drain would have made it 2.
  EXPECT_EQ(cloud_queue_dropped(), 1);
  handle_cloud_recv_task();
}

// The routes are 0 for extra_data, 1 for cmd and 2 for ota. The identifier has room for 31
// characters and a terminator; a longer one is not cut, since a shortened identifier would no
// longer match the request, but the message reaches no handler.
TEST_F(Queue, RoutesByTopicInOrderWithTheIdentifierAfterRequest) {
  struct Case {
    std::string topic;
    int route;  // -1: nothing called
    std::string id;
  } cases[] = {
      {kPrefix + "cmd/request/42", 1, "42"},
      {kPrefix + "extra_data/request/cmd7", 0, "cmd7"},  // extra_data wins over an id holding "cmd"
      {kPrefix + "ota/request/abc", 2, "abc"},
      {kPrefix + "cmd/request/9 tail", 1, "9"},  // the identifier ends at a blank
      {kPrefix + "adv/request/1", -1, ""},
      {kPrefix + "cmd/response/1", -1, ""},  // no "request"
      {kPrefix + "cmd/request/", -1, ""},    // nothing after "request/"
      {kPrefix + "cmd/request/" + std::string(31, 'i'), 1, std::string(31, 'i')},
      {kPrefix + "cmd/request/" + std::string(32, 'i'), -1, ""},  // does not fit the id field
  };
  for (const Case& c : cases) {
    g_calls.clear();
    arrive(c.topic, "0A0B");
    handle_cloud_recv_task();
    if (c.route < 0) {
      EXPECT_TRUE(g_calls.empty()) << c.topic;
      continue;
    }
    ASSERT_EQ(g_calls.size(), 1u) << c.topic;
    EXPECT_EQ(g_calls[0].route, c.route) << c.topic;
    EXPECT_EQ(g_calls[0].id, c.id) << c.topic;
    EXPECT_EQ(g_calls[0].data, (std::vector<uint8_t>{0x0A, 0x0B})) << c.topic;
  }
}

// Undecodable text still reaches the handler, with the identifier and no data, and does not count
// as a drop. Input too large for its field is refused on arrival and counted.
TEST_F(Queue, PayloadThatIsNotHexIsRoutedEmptyAndOversizeInputIsDropped) {
  // The 14 in the long topics is "cmd/" (4) plus "/request/1" (10). With the 33-character prefix,
  // 127 - 33 - 14 gives 80 fillers, and one more makes 128.
  struct Case {
    std::string topic, payload;
    bool routed;
    size_t data_len;
  } cases[] = {
      {kPrefix + "cmd/request/1", "0102", true, 2},
      {kPrefix + "cmd/request/1", "010", true, 0},
      {kPrefix + "cmd/request/1", "01G2", true, 0},
      {kPrefix + "cmd/request/1", std::string(2048, 'F'), true, 1024},
      {kPrefix + "cmd/request/1", std::string(2050, 'F'), false, 0},
      // topics of 127 and 128 characters: the field holds 127 and a terminator
      {kPrefix + "cmd/" + std::string(127 - kPrefix.size() - 14, 'p') + "/request/1", "01", true, 1},
      {kPrefix + "cmd/" + std::string(128 - kPrefix.size() - 14, 'p') + "/request/1", "01", false, 0},
  };
  for (const Case& c : cases) {
    g_calls.clear();
    // The counter runs on across the cases, so each case checks only its own increase.
    int dropped = cloud_queue_dropped();
    arrive(c.topic, c.payload);
    handle_cloud_recv_task();
    EXPECT_EQ(g_calls.size(), c.routed ? 1u : 0u) << c.topic.size() << " " << c.payload.size();
    EXPECT_EQ(cloud_queue_dropped(), dropped + (c.routed ? 0 : 1));
    if (c.routed && !g_calls.empty()) {
      EXPECT_EQ(g_calls[0].data.size(), c.data_len);
    }
  }
}

// The returned pointer leads to one buffer that every call reuses, so a body must be used before
// the next call. Longer input is cut to 1024 bytes, the size that 2048 hex characters decode to.
TEST(QueueBody, ScratchBufferIsClearedAndBounded) {
  const uint8_t a[] = {1, 2, 3, 4};
  int n = 0;
  uint8_t* p = get_request_cmdValue(a, 4, &n);
  EXPECT_EQ(n, 4);
  const uint8_t b[] = {9};
  p = get_request_cmdValue(b, 1, &n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(p[0], 9);
  EXPECT_EQ(p[1], 0) << "the previous body was cleared";
  std::vector<uint8_t> big(2000, 7);
  p = get_request_cmdValue(big.data(), 2000, &n);
  EXPECT_EQ(n, 1024);
}

}  // namespace
