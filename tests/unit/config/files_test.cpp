// The small files beside the configuration, the file helpers and the atomic writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "config_fixture.h"

namespace iottest {
namespace {

struct SelectorCase {
  const char* name;
  // A std::string and not a plain pointer, because one case holds a zero byte in the middle.
  std::string file;  // "<none>": no file
  std::string want;  // "" means failure
};

// The path ends at the first LF, CR or zero byte and is cut at 64 characters. Fewer than 6
// characters are refused: "/a/bc" fails and "/a/bcd" passes. An empty first line fails too; the
// second line is not tried instead. The explicit length 11 in the "nul" case counts 6 characters,
// the zero byte and the 4 after it.
const SelectorCase kSelectorCases[] = {
    {"path_and_lf", "/iot/lib/libIotSvrEx.so\n", "/iot/lib/libIotSvrEx.so"},
    {"no_line_end", "/iot/lib/libIotSvr.so", "/iot/lib/libIotSvr.so"},
    {"crlf", "/a/b/c\r\nnext", "/a/b/c"},
    {"nul", std::string("/a/b/c\0/d/e", 11), "/a/b/c"},
    {"five_bytes", "/a/bc", ""},
    {"six_bytes", "/a/bcd", "/a/bcd"},
    {"empty_first_line", "\n/iot/lib/libIotSvr.so", ""},
    {"longer_than_64", std::string(100, 'p'), std::string(64, 'p')},
    {"missing", "<none>", ""},
};

TEST_F(ConfigTest, LibrarySelectorReads) {
  for (const auto& c : kSelectorCases) {
    // The file is removed at the end of each round, so the "missing" case really finds none.
    if (c.file != "<none>") root_->write(kLibSelectorPath, c.file);
    // Both functions read the same file and must agree on each case.
    for (auto* read : {get_so_libiot, get_so_filename}) {
      // Set afresh for each call; a refused file must leave the caller's buffer as it was.
      char out[128] = "untouched";
      int n = read(out, sizeof out);
      if (c.want.empty()) {
        EXPECT_EQ(n, 0) << c.name;
        EXPECT_STREQ(out, "untouched") << c.name;
      } else {
        EXPECT_EQ(n, static_cast<int>(c.want.size())) << c.name;
        EXPECT_EQ(std::string(out), c.want) << c.name;
      }
    }
    ::unlink(root_->path(kLibSelectorPath).c_str());
  }
}

TEST_F(ConfigTest, LibrarySelectorWriteAndSmallBuffer) {
  ASSERT_EQ(set_so_libiot("/iot/lib/libIotSvrEx.so"), 1);
  EXPECT_EQ(root_->read(kLibSelectorPath), "/iot/lib/libIotSvrEx.so");  // no line end added
  // Room for 7 characters and the terminator. The result is the length copied, 7, not the 23 of
  // the whole path.
  char out[8];
  EXPECT_EQ(get_so_libiot(out, sizeof out), 7);
  EXPECT_STREQ(out, "/iot/li");
}

// The number is read leniently: leading blanks are skipped and text after the digits is ignored,
// so " 2x" gives 2. An empty or missing file gives 0. The over-long cases put the only 1 just past
// the read limit, so a result of 0 shows that the limit holds.
TEST_F(ConfigTest, NumberFiles) {
  struct {
    const char* path;
    int (*get)();
    const char* content;  // nullptr: no file
    int want;
  } cases[] = {
      {kFtmModePath, get_lte_ftm_mode, "1", 1},
      {kFtmModePath, get_modem_ftm_mode, "1\n", 1},
      {kFtmModePath, get_lte_ftm_mode, "", 0},
      {kFtmModePath, get_lte_ftm_mode, nullptr, 0},
      {kFtmModePath, get_lte_ftm_mode, " 2x", 2},
      {kFtmModePath, get_lte_ftm_mode, "00000000000000001", 0},  // the 17th byte is not read
      {kFocTagPath, get_foc_status, "1", 1},
      {kLedTagPath, get_led_status, nullptr, 0},
      {kBtnLedTagPath, get_bottom_led_status, "000000001", 0},  // the 9th byte is not read
      {kBtnLedTagPath, get_bottom_led_status, "00000001", 1},
  };
  // Several cases share a path, and one without content must not find the file of the case before.
  for (const auto& c : cases) {
    ::unlink(root_->path(c.path).c_str());
    if (c.content != nullptr) root_->write(c.path, c.content);
    EXPECT_EQ(c.get(), c.want) << c.path << " '" << (c.content ? c.content : "<none>") << "'";
  }
}

TEST_F(ConfigTest, StateFileWriters) {
  // The USB setter has no getter here, so only its file is checked: 1 writes "9", while 0 and 2
  // both write "12". The first path is written twice, so the "0" must replace the "1" and not
  // follow it.
  struct {
    int (*set)(int);
    int (*get)();
    const char* path;
    int in;
    const char* content;
  } cases[] = {
      {set_foc_status, get_foc_status, kFocTagPath, 1, "1"},
      {set_foc_status, get_foc_status, kFocTagPath, 0, "0"},
      {set_led_status, get_led_status, kLedTagPath, 1, "1"},
      {set_bottom_led_status, get_bottom_led_status, kBtnLedTagPath, 1, "1"},
      {set_usb_debugauth, nullptr, kUsbModePath, 1, "9"},
      {set_usb_debugauth, nullptr, kUsbModePath, 0, "12"},
      {set_usb_debugauth, nullptr, kUsbModePath, 2, "12"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.set(c.in), 1) << c.path;
    EXPECT_EQ(root_->read(c.path), c.content) << c.path;
    if (c.get != nullptr) {
      EXPECT_EQ(c.get(), c.in) << c.path;
    }
    // No temporary file may stay beside the target after a successful write.
    EXPECT_FALSE(root_->exists(std::string(c.path) + ".tmp"));
  }
}

TEST_F(ConfigTest, AuthData) {
  // Holds a zero byte, LF and CR, so the data survives only if it is handled by length and not as
  // text or lines.
  const unsigned char data[] = {0x00, 0xff, 0x10, 0x0a, 0x0d, 0x7f};
  unsigned char out[16] = {};
  EXPECT_EQ(load_auth_data(out, sizeof out), 0);  // missing
  ASSERT_EQ(save_auth_data(data, sizeof data), 1);
  EXPECT_EQ(load_auth_data(out, sizeof out), 6);
  EXPECT_EQ(std::memcmp(out, data, sizeof data), 0);
  // A buffer smaller than the file takes the first bytes and reports how many, with no error.
  EXPECT_EQ(load_auth_data(out, 2), 2);
  ASSERT_EQ(save_auth_data(data, 1), 1);  // replaces, never appends
  EXPECT_EQ(load_auth_data(out, sizeof out), 1);
}

TEST_F(ConfigTest, FileHelpersMapUnitPaths) {
  // This helper takes text up to its terminator, while write_buf2file() below is told the length.
  ASSERT_EQ(rewrite_buf2file("/iot/conf/a.txt", "hello"), 1);
  EXPECT_EQ(root_->read("/iot/conf/a.txt"), "hello");
  ASSERT_EQ(write_buf2file("/iot/conf/a.txt", "xy", 2), 1);  // truncates
  EXPECT_EQ(root_->read("/iot/conf/a.txt"), "xy");
  ASSERT_EQ(set_file_buf("/iot/conf/b.txt", "%d-%s", 42, "z"), 1);
  EXPECT_EQ(root_->read("/iot/conf/b.txt"), "42-z");
  // relative paths are relative to the working directory, which is the root
  ASSERT_EQ(write_buf2file("iot/conf/c.txt", "rel", 3), 1);
  EXPECT_EQ(root_->read("/iot/conf/c.txt"), "rel");

  char buf[16] = {};
  EXPECT_EQ(get_file_buf("/iot/conf/b.txt", buf, sizeof buf), 4);
  // The length is given because nothing here relies on the helper ending the buffer with a zero
  // byte.
  EXPECT_EQ(std::string(buf, 4), "42-z");
  EXPECT_EQ(read_file2buf("/iot/conf/a.txt", buf, 1), 1);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(get_filesize("/iot/conf/b.txt"), 4);

  // The calls run while the table is being built; the loop below only compares the stored results.
  // Reading a missing file and writing into a missing directory both report 0.
  struct {
    const char* name;
    int result;
  } missing[] = {
      {"get_file_buf", get_file_buf("/iot/conf/none", buf, sizeof buf)},
      {"read_file2buf", read_file2buf("/iot/conf/none", buf, sizeof buf)},
      {"get_filesize", get_filesize("/iot/conf/none")},
      {"write_buf2file", write_buf2file("/no/such/dir/f", "x", 1)},
      {"rewrite_buf2file", rewrite_buf2file("/no/such/dir/f", "x")},
      {"set_file_buf", set_file_buf("/no/such/dir/f", "%s", "x")},
  };
  for (const auto& m : missing) EXPECT_EQ(m.result, 0) << m.name;
}

TEST_F(ConfigTest, AtomicWriterReplacesLeftoverAndKeepsMode) {
  const std::string target = root_->path("/iot/conf/state.bin");
  // The leftover is longer than the new content and has a wider mode, so reusing it as it stands
  // would show in the text or in the mode.
  root_->write("/iot/conf/state.bin.tmp", "torn leftover of an earlier write", 0666);
  // Unlike the helpers above, this function is given the real path, so the test maps it through
  // root_ first. The 3 is the length without a terminator.
  ASSERT_EQ(atomic_write_file(target.c_str(), "new", 3, 0600), 1);
  EXPECT_EQ(root_->read("/iot/conf/state.bin"), "new");
  EXPECT_EQ(mode_of("/iot/conf/state.bin"), 0600u);
  EXPECT_FALSE(root_->exists("/iot/conf/state.bin.tmp"));
  // no directory: nothing written, nothing left behind
  EXPECT_EQ(atomic_write_file(root_->path("/none/x").c_str(), "x", 1, 0600), 0);
  EXPECT_FALSE(root_->exists("/none"));
  // An empty path is reported as a failure like any other.
  EXPECT_EQ(atomic_write_file("", "x", 1, 0600), 0);
}

}  // namespace
}  // namespace iottest
