// One time exchange against a scripted UDP peer on loopback.
#include "cloud/sntp.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cloud_fixture.h"
#include "platform/os.h"

// Calls of the system resolver made by this program: the definition here comes before the C
// library's, and forwards to it.
std::atomic<int> g_resolver_calls{0};
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // RTLD_NEXT finds the definition that follows this one in the search order; a plain call by name
  // would come back here and recurse. The static keeps the lookup to the first call.
  static Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  // Counted before forwarding, so a lookup that fails counts too.
  g_resolver_calls.fetch_add(1);
  return next != nullptr ? next(node, service, hints, res) : EAI_FAIL;
}

namespace {

// A peer that answers the first request with the given datagrams.
class Peer {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free port and getsockname() reads it
  // back. The socket is bound before any test can learn the port, so a request that arrives before
  // serve() polls waits in the socket's queue.
  explicit Peer(std::vector<std::vector<uint8_t>> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() uses fd_ and answers_ from the new thread.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the close, since serve() may still be polling or sending on fd_.
  // With no request on its way this can take the full 3 s of the poll.
  ~Peer() {
    done();
    ::close(fd_);
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  // The request received; read once the peer's thread has ended (it is the only writer).
  const std::vector<uint8_t>& request() {
    done();
    return request_;
  }

 private:
  void done() {
    // Both request() and the destructor come through here; the check makes the second call do
    // nothing, where a second join() would throw.
    if (thread_.joinable()) thread_.join();
  }
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    // The time limit lets the thread end when no request comes, so done() cannot hang; request_
    // then stays empty.
    if (::poll(&p, 1, 3000) <= 0) return;
    uint8_t buf[256];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n > 0) request_.assign(buf, buf + n);
    for (const auto& a : answers_) {
      ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::vector<uint8_t>> answers_;
  std::vector<uint8_t> request_;
  std::thread thread_;
};

// A 48-byte answer with the mode and transmit seconds.
std::vector<uint8_t> answer(int mode, uint32_t secs) {
  std::vector<uint8_t> a(48, 0);
  // Leap indicator 0 and version 4 in the upper five bits, the mode in the lower three: mode 4
  // gives 0x24.
  a[0] = static_cast<uint8_t>(0x20 | mode);
  // Network byte order: 3913056000 is 0xE93C7F00, so bytes 40 to 43 become E9 3C 7F 00. The
  // fraction in bytes 44 to 47 stays zero.
  a[40] = static_cast<uint8_t>(secs >> 24);
  a[41] = static_cast<uint8_t>(secs >> 16);
  a[42] = static_cast<uint8_t>(secs >> 8);
  a[43] = static_cast<uint8_t>(secs);
  return a;
}

class Sntp : public cloudtest::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    sntp_set_wait_ms_for_test(200);
    // A clock in January 1970 cannot be mistaken for one set from an answer of 2024.
    timespec t{1000000, 0};
    platform::set_wall(t);
  }
  void TearDown() override {
    sntp_set_wait_ms_for_test(1000);
    platform::set_wall(timespec{::time(nullptr), 0});
    CloudTest::TearDown();
  }
};

TEST_F(Sntp, AnswersAcceptedOrRejected) {
  // 2208988800 s lie between 1900 and 1970, so this must set the Unix time 3913056000 - 2208988800
  // = 1704067200.
  const uint32_t k2024 = 3913056000u;  // 2024-01-01 00:00:00 UTC since 1900
  auto first40 = answer(4, k2024);
  // The cut falls just before the transmit seconds, so the head alone holds no usable time and the
  // pair is accepted only if the two datagrams are put together.
  std::vector<uint8_t> head(first40.begin(), first40.begin() + 40), tail(first40.begin() + 40, first40.end());
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> datagrams;
    int result;
  } cases[] = {
      {"mode 4", {answer(4, k2024)}, 1}, {"mode 5", {answer(5, k2024)}, 1},
      {"mode 3", {answer(3, k2024)}, 0}, {"40 bytes then 8", {head, tail}, 1},
      {"40 bytes alone", {head}, 0},     {"no answer", {}, 0},
  };
  for (const Case& c : cases) {
    // An accepted case leaves the clock in 2024, which would spoil the next case's check of the
    // clock and of the time sent.
    platform::set_wall(timespec{1000000, 0});
    Peer peer(c.datagrams);
    EXPECT_EQ(sntp_start(peer.server().c_str(), 0), c.result) << c.what;
    time_t now = platform::wall_seconds();
    if (c.result == 1) {
      EXPECT_GE(now, 1704067200) << c.what;
      EXPECT_LT(now, 1704067200 + 5) << c.what;
    } else {
      EXPECT_LT(now, 1000000 + 60) << c.what << ": clock untouched";
    }
    // The request is the standard 48-byte client packet with the unit's clock.
    const std::vector<uint8_t>& req = peer.request();
    // Fatal, because the bytes indexed below do not exist in a shorter or empty request.
    ASSERT_EQ(req.size(), 48u) << c.what;
    // 0x0B is leap indicator 0, version 1, mode 3 (client).
    EXPECT_EQ(req[0], 0x0B);
    // Widened before the shift: the top byte here is 0x83, which shifted by 24 as a plain int
    // would reach the sign bit.
    uint32_t sent =
        (uint32_t{req[40]} << 24) | (uint32_t{req[41]} << 16) | (uint32_t{req[42]} << 8) | req[43];
    EXPECT_NEAR(static_cast<double>(sent), 1000000.0 + 2208988800.0, 5.0) << c.what;
  }
}

TEST_F(Sntp, ServerListIsASettingInOrderWithDefaults) {
  // The keys count from 1 and get_ntp_server() from 0, so NtpServer3 is expected at index 2, and
  // the gap at index 1 must be filled by a default.
  load_config("NtpServer1=127.0.0.1:12345\nNtpServer3=ntp.example\n");
  std::vector<std::string> got;
  for (int i = 0; i < kNtpServerCount; ++i) {
    char buf[64];
    get_ntp_server(i, buf, sizeof buf);
    got.push_back(buf);
  }
  EXPECT_EQ(got[0], "127.0.0.1:12345");
  EXPECT_EQ(got[2], "ntp.example");
  // Defaults elsewhere: four names, five addresses, one name.
  auto is_address = [](const std::string& s) {
    return s.find_first_not_of("0123456789.") == std::string::npos;
  };
  EXPECT_FALSE(is_address(got[1]));
  EXPECT_FALSE(is_address(got[3]));
  for (int i = 4; i < 9; ++i)
    EXPECT_TRUE(is_address(got[static_cast<size_t>(i)])) << got[static_cast<size_t>(i)];
  EXPECT_FALSE(is_address(got[9]));
}

TEST_F(Sntp, DottedAddressesSkipTheResolverNamesDoNot) {
  // The resolver allocates on every call; a unit whose servers never answer asks every pass.
  struct Case {
    const char* host;
    bool resolved;
  } cases[] = {{"127.0.0.1", false}, {"localhost", true}};
  for (const Case& c : cases) {
    Peer peer({answer(4, 3913056000u)});
    // The colon stays in the text, so it can be appended to either host name.
    const std::string port = peer.server().substr(peer.server().find(':'));
    // The counter is not reset between cases, so each one compares against its own starting value.
    // More than one lookup for a name is allowed.
    const int calls = g_resolver_calls.load();
    EXPECT_EQ(sntp_start((c.host + port).c_str(), 0), 1) << c.host;
    EXPECT_EQ(g_resolver_calls.load() > calls, c.resolved) << c.host;
  }
}

TEST_F(Sntp, UnusableServerTexts) {
  // In turn: nothing at all, no host, port zero, a port above 65535, trailing text after the port,
  // and a name under the reserved domain "invalid", which does not resolve.
  for (const char* s :
       {"", ":123", "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:12x", "no.such.host.invalid"}) {
    EXPECT_EQ(sntp_start(s, 0), 0) << s;
  }
}

}  // namespace
