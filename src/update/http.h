// The download client of the update orders: an address split into host, port and path, and one
// plain HTTP/1.1 GET of a file.
//
//   get_url_info("http://10.0.0.2:8080/fw/a.hex?v=2", host, &port, path)
//       -> host "10.0.0.2", port 8080, path "/fw/a.hex?v=2"
//   get_url_info("https://fw.example.com/fw.bin", ...)  -> host "fw.example.com", port 80
//
// An "http://" address needs its port; an "https://" address is fetched over plain HTTP on port
// 80 (what protects the image then is its signature, when an update key is provisioned). The
// response must have a 2xx status line and a "Content-Length: " of at least 10240 bytes; exactly
// that many body bytes are stored. No redirects, no chunked transfer.
#pragma once

#include <cstddef>
#include <cstdint>

// Caller-owned buffers (zero-filled by the caller).
inline constexpr int kUrlHostSize = 64;   // host text, at most 63 characters
inline constexpr int kUrlPathSize = 128;  // path with query, at most 127 characters
// The part of an address after its scheme, at most 127 characters.
inline constexpr int kUrlInfoMax = 127;
// The request text, at most 511 characters.
inline constexpr int kHttpRequestMax = 511;
inline constexpr int kHttpChunk = 512;
inline constexpr uint32_t kHttpMinLength = 10240;

// Splits url into host (kUrlHostSize), port and path (kUrlPathSize). 1 when split; 0 when the
// address has no known scheme, holds a character outside blank..'z' or '*' before its end, or
// a part that does not fit its buffer (refused, never cut).
int get_url_info(const char* url, char* host, uint16_t* port, char* path);

// Fetches http://host:port/path into the unit file `file` (removed and created anew). 1 when the
// whole body was stored; 0 otherwise (a partial file may remain).
int http_get(const char* host, uint16_t port, const char* path, const char* file);
// The same with the accepted Content-Length between min_len and max_len (a signature file).
int http_get_file(const char* host, uint16_t port, const char* path, const char* file, uint32_t min_len,
                  uint32_t max_len);

// --- the response header reader (one chunk of the socket at a time) ---------------------------
struct HttpHead {
  int chunks = 0;               // chunks fed so far
  uint32_t content_length = 0;  // 0 until found
  uint32_t min_length = kHttpMinLength;
  uint32_t max_length = UINT32_MAX;
};

enum HttpHeadResult : int {
  kHeadMore = 0,      // the header goes on in the next chunk
  kHeadBody = 1,      // the header ended; the body starts at *body_at of this chunk
  kHeadRefused = -1,  // status not 2xx, no length, or a length outside min/max
};

// Feeds one received chunk of n bytes. On kHeadRefused *why names the reason.
int http_head_feed(HttpHead* head, const char* chunk, int n, int* body_at, const char** why);
