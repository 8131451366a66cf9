// The download client: address splitting, and GETs against Debian's http.server and a peer that
// misbehaves on purpose.
#include "update/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "support/http_peer.h"
#include "support/temp_root.h"

namespace {

struct UrlCase {
  const char* url;
  int ok;
  const char* host;
  int port;
  const char* path;
};

TEST(UrlInfo, Cases) {
  const std::string long_host = "http://" + std::string(64, 'h') + ":80/x";
  const std::string max_host = "http://" + std::string(63, 'h') + ":80/x";
  const std::string max_host_name(63, 'h');
  const std::string long_info = "https://h/" + std::string(126, 'p');  // 128 characters after the scheme
  const std::string max_info = "https://h/" + std::string(125, 'p');   // 127
  const std::string max_path = "/" + std::string(125, 'p');
  const UrlCase cases[] = {
      {"http://fw.example.com:8080/fw/a.hex?v=2", 1, "fw.example.com", 8080, "/fw/a.hex?v=2"},
      {"https://fw.example.com/fw.bin", 1, "fw.example.com", 80, "/fw.bin"},
      {"https://fw.example.com:443/fw.bin", 1, "fw.example.com:443", 80, "/fw.bin"},  // the colon stays
      {"xx https://h/p y", 1, "h", 80, "/p"},          // anywhere in the text, up to white space
      {"http://10.0.0.2:/p", 1, "10.0.0.2", 0, "/p"},  // no digits: port 0
      {"http://h:70000/p", 1, "h", 70000 & 0xFFFF, "/p"},
      {"http://fw.example.com/fw.bin", 0, "", 0, ""},  // no port
      {"http://h/p:8080", 0, "", 0, ""},               // the colon after the path's slash
      {"ftp://h:21/p", 0, "", 0, ""},
      {"http://", 0, "", 0, ""},
      {"https:// /p", 0, "", 0, ""},
      {"http://h*st:80/p", 0, "", 0, ""},  // '*' before the host's end
      {"http://h{st:80/p", 0, "", 0, ""},  // above 'z'
      {"https://host", 0, "", 0, ""},      // the end before a slash
      {long_host.c_str(), 0, "", 0, ""},   // host of 64 characters: refused, not cut
      {max_host.c_str(), 1, max_host_name.c_str(), 80, "/x"},
      {long_info.c_str(), 0, "", 0, ""},
      {max_info.c_str(), 1, "h", 80, max_path.c_str()},
  };
  for (const auto& c : cases) {
    char host[kUrlHostSize] = {};
    char path[kUrlPathSize] = {};
    uint16_t port = 0;
    EXPECT_EQ(get_url_info(c.url, host, &port, path), c.ok) << c.url;
    EXPECT_STREQ(host, c.ok == 1 ? c.host : host) << c.url;
    if (c.ok == 1) {
      EXPECT_EQ(port, c.port) << c.url;
      EXPECT_STREQ(path, c.path) << c.url;
    }
  }
}

TEST(UrlInfo, MessagesOfTheSplit) {
  char host[kUrlHostSize] = {};
  char path[kUrlPathSize] = {};
  uint16_t port = 0;
  testing::internal::CaptureStdout();
  get_url_info("no scheme", host, &port, path);
  get_url_info("http://h*:1/p", host, &port, path);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid url\rurl_link: h*:1/p\r\n");
}

// The response header reader, fed each response whole, in 7-byte pieces and byte by byte: the
// outcome, the length and where the body starts are the same however the socket cuts it.
TEST(HttpHead, Cases) {
  const std::string big(kHttpHeadMax, 'x');
  struct {
    const char* what;
    std::string response;
    int result;
    int body_at;  // from the start of the response
    uint32_t length;
  } const cases[] = {
      {"CR LF header", "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\n\r\nAB", kHeadBody, 42, 10240},
      {"LF header", "HTTP/1.0 200 OK\nContent-Length: 20000\n\nAB", kHeadBody, 39, 20000},
      {"lower-case name, blanks around the value", "HTTP/1.1 200 OK\r\ncontent-length:  12000 \r\n\r\n",
       kHeadBody, 44, 12000},
      {"status without a reason", "HTTP/1.1 200\r\nCONTENT-LENGTH: 12000\r\n\r\n", kHeadBody, 39, 12000},
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 12000\r\nContent-Length: 12000\r\n\r\n",
       kHeadBody, 65, 12000},
      {"a field that only starts like it",
       "HTTP/1.1 200 OK\r\nContent-Length-X: 5\r\nContent-Length: 12000\r\n\r\n", kHeadBody, 63, 12000},
      {"206 is a part, not the file", "HTTP/1.1 206 Partial\r\nContent-Length: 10240\r\n\r\n", kHeadRefused,
       0, 0},
      {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 10240\r\n\r\n", kHeadRefused, 0, 0},
      {"2000 is no status", "HTTP/1.1 2000 OK\r\nContent-Length: 10240\r\n\r\n", kHeadRefused, 0, 0},
      {"404 with a long body", "HTTP/1.1 404 Not Found\r\nContent-Length: 20000\r\n\r\n", kHeadRefused, 0, 0},
      {"no status line", "Content-Length: 20000\r\n\r\n", kHeadRefused, 0, 0},
      {"no length", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", kHeadRefused, 0, 0},
      {"length 9000", "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n", kHeadRefused, 0, 0},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12000x\r\n\r\n", kHeadRefused, 0, 0},
      {"length beyond 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\n", kHeadRefused, 0, 0},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 12000\r\nContent-Length: 13000\r\n\r\n",
       kHeadRefused, 0, 0},
      {"header goes on", "HTTP/1.1 200 OK\r\nContent-Length: 12000\r\n", kHeadMore, 0, 0},
      {"header too long", "HTTP/1.1 200 OK\r\nX: " + big, kHeadRefused, 0, 0},
      {"\\n\\n in the body after a CR LF end", "HTTP/1.1 200 OK\r\nContent-Length: 12000\r\n\r\nAB\n\nCD",
       kHeadBody, 42, 12000},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {c.response.size(), size_t{7}, size_t{1}}) {
      HttpHead head;
      int result = kHeadMore;
      int body_at = 0;
      const char* why = nullptr;
      size_t fed = 0;
      while (fed < c.response.size() && result == kHeadMore) {
        const size_t n = std::min(piece, c.response.size() - fed);
        result = http_head_feed(&head, c.response.data() + fed, static_cast<int>(n), &body_at, &why);
        if (result == kHeadBody) body_at += static_cast<int>(fed);
        fed += n;
      }
      EXPECT_EQ(result, c.result) << c.what << " in pieces of " << piece;
      if (c.result == kHeadBody) {
        EXPECT_EQ(body_at, c.body_at) << c.what << " in pieces of " << piece;
      }
      EXPECT_EQ(head.content_length, c.length) << c.what << " in pieces of " << piece;
      if (c.result == kHeadRefused) {
        EXPECT_NE(why, nullptr) << c.what;
      }
    }
  }
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) % 251);
  return s;
}

class Download : public ::testing::Test {
 protected:
  std::string stored() const { return root_.exists(kFile) ? root_.read(kFile) : std::string("<none>"); }
  static constexpr const char* kFile = "/iot/conf/dl.bin";
  iottest::TempRoot root_;
};

TEST_F(Download, FromDebiansHttpServer) {
  root_.mkdir("/srv");
  root_.mkdir("/iot/conf");
  const std::string content = pattern(100000);
  root_.write("/srv/fw.bin", content);
  iottest::HttpPeer peer;
  ASSERT_TRUE(peer.serve_dir(root_.path("/srv"))) << peer.log();
  char url[128];
  std::snprintf(url, sizeof url, "http://127.0.0.1:%d/fw.bin", peer.port());
  char host[kUrlHostSize] = {};
  char path[kUrlPathSize] = {};
  uint16_t port = 0;
  ASSERT_EQ(get_url_info(url, host, &port, path), 1);
  EXPECT_EQ(http_get(host, port, path, kFile), 1) << peer.log();
  EXPECT_TRUE(stored() == content) << stored().size() << " bytes stored";
  // a file it does not have: the server's 404 page is not stored as the file
  EXPECT_EQ(http_get(host, port, "/none.bin", kFile), 0);
  EXPECT_EQ(stored(), "");
  peer.stop();
  // nobody listens any more
  EXPECT_EQ(http_get(host, port, path, kFile), 0);
}

TEST_F(Download, MisbehavingPeer) {
  root_.mkdir("/iot/conf");
  iottest::HttpPeer peer;
  ASSERT_TRUE(peer.run_script(IOT_SOURCE_DIR "/tests/support/http_misbehave.py", {"3"})) << peer.log();
  struct {
    const char* path;
    int ok;
    std::string want;  // what the file holds afterwards
  } const cases[] = {
      {"/ok", 1, pattern(20000)},
      {"/lf", 1, pattern(12000)},
      {"/more", 1, pattern(20000)},  // exactly the length, though more was sent
      {"/split", 1, pattern(12000)},
      {"/404long", 0, ""},  // an error page of any length is not a file
      {"/nolen", 0, ""},
      {"/short", 0, ""},  // below 10240 bytes
      {"/close", 0, pattern(5000)},
      {"/split200", 1, pattern(12000)},  // the status line in two segments
      {"/keysplit", 1, pattern(12000)},  // the field name in two segments
      {"/lower", 1, pattern(12000)},     // "content-length"
      {"/206", 0, ""},                   // a part is not the file
      {"/twolen", 0, ""},
      {"/huge", 0, ""},             // 10 GB: refused before a byte is stored
      {"/cut", 0, pattern(15000)},  // a body shorter than its length
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_get("127.0.0.1", static_cast<uint16_t>(peer.port()), c.path, kFile), c.ok) << c.path;
    EXPECT_TRUE(stored() == c.want) << c.path << ": " << stored().size() << " bytes stored";
  }
  // "\n\n" in the first body bytes after a CR LF header: the body is stored from its first byte
  std::string nn = pattern(12000);
  nn[3] = '\n';
  nn[4] = '\n';
  EXPECT_EQ(http_get("127.0.0.1", static_cast<uint16_t>(peer.port()), "/nn", kFile), 1);
  EXPECT_TRUE(stored() == nn) << stored().size() << " bytes stored";
}

TEST_F(Download, PauseMidBodyLongerThanTheChunkWaitFails) {
  root_.mkdir("/iot/conf");
  iottest::HttpPeer peer;
  ASSERT_TRUE(peer.run_script(IOT_SOURCE_DIR "/tests/support/http_misbehave.py", {"3"})) << peer.log();
  platform::set_clock_scale_for_test(4);  // the 2 s wait per chunk takes 0.5 s; the peer pauses 3 s
  EXPECT_EQ(http_get("127.0.0.1", static_cast<uint16_t>(peer.port()), "/pause", kFile), 0);
  platform::set_clock_scale_for_test(1);
  EXPECT_TRUE(stored() == pattern(5000)) << stored().size() << " bytes stored";
}

// A server that sends a byte now and then: the download ends at its deadline (30 s plus its
// length at 1 KiB/s), though no single wait for data runs out.
TEST_F(Download, DripFeedingServerEndsAtTheDeadline) {
  root_.mkdir("/iot/conf");
  iottest::HttpPeer peer;
  ASSERT_TRUE(peer.run_script(IOT_SOURCE_DIR "/tests/support/http_misbehave.py", {"3"})) << peer.log();
  // 20000 bytes at one per 10 ms take 200 s; the deadline of 49 s of service time comes at a
  // twentieth of that, while the 2 s wait for each chunk stays 100 ms, ten drips
  platform::set_clock_scale_for_test(20);
  testing::internal::CaptureStdout();
  const int ok = http_get("127.0.0.1", static_cast<uint16_t>(peer.port()), "/drip", kFile);
  const std::string out = testing::internal::GetCapturedStdout();
  platform::set_clock_scale_for_test(1);
  EXPECT_EQ(ok, 0);
  EXPECT_NE(out.find("passed its deadline"), std::string::npos) << out;
  EXPECT_EQ(http_download_wait(20000), std::chrono::seconds(30 + 19));
  // the caller's own deadline shortens it: one that has passed fails at once
  HttpGetOptions opt;
  opt.deadline = platform::steady_now();
  EXPECT_EQ(http_get_opts("127.0.0.1", static_cast<uint16_t>(peer.port()), "/ok", kFile, opt), 0);
}

TEST_F(Download, BoundsFreeSpaceAndMemory) {
  root_.mkdir("/iot/conf");
  root_.mkdir("/run");
  iottest::HttpPeer peer;
  ASSERT_TRUE(peer.run_script(IOT_SOURCE_DIR "/tests/support/http_misbehave.py", {"3"})) << peer.log();
  const uint16_t port = static_cast<uint16_t>(peer.port());
  HttpGetOptions opt;
  uint32_t seen = 7;
  opt.length_seen = &seen;
  opt.max_length = 19999;  // the target's bound
  EXPECT_EQ(http_get_opts("127.0.0.1", port, "/ok", kFile, opt), 0);
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(seen, 0u);
  opt.max_length = 20000;
  EXPECT_EQ(http_get_opts("127.0.0.1", port, "/ok", kFile, opt), 1);
  EXPECT_EQ(seen, 20000u);
  // not enough room on the file system: nothing of the body is written
  root_.write("/run/free_space", "19999");
  EXPECT_EQ(http_get("127.0.0.1", port, "/ok", kFile), 0);
  EXPECT_EQ(stored(), "");
  root_.write("/run/free_space", "20000");
  EXPECT_EQ(http_get("127.0.0.1", port, "/ok", kFile), 1);
  // into memory: a length beyond the buffer is refused
  std::string buf(12000, '\0');
  size_t len = 1;
  EXPECT_EQ(http_get_mem("127.0.0.1", port, "/lf", reinterpret_cast<uint8_t*>(buf.data()), buf.size(), &len,
                         HttpGetOptions{}),
            1);
  EXPECT_EQ(len, 12000u);
  EXPECT_TRUE(buf == pattern(12000));
  EXPECT_EQ(http_get_mem("127.0.0.1", port, "/lf", reinterpret_cast<uint8_t*>(buf.data()), 11999, &len,
                         HttpGetOptions{}),
            0);
  EXPECT_EQ(len, 0u);
}

TEST_F(Download, RefusedBeforeConnecting) {
  EXPECT_EQ(http_get("no-such-host.invalid", 80, "/x", kFile), 0);
  const std::string long_path = "/" + std::string(500, 'p');
  EXPECT_EQ(http_get("127.0.0.1", 9, long_path.c_str(), kFile), 0);
}

}  // namespace
