// The download client: address splitting, and GETs against Debian's http.server and a peer that
// misbehaves on purpose.
#include "update/http.h"

#include <gtest/gtest.h>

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

// The response header reader on whole chunks.
TEST(HttpHead, Cases) {
  struct {
    const char* what;
    std::string chunk;
    int result;
    int body_at;
    uint32_t length;
  } const cases[] = {
      {"CR LF header", "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\n\r\nAB", kHeadBody, 42, 10240},
      {"LF header", "HTTP/1.0 200 OK\nContent-Length: 20000\n\nAB", kHeadBody, 39, 20000},
      {"206 is a success", "HTTP/1.1 206 Partial\r\nContent-Length: 10240\r\n\r\n", kHeadBody, 47, 10240},
      {"404 with a long body", "HTTP/1.1 404 Not Found\r\nContent-Length: 20000\r\n\r\n", kHeadRefused, 0, 0},
      {"no status line", "Content-Length: 20000\r\n\r\n", kHeadRefused, 0, 0},
      {"no length", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", kHeadRefused, 0, 0},
      {"length 9000", "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n", kHeadRefused, 0, 0},
      {"header goes on", "HTTP/1.1 200 OK\r\nContent-Length: 12000\r\n", kHeadMore, 0, 12000},
      {"\\n\\n in the body after a CR LF end", "HTTP/1.1 200 OK\r\nContent-Length: 12000\r\n\r\nAB\n\nCD",
       kHeadBody, 42, 12000},
  };
  for (const auto& c : cases) {
    HttpHead head;
    int body_at = 0;
    const char* why = nullptr;
    EXPECT_EQ(http_head_feed(&head, c.chunk.data(), static_cast<int>(c.chunk.size()), &body_at, &why),
              c.result)
        << c.what;
    EXPECT_EQ(body_at, c.body_at) << c.what;
    EXPECT_EQ(head.content_length, c.length) << c.what;
    if (c.result == kHeadRefused) {
      EXPECT_NE(why, nullptr) << c.what;
    }
  }
  // a length found in the first chunk is kept; the end comes in the second
  HttpHead head;
  int body_at = 0;
  const std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 12000\r\n";
  const std::string b = "Server: x\r\n\r\nBODY";
  ASSERT_EQ(http_head_feed(&head, a.data(), static_cast<int>(a.size()), &body_at, nullptr), kHeadMore);
  ASSERT_EQ(http_head_feed(&head, b.data(), static_cast<int>(b.size()), &body_at, nullptr), kHeadBody);
  EXPECT_EQ(body_at, 13);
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

TEST_F(Download, RefusedBeforeConnecting) {
  EXPECT_EQ(http_get("no-such-host.invalid", 80, "/x", kFile), 0);
  const std::string long_path = "/" + std::string(500, 'p');
  EXPECT_EQ(http_get("127.0.0.1", 9, long_path.c_str(), kFile), 0);
}

}  // namespace
