// Fixtures signed as operators sign them: Debian's minisign binary, run by fork and exec (no
// shell), with a key pair made without a password.
#pragma once

#include <string>

namespace iottest {

struct MinisignPair {
  std::string pub;  // machine path of the public-key file
  std::string sec;  // machine path of the secret-key file
  std::string pub_text() const;
};

// A new key pair in dir (minisign -G -W). False when minisign failed.
bool minisign_keygen(const std::string& dir, MinisignPair* out);
// Signs file with comment as its trusted comment (minisign -S; legacy: the "Ed" form of the
// file itself rather than its BLAKE2b hash). The .minisig text; empty on failure.
std::string minisign_sign(const MinisignPair& k, const std::string& file, const std::string& comment,
                          bool legacy = false);

}  // namespace iottest
