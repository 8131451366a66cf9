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

constexpr auto kConnectWait = std::chrono::seconds(5);
constexpr auto kChunkWait = std::chrono::seconds(2);
constexpr auto kHeaderWait = std::chrono::seconds(20);
constexpr char kHttps[] = "https://";
constexpr char kHttp[] = "http://";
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

bool ieq(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Where the value of the field `name` (lower case) begins in the line [line, line + n): after
// the colon and the blanks that follow it; -1 when the line is another field (one whose name
// only starts the same way included).
int field_value(const char* line, int n, const char* name) {
  const int k = static_cast<int>(std::strlen(name));
  if (n < k + 1 || !ieq(line, name, static_cast<size_t>(k))) return -1;
  int i = k;
  while (i < n && blank(line[i])) ++i;
  if (i >= n || line[i] != ':') return -1;
  ++i;
  while (i < n && blank(line[i])) ++i;
  return i;
}

// "HTTP/1.x SSS[ reason]" of n characters (no line end): the status code, or -1 when the line is
// not a status line.
int status_of(const char* p, int n) {
  if (n < 12 || std::memcmp(p, "HTTP/1.", 7) != 0 || std::isdigit(static_cast<unsigned char>(p[7])) == 0 ||
      p[8] != ' ') {
    return -1;
  }
  int code = 0;
  for (int i = 9; i < 12; ++i) {
    if (std::isdigit(static_cast<unsigned char>(p[i])) == 0) return -1;
    code = code * 10 + (p[i] - '0');
  }
  return n == 12 || p[12] == ' ' ? code : -1;
}

// The line [p, p + n) without its CR.
int trim_cr(const char* p, int n) { return n > 0 && p[n - 1] == '\r' ? n - 1 : n; }

// Reads the whole header text (status line, fields; without its terminator). 0 with
// head->content_length set, or -1 with *why.
int read_header(HttpHead* head, int end, const char** why) {
  const char* t = head->text;
  bool have_length = false;
  uint64_t length = 0;
  int line_start = 0;
  bool first = true;
  while (line_start < end) {
    const char* nl =
        static_cast<const char*>(std::memchr(t + line_start, '\n', static_cast<size_t>(end - line_start)));
    const int line_end = nl != nullptr ? static_cast<int>(nl - t) : end;
    const char* line = t + line_start;
    const int n = trim_cr(line, line_end - line_start);
    line_start = line_end + 1;
    if (first) {
      first = false;
      continue;  // the status line, read as soon as it was whole
    }
    // a body in chunked (or any other) transfer coding is not the file's bytes, whatever
    // Content-Length stands beside it, and this client decodes none
    if (field_value(line, n, "transfer-encoding") >= 0) {
      *why = "Transfer-Encoding not supported";
      return -1;
    }
    int i = field_value(line, n, "content-length");
    if (i < 0) continue;
    uint64_t v = 0;
    int digits = 0;
    for (; i < n && std::isdigit(static_cast<unsigned char>(line[i])) != 0; ++i, ++digits) {
      v = v * 10 + static_cast<uint64_t>(line[i] - '0');
      if (v > UINT32_MAX) v = static_cast<uint64_t>(UINT32_MAX) + 1;  // out of range, stays so
    }
    while (i < n && blank(line[i])) ++i;
    if (digits == 0 || i != n) {
      *why = "Content-Length not a number";
      return -1;
    }
    if (have_length && v != length) {
      *why = "two different Content-Lengths";
      return -1;
    }
    have_length = true;
    length = v;
  }
  if (!have_length) {
    *why = "no Content-Length";
    return -1;
  }
  std::printf("%d:%s --Content-Length::%llu \n", __LINE__, "http_head_feed",
              static_cast<unsigned long long>(length));
  if (length == 0 || length < head->min_length || length > head->max_length) {
    *why = "Content-Length out of range";
    return -1;
  }
  head->content_length = static_cast<uint32_t>(length);
  return 0;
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

int http_head_feed(HttpHead* head, const char* chunk, int n, int* body_at, const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  if (head == nullptr || chunk == nullptr || n <= 0 || body_at == nullptr) {
    *why = "no data";
    return kHeadRefused;
  }
  ++head->chunks;
  const int before = head->have;
  const int room = kHttpHeadMax - before;
  const int take = n < room ? n : room;
  std::memcpy(head->text + before, chunk, static_cast<size_t>(take));
  head->have += take;
  // only a "200" answer is the file: an error page, a redirect or a part (206) is not
  if (head->status == 0) {
    const char* nl = static_cast<const char*>(std::memchr(head->text, '\n', static_cast<size_t>(head->have)));
    if (nl != nullptr) {
      head->status = status_of(head->text, trim_cr(head->text, static_cast<int>(nl - head->text)));
      if (head->status != 200) {
        *why = head->status < 0 ? "no status line" : "status not 200";
        return kHeadRefused;
      }
    }
  }
  // the header ends at whichever terminator comes first: a "\n\n" later in the body's first
  // bytes must not be taken for the end of a CR LF header; a terminator may span two chunks
  const int from = before > 3 ? before - 3 : 0;
  const char* lf = find_bytes(head->text + from, head->have - from, "\n\n");
  const char* crlf = find_bytes(head->text + from, head->have - from, "\r\n\r\n");
  int end = -1;   // end of the header text
  int body = -1;  // first body byte, in the gathered text
  if (crlf != nullptr && (lf == nullptr || crlf < lf)) {
    end = static_cast<int>(crlf - head->text);
    body = end + 4;
  } else if (lf != nullptr) {
    end = static_cast<int>(lf - head->text);
    body = end + 2;
  }
  if (end < 0) {
    if (head->have >= kHttpHeadMax) {
      *why = "header too long";
      return kHeadRefused;
    }
    return kHeadMore;
  }
  if (read_header(head, end, why) != 0) return kHeadRefused;
  *body_at = body - before;
  return kHeadBody;
}

platform::Steady::duration http_download_wait(uint32_t length) {
  return std::chrono::seconds(kHttpBaseWaitS) + std::chrono::seconds(length / kHttpMinRate);
}

namespace {

// Where the body goes: a file (descriptor) or a caller's buffer.
struct Sink {
  int fd = -1;
  uint8_t* buf = nullptr;
  size_t cap = 0;
  size_t len = 0;
  bool put(const char* p, size_t n) {
    if (fd >= 0) return write_all(fd, p, n);
    if (n > cap - len) return false;
    std::memcpy(buf + len, p, n);
    len += n;
    return true;
  }
};

// Connects to host:port within wait; the socket or -1.
int connect_to(const char* host, uint16_t port, platform::Steady::duration wait) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    std::printf("---socket error!");
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) {
    std::printf("%d:%s - getaddrinfo %s  failed\n", __LINE__, "http_get", host);
    ::close(sock);
    return -1;
  }
  sockaddr_in addr{};
  std::memcpy(&addr, res->ai_addr, sizeof addr < res->ai_addrlen ? sizeof addr : res->ai_addrlen);
  ::freeaddrinfo(res);
  addr.sin_port = htons(port);

  const int flags = ::fcntl(sock, F_GETFL);
  ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
  ::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  std::printf("connect success");
  pollfd p{sock, POLLOUT, 0};
  int h = 0;
  do {
    h = ::poll(&p, 1, wait_ms(wait));
  } while (h < 0 && errno == EINTR);
  std::printf("connect select h:%d\n", h);
  int soerr = 0;
  socklen_t soerr_len = sizeof soerr;
  if (h <= 0 || ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &soerr, &soerr_len) != 0 || soerr != 0) {
    std::printf("%d:%s - connect %s failed\n", __LINE__, "http_get", host);
    ::close(sock);
    return -1;
  }
  ::fcntl(sock, F_SETFL, flags);
  std::printf("%s - connect %s:%d success\n", "http_get", host, port);
  return sock;
}

// One GET; the body into the sink. file: the unit path of a file sink (free space, messages).
int download(const char* host, uint16_t port, const char* path, const char* file, Sink* sink,
             const HttpGetOptions& opt) {
  if (host == nullptr || path == nullptr) return 0;
  std::printf("%s download from http ://%s:%d%s save to %s\n", "http_get", host, port, path,
              file != nullptr ? file : "memory");
  if (opt.length_seen != nullptr) *opt.length_seen = 0;
  const auto t0 = platform::steady_now();
  // the call's own deadline (grows with the length once known), never beyond the caller's
  auto deadline_for = [&](uint32_t length) {
    const auto own = t0 + http_download_wait(length);
    return own < opt.deadline ? own : opt.deadline;
  };
  auto deadline = deadline_for(0);
  auto left = [&](platform::Steady::duration cap) {
    const auto l = deadline - platform::steady_now();
    return l < cap ? l : cap;
  };
  if (left(kConnectWait) <= platform::Steady::duration::zero()) {
    std::printf("%d:%s - deadline passed before %s\n", __LINE__, "http_get", host);
    return 0;
  }

  char request[kHttpRequestMax + 1];
  const int req_len = std::snprintf(
      request, sizeof request,
      "GET %s HTTP/1.1\nHost: %s\nContent-Type: application/x-www-form-urlencoded\n\n\n", path, host);
  if (req_len < 0 || req_len > kHttpRequestMax) {
    std::printf("%d:%s - request to %s too long\n", __LINE__, "http_get", host);
    return 0;
  }
  const int sock = connect_to(host, port, left(kConnectWait));
  if (sock < 0) return 0;
  std::printf("%s", request);
  if (::send(sock, request, static_cast<size_t>(req_len), MSG_NOSIGNAL) != req_len) {
    std::printf("%d:%s - send data to %s failed\n", __LINE__, "http_get", host);
    ::close(sock);
    return 0;
  }

  int out = -1;
  if (file != nullptr) {
    const platform::Path out_path = platform::path(file);
    ::unlink(out_path.c_str());
    out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
      std::printf("%d:%s - open %s failed\n", __LINE__, "http_get", file);
      ::close(sock);
      return 0;
    }
    sink->fd = out;
  }
  // every failure after the file exists: "recv data from <host><tail>"
  auto fail = [&](const char* tail) {
    if (out >= 0) ::close(out);
    std::printf("%d:%s - recv data from %s%s\n", __LINE__, "http_get", host, tail);
    ::close(sock);
    return 0;
  };

  HttpHead head;
  head.min_length = opt.min_length;
  head.max_length = opt.max_length;
  if (file == nullptr && head.max_length > sink->cap) head.max_length = static_cast<uint32_t>(sink->cap);
  bool in_header = true;
  uint32_t remaining = 0;
  char chunk[kHttpChunk];
  for (;;) {
    const auto wait = left(kChunkWait);
    if (wait <= platform::Steady::duration::zero()) {
      std::printf("%d:%s - download from %s passed its deadline\n", __LINE__, "http_get", host);
      return fail("  timeout");
    }
    if (!wait_readable(sock, wait)) {
      if (wait < kChunkWait) {  // the wait the deadline cut short ran out
        std::printf("%d:%s - download from %s passed its deadline\n", __LINE__, "http_get", host);
        return fail("  timeout");
      }
      return fail(" failed");
    }
    const ssize_t got = ::recv(sock, chunk, sizeof chunk, 0);
    if (got <= 0) {
      // a body that ends before its Content-Length is not the file
      if (!in_header) std::printf("%d:%s - body ended %u bytes short\n", __LINE__, "http_get", remaining);
      return fail("  failed");
    }
    const int n = static_cast<int>(got);
    if (in_header) {
      std::printf("%d:%s --rt:%d- socket read i:%d \n", __LINE__, "http_get", 0, n);
      int body_at = 0;
      const char* why = "";
      const int r = http_head_feed(&head, chunk, n, &body_at, &why);
      if (r == kHeadRefused) {
        std::printf("%d:%s - response of %s refused: %s\n", __LINE__, "http_get", host, why);
        return fail(" 4 failed");
      }
      if (r == kHeadMore) {
        if (platform::steady_now() - t0 > kHeaderWait) {
          std::printf("%d:%s --rt:%d- \n", __LINE__, "http_get", 0);
          return fail("  timeout");
        }
        continue;
      }
      in_header = false;
      remaining = head.content_length;
      // nothing is stored that the file system cannot hold whole
      if (file != nullptr) {
        const uint64_t free_bytes = platform::free_space();
        if (free_bytes < remaining) {
          std::printf("%d:%s - %u bytes do not fit in %llu free\n", __LINE__, "http_get", remaining,
                      static_cast<unsigned long long>(free_bytes));
          return fail(" 4 failed");
        }
      }
      if (opt.length_seen != nullptr) *opt.length_seen = remaining;
      deadline = deadline_for(remaining);
      uint32_t body = static_cast<uint32_t>(n - body_at);
      if (body > remaining) body = remaining;
      if (!sink->put(chunk + body_at, body)) return fail(", file write failed");
      remaining -= body;
    } else {
      const uint32_t take = static_cast<uint32_t>(n) > remaining ? remaining : static_cast<uint32_t>(n);
      if (!sink->put(chunk, take)) return fail(", file write failed");
      remaining -= take;
    }
    if (remaining == 0) break;
  }
  std::printf("%d:%s --rt:%d- \n", __LINE__, "http_get", -1);
  const bool closed = out < 0 || ::close(out) == 0;
  ::close(sock);
  if (!closed) return 0;
  std::printf("Download ok ...");
  return 1;
}

}  // namespace

int http_get(const char* host, uint16_t port, const char* path, const char* file) {
  return http_get_opts(host, port, path, file, HttpGetOptions{});
}

int http_get_opts(const char* host, uint16_t port, const char* path, const char* file,
                  const HttpGetOptions& opt) {
  if (file == nullptr) return 0;
  Sink sink;
  return download(host, port, path, file, &sink, opt);
}

int http_get_file(const char* host, uint16_t port, const char* path, const char* file, uint32_t min_len,
                  uint32_t max_len) {
  HttpGetOptions opt;
  opt.min_length = min_len;
  opt.max_length = max_len;
  return http_get_opts(host, port, path, file, opt);
}

int http_get_mem(const char* host, uint16_t port, const char* path, uint8_t* buf, size_t cap, size_t* len,
                 const HttpGetOptions& opt) {
  if (buf == nullptr || len == nullptr) return 0;
  *len = 0;
  Sink sink;
  sink.buf = buf;
  sink.cap = cap;
  const int ok = download(host, port, path, nullptr, &sink, opt);
  if (ok == 1) *len = sink.len;
  return ok;
}
