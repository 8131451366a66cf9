// Unit information answers and relays on the three front-ends (bike bus, phone app, factory
// tool), the server selection and server address, and the update guard.
#include "link/answers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fake_links.h"
#include "gps/nmea.h"
#include "iotsvr.h"
#include "link/ble.h"
#include "support/nmea.h"

namespace linktest {
namespace {

using Handler = int (*)(const uint8_t*, int);

// Hands a frame to a handler the way the handlers take it, as pointer and int length, and returns
// the handler's own result. The reference binds to a temporary frame too, which lives until the
// call returns.
int call(Handler h, const Bytes& f) { return h(f.data(), static_cast<int>(f.size())); }

using Answers = LinkFixture;

// Spells the answer out byte by byte instead of building it with frame(), so a mistake shared by
// the builder and the handlers would still show up here.
TEST_F(Answers, AppVersionFromTheDisplayIsTheQuotedBytes) {
  Bytes q = frame(ADDR_UNIT, ADDR_DISPLAY, MSG_APP_VERSION);
  ASSERT_EQ(call(handle_cmd_app_version, q), 0);
  // Start byte 02, target 03 (display), source 06 (unit), id 0xF418 low byte first, payload length
  // 4 low byte first, then the four version bytes.
  Bytes want = {0x02, 0x03, 0x06, 0x18, 0xF4, 0x04, 0x00, 0x01, 0x02, 0x03, 0x05};
  // The checksum leaves out the start byte: it runs over the 10 bytes from the target to the last
  // payload byte. It is appended low byte first, and the end byte 03 that follows is not covered,
  // which makes 14 bytes in all.
  uint16_t crc = crc16_ccitt(want.data() + 1, static_cast<int>(want.size()) - 1);
  want.push_back(static_cast<uint8_t>(crc & 0xFF));
  want.push_back(static_cast<uint8_t>(crc >> 8));
  want.push_back(0x03);
  ASSERT_EQ(w.frames(kBus).size(), 1U);
  EXPECT_EQ(w.frames(kBus)[0], want);
}

// One front-end for the same question: the handler to call, the address that asks, and the port on
// which the answer has to appear.
struct FrontCase {
  const char* name;
  Handler h;
  uint8_t asker;
  PortId port;
};

// 0xF40A at longitude -0.5 and latitude 51.5 on every front-end, with a fix.
TEST_F(Answers, PositionIsMicroDegreesLittleEndianOnAllFrontEnds) {
  w.lon_udeg = -500000;
  w.lat_udeg = 51500000;
  const FrontCase cases[] = {
      {"bus", handle_cmd_gps_longitude_latitude, ADDR_DISPLAY, kBus},
      {"app", handle_gps_longitude_latitude, ADDR_APP, kApp},
      {"factory", gps_longitude_latitude, 0x09, kFactory},
  };
  for (const FrontCase& c : cases) {
    w.clear();
    ASSERT_EQ(call(c.h, frame(ADDR_UNIT, c.asker, MSG_GPS_POSITION)), 0) << c.name;
    auto out = w.frames(c.port);
    ASSERT_EQ(out.size(), 1U) << c.name;
    EXPECT_EQ(out[0][kOffTarget], c.asker) << c.name;
    EXPECT_EQ(out[0][kOffSource], ADDR_UNIT) << c.name;
    EXPECT_EQ(payload_of(out[0]), cat(le32(-500000), le32(51500000))) << c.name;
    EXPECT_EQ(w.total(), 1U) << c.name;
  }
}

using iottest::nmea;

// The position answered is the fix model's, to the millionth: 4 degrees 6 minutes is 4.1
// degrees, whose trip through double degrees lands just below 4 100 000 millionths.
TEST_F(Answers, PositionIsTheFixModelsToTheMillionth) {
  UnitLinks l = fake_links();
  l.get_gps_position = get_gps_position;
  unit_links_set(&l);
  nmea_reset_for_test();
  gps_module_ctl(1);  // the engine flag on (no engine here: its start fails, the flag stays)
  ASSERT_EQ(check_gps_gga(nmea("GPGGA,1,0406.0000,S,00406.0000,W,1,07,1.0,12,M,,M,,").c_str()), 1);
  ASSERT_EQ(call(handle_cmd_gps_longitude_latitude, frame(ADDR_UNIT, ADDR_DISPLAY, MSG_GPS_POSITION)), 0);
  auto out = w.frames(kBus);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(payload_of(out[0]), cat(le32(-4100000), le32(-4100000)));
  nmea_reset_for_test();
}

// What each front-end does when a source gives too little: B answers anyway, M and F withhold.
struct WithheldCase {
  // One spoiled source and the three handlers that read it. The spoil step is a plain function
  // pointer, so the lambdas in the table must not capture anything; they get the world as an
  // argument. Each flag says whether that front-end still sends a frame.
  const char* name;
  void (*spoil)(World*);
  Handler bus, app, factory;
  bool bus_answers, app_answers, factory_answers;
};

TEST_F(Answers, ShortOrFailedSourcesAnswerOrWithholdPerFrontEnd) {
  const WithheldCase cases[] = {
      {"imei of 9", [](World* x) { x->imei = "867584031"; }, handle_cmd_imei_msg, handle_imei_msg, imei_msg,
       true, false, false},
      {"iccid of 4", [](World* x) { x->iccid = "8986"; }, handle_cmd_iccid_msg, handle_iccid_msg, iccid_msg,
       true, false, false},
      {"sn of 4", [](World* x) { x->sn = "SN20"; }, handle_cmd_sn_msg, handle_sn_msg, sn_msg, true, true,
       false},
      {"csq 99", [](World* x) { x->csq = 99; }, handle_cmd_4g_signal, handle_4g_signal, get_4g_signal, true,
       true, false},
      {"no fix", [](World* x) { x->fix = 0; }, handle_cmd_gps_longitude_latitude,
       handle_gps_longitude_latitude, gps_longitude_latitude, true, true, false},
      {"no cell", [](World* x) { x->cell_ok = 0; }, handle_cmd_lte_network, handle_lte_network, lte_network,
       true, true, false},
      {"cell id 0", [](World* x) { x->cell_id = 0; }, handle_cmd_lte_network, handle_lte_network, lte_network,
       true, true, false},
  };
  for (const WithheldCase& c : cases) {
    // A fresh World supplies the good values. They are copied back before each case because
    // spoiling changes the shared w, and a short IMEI from the first case would otherwise still be
    // in place in the later ones. A case that spoils another source needs its field added to this
    // list.
    World good;
    w.imei = good.imei;
    w.iccid = good.iccid;
    w.sn = good.sn;
    w.csq = good.csq;
    w.fix = good.fix;
    w.cell_ok = good.cell_ok;
    w.cell_id = good.cell_id;
    c.spoil(&w);
    // Clearing after the spoil step is fine, since only recorded frames are dropped and the
    // spoiled value stays.
    w.clear();
    // The frame carries the IMEI id for each handler in the table. The handlers are called
    // directly, with no dispatch by id, and this test counts frames without looking at their
    // content.
    call(c.bus, frame(ADDR_UNIT, ADDR_DISPLAY, MSG_IMEI));
    EXPECT_EQ(w.frames(kBus).size(), c.bus_answers ? 1U : 0U) << c.name;
    call(c.app, frame(ADDR_UNIT, ADDR_APP, MSG_IMEI));
    EXPECT_EQ(w.frames(kApp).size(), c.app_answers ? 1U : 0U) << c.name;
    call(c.factory, frame(ADDR_UNIT, 0x09, MSG_IMEI));
    EXPECT_EQ(w.frames(kFactory).size(), c.factory_answers ? 1U : 0U) << c.name;
    // A missing value must not turn into a question to the MCU: none of these sources is relayed.
    EXPECT_EQ(w.frames(kMcu).size(), 0U) << c.name;
  }
}

TEST_F(Answers, PayloadWidthsDifferPerFrontEnd) {
  call(handle_cmd_lte_network, frame(ADDR_UNIT, ADDR_DISPLAY, MSG_LTE_NETWORK));
  call(handle_lte_network, frame(ADDR_UNIT, ADDR_APP, MSG_LTE_NETWORK));
  call(lte_network, frame(ADDR_UNIT, 0x09, MSG_LTE_NETWORK));
  // Uses at(0) so that a missing answer throws and fails the test instead of reading past an empty
  // vector.
  EXPECT_EQ(payload_of(w.frames(kBus).at(0)), (Bytes{1, 0}));
  EXPECT_EQ(payload_of(w.frames(kApp).at(0)), (Bytes{1}));
  // The tool gets 12 bytes, three little-endian 32-bit values. The first, 0x1A2B3C, is sent as 3C
  // 2B 1A 00, and the last is signed.
  EXPECT_EQ(payload_of(w.frames(kFactory).at(0)), cat(cat(le32(0x1A2B3C), le32(0x4D5E)), le32(-71)));

  w.clear();
  // the app's 0xF40C reads the accelerometer; the bike bus and the tool the gyroscope
  call(handle_cmd_gyroscope, frame(ADDR_UNIT, ADDR_DISPLAY, MSG_GYROSCOPE));
  call(handle_gyroscope, frame(ADDR_UNIT, ADDR_APP, MSG_GYROSCOPE));
  // The two sensors hold different numbers in the fake world, so an answer taken from the wrong
  // one would not match.
  EXPECT_EQ(payload_of(w.frames(kBus).at(0)), cat(cat(le32(100), le32(200)), le32(-300)));
  EXPECT_EQ(payload_of(w.frames(kApp).at(0)), cat(cat(le32(1000), le32(-2500)), le32(9800)));

  w.clear();
  // satellites: the bus reports those used in the fix, the tool counts strong ones above its threshold
  call(handle_satellites_count, frame(ADDR_UNIT, ADDR_DISPLAY, MSG_SATELLITES_COUNT));
  // The single payload byte is the threshold. It has to reach the counting source, which the check
  // on snr_threshold below confirms; the count itself comes back as 16 bits, low byte first.
  call(satellites_count, frame(ADDR_UNIT, 0x09, MSG_SATELLITES_COUNT, {35}));
  EXPECT_EQ(payload_of(w.frames(kBus).at(0)), (Bytes{9, 0}));
  EXPECT_EQ(payload_of(w.frames(kFactory).at(0)), (Bytes{4, 0}));
  EXPECT_EQ(w.snr_threshold, 35U);

  w.clear();
  call(handle_cmd_gps_signal, frame(ADDR_UNIT, ADDR_DISPLAY, MSG_GPS_SIGNAL));
  EXPECT_EQ(payload_of(w.frames(kBus).at(0)), (Bytes{0x45, 0x23}));  // low 16 bits of 0x12345
}

TEST_F(Answers, ModelIsAnsweredOnlyToAnEmptyQueryOnBusAndFactory) {
  // Two queries go to the bus and only the first, without a payload, is answered. The factory tool
  // gets nothing for its query with a payload, while the app is answered in spite of one.
  call(handle_cmd_model_msg, frame(ADDR_UNIT, ADDR_DISPLAY, MSG_MODEL));
  call(handle_cmd_model_msg, frame(ADDR_UNIT, ADDR_DISPLAY, MSG_MODEL, text("X")));
  call(model_msg, frame(ADDR_UNIT, 0x09, MSG_MODEL, text("X")));
  call(handle_model_msg, frame(ADDR_UNIT, ADDR_APP, MSG_MODEL, text("X")));
  ASSERT_EQ(w.frames(kBus).size(), 1U);
  EXPECT_EQ(payload_of(w.frames(kBus)[0]), text("Nodo20"));
  EXPECT_EQ(w.frames(kFactory).size(), 0U);
  EXPECT_EQ(w.frames(kApp).size(), 1U);
}

// --- relays -------------------------------------------------------------------------------------

TEST_F(Answers, BleMacFromTheAppIsRelayedToTheMcuAsQuoted) {
  // The handler returns 0 for a relay as it does for an answer, so the result alone does not tell
  // which of them happened; the recorded ports do.
  ASSERT_EQ(call(handle_ble_mac, frame(ADDR_UNIT, ADDR_APP, MSG_BLE_MAC)), 0);
  Bytes want = {0x02, 0x07, 0x04, 0x14, 0xF4, 0x00, 0x00};
  // With an empty payload the checksum covers six bytes: target, source, id and the zero length.
  // The whole frame is then 10 bytes.
  uint16_t crc = crc16_ccitt(want.data() + 1, 6);
  want.push_back(static_cast<uint8_t>(crc & 0xFF));
  want.push_back(static_cast<uint8_t>(crc >> 8));
  want.push_back(0x03);
  ASSERT_EQ(w.frames(kMcu).size(), 1U);
  EXPECT_EQ(w.frames(kMcu)[0], want);
  // The app gets no frame from this call; the query has only been passed on.
  EXPECT_EQ(w.total(), 1U);
}

// A query and its expected relay. The holder is the address that replaces the unit as target, and
// the port is the line on which that holder is reached.
struct RelayCase {
  const char* name;
  Handler h;
  uint16_t id;
  uint8_t asker;
  PortId port;  // where the relay goes
  uint8_t holder;
};

// The unit changes only the target. The asker stays in the source field, so the holder can address
// its answer to the asker.
TEST_F(Answers, EmptyQueriesGoToTheHolderWithTheAskerKept) {
  const RelayCase cases[] = {
      {"bus ble version", handle_cmd_ble_app_version, MSG_BLE_APP_VERSION, ADDR_DISPLAY, kMcu, ADDR_MCU},
      {"bus eeprom", handle_cmd_ble_eeprom, MSG_BLE_EEPROM, ADDR_DISPLAY, kMcu, ADDR_MCU},
      {"bus voltage", handle_cmd_battery_voltage, MSG_BATTERY_VOLTAGE, ADDR_DISPLAY, kMcu, ADDR_MCU},
      {"bus key line", handle_cmd_acc_io_status, MSG_ACC_IO_STATUS, ADDR_DISPLAY, kMcu, ADDR_MCU},
      {"bus gd32 app", handle_cmd_gd_app_version, MSG_GD32_APP_VERSION, ADDR_DISPLAY, kBus, ADDR_GD32},
      {"bus gd32 boot", handle_cmd_gd_boot_version, MSG_GD32_BOOT_VERSION, ADDR_DISPLAY, kBus, ADDR_GD32},
      {"bus boot", handle_bootVersion, MSG_BOOT_VERSION, ADDR_DISPLAY, kBus, ADDR_GD32},
      {"app ble version", handle_ble_app_version, MSG_BLE_APP_VERSION, ADDR_APP, kMcu, ADDR_MCU},
      {"app voltage", handle_battery_voltage, MSG_BATTERY_VOLTAGE, ADDR_APP, kMcu, ADDR_MCU},
      {"app gd32", handle_gd_app_version, MSG_GD32_APP_VERSION, ADDR_APP, kBus, ADDR_GD32},
      {"app key line", handle_acc_io_status, MSG_ACC_IO_STATUS, ADDR_APP, kMcu, ADDR_MCU},
      {"tool connect", ble_connect, MSG_BLE_CONNECT, 0x09, kMcu, ADDR_MCU},
      {"tool charging", battery_charging, MSG_BATTERY_CHARGING, 0x09, kMcu, ADDR_MCU},
      {"tool boot", gd_boot_version, MSG_BOOT_VERSION, 0x09, kBus, ADDR_GD32},
  };
  for (const RelayCase& c : cases) {
    w.clear();
    ASSERT_EQ(call(c.h, frame(ADDR_UNIT, c.asker, c.id)), 0) << c.name;
    auto out = w.frames(c.port);
    ASSERT_EQ(out.size(), 1U) << c.name;
    // Compares whole frames. The checksum covers the target, so a relay has to be built again with
    // the holder's address; sending the received bytes on would not match.
    EXPECT_EQ(out[0], frame(c.holder, c.asker, c.id)) << c.name;
    EXPECT_EQ(w.total(), 1U) << c.name;
  }
}

// Ten bytes of framing plus a two-byte payload give the twelve. The bus and the tool may set
// values in the MCU this way, while the app's attempt leaves no frame, so two are expected from
// three calls.
TEST_F(Answers, SettingsForTheMcuAreForwardedAsTwelveBytes) {
  call(handle_cmd_battery_charging, frame(ADDR_UNIT, ADDR_DISPLAY, MSG_BATTERY_CHARGING, {0x01, 0x00}));
  call(acc_io_status, frame(ADDR_UNIT, 0x09, MSG_ACC_IO_STATUS, {0x00, 0x00}));
  call(handle_battery_charging, frame(ADDR_UNIT, ADDR_APP, MSG_BATTERY_CHARGING, {0x01, 0x00}));  // ignored
  auto out = w.frames(kMcu);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0], frame(ADDR_MCU, ADDR_DISPLAY, MSG_BATTERY_CHARGING, {0x01, 0x00}));
  EXPECT_EQ(out[1], frame(ADDR_MCU, 0x09, MSG_ACC_IO_STATUS, {0x00, 0x00}));
}

// In this direction the unit keeps the target and the payload and puts its own address in place of
// the board's as the source.
TEST_F(Answers, BoardAnswersForOthersArePassedOnFromTheUnit) {
  Bytes ans = frame(ADDR_DISPLAY, ADDR_GD32, MSG_GD32_APP_VERSION, {1, 2, 3, 4});
  call(handle_cmd_gd_app_version, ans);
  ASSERT_EQ(w.frames(kBus).size(), 1U);
  EXPECT_EQ(w.frames(kBus)[0], frame(ADDR_DISPLAY, ADDR_UNIT, MSG_GD32_APP_VERSION, {1, 2, 3, 4}));
  w.clear();
  // Set before the board's answer for address 0x09 comes in, as that answer is expected on the
  // tool's port and not on the bus.
  set_factory_mode(1);
  call(handle_bootVersion, frame(0x09, ADDR_GD32, MSG_BOOT_VERSION, {5, 6, 7, 8}));
  ASSERT_EQ(w.frames(kFactory).size(), 1U);
  EXPECT_EQ(w.frames(kFactory)[0], frame(0x09, ADDR_UNIT, MSG_BOOT_VERSION, {5, 6, 7, 8}));
  // 0x0003 asked of someone else than the unit is not relayed
  w.clear();
  // The refusal shows in both ways: the result is -1 and no port has a frame.
  EXPECT_EQ(call(handle_bootVersion, frame(ADDR_MOTOR, ADDR_DISPLAY, MSG_BOOT_VERSION)), -1);
  EXPECT_EQ(w.total(), 0U);
}

// Unlike the relays above, the query goes onto the bus unchanged, still addressed to the unit.
// That is why the frame can come back to the unit, where the second handler swaps the addresses
// for the tool.
TEST_F(Answers, CanTestGoesToTheBusAndItsAnswerBackToTheTool) {
  Bytes q = frame(ADDR_UNIT, 0x09, MSG_PCBA_CAN_TEST, {0x01, 0x00});
  call(pcba_can_test, q);
  ASSERT_EQ(w.frames(kBus).size(), 1U);
  EXPECT_EQ(w.frames(kBus)[0], q);
  // the board hands the frame back through the bus; the unit answers the tool with it
  call(handle_pcba_can_test, frame(ADDR_UNIT, 0x09, MSG_PCBA_CAN_TEST, {0x01, 0x00}));
  ASSERT_EQ(w.frames(kFactory).size(), 1U);
  EXPECT_EQ(w.frames(kFactory)[0], frame(0x09, ADDR_UNIT, MSG_PCBA_CAN_TEST, {0x01, 0x00}));
}

// --- update guard ---------------------------------------------------------------------------------

TEST_F(Answers, DuringAnUpdateTheBusGetsOnlyTheExemptAnswers) {
  // With the update flag set, a refused handler returns -1 and sends nothing, not even an error
  // answer.
  set_ota_mode(1);
  struct Case {
    Handler h;
    uint16_t id;
    bool answered;
  };
  const Case cases[] = {
      {handle_cmd_imei_msg, MSG_IMEI, false},
      {handle_cmd_app_version, MSG_APP_VERSION, true},
      {handle_cmd_model_msg, MSG_MODEL, true},
      {handle_cmd_sn_msg, MSG_SN, false},
      {handle_cmd_iccid_msg, MSG_ICCID, false},
      {handle_cmd_gps_signal, MSG_GPS_SIGNAL, false},
      {handle_cmd_url, MSG_SERVER_SELECT, false},
      {handle_cmd_ble_mac, MSG_BLE_MAC, false},
      {handle_cmd_acc_io_status, MSG_ACC_IO_STATUS, true},
      {handle_bootVersion, MSG_BOOT_VERSION, true},
      {handle_cmd_gd_app_version, MSG_GD32_APP_VERSION, false},
  };
  for (const Case& c : cases) {
    w.clear();
    int r = call(c.h, frame(ADDR_UNIT, ADDR_DISPLAY, c.id));
    // Counts over the ports and not just the bus, because an exempt query may be a relay: the key
    // line goes to the MCU, the boot version to the bus.
    EXPECT_EQ(w.total(), c.answered ? 1U : 0U) << std::hex << c.id;
    EXPECT_EQ(r, c.answered ? 0 : -1) << std::hex << c.id;
  }
  // the update state itself: 0 while an update runs, 1 otherwise
  w.clear();
  // kFrameOverhead is the length of a frame without a payload. The temporary frame lives until the
  // end of the full expression, so its data pointer is valid during the call but must not be kept.
  answer_update_state(frame(ADDR_UNIT, ADDR_GD32, MSG_BOOT_MESSAGE).data(), kFrameOverhead);
  set_ota_mode(0);
  answer_update_state(frame(ADDR_UNIT, ADDR_GD32, MSG_BOOT_MESSAGE).data(), kFrameOverhead);
  auto out = w.frames(kBus);
  ASSERT_EQ(out.size(), 2U);
  // Read in the order of the two calls: the first was made with the flag set, the second after it
  // was cleared.
  EXPECT_EQ(payload_of(out[0]), (Bytes{0, 0}));
  EXPECT_EQ(payload_of(out[1]), (Bytes{1, 0}));
  // the app's queries still get answers; only its server address waits
  set_ota_mode(1);
  w.clear();
  EXPECT_EQ(call(handle_imei_msg, frame(ADDR_UNIT, ADDR_APP, MSG_IMEI)), 0);
  EXPECT_EQ(call(handle_url_msg, frame(ADDR_UNIT, ADDR_APP, MSG_SERVER_ADDRESS)), -1);
  // Two calls and one frame: the address query is dropped silently, whereas an unusable address
  // outside an update is answered with 02 00.
  EXPECT_EQ(w.frames(kApp).size(), 1U);
}

// --- server selection (bike bus) --------------------------------------------------------------

TEST_F(Answers, ServerSelection) {
  // the 13-character dotted host is the test server
  call(handle_cmd_url, frame(ADDR_UNIT, ADDR_DISPLAY, MSG_SERVER_SELECT));
  // Asking for the test server while it is already in use gives the same answer as the plain query
  // and leaves the host alone.
  call(handle_cmd_url, frame(ADDR_UNIT, ADDR_DISPLAY, MSG_SERVER_SELECT, {0x00}));
  auto out = w.frames(kBus);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(payload_of(out[0]), (Bytes{0, 0}));
  EXPECT_EQ(payload_of(out[1]), (Bytes{0, 0}));
  EXPECT_EQ(ini("MqttHost"), "192.168.10.20");

  // official wanted: the official host and port become the broker; no restart
  w.clear();
  // The new broker is copied from the MqttOfficialHost and MqttOfficialPort settings, so these
  // must be present for the switch to work.
  call(handle_cmd_url, frame(ADDR_UNIT, ADDR_DISPLAY, MSG_SERVER_SELECT, {0x01}));
  EXPECT_EQ(payload_of(w.frames(kBus).at(0)), (Bytes{1, 0}));
  EXPECT_EQ(ini("MqttHost"), "broker.ebike-cloud.example");
  EXPECT_EQ(ini("MqttPort"), "8883");
  EXPECT_EQ(w.reboots, 0);
  w.clear();
  // The plain query now answers 1, which shows that the state is derived from the stored host and
  // not remembered from the answer before.
  call(handle_cmd_url, frame(ADDR_UNIT, ADDR_DISPLAY, MSG_SERVER_SELECT));
  EXPECT_EQ(payload_of(w.frames(kBus).at(0)), (Bytes{1, 0}));
}

// The app's frames reach the bike bus through the unit: it picks only a listed broker (the
// official one by default); the bus's own devices keep the whole choice.
TEST_F(Answers, TheAppSelectsOnlyAListedServer) {
  call(handle_cmd_url, frame(ADDR_UNIT, ADDR_APP, MSG_SERVER_SELECT, {0x01}));
  EXPECT_EQ(payload_of(w.frames(kBus).at(0)), (Bytes{1, 0}));
  EXPECT_EQ(ini("MqttHost"), "broker.ebike-cloud.example");
  // the test server is not on the default list
  w.clear();
  call(handle_cmd_url, frame(ADDR_UNIT, ADDR_APP, MSG_SERVER_SELECT, {0x00}));
  EXPECT_EQ(payload_of(w.frames(kBus).at(0)), (Bytes{2, 0}));
  EXPECT_EQ(ini("MqttHost"), "broker.ebike-cloud.example");
  EXPECT_EQ(ini("MqttPort"), "8883");
  // the display may
  w.clear();
  call(handle_cmd_url, frame(ADDR_UNIT, ADDR_DISPLAY, MSG_SERVER_SELECT, {0x00}));
  EXPECT_EQ(payload_of(w.frames(kBus).at(0)), (Bytes{0, 0}));
  EXPECT_EQ(ini("MqttHost"), "192.168.10.20");
  // listed, the test server is the app's to pick too
  load_with("MqttHostAllow=broker.ebike-cloud.example,192.168.10.20");
  call(handle_cmd_url, frame(ADDR_UNIT, ADDR_APP, MSG_SERVER_SELECT, {0x01}));
  w.clear();
  call(handle_cmd_url, frame(ADDR_UNIT, ADDR_APP, MSG_SERVER_SELECT, {0x00}));
  EXPECT_EQ(payload_of(w.frames(kBus).at(0)), (Bytes{0, 0}));
  EXPECT_EQ(ini("MqttHost"), "192.168.10.20");
  EXPECT_EQ(w.reboots, 0);
}

TEST_F(Answers, ServerSelectionWithoutAReadableTargetAnswersTwo) {
  // These settings have no official host or port, so there is nothing to switch to.
  root_.write("/iot/conf/iot.ini",
              "[IotCfg]\nMqttHost=192.168.10.20\nMqttPort=1883\nMqttPing=60\n"
              "MqttUserName=u\nMqttUserPass=p\n");
  // The file has to be loaded again before the handler runs; writing it alone does not change the
  // settings already loaded.
  ASSERT_EQ(iniFileLoad(kIniPath), 1);
  call(handle_cmd_url, frame(ADDR_UNIT, ADDR_DISPLAY, MSG_SERVER_SELECT, {0x01}));
  EXPECT_EQ(payload_of(w.frames(kBus).at(0)), (Bytes{2, 0}));
  // The failed switch leaves the broker in use untouched.
  EXPECT_EQ(ini("MqttHost"), "192.168.10.20");
}

// --- server address (phone app) ------------------------------------------------------------------

TEST_F(Answers, ServerAddressQueryAndTheSameTextChangeNothing) {
  call(handle_url_msg, frame(ADDR_UNIT, ADDR_APP, MSG_SERVER_ADDRESS));
  // The text equals the current host and port joined by a colon, so it counts as no change.
  call(handle_url_msg, frame(ADDR_UNIT, ADDR_APP, MSG_SERVER_ADDRESS, text("192.168.10.20:1883")));
  auto out = w.frames(kApp);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(payload_of(out[0]), text("192.168.10.20:1883"));
  EXPECT_EQ(payload_of(out[1]), text("192.168.10.20:1883"));
  EXPECT_EQ(w.reboots, 0);
  // This is the check that proves nothing was stored. A stored address would also overwrite the
  // official host, while MqttHost would look the same either way.
  EXPECT_EQ(ini("MqttOfficialHost"), "broker.ebike-cloud.example");
}

// One frame from anyone within BLE range must not move the unit to a broker of theirs (it would
// hand it the IMEI, user name and password): a host off the list is answered 02 00 and changes
// nothing, whatever source byte the frame carries.
TEST_F(Answers, TheAppCannotMoveTheUnitToAnUnlistedBroker) {
  struct Case {
    const char* allow;  // MqttHostAllow line, or none: the official host alone
    std::string text;
    uint8_t source;
  } const cases[] = {
      {nullptr, "evil.example:1883", ADDR_APP},
      {nullptr, "10.1.2.3:18830", ADDR_APP},
      {nullptr, "broker.ebike-cloud.example.evil.example:1883", ADDR_APP},
      {nullptr, "evil.example:1883", 0x09},  // posing as the factory tool
      {nullptr, "evil.example:1883", ADDR_MCU},
      {"MqttHostAllow=10.1.2.3", "broker.ebike-cloud.example:1883", ADDR_APP},  // the list replaces it
      // other spellings of a listed address resolve alike but are not the listed text
      {"MqttHostAllow=127.0.0.1", "2130706433:1883", ADDR_APP},
      {"MqttHostAllow=127.0.0.1", "0177.0.0.1:1883", ADDR_APP},
      {"MqttHostAllow=127.0.0.1", "127.1:1883", ADDR_APP},
      {"MqttHostAllow=127.0.0.1", "127.0.0.1.:1883", ADDR_APP},
      {"MqttHostAllow=127.0.0.1", " 127.0.0.1:1883", ADDR_APP},
      {"MqttHostAllow=127.0.0.1", "127.0.0.1 :1883", ADDR_APP},
      // the listed text followed by more: cut at a NUL, a second port, a user part
      {"MqttHostAllow=127.0.0.1", std::string("127.0.0.1\0.evil.example:1883", 28), ADDR_APP},
      {"MqttHostAllow=127.0.0.1", "127.0.0.1:1883:1883", ADDR_APP},
      {"MqttHostAllow=127.0.0.1", "127.0.0.1@evil.example:1883", ADDR_APP},
      {"MqttHostAllow=127.0.0.1", "evil.example@127.0.0.1:1883", ADDR_APP},
  };
  for (const Case& c : cases) {
    if (c.allow != nullptr) load_with(c.allow);
    w.clear();
    call(handle_url_msg, frame(ADDR_UNIT, c.source, MSG_SERVER_ADDRESS, text(c.text)));
    ASSERT_EQ(w.frames(kApp).size(), 1U) << c.text;
    EXPECT_EQ(payload_of(w.frames(kApp)[0]), (Bytes{2, 0})) << c.text;
    EXPECT_EQ(ini("MqttHost"), "192.168.10.20") << c.text;
    EXPECT_EQ(ini("MqttPort"), "1883") << c.text;
    EXPECT_EQ(ini("MqttOfficialHost"), "broker.ebike-cloud.example") << c.text;
    EXPECT_EQ(ini("MqttOfficialPort"), "8883") << c.text;
    EXPECT_EQ(w.reboots, 0) << c.text;
  }
  // the official host (letter case aside) on another port is a listed broker
  load_with("");
  w.clear();
  call(handle_url_msg,
       frame(ADDR_UNIT, ADDR_APP, MSG_SERVER_ADDRESS, text("Broker.ebike-cloud.example:1884")));
  EXPECT_EQ(payload_of(w.frames(kApp).at(0)), text("Broker.ebike-cloud.example:1884"));
  EXPECT_EQ(ini("MqttPort"), "1884");
  EXPECT_EQ(w.reboots, 1);
}

TEST_F(Answers, ANewServerAddressIsStoredTwiceAndRestartsTheUnit) {
  load_with("MqttHostAllow=broker.ebike-cloud.example,10.1.2.3");
  call(handle_url_msg, frame(ADDR_UNIT, ADDR_APP, MSG_SERVER_ADDRESS, text("10.1.2.3:18830")));
  ASSERT_EQ(w.frames(kApp).size(), 1U);
  EXPECT_EQ(payload_of(w.frames(kApp)[0]), text("10.1.2.3:18830"));
  EXPECT_EQ(ini("MqttHost"), "10.1.2.3");
  EXPECT_EQ(ini("MqttPort"), "18830");
  EXPECT_EQ(ini("MqttOfficialHost"), "10.1.2.3");
  EXPECT_EQ(ini("MqttOfficialPort"), "18830");
  EXPECT_EQ(w.reboots, 1);
}

// Texts that give no address the unit could use: answered 02 00, nothing stored, no restart.
TEST_F(Answers, UnusableServerAddressesChangeNothing) {
  const std::string long_host(47, 'a');  // fits the host record, not the official host's line
  const char* cases[] = {
      "no-colon-here", ":1883",      "host:",      "host:0",        "host:65536",
      "host:123456",   "ho*st:1883", "host:18a3",  "ho\x7Bst:1883", "ho\x1Fst:1883",
      "ho;st:1883",    "ho#st:1883", " host:1883",
  };
  std::vector<std::string> texts(std::begin(cases), std::end(cases));
  texts.push_back(long_host + ":1883");
  for (const std::string& t : texts) {
    w.clear();
    call(handle_url_msg, frame(ADDR_UNIT, ADDR_APP, MSG_SERVER_ADDRESS, text(t)));
    ASSERT_EQ(w.frames(kApp).size(), 1U) << t;
    EXPECT_EQ(payload_of(w.frames(kApp)[0]), (Bytes{2, 0})) << t;
    EXPECT_EQ(ini("MqttHost"), "192.168.10.20") << t;
    EXPECT_EQ(ini("MqttPort"), "1883") << t;
    EXPECT_EQ(ini("MqttOfficialHost"), "broker.ebike-cloud.example") << t;
    EXPECT_EQ(w.reboots, 0) << t;
  }
  // the longest host that both lines hold is taken
  std::string fits(kIniMaxLine - static_cast<int>(sizeof "MqttOfficialHost=") + 1, 'b');
  load_with("MqttHostAllow=" + fits);
  w.clear();
  call(handle_url_msg, frame(ADDR_UNIT, ADDR_APP, MSG_SERVER_ADDRESS, text(fits + ":65535")));
  EXPECT_EQ(ini("MqttOfficialHost"), fits);
  EXPECT_EQ(ini("MqttPort"), "65535");
  EXPECT_EQ(w.reboots, 1);
}

// MqttHost is absent from the loaded settings. The handler answers 2 instead of adding the key,
// and the lookup still gives an empty text afterwards.
TEST_F(Answers, ServerAddressWithoutSettingsAnswersTwo) {
  root_.write("/iot/conf/iot.ini", "[IotCfg]\nMqttPort=1883\n");
  ASSERT_EQ(iniFileLoad(kIniPath), 1);
  call(handle_url_msg, frame(ADDR_UNIT, ADDR_APP, MSG_SERVER_ADDRESS, text("10.1.2.3:1883")));
  EXPECT_EQ(payload_of(w.frames(kApp).at(0)), (Bytes{2, 0}));
  EXPECT_EQ(ini("MqttHost"), "");
  EXPECT_EQ(w.reboots, 0);
}

TEST_F(Answers, AFrameOverTheBuiltLimitIsNotSent) {
  // The zero bytes do not form a frame, so the length alone decides here: one byte over the limit
  // returns 0, and exactly the limit returns the number of bytes sent.
  Bytes big(kMaxBuiltFrame + 1, 0);
  EXPECT_EQ(send_built(unit_links().to_app, big.data(), static_cast<int>(big.size())), 0);
  Bytes ok(kMaxBuiltFrame, 0);
  EXPECT_EQ(send_built(unit_links().to_app, ok.data(), static_cast<int>(ok.size())), kMaxBuiltFrame);
  EXPECT_EQ(w.frames(kApp).size(), 1U);
}

}  // namespace
}  // namespace linktest
