// Bring-up and supervision against the in-process modem (QMI and data calls) and a pty AT
// interpreter, with the supervision's cycles run back to back.
#include "lte/lte.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/modes.h"
#include "config/config.h"
#include "lte/lte_hooks.h"
#include "platform/dsi_netctrl.h"
#include "platform/simlink.h"
#include "support/at_modem.h"
#include "support/fake_modem.h"
#include "support/temp_root.h"

namespace {

using iottest::FakeModemState;

void no_sleep(int) {}

// IMSI elementary file of a 15-digit IMSI text.
std::vector<uint8_t> ef_imsi(const std::string& s) {
  // The length byte 8 comes first, then the first digit in a high nibble above the 9 that marks an
  // IMSI with an odd number of digits.
  std::vector<uint8_t> b{8, static_cast<uint8_t>((s[0] - '0') << 4 | 0x9)};
  for (size_t i = 1; i < s.size(); i += 2) {
    // The other digits go in pairs with the later one in the high nibble: 460110123456789 becomes
    // 08 49 06 11 10 32 54 76 98. The 0xF filler is for a last digit without a partner, which 15
    // digits never leave.
    b.push_back(static_cast<uint8_t>((i + 1 < s.size() ? s[i + 1] - '0' : 0xF) << 4 | (s[i] - '0')));
  }
  return b;
}

// The order of the members matters: at answers from its own thread using csq and csq_lock, so it
// is declared after them and destroyed before them. It also needs root for its directory.
struct Lte : ::testing::Test {
  iottest::TempRoot root;
  iottest::FakeModem modem;
  std::mutex csq_lock;  // the reply is changed by the test while the modem thread answers
  std::string csq = "\r\n+CSQ: 21,99\r\n\r\nOK\r\n";
  iottest::AtModem at{root.dir(), [this](const std::string& c) {
                        if (c.rfind("AT+CSQ", 0) == 0) {
                          std::lock_guard<std::mutex> l(csq_lock);
                          return csq;
                        }
                        if (c.rfind("AT+CFUN", 0) == 0) return std::string("\r\nOK\r\n");
                        if (c.rfind("AT+LCTSN", 0) == 0)
                          return std::string("\r\n+LCTSN:\"MG2307150012345\"\r\nOK\r\n");
                        return std::string("\r\nERROR\r\n");
                      }};

  // The settings file must be written before init_iotconfig reads it, and the reset in between
  // drops what an earlier test loaded. /etc is made here because the connected handling writes
  // resolv.conf there.
  void SetUp() override {
    lte_hooks::reset_for_test();
    lte_hooks::set_sleep_for_test(no_sleep);
    root.mkdir("/etc");
    root.write("/iot/conf/iot.ini", "[IotCfg]\nLteTimeout=10800\n");
    config_reset_for_test();
    init_iotconfig();
  }
  void TearDown() override {
    lte_hooks::set_sleep_for_test(nullptr);
    set_factory_mode(0);
    config_reset_for_test();
  }
  void imsi(const std::string& s) {
    // The comma runs the assignment first and then makes the lambda return a plain 0, since with()
    // hands back what the lambda returns.
    modem.with([&](FakeModemState& st) { return st.ef_imsi = ef_imsi(s), 0; });
  }
  int starts() {
    return modem.with([](FakeModemState& s) { return s.starts; });
  }
  // The log appears with the first command, so a missing file means that nothing was run. It grows
  // over the whole test and is not cleared between rows.
  std::string commands() { return root.exists("/run/commands.log") ? root.read("/run/commands.log") : ""; }
};

TEST_F(Lte, ApnSelectionByImsi) {
  struct Case {
    const char* imsi;
    int row;
    const char* apn;   // profile 1 after bring-up
    const char* user;  // profile 1's user name after bring-up
  };
  const Case cases[] = {
      {"460110123456789", 9, "CTNET", "ctnet@mycdma.cn"},
      {"460090123456789", 15, "3gnet", ""},
      {"460010123456789", 1, "3gnet", ""},
      {"310260123456789", -1, "cmnet", "olduser"},  // a foreign SIM keeps the modem's APN
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.imsi);
    // The row is the index in the APN table, and -1 means that no entry matches the IMSI.
    EXPECT_EQ(lte_apn_row(c.imsi), c.row);
    // A new modem for each row brings back the profile values and the call counter, so starts can
    // be compared with 1.
    iottest::FakeModem fresh;
    fresh.with([&](FakeModemState& s) { return s.ef_imsi = ef_imsi(c.imsi), 0; });
    // A SIM without a table row is not an error: the call is still started, with the APN and user
    // name the modem already had.
    ASSERT_EQ(init_lte(), 1);
    fresh.with([&](FakeModemState& s) {
      EXPECT_EQ(s.profiles[1].apn, c.apn);
      EXPECT_EQ(s.profiles[1].user, c.user);
      EXPECT_EQ(s.starts, 1);
      return 0;
    });
  }
}

TEST_F(Lte, CdmaLoginComesFromTheSettingsAndIsNeverPrinted) {
  root.write("/iot/conf/iot.ini", "[IotCfg]\nCdmaApnUser=fleet@example.cn\nCdmaApnPass=s3cr3t-pw\n");
  // The settings were loaded in SetUp, so the rewritten file counts only after a reset and a new
  // load.
  config_reset_for_test();
  init_iotconfig();
  imsi("460030123456789");
  testing::internal::CaptureStdout();
  ASSERT_EQ(init_lte(), 1);
  std::string out = testing::internal::GetCapturedStdout();
  modem.with([](FakeModemState& s) {
    EXPECT_EQ(s.profiles[1].apn, "ctnet");
    EXPECT_EQ(s.profiles[1].user, "fleet@example.cn");
    EXPECT_EQ(s.profiles[1].pass, "s3cr3t-pw");
    return 0;
  });
  EXPECT_EQ(out.find("s3cr3t-pw"), std::string::npos) << out;
  // Finding the user name shows that the login was reported at all; without this the check for the
  // missing password could pass on empty output.
  EXPECT_NE(out.find("fleet@example.cn"), std::string::npos);
}

TEST_F(Lte, NoImsiNoCall) {
  // Without a readable SIM there is no IMSI to choose an APN by, so init_lte must give 0 and leave
  // the modem alone.
  modem.with([](FakeModemState& s) { return s.sim_ok = false; });
  EXPECT_EQ(init_lte(), 0);
  EXPECT_EQ(starts(), 0);
}

TEST_F(Lte, EveryConnectedReportSetsRouteAndResolvConf) {
  imsi("460110123456789");
  ASSERT_EQ(init_lte(), 1);
  modem.call_event(DSI_EVT_NET_IS_CONN);
  EXPECT_EQ(get_lte_data_status(), 1);
  // reg_cs_ok moves with the call: 1 once registered, 2 after dialling and 3 when connected, as
  // the registration test below also shows.
  EXPECT_EQ(lte_hooks::state().reg_cs_ok, 3);
  EXPECT_EQ(commands(), "ip route add default via 10.64.12.7 dev rmnet_data0\n");
  EXPECT_EQ(root.read("/etc/resolv.conf"), "nameserver 211.136.17.107\nnameserver 211.136.20.203\n");

  // the network drops the call, the next one gets other servers
  modem.call_event(DSI_EVT_NET_NO_NET);
  EXPECT_EQ(get_lte_data_status(), 0);
  modem.with([](FakeModemState& s) {
    // Changes only the last part of each address, 107 to 1 and 203 to 2, so the second resolv.conf
    // can be told from the first.
    s.dns1[3] = 1;
    s.dns2[3] = 2;
    return 0;
  });
  ASSERT_EQ(KS_WWAN_StartDataCall(1), 0);
  modem.call_event(DSI_EVT_NET_IS_CONN);
  // The log holds both calls. The lost call must remove its default route once, before the next
  // one adds its own.
  EXPECT_EQ(commands(),
            "ip route add default via 10.64.12.7 dev rmnet_data0\n"
            "ip route del default\n"
            "ip route add default via 10.64.12.7 dev rmnet_data0\n");
  // The file is replaced and not appended to, so the servers of the first call are gone.
  EXPECT_EQ(root.read("/etc/resolv.conf"), "nameserver 211.136.17.1\nnameserver 211.136.20.2\n");
}

// Embedded roots often keep /etc read-only with resolv.conf a link into a writable directory:
// the servers must reach the file the link names, and the link must stay a link.
TEST_F(Lte, ResolvConfIsWrittenThroughItsLink) {
  const char* kServers = "nameserver 211.136.17.107\nnameserver 211.136.20.203\n";
  struct Case {
    const char* name;
    const char* link;  // what /etc/resolv.conf points to ("" for a regular file)
    const char* real;  // the unit path that must receive the servers
    bool block_temp;   // the real file's directory takes no temporary file
  };
  const Case cases[] = {
      {"relative link", "../run/net/resolv.conf", "/run/net/resolv.conf", false},
      {"absolute link, unit path", "/run/net/resolv.conf", "/run/net/resolv.conf", false},
      {"link to a link", "/run/net/hop", "/run/net/resolv.conf", false},
      {"no temporary file beside the target", "/run/net/resolv.conf", "/run/net/resolv.conf", true},
      {"regular file, no temporary file beside it", "", "/etc/resolv.conf", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string etc = root.path("/etc/resolv.conf");
    std::string real = root.path(c.real);
    std::filesystem::remove_all(root.path("/run/net"));
    // remove_all does not follow a symbolic link, so only the link of the previous row goes here
    // and not the file it names.
    std::filesystem::remove_all(etc);
    std::filesystem::remove_all(etc + ".tmp");
    root.mkdir("/run/net");
    // An old entry is put in place first, so the final comparison also proves that it was
    // replaced.
    root.write(c.real, "nameserver 1.1.1.1\n");
    if (c.link[0] != '\0') {
      // An absolute link holds the path as the unit sees it, without the temporary root. The
      // writer has to resolve it under that root, because the kernel would look for it in the
      // host's own /run.
      std::filesystem::create_symlink(c.link, etc);
      if (std::string(c.link) == "/run/net/hop") {
        // The first link names hop and hop names the file, so following a single link is not
        // enough.
        std::filesystem::create_symlink("resolv.conf", root.path("/run/net/hop"));
      }
    }
    // a directory where the writer's temporary file would go makes the atomic way impossible,
    // as a read-only directory does for a process that is not root
    if (c.block_temp) std::filesystem::create_directory(real + ".tmp");

    iottest::FakeModem fresh;
    // Each row is a bring-up of its own, so the state left by the previous connected call is
    // dropped along with its modem.
    lte_hooks::reset_for_test();
    fresh.with([](FakeModemState& s) { return s.ef_imsi = ef_imsi("460110123456789"), 0; });
    ASSERT_EQ(init_lte(), 1);
    fresh.call_event(DSI_EVT_NET_IS_CONN);

    EXPECT_EQ(root.read(c.real), kServers);
    if (c.link[0] != '\0') {
      EXPECT_TRUE(std::filesystem::is_symlink(etc));
      // The link must keep its exact text. Renaming a temporary file over /etc/resolv.conf would
      // put a regular file in its place.
      EXPECT_EQ(std::filesystem::read_symlink(etc).string(), c.link);
    }
    std::filesystem::remove_all(real + ".tmp");
  }
  std::filesystem::remove_all(root.path("/etc/resolv.conf"));
}

TEST_F(Lte, InterfaceNameOutsideTheSafeSetGetsNoRoute) {
  // The name ends up in a command line, so a separator, a space, a leading dash that reads as an
  // option and an empty name are refused. So is the last one, whose 28 characters exceed the 15
  // that Linux allows.
  for (const char* name : {"rmnet;reboot", "rm net", "-dev", "", "rmnet_data0_and_far_too_long"}) {
    SCOPED_TRACE(name);
    iottest::FakeModem fresh;
    lte_hooks::reset_for_test();
    fresh.with([&](FakeModemState& s) { return s.ifname = name, 0; });
    ASSERT_EQ(init_lte(), 1);
    fresh.call_event(DSI_EVT_NET_IS_CONN);
    EXPECT_EQ(commands().find("ip route add"), std::string::npos) << commands();
    EXPECT_EQ(lte_hooks::state().route_flag, 0);
    // Only the route depends on the name; the name servers are still written.
    EXPECT_EQ(root.read("/etc/resolv.conf"), "nameserver 211.136.17.107\nnameserver 211.136.20.203\n");
  }
}

TEST_F(Lte, SupervisionScheduleWithoutACall) {
  // cycles with the call down: redials at counts 3, 19, 39; radio cycles at 300 and 500
  std::vector<int> redial_counts;
  std::vector<int> radio_counts;
  for (int cycle = 0; cycle < 520; ++cycle) {
    // Taken before the cycle, which raises the count itself. Redials are recorded by the count
    // before the cycle and radio cycles by the count after it, hence n + 1 below.
    int n = lte_hooks::state().invalid_count;
    int s = starts();
    int r = at.count("AT+CFUN=0");
    check_lte_network();
    if (starts() > s) redial_counts.push_back(n);
    if (at.count("AT+CFUN=0") > r) radio_counts.push_back(n + 1);
  }
  std::vector<int> expect_redials{3, 19, 39};
  // From 39 on a redial comes every 20 counts: 59, 79 and so on up to 519, the last cycle of the
  // loop.
  for (int n = 59; n < 520; n += 20) expect_redials.push_back(n);
  EXPECT_EQ(redial_counts, expect_redials);
  EXPECT_EQ(radio_counts, (std::vector<int>{300, 500}));
  // Each radio cycle switches off and on again, so there is one AT+CFUN=1 for each AT+CFUN=0.
  EXPECT_EQ(at.count("AT+CFUN=1"), 2);
  // the signal is polled on every 11th cycle
  EXPECT_EQ(at.count("AT+CSQ"), 520 / 11);
}

// Without a subscription the count runs on to 810 and a third radio cycle follows those at 300 and
// 500. With one it starts again after 600, and the roughly 210 cycles left do not reach 300 a
// second time.
TEST_F(Lte, AfterTheFirstSubscriptionTheCountRestartsBeyond600) {
  struct Case {
    bool subscribed;
    int radio_cycles;  // after 810 cycles
  };
  for (const Case& c : {Case{false, 3}, Case{true, 2}}) {
    lte_hooks::reset_for_test();
    if (c.subscribed) set_dial_mqtt_success();
    // The modem counts commands over the whole test, so the second row has to subtract those of
    // the first.
    int before = at.count("AT+CFUN=0");
    int highest = 0;
    for (int cycle = 0; cycle < 810; ++cycle) {
      check_lte_network();
      highest = std::max(highest, lte_hooks::state().invalid_count);
    }
    EXPECT_EQ(at.count("AT+CFUN=0") - before, c.radio_cycles) << c.subscribed;
    EXPECT_EQ(highest, c.subscribed ? 600 : 810) << c.subscribed;
  }
}

TEST_F(Lte, ConnectedCallOnlyResetsTheCount) {
  lte_hooks::set_state_for_test({0, 17, 0, 0, 1, 0});
  for (int i = 0; i < 30; ++i) check_lte_network();
  EXPECT_EQ(lte_hooks::state().invalid_count, 0);
  EXPECT_EQ(starts(), 0);
  // Polling goes on during a call: 30 cycles contain two polls, as 30 / 11 = 2.
  EXPECT_EQ(at.count("AT+CSQ"), 2);
}

TEST_F(Lte, RegistrationReports) {
  // This step prepares the modem without dialling; the first start comes from the supervision
  // cycle below.
  ASSERT_EQ(init_lte_common(), 0);
  modem.registration(5);  // roaming counts as registered: the next cycle dials
  EXPECT_EQ(lte_hooks::state().reg_cs_ok, 1);
  check_lte_network();
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(lte_hooks::state().reg_cs_ok, 2);
  modem.call_event(DSI_EVT_NET_IS_CONN);
  EXPECT_EQ(get_lte_data_status(), 1);
  // Taken before the report, so the check below counts only the stop that the lost registration
  // causes.
  int stops = modem.with([](FakeModemState& s) { return s.stops; });
  modem.registration(2);  // searching: the call is released at once
  EXPECT_EQ(lte_hooks::state().reg_cs_ok, 0);
  EXPECT_EQ(get_lte_data_status(), 0);
  EXPECT_EQ(modem.with([](FakeModemState& s) { return s.stops; }), stops + 1);
}

TEST_F(Lte, FactoryModePollsTheSignalButNeverRedials) {
  set_factory_mode(1);
  for (int i = 0; i < 60; ++i) check_lte_network();
  EXPECT_EQ(starts(), 0);
  EXPECT_EQ(at.count("AT+CSQ"), 5);
  // The count stays at 0 in factory mode, so no redial builds up while the mode is on.
  EXPECT_EQ(lte_hooks::state().invalid_count, 0);
}

TEST_F(Lte, SignalPoll) {
  struct Case {
    std::string reply;
    // A reading of 99 or a reply that cannot be parsed is tried again, up to 3 readings in all; a
    // usable value ends the poll at the first. The rows depend on their order, since the ERROR row
    // expects the 99 stored before it.
    int readings;
    int stored;
  };
  const Case cases[] = {
      {"\r\n+CSQ: 99,99\r\n\r\nOK\r\n", 3, 99},
      {"\r\nERROR\r\n", 3, 99},  // nothing parsed: the last value stays
      {"\r\n+CSQ: 18,99\r\n\r\nOK\r\n", 1, 18},
  };
  for (const Case& c : cases) {
    {
      // The lock must be released before load_csq: the modem thread takes it to answer, so holding
      // it here would keep the reply back while the poll waits for it.
      std::lock_guard<std::mutex> l(csq_lock);
      csq = c.reply;
    }
    int before = at.count("AT+CSQ");
    EXPECT_EQ(load_csq(), c.stored);
    EXPECT_EQ(at.count("AT+CSQ") - before, c.readings);
    uint8_t v = 0;
    // The getter returns the pointer it was given, so the call can be used directly as an
    // argument.
    EXPECT_EQ(get_lte_csq(&v), &v);
    EXPECT_EQ(v, c.stored);
  }
}

TEST_F(Lte, IdentityListFile) {
  // Builds the list file from several sources: the serial number is the one the AT handler gives
  // for AT+LCTSN. Each field ends with a semicolon, the last one too.
  EXPECT_EQ(load_sn_info(), 1);
  EXPECT_EQ(root.read(kSnListPath),
            "89860012345678901234;MG2307150012345;861234567890123;00:00:00:00:00:00;");
  modem_info_t info{};
  get_modem_info(&info);
  // The serial number read for the list is also handed out with the modem information.
  EXPECT_STREQ(info.sn, "MG2307150012345");
  int mcc = 0, mnc = 0, cell = 0, lac = 0, rssi = 0;
  ASSERT_EQ(get_lte_cellinfo(&mcc, &mnc, &cell, &lac, &rssi), 1);
  EXPECT_EQ(mcc, 460);
  EXPECT_EQ(mnc, 11);
  EXPECT_EQ(lac, 0x2A3B);
  // This strength is a negative number from the cell information and not on the scale that
  // load_csq stores, where the fixture's reply gives 21.
  EXPECT_EQ(rssi, -95);
}

}  // namespace
