// minisign's files as Debian's minisign writes them, and what the parsers refuse; the trusted
// comment's binding; the installed-version file.
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/minisign.h"
#include "support/temp_root.h"
#include "update/update_state.h"

namespace {

// Runs minisign's key and signature files through the parsers and the verifier, then checks the
// installed-version file that keeps older updates out. The fixture makes a new key pair, a data
// file and a signature for every test that uses it, and the tests feed those texts in either whole
// or with one piece altered. A result of 1 means accepted and 0 refused, with the reason handed
// back through why. The trusted comment and version file tests need no keys, so they stand outside
// the fixture.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.mkdir("/k");
    ASSERT_TRUE(iottest::minisign_keygen(root_.path("/k"), &keys_));
    root_.write("/k/img", data_);
    sig_ = iottest::minisign_sign(keys_, root_.path("/k/img"), "target=ble version=12");
    // A fatal assertion in SetUp keeps the test body from running, so no test works on an empty
    // signature.
    ASSERT_FALSE(sig_.empty());
  }
  int parse_key(const std::string& t, MinisignKey* k, const char** why) {
    return minisign_parse_key(t.data(), t.size(), k, why);
  }
  int parse_sig(const std::string& t, MinisignSig* s, const char** why) {
    return minisign_parse_sig(t.data(), t.size(), s, why);
  }
  // Returns -1 when either text does not parse, which keeps a parser's refusal apart from the
  // verifier's 0. The key is parsed first, and a failure there leaves the signature unread, so why
  // belongs to the first step that failed.
  int verify(const std::string& key_text, const std::string& sig_text, const std::string& data,
             const char** why) {
    MinisignKey k;
    MinisignSig s;
    if (parse_key(key_text, &k, why) != 1 || parse_sig(sig_text, &s, why) != 1) return -1;
    return minisign_verify(k, s, reinterpret_cast<const uint8_t*>(data.data()), data.size(), why);
  }
  iottest::TempRoot root_;
  iottest::MinisignPair keys_;
  std::string data_ = std::string(5000, 'd') + "end";
  std::string sig_;
};

std::string replace_line(const std::string& text, int line, const std::string& with) {
  size_t at = 0;
  for (int i = 0; i < line; ++i) at = text.find('\n', at) + 1;
  const size_t end = text.find('\n', at);
  return text.substr(0, at) + with + text.substr(end);
}
std::string line_of(const std::string& text, int line) {
  size_t at = 0;
  for (int i = 0; i < line; ++i) at = text.find('\n', at) + 1;
  return text.substr(at, text.find('\n', at) - at);
}

TEST_F(Minisign, ReadsAndVerifiesWhatMinisignWrites) {
  const char* why = "";
  EXPECT_EQ(verify(keys_.pub_text(), sig_, data_, &why), 1) << why;
  MinisignSig s;
  ASSERT_EQ(parse_sig(sig_, &s, &why), 1);
  EXPECT_TRUE(s.prehashed);
  EXPECT_STREQ(s.comment, "target=ble version=12");
  UpdateTarget t{};
  uint32_t v = 0;
  ASSERT_EQ(minisign_parse_comment(s.comment, s.comment_len, &t, &v, &why), 1);
  EXPECT_EQ(t, UpdateTarget::kBle);
  EXPECT_EQ(v, 12u);
  // the legacy form signs the file itself
  const std::string legacy =
      iottest::minisign_sign(keys_, root_.path("/k/img"), "target=ble version=12", true);
  ASSERT_EQ(parse_sig(legacy, &s, &why), 1);
  EXPECT_FALSE(s.prehashed);
  EXPECT_EQ(verify(keys_.pub_text(), legacy, data_, &why), 1) << why;
  // CR LF line ends, as a file edited elsewhere may have them
  std::string crlf_key, crlf_sig;
  for (char c : keys_.pub_text()) crlf_key += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The global signature was made over the comment without a CR, so this verifies only if the CR
  // is kept out of the parsed comment.
  for (char c : sig_) crlf_sig += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(verify(crlf_key, crlf_sig, data_, &why), 1) << why;
}

TEST_F(Minisign, RefusesWhatDoesNotVerify) {
  iottest::MinisignPair other;
  root_.mkdir("/o");
  ASSERT_TRUE(iottest::minisign_keygen(root_.path("/o"), &other));
  std::string flipped_sig = sig_;
  const std::string sig_line = line_of(sig_, 1);
  // a signature byte changed, key id kept (base64 character 20 lies in the signature bytes)
  std::string changed = sig_line;
  // Character 20 starts at bit 120, which is byte 15, past the 2 algorithm bytes and the 8 of the
  // key id. The choice between A and B guarantees a real change, and the line stays valid base64
  // of the same length, so it still parses.
  changed[20] = changed[20] == 'A' ? 'B' : 'A';
  struct {
    const char* what;
    std::string key;
    std::string sig;
    std::string data;
    const char* why;
  } const cases[] = {
      {"other data", keys_.pub_text(), sig_, data_ + "x", "bad signature"},
      {"other key", other.pub_text(), sig_, data_, "signed with another key"},
      {"signature changed", keys_.pub_text(), replace_line(sig_, 1, changed), data_, "bad signature"},
      {"trusted comment changed", keys_.pub_text(),
       replace_line(sig_, 2, "trusted comment: target=ble version=99"), data_,
       "bad signature of the trusted comment"},
  };
  // Expecting 0 rather than -1 shows that each altered file still parsed and was refused by
  // verification. In the last case the data's own signature is untouched, so only the global
  // signature can reveal the new comment.
  for (const auto& c : cases) {
    const char* why = "";
    EXPECT_EQ(verify(c.key, c.sig, c.data, &why), 0) << c.what;
    EXPECT_STREQ(why, c.why) << c.what;
  }
}

TEST_F(Minisign, ParsersRefuseMalformedFiles) {
  const std::string key = keys_.pub_text();
  const std::string key_line = line_of(key, 1);
  std::string not_ed = key_line;
  // W to X adds 1 to the second six-bit group, which turns the algorithm bytes "Ed" into "Et" and
  // leaves the length alone.
  not_ed[1] = 'X';  // "RX..." decodes to another algorithm
  const std::string sig_line = line_of(sig_, 1);
  struct {
    const char* what;
    std::string text;
    bool is_key;
  } const cases[] = {
      {"key: empty", "", true},
      {"key: no comment", key.substr(key.find('\n') + 1), true},
      {"key: line cut", replace_line(key, 1, key_line.substr(0, 40)), true},
      {"key: line longer", replace_line(key, 1, key_line + "AAAA"), true},
      {"key: not base64", replace_line(key, 1, std::string(56, '*')), true},
      {"key: another algorithm", replace_line(key, 1, not_ed), true},
      {"key: more after it", key + "junk\n", true},
      {"key: too long", key + std::string(kMinisignFileMax, '\n'), true},
      {"sig: empty", "", false},
      {"sig: three lines", sig_.substr(0, sig_.rfind('\n', sig_.size() - 2) + 1), false},
      {"sig: no trusted comment", replace_line(sig_, 2, "comment: target=ble version=12"), false},
      {"sig: signature line cut", replace_line(sig_, 1, sig_line.substr(0, 60)), false},
      {"sig: global signature cut", replace_line(sig_, 3, line_of(sig_, 3).substr(0, 40)), false},
      {"sig: a key instead", key, false},
      {"sig: comment too long",
       replace_line(sig_, 2, "trusted comment: " + std::string(kMinisignCommentMax + 1, 'c')), false},
      {"sig: more after it", sig_ + "x\n", false},
  };
  for (const auto& c : cases) {
    // Starts as null so that the check below proves every refusal gives a reason.
    const char* why = nullptr;
    MinisignKey k;
    MinisignSig s;
    const int r = c.is_key ? parse_key(c.text, &k, &why) : parse_sig(c.text, &s, &why);
    EXPECT_EQ(r, 0) << c.what;
    EXPECT_NE(why, nullptr) << c.what;
  }
}

TEST(TrustedComment, NamesTargetAndVersionExactly) {
  struct {
    const char* text;
    int ok;
    UpdateTarget target;
    uint32_t version;
  } const cases[] = {
      {"target=service version=1", 1, UpdateTarget::kService, 1},
      {"target=display version=0", 1, UpdateTarget::kDisplay, 0},
      {"target=motor version=999999999", 1, UpdateTarget::kMotor, 999999999},
      {"target=gd32 version=7", 1, UpdateTarget::kGd32, 7},
      {"target=ble version=3", 1, UpdateTarget::kBle, 3},
      {"target=motor version=1000000000", 0, {}, 0},  // more than 9 digits
      {"target=modem version=1", 0, {}, 0},
      {"target=Display version=1", 0, {}, 0},
      {"target=display  version=1", 0, {}, 0},
      {"target=display version=", 0, {}, 0},
      {"target=display version=1 ", 0, {}, 0},
      {"target=display version=-1", 0, {}, 0},
      {"version=1 target=display", 0, {}, 0},
      {"target=display", 0, {}, 0},
      {"", 0, {}, 0},
  };
  for (const auto& c : cases) {
    UpdateTarget t{};
    // A nonzero start shows that version=0 is really written and not just left over.
    uint32_t v = 12345;
    const char* why = "";
    EXPECT_EQ(minisign_parse_comment(c.text, std::strlen(c.text), &t, &v, &why), c.ok) << c.text;
    if (c.ok == 1) {
      EXPECT_EQ(t, c.target) << c.text;
      EXPECT_EQ(v, c.version) << c.text;
    }
  }
}

TEST(UpdateState, ParsesKnownLinesAndIgnoresTheRest) {
  // Left unset on purpose: the parser has to fill every entry, as gd32 shows by reading 0 after
  // its only line was unusable.
  uint32_t v[kUpdateTargetCount];
  // The empty "ble=" does not block the later "ble=4", which counts even without a final LF. The
  // second motor line, with its lower number, does not replace 7.
  const std::string text = "service=12\ndisplay=3\nmodem=9\ngd32=x\nble=\n\nmotor=7\nmotor=5\nble=4";
  update_state_parse(text.data(), text.size(), v);
  EXPECT_EQ(v[static_cast<int>(UpdateTarget::kService)], 12u);
  EXPECT_EQ(v[static_cast<int>(UpdateTarget::kDisplay)], 3u);
  EXPECT_EQ(v[static_cast<int>(UpdateTarget::kMotor)], 7u);
  EXPECT_EQ(v[static_cast<int>(UpdateTarget::kGd32)], 0u);
  EXPECT_EQ(v[static_cast<int>(UpdateTarget::kBle)], 4u);
}

TEST(UpdateState, RecordsOnlyRisingVersionsAndReplacesTheFileWhole) {
  iottest::TempRoot root;
  root.mkdir("/iot/conf");
  EXPECT_EQ(update_installed_version(UpdateTarget::kDisplay), 0u);  // no file yet
  EXPECT_TRUE(update_record_version(UpdateTarget::kDisplay, 5));
  EXPECT_TRUE(update_record_version(UpdateTarget::kBle, 2));
  // A lower version still returns true: nothing needed recording, and that is not a failure.
  EXPECT_TRUE(update_record_version(UpdateTarget::kDisplay, 4));  // lower: kept at 5
  // Targets that have no recorded version get no line.
  EXPECT_EQ(root.read(kUpdateStatePath), "display=5\nble=2\n");
  EXPECT_EQ(update_installed_version(UpdateTarget::kDisplay), 5u);
  EXPECT_FALSE(root.exists(std::string(kUpdateStatePath) + ".tmp"));
  // the temporary file cannot be made (a directory stands in its way): nothing recorded, the old
  // file intact
  root.mkdir(std::string(kUpdateStatePath) + ".tmp");
  // 6 is above the recorded 5, so this call has to write, and false reports that it could not.
  EXPECT_FALSE(update_record_version(UpdateTarget::kDisplay, 6));
  EXPECT_EQ(root.read(kUpdateStatePath), "display=5\nble=2\n");
}

}  // namespace
