// minisign key and signature files (downloaded, pushed, or provisioned) and their trusted
// comment through the parsers: never a read outside the input, a refusal always names its reason,
// an accepted signature's comment is within its bound. The first input byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "update/minisign.h"
#include "update/update_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t len = size - 1;
  const char* why = nullptr;
  switch (data[0] % 4) {
    case 0: {
      MinisignKey k;
      if (minisign_parse_key(text, len, &k, &why) == 0 && why == nullptr) std::abort();
      break;
    }
    case 1: {
      MinisignSig s;
      if (minisign_parse_sig(text, len, &s, &why) == 0) {
        if (why == nullptr) std::abort();
        break;
      }
      if (s.comment_len > kMinisignCommentMax || std::strlen(s.comment) > s.comment_len) std::abort();
      UpdateTarget t;
      uint32_t v;
      minisign_parse_comment(s.comment, s.comment_len, &t, &v, &why);
      MinisignKey k{};
      std::memcpy(k.id, s.key_id, sizeof k.id);
      if (minisign_verify(k, s, data, size, &why) == 1) std::abort();  // a zero key signs nothing
      break;
    }
    case 2: {
      UpdateTarget t;
      uint32_t v;
      if (minisign_parse_comment(text, len, &t, &v, &why) == 1 && static_cast<int>(t) >= kUpdateTargetCount)
        std::abort();
      break;
    }
    default: {
      uint32_t v[kUpdateTargetCount];
      update_state_parse(text, len, v);
      break;
    }
  }
  return 0;
}
