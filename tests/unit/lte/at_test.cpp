// The AT channel against a pty playing the modem, and the readers of its replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "lte/lte.h"
#include "lte/lte_hooks.h"
#include "support/at_modem.h"
#include "support/temp_root.h"

namespace {

// The wait is set outside the fixture, so a test that shortens it must not pass the value on. The
// root belongs to the fixture and therefore outlives the modem each test builds on its directory.
struct AtChannel : ::testing::Test {
  iottest::TempRoot root;
  void TearDown() override { lte_hooks::set_at_wait_for_test(0); }
};

TEST_F(AtChannel, ReplyWithAndWithoutEchoIsCollected) {
  struct Case {
    bool echo;
    const char* expect;
  };
  const Case cases[] = {
      {false, "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
      {true, "AT+CSQ\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
  };
  for (const Case& c : cases) {
    iottest::AtModem modem(
        root.dir(), [](const std::string&) { return std::string("\r\n+CSQ: 20,99\r\n\r\nOK\r\n"); }, c.echo);
    char buf[128] = {};
    // The reply is expected exactly as the device sent it: an echoed command stays in front, and
    // the readers of replies have to look past it.
    int r = exec_at("AT+CSQ\r\n", buf, 124);
    EXPECT_GT(r, 0) << c.echo;
    EXPECT_STREQ(buf, c.expect) << c.echo;
    EXPECT_EQ(modem.count("AT+CSQ\r\n"), 1);
  }
}

TEST_F(AtChannel, SilentModemGivesWriteCountAndEmptyReply) {
  // No answer will come, so a short wait keeps the test from sitting through the normal one.
  lte_hooks::set_at_wait_for_test(100);
  iottest::AtModem modem(root.dir(), [](const std::string&) { return std::string(); });
  char buf[64] = {};
  // The result here is the 11 bytes written, so a positive value does not prove that the modem
  // answered. A caller has to look at the buffer.
  EXPECT_EQ(exec_at("AT+CFUN=1\r\n", buf, 63), static_cast<int>(std::strlen("AT+CFUN=1\r\n")));
  EXPECT_STREQ(buf, "");
}

TEST_F(AtChannel, LongReplyIsCutAtTheReplySize) {
  const std::string longer(200, 'x');
  iottest::AtModem modem(root.dir(), [&](const std::string&) { return longer; });
  char buf[64];
  std::memset(buf, 0, sizeof buf);
  // The size counts reply characters without the terminator: 50 lets 50 characters in, so the
  // buffer needs at least 51 bytes. It is zeroed beforehand here, which alone would end the text.
  exec_at("AT+PSRAT\r\n", buf, 50);
  EXPECT_EQ(std::strlen(buf), 50u);
  EXPECT_EQ(std::string(buf), longer.substr(0, 50));
  EXPECT_EQ(buf[51], '\0');
}

TEST_F(AtChannel, TwoThreadsGetTheirOwnReplies) {
  // The modem takes a while to answer: without the lock the second command would be written
  // while the first waits and one thread would read the other's answer.
  iottest::AtModem modem(
      root.dir(),
      [](const std::string& cmd) {
        // rfind with position 0 is a prefix test.
        return cmd.rfind("AT+CSQ", 0) == 0 ? std::string("\r\n+CSQ: 17,99\r\nOK\r\n")
                                           : std::string("\r\nCFUN OK\r\n");
      },
      false, 150);
  char a[128] = {};
  char b[128] = {};
  std::thread t1([&] { exec_at("AT+CSQ\r\n", a, 124); });
  std::thread t2([&] { exec_at("AT+CFUN=0\r\n", b, 124); });
  t1.join();
  t2.join();
  // Either thread may get the channel first. The checks ask only that each buffer holds its own
  // answer and nothing of the other one.
  EXPECT_NE(std::strstr(a, "+CSQ: 17,99"), nullptr) << a;
  EXPECT_EQ(std::strstr(a, "CFUN"), nullptr) << a;
  EXPECT_NE(std::strstr(b, "CFUN OK"), nullptr) << b;
  EXPECT_EQ(std::strstr(b, "+CSQ"), nullptr) << b;
}

TEST_F(AtChannel, MissingDeviceOrArgumentsGiveZero) {
  char buf[16] = {};
  EXPECT_EQ(exec_at("AT+CSQ\r\n", buf, 15), 0);  // no <root>/dev/smd7
  // The device exists from here on, so the zeros below come from the null arguments and not from a
  // failed open.
  iottest::AtModem modem(root.dir(), [](const std::string&) { return std::string("OK\r\n"); });
  EXPECT_EQ(exec_at(nullptr, buf, 15), 0);
  EXPECT_EQ(exec_at("AT\r\n", nullptr, 15), 0);
  // The arguments are checked before anything is written, so the modem has seen no command.
  EXPECT_EQ(modem.commands().size(), 0u);
}

TEST(AtReplies, Csq) {
  struct Case {
    const char* reply;
    int ok;
    int rssi;
    int ber;
  };
  const Case cases[] = {
      {"\r\n+CSQ: 23,99\r\n\r\nOK\r\n", 1, 23, 99},
      {"AT+CSQ\r\r\n+CSQ: 99,99\r\n", 1, 99, 99},
      {"+CSQ:5,0", 1, 5, 0},
      {"+CSQ: ,99", 0, -1, -1},
      {"+CSQ: 12", 0, -1, -1},
      {"ERROR", 0, -1, -1},
      {"+CSQ: 99999999999999999999,1", 1, 2147483647, 1},
  };
  for (const Case& c : cases) {
    // Preset to -1 to show that a failed parse changes neither output: "+CSQ: 12" has a readable
    // first number but still leaves both alone. A number too large for an int is held at
    // 2147483647.
    int rssi = -1;
    int ber = -1;
    EXPECT_EQ(at_parse_csq(c.reply, &rssi, &ber), c.ok) << c.reply;
    EXPECT_EQ(rssi, c.rssi) << c.reply;
    EXPECT_EQ(ber, c.ber) << c.reply;
  }
}

TEST(AtReplies, SerialNumber) {
  struct Case {
    const char* reply;
    // Counts the terminator, unlike the size given to exec_at: 33 holds a full 32-character
    // number, and 32 cuts it to 31.
    int out_size;
    const char* sn;
  };
  // All characters are the same, so sn32.c_str() + 1 can stand for the text with its last
  // character cut off. The strings must outlive the table, which keeps pointers into them.
  const std::string sn32(32, 'S');
  const std::string sn33(33, 'S');
  const std::string r32 = "+LCTSN:\"" + sn32 + "\"";
  const std::string r33 = "+LCTSN:\"" + sn33 + "\"";
  const Case cases[] = {
      {"\r\n+LCTSN:\"MG2307150012345\"\r\nOK\r\n", 33, "MG2307150012345"},
      {"+LCTSN:\"MG2307150012345\r\nOK\r\n", 33, ""},  // no closing quote
      {r32.c_str(), 33, sn32.c_str()},
      {r33.c_str(), 64, ""},                // closing quote beyond 32 characters
      {r32.c_str(), 32, sn32.c_str() + 1},  // cut to the destination (31 characters)
      {"+LCTSN:", 33, ""},
      {"OK", 33, ""},
  };
  for (const Case& c : cases) {
    char out[64];
    // Filled with a visible character, so the terminator checked below must have been written by
    // the parser.
    std::memset(out, '#', sizeof out);
    int n = at_parse_lctsn(c.reply, out, c.out_size);
    // Without a serial number only the count of 0 is checked; nothing is asked of the buffer.
    if (c.sn[0] == '\0') {
      EXPECT_EQ(n, 0) << c.reply;
    } else {
      EXPECT_EQ(n, static_cast<int>(std::strlen(c.sn))) << c.reply;
      EXPECT_EQ(std::string(out, static_cast<size_t>(n)), std::string(c.sn, static_cast<size_t>(n)));
      EXPECT_EQ(out[n], '\0');
    }
  }
}

// The result is the number of the repeated context, or 0. A repeated 1 or 2 is reported, while the
// row that repeats 3 gives 0, as do eight different contexts.
TEST(AtReplies, PdpContextDuplicates) {
  struct Case {
    const char* reply;
    int dup;
  };
  const Case cases[] = {
      {"+CGDCONT: 1,\"IP\",\"cmnet\"\r\n+CGDCONT: 1,\"IP\",\"cmnet\"\r\n+CGDCONT: 2,\"IP\",\"x\"\r\n", 1},
      {"+CGDCONT: 1,\"IP\",\"a\"\r\n+CGDCONT: 3,\"IP\",\"b\"\r\n+CGDCONT: 3,\"IP\",\"b\"\r\n", 0},
      {"+CGDCONT: 1,\"IP\",\"a\"\r\n+CGDCONT: 2,\"IP\",\"b\"\r\n+CGDCONT: 2,\"IP\",\"b\"\r\n", 2},
      {"+CGDCONT: 1,\"IP\"\r\n+CGDCONT: 2,\"IP\"\r\n+CGDCONT: 3,\"IP\"\r\n+CGDCONT: 4,\"IP\"\r\n"
       "+CGDCONT: 5,\"IP\"\r\n+CGDCONT: 6,\"IP\"\r\n+CGDCONT: 7,\"IP\"\r\n+CGDCONT: 8,\"IP\"\r\nOK\r\n",
       0},
      {"OK\r\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(at_cgdcont_duplicate(c.reply), c.dup) << c.reply;
}

// CDMA is also part of TDSCDMA and WCDMA, yet the three rows give 1, 3 and 2, so a plain search
// for the shorter name first would break them. A name without the +PSRAT: prefix gives 0.
TEST(AtReplies, RadioTechnology) {
  struct Case {
    const char* reply;
    int standard;
  };
  const Case cases[] = {
      {"+PSRAT:FDD LTE\r\nOK", 3},
      {"+PSRAT:TDSCDMA", 3},
      {"+PSRAT:WCDMA", 2},
      {"+PSRAT:HSPA+", 2},
      {"+PSRAT:CDMA&EVDO", 1},
      {"+PSRAT:GSM", 1},
      {"+PSRAT:NONE", 0},
      {"ERROR", 0},
      {"+PSRAT:NR5G", 0},
      {"LTE", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(at_psrat_standard(c.reply), c.standard) << c.reply;
}

}  // namespace
