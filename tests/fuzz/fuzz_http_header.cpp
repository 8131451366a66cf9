// A download peer's response bytes (anything) cut into chunks of odd sizes through the header
// reader: the gathered header never outgrows its buffer, the body start always lies inside its
// chunk, and a header that ends with a body has the status 200 and a length within the bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "update/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // the first byte chooses the chunk size (1..kHttpChunk), as a socket would cut the stream
  const size_t cut = 1 + data[0] % kHttpChunk;
  const char* p = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;
  HttpHead head;
  while (left > 0) {
    const int n = static_cast<int>(left < cut ? left : cut);
    int body_at = -1;
    const char* why = nullptr;
    const int r = http_head_feed(&head, p, n, &body_at, &why);
    if (r == kHeadRefused) {
      if (why == nullptr) std::abort();
      break;
    }
    if (head.have < 0 || head.have > kHttpHeadMax) std::abort();
    if (head.content_length != 0 && head.content_length < kHttpMinLength) std::abort();
    if (r == kHeadBody) {
      if (body_at < 0 || body_at > n || head.status != 200 || head.content_length == 0) std::abort();
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}
