// An update order's address (any text the cloud sends) through the address splitter: host and
// path always terminated within their buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "update/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char url[300] = {};
  std::memcpy(url, data, size < sizeof url - 1 ? size : sizeof url - 1);
  char host[kUrlHostSize];
  char path[kUrlPathSize];
  std::memset(host, 0, sizeof host);
  std::memset(path, 0, sizeof path);
  uint16_t port = 0;
  if (get_url_info(url, host, &port, path) == 1) {
    if (std::memchr(host, '\0', sizeof host) == nullptr || std::memchr(path, '\0', sizeof path) == nullptr) {
      std::abort();
    }
    if (path[0] != '/') std::abort();
  }
  return 0;
}
