// The file formats of Debian's minisign (Ed25519), as operators make them:
//
//   minisign -G -W -p update.pub -s update.key        the key pair, no password
//   minisign -S -W -s update.key -m IMAGE -t 'target=display version=3'   IMAGE.minisig
//
// Public-key file: an "untrusted comment: ..." line, then base64 of "Ed" + key id (8) + key (32).
// Signature file (four lines): "untrusted comment: ...", base64 of the algorithm ("ED": the file
// prehashed with BLAKE2b-512, minisign's default; "Ed": the file itself) + key id (8) + signature
// (64), "trusted comment: TEXT", base64 of the global signature (64) over the signature bytes
// followed by TEXT. Both files are outside input: every parse is bounded by its length, lines
// may end in LF or CR LF, nothing else is accepted.
//
// The trusted comment binds an image to what it is for: "target=NAME version=N", NAME one of
// service, display, motor, gd32, ble, N a decimal number of at most 9 digits.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kMinisignKeyIdSize = 8;
inline constexpr size_t kMinisignKeySize = 32;
inline constexpr size_t kMinisignSigSize = 64;
// A public-key file or a signature file longer than this is refused unread.
inline constexpr size_t kMinisignFileMax = 2048;
// minisign's own limit of a trusted comment.
inline constexpr size_t kMinisignCommentMax = 1024;

struct MinisignKey {
  uint8_t id[kMinisignKeyIdSize];
  uint8_t key[kMinisignKeySize];
};

struct MinisignSig {
  bool prehashed;  // "ED"
  uint8_t key_id[kMinisignKeyIdSize];
  uint8_t sig[kMinisignSigSize];
  char comment[kMinisignCommentMax + 1];  // the trusted comment's text, terminated
  size_t comment_len;
  uint8_t global_sig[kMinisignSigSize];
};

// A public-key file (text of len bytes). 1 parsed into out; 0 with *why.
int minisign_parse_key(const char* text, size_t len, MinisignKey* out, const char** why);
// The key's base64 line alone (a key compiled in). 1 / 0 with *why.
int minisign_parse_key_line(const char* b64, size_t len, MinisignKey* out, const char** why);
// A signature file. 1 parsed into out; 0 with *why.
int minisign_parse_sig(const char* text, size_t len, MinisignSig* out, const char** why);

// Checks sig over the len bytes of data with key: the key ids agree, the signature verifies
// (over the BLAKE2b-512 hash of data when prehashed), and the global signature verifies over the
// signature and the trusted comment. 1 good; 0 with *why.
int minisign_verify(const MinisignKey& key, const MinisignSig& sig, const uint8_t* data, size_t len,
                    const char** why);

// The targets an update image can be signed for.
enum class UpdateTarget : uint8_t { kService, kDisplay, kMotor, kGd32, kBle };
inline constexpr int kUpdateTargetCount = 5;
const char* update_target_name(UpdateTarget t);
// The name's target: 1 with *out, 0 for an unknown name.
int update_target_from_name(const char* name, size_t len, UpdateTarget* out);

// A trusted comment "target=NAME version=N" (exactly that). 1 with target and version; 0 with
// *why.
int minisign_parse_comment(const char* text, size_t len, UpdateTarget* target, uint32_t* version,
                           const char** why);
