// The download client of the update orders: an address split into host, port and path, and one
// plain HTTP/1.1 GET of a file.
//
//   get_url_info("http://10.0.0.2:8080/fw/a.hex?v=2", host, &port, path)
//       -> host "10.0.0.2", port 8080, path "/fw/a.hex?v=2"
//   get_url_info("https://fw.example.com/fw.bin", ...)  -> host "fw.example.com", port 80
//
// An "http://" address needs its port; an "https://" address is fetched over plain HTTP on port
// 80 (what protects the image then is its signature, when an update key is provisioned). The
// response must have the status 200 and a Content-Length of at least 10240 bytes (by default);
// exactly that many body bytes are stored, and a body that ends sooner fails. No redirects, no
// transfer codings (a response with a Transfer-Encoding field is refused).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/clock.h"

// Caller-owned buffers (zero-filled by the caller).
inline constexpr int kUrlHostSize = 64;   // host text, at most 63 characters
inline constexpr int kUrlPathSize = 128;  // path with query, at most 127 characters
// The part of an address after its scheme, at most 127 characters.
inline constexpr int kUrlInfoMax = 127;
// The request text, at most 511 characters.
inline constexpr int kHttpRequestMax = 511;
inline constexpr int kHttpChunk = 512;
inline constexpr uint32_t kHttpMinLength = 10240;
// The overall deadline of a download: this, plus its length at kHttpMinRate bytes per second.
inline constexpr int kHttpBaseWaitS = 30;
inline constexpr uint32_t kHttpMinRate = 1024;

// Splits url into host (kUrlHostSize), port and path (kUrlPathSize). 1 when split; 0 when the
// address has no known scheme, holds a character outside blank..'z' or '*' before its end, or
// a part that does not fit its buffer (refused, never cut).
int get_url_info(const char* url, char* host, uint16_t* port, char* path);

// Limits of one download. Every download also has a deadline of its own: kHttpBaseWait plus its
// Content-Length at kHttpMinRate (from the start of the call; before the length is known,
// kHttpBaseWait alone), so a server that sends a byte now and then cannot hold the caller for
// ever; `deadline` can only shorten it (the caller's budget over several attempts).
struct HttpGetOptions {
  uint32_t min_length = kHttpMinLength;  // accepted Content-Length, inclusive
  uint32_t max_length = UINT32_MAX;      // (a longer announced body is refused before any is stored)
  platform::Steady::time_point deadline = platform::Steady::time_point::max();
  uint32_t* length_seen = nullptr;  // out: the accepted Content-Length (0 when none was accepted)
};

// Fetches http://host:port/path into the unit file `file` (removed and created anew). 1 when the
// whole body (exactly its Content-Length) was stored; 0 otherwise (a partial file may remain).
// The answer must be "200"; a file download also needs the free space for its body.
int http_get(const char* host, uint16_t port, const char* path, const char* file);
int http_get_opts(const char* host, uint16_t port, const char* path, const char* file,
                  const HttpGetOptions& opt);
// The same with the accepted Content-Length between min_len and max_len (a signature file).
int http_get_file(const char* host, uint16_t port, const char* path, const char* file, uint32_t min_len,
                  uint32_t max_len);
// The body into memory (buf of cap bytes; a Content-Length above cap or opt.max_length is
// refused). 1 with *len the body's length.
int http_get_mem(const char* host, uint16_t port, const char* path, uint8_t* buf, size_t cap, size_t* len,
                 const HttpGetOptions& opt);

// The overall deadline of one download of `length` body bytes (0: not known yet).
platform::Steady::duration http_download_wait(uint32_t length);

// --- the response header reader (one chunk of the socket at a time) ---------------------------
// The header is gathered across chunks (a status line or a field may arrive in pieces) into a
// bounded buffer, then read: the status line must be "HTTP/1.x 200" (a 206 part, a redirect or
// an error page is not the file), field names are matched without regard to case, the one
// "Content-Length" (every repeat the same number) must lie between min and max, and there is no
// "Transfer-Encoding" (a chunked body is not the file's bytes).
inline constexpr int kHttpHeadMax = 4096;

struct HttpHead {
  int chunks = 0;               // chunks fed so far
  int status = 0;               // the status code, once the status line is whole
  uint32_t content_length = 0;  // 0 until the header ended and was accepted
  uint32_t min_length = kHttpMinLength;
  uint32_t max_length = UINT32_MAX;
  int have = 0;  // header bytes gathered
  char text[kHttpHeadMax];
};

enum HttpHeadResult : int {
  kHeadMore = 0,      // the header goes on in the next chunk
  kHeadBody = 1,      // the header ended; the body starts at *body_at of this chunk
  kHeadRefused = -1,  // status not 200, no or a bad length, a length outside min/max, header too long
};

// Feeds one received chunk of n bytes. On kHeadRefused *why names the reason.
int http_head_feed(HttpHead* head, const char* chunk, int n, int* body_at, const char** why);
