// The modem services layer against an in-process modem behind the substitutes' transport.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modem/ks_modem.h"
#include "modem/qmi/ks_qmi.h"
#include "platform/dsi_netctrl.h"
#include "platform/modem_link.h"
#include "platform/simlink.h"
#include "support/fake_modem.h"

namespace {

using iottest::FakeModem;
using iottest::FakeModemState;

// A SIM file's content, the room given for its text, and the text it decodes to.
struct SimFileCase {
  std::vector<uint8_t> content;
  // Counts the terminator, so 5 leaves room for four characters. It must stay below 40, because
  // expect_decoding reads out[buf] from a 40-byte array.
  size_t buf;
  const char* text;
};

// Every case decoded into a buffer of its room: the text is terminated there and nothing past it
// is written.
template <size_t N>
void expect_decoding(void (*decode)(const uint8_t*, size_t, char*, size_t), const SimFileCase (&cases)[N]) {
  for (const SimFileCase& c : cases) {
    char out[40];
    // No expected text contains '#', so a '#' at out[buf] after decoding means the decoder left
    // that byte alone. With a room of 5, the terminator may sit at out[4], and out[5] must still
    // be '#'.
    std::memset(out, '#', sizeof out);
    decode(c.content.data(), c.content.size(), out, c.buf);
    EXPECT_STREQ(out, c.text);
    EXPECT_EQ(out[c.buf], '#') << "wrote past the buffer";
  }
}

// Each byte holds two digits, low nibble first: 0x98 gives "89" and 0x68 gives "86". A lone F
// nibble is kept as a character, so 0xF3 becomes "3F", while a whole 0xFF byte ends the text.
// Digits are written in pairs, so a room of 5 takes "8986" and its terminator, and a room of 1
// takes the terminator alone.
TEST(SimFiles, IccidDecoding) {
  const SimFileCase cases[] = {
      {{0x98, 0x68, 0x00, 0x21, 0x43, 0x65, 0x87, 0x09, 0x21, 0x43}, 32, "89860012345678901234"},
      {{0x98, 0x68, 0x00, 0x21, 0x43, 0x65, 0x87, 0x09, 0x21, 0xF3},
       32,
       "8986001234567890123F"},                     // filler nibble
      {{0x98, 0x68, 0xFF, 0x21}, 32, "8986"},       // 0xFF ends it
      {{0x98, 0x68, 0x00, 0x21, 0x43}, 5, "8986"},  // no room for a further pair and the terminator
      {{0x98, 0x68}, 1, ""},
      {{}, 32, ""},
  };
  expect_decoding(ks_uim_iccid_to_text, cases);
}

// The first byte is the length and yields no digit. The next gives only its high nibble, so 0x49
// adds "4"; from there on each byte gives its low nibble, then its high one: 0x06 adds "60" and
// 0x10 adds "01", making "46001". Content shorter than the length byte announces yields the digits
// that are there, as the {0x08, 0x49} row shows.
TEST(SimFiles, ImsiDecoding) {
  const SimFileCase cases[] = {
      {{0x08, 0x49, 0x06, 0x10, 0x32, 0x54, 0x76, 0x98, 0x10}, 20, "460012345678901"},
      {{0x08, 0x49, 0x06, 0x10, 0xFF, 0x54}, 20, "46001"},
      {{0x08, 0x49, 0x06, 0x10, 0x32, 0x54, 0x76, 0x98, 0x10}, 6, "46001"},  // last position kept free
      {{0x08, 0x49}, 20, "4"},
      {{0x08}, 20, ""},
      {{0x08, 0x49, 0x06}, 1, ""},
  };
  expect_decoding(ks_uim_imsi_to_text, cases);
}

// The MCC is the low and high nibble of byte 0, then the low nibble of byte 1. The MNC is the low
// and high nibble of byte 2, then the high nibble of byte 1, where F means there is no third
// digit. So 13 00 62 reads as 310 and 260, and 64 F0 11 as 460 and 11.
TEST(CellPlmn, TwoAndThreeDigitMnc) {
  struct Case {
    uint8_t plmn[3];
    const char* mcc;
    const char* mnc;
  };
  const Case cases[] = {
      {{0x64, 0xF0, 0x00}, "460", "00"},
      {{0x64, 0xF0, 0x11}, "460", "11"},
      {{0x13, 0x00, 0x62}, "310", "260"},
      {{0x32, 0x54, 0x76}, "234", "675"},
  };
  for (const Case& c : cases) {
    // ks_nw_plmn_to_text is given no sizes, so each array must hold three digits and the
    // terminator.
    char mcc[4];
    char mnc[4];
    ks_nw_plmn_to_text(c.plmn, mcc, mnc);
    EXPECT_STREQ(mcc, c.mcc);
    EXPECT_STREQ(mnc, c.mnc);
  }
}

TEST(Identity, ImeiIccidImsiThroughTheModem) {
  FakeModem modem;
  char imei[20];
  char iccid[32];
  char imsi[20];
  ASSERT_EQ(KS_DEV_GetImei(imei, sizeof imei), 0);
  ASSERT_EQ(KS_SIM_GetICCID(iccid, sizeof iccid), 0);
  ASSERT_EQ(KS_SIM_GetIMSI(imsi, sizeof imsi), 0);
  EXPECT_STREQ(imei, "861234567890123");
  EXPECT_STREQ(iccid, "89860012345678901234");
  EXPECT_STREQ(imsi, "460012345678901");
  // a short destination gets a cut, terminated text
  char small[6];
  ASSERT_EQ(KS_DEV_GetImei(small, sizeof small), 0);
  EXPECT_STREQ(small, "86123");
  // The buffer still holds the IMSI from the successful call, so after this failure only the
  // return code tells the caller anything.
  modem.with([](FakeModemState& s) { return s.sim_ok = false; });
  EXPECT_EQ(KS_SIM_GetIMSI(imsi, sizeof imsi), -1);
  EXPECT_EQ(KS_DEV_GetImei(nullptr, 20), -1);
}

TEST(Network, OperatorNameWithTwoOrThreeDigitMnc) {
  FakeModem modem;
  struct Case {
    int mnc;
    bool pcs;
    const char* text;
  };
  // The modem reports the MNC as a number, which loses leading zeros. The pcs flag restores the
  // width: 5 becomes "05" without it and "005" with it.
  const Case cases[] = {{11, false, "11"}, {5, false, "05"}, {5, true, "005"}, {260, true, "260"}};
  for (const Case& c : cases) {
    modem.with([&](FakeModemState& s) {
      s.mnc = c.mnc;
      s.pcs = c.pcs;
      return 0;
    });
    char name[32];
    char mcc[8];
    char mnc[8];
    ASSERT_EQ(KS_NW_GetNetworkNameMccMnc(name, sizeof name, mcc, sizeof mcc, mnc, sizeof mnc), 0);
    EXPECT_STREQ(mcc, "460");
    EXPECT_STREQ(mnc, c.text);
    EXPECT_STREQ(name, "China Telecom");
  }
  char name[4];
  char mcc[8];
  char mnc[8];
  ASSERT_EQ(KS_NW_GetNetworkNameMccMnc(name, sizeof name, mcc, sizeof mcc, mnc, sizeof mnc), 0);
  EXPECT_STREQ(name, "Chi");  // cut to its buffer
  EXPECT_EQ(KS_NW_GetNetworkNameMccMnc(nullptr, 4, mcc, sizeof mcc, mnc, sizeof mnc), -1);
}

TEST(Network, CurrentCellAndNoLteCell) {
  FakeModem modem;
  ks_cellinfo_s_type cell{};
  ASSERT_EQ(KS_NW_GetCurrCellInfo(&cell), 0);
  EXPECT_STREQ(cell.mcc, "460");
  EXPECT_STREQ(cell.mnc, "11");
  EXPECT_EQ(cell.lac_id, 0x2A3B);
  EXPECT_EQ(cell.cell_id, 0x01F2);
  EXPECT_EQ(cell.csq_rssi, -95);
  // Having no LTE cell is not an error: the call still returns 0, and the caller recognises the
  // case by a structure that is zero throughout.
  modem.with([](FakeModemState& s) { return s.lte = false; });
  ks_cellinfo_s_type cleared{};
  ASSERT_EQ(KS_NW_GetCurrCellInfo(&cleared), 0);
  const ks_cellinfo_s_type zero{};
  EXPECT_EQ(std::memcmp(&cleared, &zero, sizeof zero), 0);
}

std::vector<int> g_reported;
void record_state(int s) { g_reported.push_back(s); }

TEST(Network, RegistrationReportedOncePerChangeAndTheFirstAlways) {
  FakeModem modem;
  g_reported.clear();
  ASSERT_EQ(KS_NW_AddRegStateEventHandler(record_state), 0);
  // The comparison is with the last state reported, not with all states seen, so the 1 that
  // follows 5 is reported again. There is no wait before the check, so registration() must have
  // delivered its event by the time it returns.
  for (int s : {1, 1, 2, 2, 5, 1, 1}) modem.registration(s);
  EXPECT_EQ(g_reported, (std::vector<int>{1, 2, 5, 1}));
}

TEST(Network, ServiceDownMakesEveryLaterRequestFail) {
  FakeModem modem;
  char name[32];
  char mcc[8];
  char mnc[8];
  ks_cellinfo_s_type cell{};
  // A request that succeeds first shows that the service was usable, so the failures below come
  // from service_down.
  ASSERT_EQ(KS_NW_GetNetworkNameMccMnc(name, sizeof name, mcc, sizeof mcc, mnc, sizeof mnc), 0);
  modem.service_down(simlink::kServiceNas);
  // The count must stay the same across the failing calls: they are refused before a
  // serving-system request goes out, not answered with an error by the modem.
  int before = modem.count(simlink::kServiceNas, QMI_NAS_GET_SERVING_SYSTEM_REQ_V01);
  EXPECT_EQ(KS_NW_GetNetworkNameMccMnc(name, sizeof name, mcc, sizeof mcc, mnc, sizeof mnc), -1);
  EXPECT_EQ(KS_NW_GetCurrCellInfo(&cell), -1);
  EXPECT_EQ(KS_NW_AddRegStateEventHandler(record_state), -1);
  EXPECT_EQ(modem.count(simlink::kServiceNas, QMI_NAS_GET_SERVING_SYSTEM_REQ_V01), before)
      << "no client left";
  // other services are not affected
  char imei[20];
  EXPECT_EQ(KS_DEV_GetImei(imei, sizeof imei), 0);
}

TEST(Wwan, ProfilePreparationReplacesTheInconsistentOne) {
  FakeModem modem;
  // Profile 3 exists with the wrong context, so it costs a delete and a create; profile 6 is
  // missing and costs only a create. That gives the one delete and two creates expected below.
  modem.with([](FakeModemState& s) {
    s.profiles[3].context = 5;
    s.profiles[6].exists = false;
    return 0;
  });
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  char apn[20];
  char user[20];
  char pass[20];
  // The profiles are inspected only after this first use, so the test does not depend on whether
  // KS_WWAN_Initialize or the first profile call repairs them.
  ASSERT_EQ(KS_WWAN_GetAPN(1, apn, sizeof apn, user, sizeof user, pass, sizeof pass), 0);
  modem.with([](FakeModemState& s) {
    for (int i = 1; i <= 8; ++i) {
      EXPECT_TRUE(s.profiles[i].exists) << i;
      EXPECT_EQ(s.profiles[i].context, i) << i;
    }
    return 0;
  });
  EXPECT_EQ(modem.count(simlink::kServiceWds, QMI_WDS_DELETE_PROFILE_REQ_V01), 1);
  EXPECT_EQ(modem.count(simlink::kServiceWds, QMI_WDS_CREATE_PROFILE_REQ_V01), 2);
  // once prepared, a second profile's first use reads no profile again
  int reads = modem.count(simlink::kServiceWds, QMI_WDS_GET_PROFILE_SETTINGS_REQ_V01);
  ASSERT_EQ(KS_WWAN_SetAPN(2, "cmnet", nullptr, nullptr), 0);
  EXPECT_EQ(modem.count(simlink::kServiceWds, QMI_WDS_GET_PROFILE_SETTINGS_REQ_V01), reads);
}

TEST(Wwan, SetApnWithEmptyCredentialsClearsThem) {
  FakeModem modem;
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  // Empty strings are accepted as a pair and stored as empty. Null for both is also accepted, as
  // the profile test above does, but a user name with a null password is refused.
  ASSERT_EQ(KS_WWAN_SetAPN(1, "3gnet", "", ""), 0);
  modem.with([](FakeModemState& s) {
    EXPECT_EQ(s.profiles[1].apn, "3gnet");
    EXPECT_EQ(s.profiles[1].user, "");
    EXPECT_EQ(s.profiles[1].pass, "");
    return 0;
  });
  EXPECT_EQ(KS_WWAN_SetAPN(1, "3gnet", "user", nullptr), -1) << "a user name needs a password";
}

TEST(Wwan, CallStatesAndArgumentChecks) {
  FakeModem modem;
  EXPECT_EQ(KS_WWAN_StartDataCall(1), -1) << "not initialised";
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  // A second initialisation is refused, so every test that expects 0 from this call relies on
  // starting uninitialised.
  EXPECT_EQ(KS_WWAN_Initialize(), -1);
  size_t before = modem.with([](FakeModemState& s) { return s.requests.size(); });
  char buf[20];
  // Profile ids run from 1 to 8; these are the nearest values outside on either side.
  for (int id : {0, 9}) {
    EXPECT_EQ(KS_WWAN_StartDataCall(id), -1);
    EXPECT_EQ(KS_WWAN_StopDataCall(id), -1);
    EXPECT_EQ(KS_WWAN_GetAPN(id, buf, sizeof buf, buf, sizeof buf, buf, sizeof buf), -1);
    EXPECT_EQ(KS_WWAN_SetAPN(id, "x", nullptr, nullptr), -1);
  }
  EXPECT_EQ(modem.with([](FakeModemState& s) { return s.requests.size(); }), before)
      << "nothing reached the modem";

  KS_wwan_ip_addr_t addr;
  // The fill makes both valid flags non-zero, so the zeros checked below must have been written by
  // the call, even though it fails.
  std::memset(&addr, 0xAB, sizeof addr);
  EXPECT_EQ(KS_WWAN_GetIPAddr(1, &addr), -1);
  EXPECT_EQ(addr.v4_valid, 0);
  EXPECT_EQ(addr.v6_valid, 0);
  char name[32];
  EXPECT_EQ(KS_WWAN_GetDeviceName(1, name, sizeof name), -1);

  // A return of 0 means only that the request was accepted. The call counts as connected, with a
  // device name and an address, once the event arrives.
  ASSERT_EQ(KS_WWAN_StartDataCall(1), 0);
  modem.call_event(DSI_EVT_NET_IS_CONN);
  EXPECT_EQ(KS_WWAN_StartDataCall(1), -1) << "already connected";
  // Still one start at the modem: the second call was turned down locally.
  EXPECT_EQ(modem.with([](FakeModemState& s) { return s.starts; }), 1);
  ASSERT_EQ(KS_WWAN_GetDeviceName(1, name, sizeof name), 0);
  EXPECT_STREQ(name, "rmnet_data0");
  ASSERT_EQ(KS_WWAN_GetIPAddr(1, &addr), 0);
  EXPECT_EQ(addr.v4_valid, 1);
  EXPECT_EQ(addr.v4.iface_addr_s.ss_family, AF_INET);
  // The address bytes are read at kKsAddrOffset inside the storage and are in network order, so
  // 10, 64, 12, 7 is 10.64.12.7.
  const auto* ip = reinterpret_cast<const uint8_t*>(&addr.v4.iface_addr_s) + kKsAddrOffset;
  EXPECT_EQ(std::vector<uint8_t>(ip, ip + 4), (std::vector<uint8_t>{10, 64, 12, 7}));
  // Losing the network returns the profile to idle without a stop call, which is why the next
  // start is accepted.
  modem.call_event(DSI_EVT_NET_NO_NET);
  EXPECT_EQ(KS_WWAN_GetIPAddr(1, &addr), -1);
  EXPECT_EQ(KS_WWAN_StartDataCall(1), 0);
}

std::vector<std::pair<int, int>> g_calls;
void record_call(int profile, E_KS_WWAN_CALL_STATUS_T status, void*) {
  g_calls.emplace_back(profile, status);
}

TEST(Wwan, OnlyConnectedAndIdleAreReported) {
  FakeModem modem;
  g_calls.clear();
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  KS_WWAN_AddConnStateEventHandler(record_call, nullptr);
  ASSERT_EQ(KS_WWAN_StartDataCall(1), 0);
  // Five events give two reports: the new address after the connect does not repeat "connected",
  // and the connecting state set by the start is not reported either.
  for (int e : {int{DSI_EVT_PHYSLINK_UP_STATE}, int{DSI_EVT_NET_IS_CONN}, int{DSI_EVT_NET_NEWADDR},
                int{DSI_EVT_NET_NO_NET}, 25}) {
    modem.call_event(e);
  }
  EXPECT_EQ(g_calls, (std::vector<std::pair<int, int>>{{1, E_KS_WWAN_CALL_STATUS_CONNECTED},
                                                       {1, E_KS_WWAN_CALL_STATUS_IDLE}}));
}

// The modem's event may be handled before the request that caused it returns: the status is
// what the event said, never the transitional state the requester sets.
TEST(Wwan, EventDuringTheRequestIsNotOverwritten) {
  FakeModem modem;
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  // The fake raises this event while the start request is still being served. The comma expression
  // only makes the lambda return 0.
  modem.with([](FakeModemState& s) { return s.event_in_start = DSI_EVT_NET_IS_CONN, 0; });
  ASSERT_EQ(KS_WWAN_StartDataCall(1), 0);
  EXPECT_EQ(ks_get_wwan_call_state(1), E_KS_WWAN_CALL_STATUS_CONNECTED);
  modem.with([](FakeModemState& s) { return s.event_in_stop = DSI_EVT_NET_NO_NET, 0; });
  ASSERT_EQ(KS_WWAN_StopDataCall(1), 0);
  EXPECT_EQ(ks_get_wwan_call_state(1), E_KS_WWAN_CALL_STATUS_IDLE);

  // without an early event the transitional states stand until the event comes
  modem.with([](FakeModemState& s) { return s.event_in_start = 0, s.event_in_stop = 0, 0; });
  ASSERT_EQ(KS_WWAN_StartDataCall(1), 0);
  EXPECT_EQ(ks_get_wwan_call_state(1), E_KS_WWAN_CALL_STATUS_CONNECTING);
  modem.call_event(DSI_EVT_NET_IS_CONN);
  // The stop needs the connected event above first; the state then stays at disconnecting until
  // the no-network event ends it.
  ASSERT_EQ(KS_WWAN_StopDataCall(1), 0);
  EXPECT_EQ(ks_get_wwan_call_state(1), E_KS_WWAN_CALL_STATUS_DISCONNECTING);
  modem.call_event(DSI_EVT_NET_NO_NET);
  EXPECT_EQ(ks_get_wwan_call_state(1), E_KS_WWAN_CALL_STATUS_IDLE);
}

// "u32 handle, i32 event, u8 qos, u32 flow, i32 status": an event one byte short of its fields
// is dropped whole, never read past its end.
TEST(Wwan, ShortCallEventIsDropped) {
  FakeModem modem;
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  ASSERT_EQ(KS_WWAN_StartDataCall(1), 0);
  // The fields take 4 + 4 + 1 + 4 + 4 = 17 bytes. Integers are little-endian, so the handle is 1
  // and the event's low byte sits at index 4; the rest stays zero.
  uint8_t event[17] = {1, 0, 0, 0, static_cast<uint8_t>(DSI_EVT_NET_IS_CONN)};
  modem_link::inject(simlink::kServiceDsi, dsi_wire::kEvent, event, sizeof event - 1);
  // Without draining first, an unchanged state could mean that the event was still queued rather
  // than dropped.
  modem_link::drain();
  EXPECT_EQ(ks_get_wwan_call_state(1), E_KS_WWAN_CALL_STATUS_CONNECTING);
  // The same bytes at full length are accepted, so the missing byte alone caused the drop.
  modem_link::inject(simlink::kServiceDsi, dsi_wire::kEvent, event, sizeof event);
  modem_link::drain();
  EXPECT_EQ(ks_get_wwan_call_state(1), E_KS_WWAN_CALL_STATUS_CONNECTED);
}

}  // namespace
