// The download client: address splitting and one HTTP GET into a file.
#include "update/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/os.h"

namespace {

// Splits a download address into host, port and path, and fetches the path with a single GET into
// a file. http_get_file connects with a time limit, sends the request and passes received chunks
// to http_head_feed until the header ends. From there it writes the body until the announced
// number of bytes is stored. HttpHead carries the length and the limits from chunk to chunk. A
// failure during the transfer leaves the partial file in place, so callers must go by the return
// value and not by the file's existence.
constexpr auto kConnectWait = std::chrono::seconds(5);
// Limits the silence before each receive, not the whole download; the header wait below is the
// only limit on total time, and it ends with the header.
constexpr auto kChunkWait = std::chrono::seconds(2);
constexpr auto kHeaderWait = std::chrono::seconds(20);
constexpr char kHttps[] = "https://";
constexpr char kHttp[] = "http://";
constexpr char kLengthKey[] = "Content-Length: ";
constexpr int kDefaultPort = 80;

// The terminating null is invalid too, which is what stops scan_for at the end of the text.
bool valid_char(char c) { return c >= 0x20 && c <= 'z' && c != '*'; }

// Index of the first `want` in text, every character before it valid; -1 when the scan meets an
// invalid character or the end first.
int scan_for(const char* text, char want) {
  for (int i = 0;; ++i) {
    if (text[i] == want) return i;
    if (!valid_char(text[i])) return -1;
  }
}

// The characters after the scheme up to the first white space; false when there are none or
// more than kUrlInfoMax.
bool take_after(const char* from, char (&out)[kUrlInfoMax + 1]) {
  size_t n = 0;
  while (from[n] != '\0' && std::isspace(static_cast<unsigned char>(from[n])) == 0) ++n;
  if (n == 0 || n > static_cast<size_t>(kUrlInfoMax)) return false;
  std::memcpy(out, from, n);
  out[n] = '\0';
  return true;
}

bool copy_part(char* out, int size, const char* from, size_t n) {
  // Text that does not fit with its terminator is refused, never shortened.
  if (n >= static_cast<size_t>(size)) return false;
  std::memcpy(out, from, n);
  out[n] = '\0';
  return true;
}

// Received chunks carry no terminating null, so the search is bounded by n instead of using
// strstr.
const char* find_bytes(const char* hay, int n, const char* needle) {
  const size_t k = std::strlen(needle);
  if (n < 0 || static_cast<size_t>(n) < k) return nullptr;
  for (size_t i = 0; i + k <= static_cast<size_t>(n); ++i) {
    if (std::memcmp(hay + i, needle, k) == 0) return hay + i;
  }
  return nullptr;
}

// "HTTP/1.x 2dd" at the start of the response.
bool status_2xx(const char* p, int n) {
  constexpr int kStatusLen = 12;
  // "HTTP/1.1 200" is exactly 12 characters, and all of them must be in the first chunk.
  if (n < kStatusLen || std::memcmp(p, "HTTP/1.", 7) != 0) return false;
  return std::isdigit(static_cast<unsigned char>(p[7])) != 0 && p[8] == ' ' && p[9] == '2' &&
         std::isdigit(static_cast<unsigned char>(p[10])) != 0 &&
         std::isdigit(static_cast<unsigned char>(p[11])) != 0;
}

int wait_ms(platform::Steady::duration d) {
  const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(platform::real_duration(d)).count();
  // A wait of 0 would make poll return at once, and a negative one would make it wait forever.
  return real < 1 ? 1 : static_cast<int>(real);
}

bool wait_readable(int fd, platform::Steady::duration d) {
  pollfd p{fd, POLLIN, 0};
  int r = 0;
  do {
    // An interrupted wait starts again with its full length. A hang-up or socket error also counts
    // as readable; the following recv then reports it.
    r = ::poll(&p, 1, wait_ms(d));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write may store only part of the data, so the loop goes on with the rest. A result of 0 is
    // a failure, as repeating it might never end.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Finds the scheme anywhere in the text and cuts what follows it, up to white space, into parts.
// The port is written only on success, but host may already be filled when 0 is returned because
// the path is too long.
int get_url_info(const char* url, char* host, uint16_t* port, char* path) {
  if (url == nullptr || host == nullptr || port == nullptr || path == nullptr) return 0;
  char info[kUrlInfoMax + 1];
  if (const char* at = std::strstr(url, kHttps); at != nullptr) {
    std::printf("pos :%s \r\n", at);
    if (!take_after(at + sizeof kHttps - 1, info)) {
      std::printf("!ret \r");
      return 0;
    }
    std::printf("url_info: %s\r\n", info);
    const int slash = scan_for(info, '/');
    if (slash < 0) return 0;
    // a ":443" stays part of the host: the name then fails to resolve
    if (!copy_part(host, kUrlHostSize, info, static_cast<size_t>(slash))) return 0;
    if (!copy_part(path, kUrlPathSize, info + slash, std::strlen(info + slash))) return 0;
    std::printf("query: %s\r\n", path);
    *port = kDefaultPort;
    return 1;
  }
  if (const char* at = std::strstr(url, kHttp); at != nullptr) {
    if (!take_after(at + sizeof kHttp - 1, info)) {
      std::printf("!ret \r");
      return 0;
    }
    std::printf("url_link: %s\r\n", info);
    const int colon = scan_for(info, ':');
    if (colon < 0) return 0;
    const int slash = scan_for(info, '/');
    if (slash < 0 || slash < colon) return 0;
    if (!copy_part(host, kUrlHostSize, info, static_cast<size_t>(colon))) return 0;
    unsigned long value = 0;
    for (int i = colon + 1; i < slash && std::isdigit(static_cast<unsigned char>(info[i])) != 0; ++i) {
      // Only the low 16 bits are kept: 65616 becomes 80. With no digits the port is 0.
      value = (value * 10 + static_cast<unsigned long>(info[i] - '0')) & 0xFFFFu;
    }
    if (!copy_part(path, kUrlPathSize, info + slash, std::strlen(info + slash))) return 0;
    *port = static_cast<uint16_t>(value);
    std::printf("querybuf: %s\r\n", path);
    return 1;
  }
  std::printf("Invalid url\r");
  return 0;
}

// Takes the header chunk by chunk: kHeadMore asks for another one, kHeadBody gives the offset of
// the first body byte in this chunk, kHeadRefused ends the download with a reason in why.
int http_head_feed(HttpHead* head, const char* chunk, int n, int* body_at, const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  if (head == nullptr || chunk == nullptr || n <= 0 || body_at == nullptr) {
    *why = "no data";
    return kHeadRefused;
  }
  // only a success answer is a file: an error page with a length would otherwise be stored
  if (head->chunks++ == 0 && !status_2xx(chunk, n)) {
    *why = "status not 2xx";
    return kHeadRefused;
  }
  // Zero stands for "length not found yet". As a missing key refuses the answer, the length has to
  // be in the first chunk, in exactly this spelling.
  if (head->content_length == 0) {
    const char* key = find_bytes(chunk, n, kLengthKey);
    if (key == nullptr) {
      *why = "no Content-Length";
      return kHeadRefused;
    }
    uint64_t len = 0;
    for (const char* p = key + sizeof kLengthKey - 1;
         p < chunk + n && std::isdigit(static_cast<unsigned char>(*p)); ++p) {
      len = len * 10 + static_cast<uint64_t>(*p - '0');
      // Capping after every digit keeps the 64-bit value from overflowing, however many digits
      // follow.
      if (len > UINT32_MAX) len = UINT32_MAX;
    }
    std::printf("%d:%s --Content-Length::%u \n", __LINE__, __func__, static_cast<unsigned>(len));
    // A length of 0 is refused even when min_length is 0, since it would read as not found.
    if (len < head->min_length || len > head->max_length || len == 0) {
      *why = "Content-Length out of range";
      return kHeadRefused;
    }
    head->content_length = static_cast<uint32_t>(len);
  }
  // the header ends at whichever terminator comes first: a "\n\n" later in the body's first bytes
  // must not be taken for the end of a CR LF header
  const char* lf = find_bytes(chunk, n, "\n\n");
  const char* crlf = find_bytes(chunk, n, "\r\n\r\n");
  if (lf == nullptr && crlf == nullptr) return kHeadMore;
  // The offset may equal n when the chunk ends with the header; the body then starts with the next
  // chunk. A CR LF terminator at 200 gives 204.
  if (crlf != nullptr && (lf == nullptr || crlf < lf)) {
    *body_at = static_cast<int>(crlf - chunk) + 4;
  } else {
    *body_at = static_cast<int>(lf - chunk) + 2;
  }
  return kHeadBody;
}

int http_get(const char* host, uint16_t port, const char* path, const char* file) {
  return http_get_file(host, port, path, file, kHttpMinLength, UINT32_MAX);
}

int http_get_file(const char* host, uint16_t port, const char* path, const char* file, uint32_t min_len,
                  uint32_t max_len) {
  if (host == nullptr || path == nullptr || file == nullptr) return 0;
  std::printf("%s download from http ://%s:%d%s save to %s\n", "http_get", host, port, path, file);
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    std::printf("---socket error!");
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) {
    std::printf("%d:%s - getaddrinfo %s  failed\n", __LINE__, __func__, host);
    ::close(sock);
    return 0;
  }
  sockaddr_in addr{};
  std::memcpy(&addr, res->ai_addr, sizeof addr < res->ai_addrlen ? sizeof addr : res->ai_addrlen);
  ::freeaddrinfo(res);
  // The lookup was made without a service name, so the port has to be filled in here, in network
  // byte order.
  addr.sin_port = htons(port);

  // Non-blocking mode lets connect return at once, so that the poll below can limit the wait. The
  // old flags are put back after the connection stands.
  const int flags = ::fcntl(sock, F_GETFL);
  ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
  ::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  std::printf("connect success");
  pollfd p{sock, POLLOUT, 0};
  int h = 0;
  do {
    h = ::poll(&p, 1, wait_ms(kConnectWait));
  } while (h < 0 && errno == EINTR);
  std::printf("connect select h:%d\n", h);
  int soerr = 0;
  socklen_t soerr_len = sizeof soerr;
  // The socket also becomes writable when connecting fails; SO_ERROR tells the two cases apart.
  if (h <= 0 || ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &soerr, &soerr_len) != 0 || soerr != 0) {
    std::printf("%d:%s - connect %s failed\n", __LINE__, __func__, host);
    ::close(sock);
    return 0;
  }
  ::fcntl(sock, F_SETFL, flags);
  std::printf("%s - connect %s:%d success\n", __func__, host, port);

  char request[kHttpRequestMax + 1];
  const int req_len = std::snprintf(
      request, sizeof request,
      "GET %s HTTP/1.1\nHost: %s\nContent-Type: application/x-www-form-urlencoded\n\n\n", path, host);
  // snprintf returns the length the full text would have, so a cut request is noticed here and not
  // sent.
  if (req_len < 0 || req_len > kHttpRequestMax) {
    std::printf("%d:%s - request to %s too long\n", __LINE__, __func__, host);
    ::close(sock);
    return 0;
  }
  std::printf("%s", request);
  // MSG_NOSIGNAL turns a connection closed by the peer into an error result instead of a SIGPIPE
  // that could end the process.
  if (::send(sock, request, static_cast<size_t>(req_len), MSG_NOSIGNAL) != req_len) {
    std::printf("%d:%s - send data to %s failed\n", __LINE__, __func__, host);
    ::close(sock);
    return 0;
  }

  // The old file is removed only now, so a failed lookup, connection or request leaves it
  // untouched. Unlinking first gives the download a new file, and a process that still has the old
  // one open keeps its contents.
  const platform::Path out_path = platform::path(file);
  ::unlink(out_path.c_str());
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    std::printf("%d:%s - open %s failed\n", __LINE__, __func__, file);
    ::close(sock);
    return 0;
  }
  // every failure after the file exists: "recv data from <host><tail>"
  auto fail = [&](const char* tail) {
    ::close(out);
    std::printf("%d:%s - recv data from %s%s\n", __LINE__, "http_get", host, tail);
    ::close(sock);
    return 0;
  };

  const auto t0 = platform::steady_now();
  HttpHead head;
  head.min_length = min_len;
  head.max_length = max_len;
  bool in_header = true;
  uint32_t remaining = 0;
  char chunk[kHttpChunk];
  for (;;) {
    if (!wait_readable(sock, kChunkWait)) return fail(" failed");
    const ssize_t got = ::recv(sock, chunk, sizeof chunk, 0);
    // A result of 0 means the peer closed early: the loop ends as soon as the last expected byte
    // is stored, so bytes are still missing here.
    if (got <= 0) return fail("  failed");
    const int n = static_cast<int>(got);
    if (in_header) {
      std::printf("%d:%s --rt:%d- socket read i:%d \n", __LINE__, __func__, 0, n);
      int body_at = 0;
      const char* why = "";
      const int r = http_head_feed(&head, chunk, n, &body_at, &why);
      if (r == kHeadRefused) {
        std::printf("%d:%s - response of %s refused: %s\n", __LINE__, __func__, host, why);
        return fail(" 4 failed");
      }
      if (r == kHeadMore) {
        if (platform::steady_now() - t0 > kHeaderWait) {
          std::printf("%d:%s --rt:%d- \n", __LINE__, __func__, 0);
          return fail("  timeout");
        }
        continue;
      }
      in_header = false;
      remaining = head.content_length;
      uint32_t body = static_cast<uint32_t>(n - body_at);
      // Bytes past the announced length are dropped. With a length of 1000 and a 700-byte chunk
      // whose body starts at 200, 500 bytes are written and 500 remain.
      if (body > remaining) body = remaining;
      if (!write_all(out, chunk + body_at, body)) return fail(", file write failed");
      remaining -= body;
    } else {
      const uint32_t take = static_cast<uint32_t>(n) > remaining ? remaining : static_cast<uint32_t>(n);
      if (!write_all(out, chunk, take)) return fail(", file write failed");
      remaining -= take;
    }
    // Leaves by count instead of waiting for the peer to close, as an HTTP/1.1 connection may stay
    // open after the answer.
    if (remaining == 0) break;
  }
  std::printf("%d:%s --rt:%d- \n", __LINE__, __func__, -1);
  // close can report a write error that came late, so the download counts as good only when it
  // succeeds.
  const bool closed = ::close(out) == 0;
  ::close(sock);
  if (!closed) return 0;
  std::printf("Download ok ...");
  return 1;
}
