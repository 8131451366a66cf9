// minisign's key and signature files, parsed within their length and checked with libsodium.
#include "update/minisign.h"

#include <sodium.h>

#include <cstring>

namespace {

constexpr uint8_t kAlgEd[2] = {'E', 'd'};  // Ed25519 over the file itself
constexpr uint8_t kAlgED[2] = {'E', 'D'};  // Ed25519 over the file's BLAKE2b-512 hash
constexpr size_t kPrehashSize = 64;
constexpr char kUntrusted[] = "untrusted comment: ";
constexpr char kTrusted[] = "trusted comment: ";
constexpr size_t kKeyBlob = 2 + kMinisignKeyIdSize + kMinisignKeySize;
constexpr size_t kSigBlob = 2 + kMinisignKeyIdSize + kMinisignSigSize;

const char* const kTargetNames[kUpdateTargetCount] = {"service", "display", "motor", "gd32", "ble"};

// Line by line over a bounded text: each line without its LF and an optional CR before it.
struct Lines {
  const char* p;
  size_t n;
  size_t at = 0;
  bool next(const char** line, size_t* len) {
    if (at >= n) return false;
    const char* start = p + at;
    const void* lf = std::memchr(start, '\n', n - at);
    size_t l = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - start) : n - at;
    at += l + (lf != nullptr ? 1 : 0);
    if (l > 0 && start[l - 1] == '\r') --l;
    *line = start;
    *len = l;
    return true;
  }
  // Only empty lines remain.
  bool rest_empty() {
    const char* l;
    size_t len;
    while (next(&l, &len)) {
      if (len != 0) return false;
    }
    return true;
  }
};

bool starts_with(const char* line, size_t len, const char* prefix) {
  const size_t pl = std::strlen(prefix);
  return len >= pl && std::memcmp(line, prefix, pl) == 0;
}

// Exactly want bytes out of the whole base64 text (standard alphabet, padding as written).
bool b64_exact(const char* b64, size_t len, uint8_t* out, size_t want) {
  if (len == 0 || len > 4 * ((want + 2) / 3)) return false;
  size_t got = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, want, b64, len, nullptr, &got, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  return got == want && end == b64 + len;
}

// The head both files share: at most kMinisignFileMax bytes, an untrusted comment first. The
// lines after the comment, or false with the file's own reason.
struct FileTexts {
  const char* too_long;
  const char* no_untrusted;
};
constexpr FileTexts kKeyFile{"public-key file too long",
                             "public-key file does not start with an untrusted comment"};
constexpr FileTexts kSigFile{"signature file too long",
                             "signature file does not start with an untrusted comment"};

bool after_untrusted_comment(const char* text, size_t len, const void* out, const FileTexts& t, Lines* lines,
                             const char** why) {
  if (text == nullptr || out == nullptr || len > kMinisignFileMax) {
    *why = t.too_long;
    return false;
  }
  *lines = Lines{text, len};
  const char* l;
  size_t n;
  if (!lines->next(&l, &n) || !starts_with(l, n, kUntrusted)) {
    *why = t.no_untrusted;
    return false;
  }
  return true;
}

}  // namespace

int minisign_parse_key_line(const char* b64, size_t len, MinisignKey* out, const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  uint8_t blob[kKeyBlob];
  if (b64 == nullptr || out == nullptr || !b64_exact(b64, len, blob, sizeof blob)) {
    *why = "public key is not base64 of 42 bytes";
    return 0;
  }
  if (std::memcmp(blob, kAlgEd, 2) != 0) {
    *why = "public key is not an Ed25519 key";
    return 0;
  }
  std::memcpy(out->id, blob + 2, kMinisignKeyIdSize);
  std::memcpy(out->key, blob + 2 + kMinisignKeyIdSize, kMinisignKeySize);
  return 1;
}

int minisign_parse_key(const char* text, size_t len, MinisignKey* out, const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  Lines lines{nullptr, 0};
  if (!after_untrusted_comment(text, len, out, kKeyFile, &lines, why)) return 0;
  const char* l;
  size_t n;
  if (!lines.next(&l, &n)) {
    *why = "public-key file has no key line";
    return 0;
  }
  if (minisign_parse_key_line(l, n, out, why) != 1) return 0;
  if (!lines.rest_empty()) {
    *why = "public-key file goes on after its key";
    return 0;
  }
  return 1;
}

int minisign_parse_sig(const char* text, size_t len, MinisignSig* out, const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  Lines lines{nullptr, 0};
  if (!after_untrusted_comment(text, len, out, kSigFile, &lines, why)) return 0;
  const char* l;
  size_t n;
  uint8_t blob[kSigBlob];
  if (!lines.next(&l, &n) || !b64_exact(l, n, blob, sizeof blob)) {
    *why = "signature line is not base64 of 74 bytes";
    return 0;
  }
  if (std::memcmp(blob, kAlgED, 2) == 0) {
    out->prehashed = true;
  } else if (std::memcmp(blob, kAlgEd, 2) == 0) {
    out->prehashed = false;
  } else {
    *why = "signature algorithm is neither ED nor Ed";
    return 0;
  }
  std::memcpy(out->key_id, blob + 2, kMinisignKeyIdSize);
  std::memcpy(out->sig, blob + 2 + kMinisignKeyIdSize, kMinisignSigSize);
  if (!lines.next(&l, &n) || !starts_with(l, n, kTrusted)) {
    *why = "signature file has no trusted comment";
    return 0;
  }
  const size_t clen = n - (sizeof kTrusted - 1);
  if (clen > kMinisignCommentMax) {
    *why = "trusted comment too long";
    return 0;
  }
  std::memcpy(out->comment, l + sizeof kTrusted - 1, clen);
  out->comment[clen] = '\0';
  out->comment_len = clen;
  if (!lines.next(&l, &n) || !b64_exact(l, n, out->global_sig, kMinisignSigSize)) {
    *why = "global signature is not base64 of 64 bytes";
    return 0;
  }
  if (!lines.rest_empty()) {
    *why = "signature file goes on after its global signature";
    return 0;
  }
  return 1;
}

int minisign_verify(const MinisignKey& key, const MinisignSig& sig, const uint8_t* data, size_t len,
                    const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  if (sodium_init() < 0) {
    *why = "libsodium unavailable";
    return 0;
  }
  if (std::memcmp(key.id, sig.key_id, kMinisignKeyIdSize) != 0) {
    *why = "signed with another key";
    return 0;
  }
  if (data == nullptr && len != 0) {
    *why = "no image";
    return 0;
  }
  static const uint8_t kEmpty = 0;
  const uint8_t* msg = data != nullptr ? data : &kEmpty;
  int bad;
  if (sig.prehashed) {
    uint8_t h[kPrehashSize];
    crypto_generichash(h, sizeof h, msg, len, nullptr, 0);
    bad = crypto_sign_verify_detached(sig.sig, h, sizeof h, key.key);
  } else {
    bad = crypto_sign_verify_detached(sig.sig, msg, len, key.key);
  }
  if (bad != 0) {
    *why = "bad signature";
    return 0;
  }
  if (sig.comment_len > kMinisignCommentMax) {
    *why = "trusted comment too long";
    return 0;
  }
  uint8_t global[kMinisignSigSize + kMinisignCommentMax];
  std::memcpy(global, sig.sig, kMinisignSigSize);
  std::memcpy(global + kMinisignSigSize, sig.comment, sig.comment_len);
  if (crypto_sign_verify_detached(sig.global_sig, global, kMinisignSigSize + sig.comment_len, key.key) != 0) {
    *why = "bad signature of the trusted comment";
    return 0;
  }
  return 1;
}

const char* update_target_name(UpdateTarget t) {
  const auto i = static_cast<size_t>(t);
  return i < kUpdateTargetCount ? kTargetNames[i] : "?";
}

int update_target_from_name(const char* name, size_t len, UpdateTarget* out) {
  for (size_t i = 0; i < kUpdateTargetCount; ++i) {
    if (std::strlen(kTargetNames[i]) == len && std::memcmp(kTargetNames[i], name, len) == 0) {
      *out = static_cast<UpdateTarget>(i);
      return 1;
    }
  }
  return 0;
}

int minisign_parse_comment(const char* text, size_t len, UpdateTarget* target, uint32_t* version,
                           const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  constexpr char kTarget[] = "target=";
  constexpr char kVersion[] = " version=";
  constexpr size_t kVersionDigitsMax = 9;
  *why = "trusted comment is not 'target=NAME version=N'";
  if (text == nullptr || !starts_with(text, len, kTarget)) return 0;
  const char* name = text + sizeof kTarget - 1;
  const size_t left = len - (sizeof kTarget - 1);
  const void* sp = std::memchr(name, ' ', left);
  if (sp == nullptr) return 0;
  const size_t name_len = static_cast<size_t>(static_cast<const char*>(sp) - name);
  const char* rest = name + name_len;
  const size_t rest_len = left - name_len;
  if (!starts_with(rest, rest_len, kVersion)) return 0;
  const char* digits = rest + sizeof kVersion - 1;
  const size_t nd = rest_len - (sizeof kVersion - 1);
  if (nd == 0 || nd > kVersionDigitsMax) return 0;
  uint32_t v = 0;
  for (size_t i = 0; i < nd; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return 0;
    v = v * 10 + static_cast<uint32_t>(digits[i] - '0');
  }
  if (update_target_from_name(name, name_len, target) != 1) {
    *why = "trusted comment names an unknown target";
    return 0;
  }
  *version = v;
  *why = "";
  return 1;
}
