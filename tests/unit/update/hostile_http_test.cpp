// Response headers a hostile download server sends: lengths spelled to slip past the reader,
// a chunked body announced beside a length, and headers at the edge of the header buffer. Each is
// fed whole and byte by byte, as a server may send it either way.
#include <gtest/gtest.h>

#include <string>

#include "update/http.h"

namespace {

struct Fed {
  int result = kHeadMore;
  int body_at = 0;  // from the start of the response
  uint32_t length = 0;
};

Fed feed(const std::string& response, size_t piece) {
  HttpHead head;
  Fed f;
  const char* why = nullptr;
  size_t fed = 0;
  while (fed < response.size() && f.result == kHeadMore) {
    const size_t n = response.size() - fed < piece ? response.size() - fed : piece;
    f.result = http_head_feed(&head, response.data() + fed, static_cast<int>(n), &f.body_at, &why);
    if (f.result == kHeadBody) f.body_at += static_cast<int>(fed);
    fed += n;
  }
  f.length = head.content_length;
  return f;
}

std::string with_length(const std::string& value) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + value + "\r\n\r\n";
}

TEST(HostileHead, LengthSpellings) {
  struct {
    const char* what;
    std::string response;
    int result;
    uint32_t length;
  } const cases[] = {
      {"leading zeros are still the number", with_length("0000012000"), kHeadBody, 12000},
      {"a plus sign", with_length("+12000"), kHeadRefused, 0},
      {"a minus sign", with_length("-12000"), kHeadRefused, 0},
      {"a blank inside", with_length("12 000"), kHeadRefused, 0},
      {"hexadecimal", with_length("0x3000"), kHeadRefused, 0},
      {"a list of two", with_length("12000, 12000"), kHeadRefused, 0},
      {"2^32 + 12000 (wraps to 12000 in 32 bits)", with_length("4294979296"), kHeadRefused, 0},
      {"2^64 + 12000 (wraps to 12000 in 64 bits)", with_length("18446744073709563616"), kHeadRefused, 0},
      {"forty digits", with_length(std::string(40, '9')), kHeadRefused, 0},
      {"empty", with_length(""), kHeadRefused, 0},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {c.response.size(), size_t{1}}) {
      const Fed f = feed(c.response, piece);
      EXPECT_EQ(f.result, c.result) << c.what << " in pieces of " << piece;
      EXPECT_EQ(f.length, c.length) << c.what << " in pieces of " << piece;
    }
  }
}

// A body in chunked framing holds chunk sizes and line ends between its data: stored as the file
// it would be another file than the one served, whatever the Content-Length beside it says.
TEST(HostileHead, ChunkedBodyIsNotTheFile) {
  const std::string cases[] = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 12000\r\n\r\n2EE0\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 12000\r\ntransfer-encoding:chunked\r\n\r\n2EE0\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 12000\r\nTRANSFER-ENCODING : gzip, chunked\r\n\r\n",
      "HTTP/1.1 200 OK\nTransfer-Encoding: identity\nContent-Length: 12000\n\n",
  };
  for (const auto& response : cases) {
    for (const size_t piece : {response.size(), size_t{1}}) {
      const Fed f = feed(response, piece);
      EXPECT_EQ(f.result, kHeadRefused) << response << " in pieces of " << piece;
      EXPECT_EQ(f.length, 0u) << response;
    }
  }
  // a field that only begins with the name is another field
  const std::string other = "HTTP/1.1 200 OK\r\nTransfer-Encodings: x\r\nContent-Length: 12000\r\n\r\n";
  EXPECT_EQ(feed(other, other.size()).result, kHeadBody);
}

// The header buffer holds kHttpHeadMax bytes: a header whose terminator ends on its last byte is
// read whole; one byte more is refused, never read past the buffer.
TEST(HostileHead, HeaderAtTheBufferBound) {
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 12000\r\nX: ";
  const std::string end = "\r\n\r\n";
  const std::string exact = start + std::string(kHttpHeadMax - start.size() - end.size(), 'a') + end;
  ASSERT_EQ(exact.size(), static_cast<size_t>(kHttpHeadMax));
  const std::string over = start + std::string(kHttpHeadMax - start.size() - end.size() + 1, 'a') + end;
  for (const size_t piece : {size_t{4096 + 100}, size_t{512}, size_t{1}}) {
    const Fed f = feed(exact + "BODY", piece);
    EXPECT_EQ(f.result, kHeadBody) << "pieces of " << piece;
    EXPECT_EQ(f.body_at, kHttpHeadMax) << "pieces of " << piece;
    EXPECT_EQ(f.length, 12000u);
    EXPECT_EQ(feed(over + "BODY", piece).result, kHeadRefused) << "pieces of " << piece;
  }
}

}  // namespace
