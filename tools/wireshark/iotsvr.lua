-- iotsvr.lua: Wireshark/tshark dissector for the e-bike connectivity unit's lines.
--
--   tshark -X lua_script:tools/wireshark/iotsvr.lua -r CAPTURE.pcapng
--   (or copy this file into Wireshark's personal Lua plugin folder, ~/.local/lib/wireshark/plugins)
--
-- Serial lines, as recorded by `iot-sim --capture` and `tools/iot-tap` (one interface per port,
-- link types USER0..USER3; each packet is one read or write, its direction in the packet flags):
--   USER0  ttyHSL1  bike bus:  link frames; the bootloader protocol of the display, motor
--                   controllers and GD32 board (id 0x0007 and its helpers)
--   USER1  ttyHSL2  MCU line:  link frames, BLE pass-through packets ("AT>"), MCU command frames
--                   (0x5E); while the BLE chip is updated, its Secure DFU requests and responses
--                   in SLIP packets
--   USER2  ttyHSL3  factory port: link frames
--   USER3  smd7     the modem's AT channel: text lines
-- MQTT (a post-dissector on mqtt.topic / mqtt.msg): every cloud frame of docs/CLOUD.md by its
-- topic: telemetry field by field, commands and their responses, extra data, update orders and
-- responses, offline records.
--
-- A link frame cut at a packet's end is joined with the next packet of its interface and
-- direction within the line's byte time-out (a tap's bursts end anywhere); so is a SLIP packet on
-- the MCU line that is longer than one read of the line (a DFU write of 4 KiB).
--
-- The tables between the GENERATED markers come from the unit's own headers (gen_tables.py); a
-- test fails when they drift apart. Everything below them is hand-written.

-- BEGIN GENERATED TABLES (tools/wireshark/gen_tables.py --write; do not edit by hand)
local ADDRESSES = {
  [0x01] = { "MOTOR", "motor controller (drive unit) on the bike bus" },
  [0x02] = { "REMOTE", "sender of the remote lock and power commands" },
  [0x03] = { "DISPLAY", "display (HMI) on the bike bus" },
  [0x04] = { "APP", "phone app, over BLE through the MCU" },
  [0x05] = { "BMS1", "battery pack 1" },
  [0x06] = { "UNIT", "this telematics unit" },
  [0x07] = { "MCU", "MCU on the MCU port" },
  [0x08] = { "GD32", "GD32 board behind the bike-bus port" },
  [0x15] = { "BMS2", "battery pack 2" },
  [0x25] = { "BMS3", "battery pack 3" },
  [0xAA] = { "UPDATER", "this unit as firmware-update host" },
  [0xFF] = { "BROADCAST", "target of broadcast system-status frames" },
}
local MESSAGE_IDS = {
  [0x0001] = { "STATE" },
  [0x0002] = { "SOFTWARE_VERSION" },
  [0x0003] = { "BOOT_VERSION" },
  [0x0004] = { "SERIAL_NUMBER" },
  [0x0005] = { "HARDWARE_VERSION" },
  [0x0006] = { "HMI_UART_PROTOCOL" },
  [0x0007] = { "BOOT_MESSAGE" },
  [0x0008] = { "BIKE_ID" },
  [0x0101] = { "NEXT_SERVICE_TURN" },
  [0x010D] = { "ODOMETER" },
  [0x0117] = { "SUPPORT_LEVEL" },
  [0x0119] = { "LIGHT" },
  [0x011A] = { "MOTOR_LOCK" },
  [0x011B] = { "BIKE_SERVICE_REQUIRED" },
  [0x011C] = { "WOKEN_FOR_LORA" },
  [0x0120] = { "ODOMETER_RANGE" },
  [0x0121] = { "MOVEMENT_DETECTED" },
  [0x070A] = { "BATTERY_LEVEL" },
  [0x0710] = { "HUMAN_POWER" },
  [0x0711] = { "MOTOR_POWER_OUT" },
  [0x090B] = { "ROTATION_RPM" },
  [0x1002] = { "ERROR" },
  [0xF103] = { "APP_CONTROL" },
  [0xF104] = { "APP_STATUS" },
  [0xF105] = { "DISPLAY_CONTROL" },
  [0xF106] = { "DISPLAY_STATUS" },
  [0xF107] = { "SYSTEM_STATUS" },
  [0xF504] = { "BATTERY_TEMPERATURE" },
  [0xF505] = { "BATTERY_PACK_VOLTAGE" },
  [0xF506] = { "BATTERY_REAL_CURRENT" },
  [0xF507] = { "BATTERY_SOC" },
  [0xF508] = { "REMAINING_CAPACITY" },
  [0xF523] = { "MAIN_BATTERY_CHARGING" },
  [0xF533] = { "BMS_STANDBY_TIME" },
  [0xFF12] = { "SLAVE_MASTER_MODE" },
  [0xF400] = { "IMEI" },
  [0xF402] = { "BATTERY_VOLTAGE" },
  [0xF403] = { "ACC_IO_STATUS" },
  [0xF404] = { "MAIN_BATTERY_STATUS" },
  [0xF408] = { "ICCID" },
  [0xF409] = { "GPS_SIGNAL" },
  [0xF40A] = { "GPS_POSITION" },
  [0xF40B] = { "4G_SIGNAL" },
  [0xF40C] = { "GYROSCOPE" },
  [0xF40D] = { "GD32_APP_VERSION" },
  [0xF40E] = { "GD32_BOOT_VERSION" },
  [0xF413] = { "BLE_APP_VERSION" },
  [0xF414] = { "BLE_MAC" },
  [0xF415] = { "BLE_EEPROM" },
  [0xF416] = { "BLE_CONNECT" },
  [0xF417] = { "SN" },
  [0xF418] = { "APP_VERSION" },
  [0xF419] = { "LTE_NETWORK" },
  [0xF41A] = { "BATTERY_CHARGING" },
  [0xF41B] = { "MODEL" },
  [0xF41C] = { "BRANCH" },
  [0xF41E] = { "SERVER_SELECT" },
  [0xF41F] = { "FACTORY_MODE" },
  [0xF420] = { "SATELLITES_COUNT" },
  [0xF421] = { "LTE_CALIBRATION" },
  [0xF422] = { "PCBA_TEST1" },
  [0xF423] = { "PCBA_TEST2" },
  [0xF424] = { "GSENSOR" },
  [0xF425] = { "PCBA_CAN_TEST" },
  [0xF426] = { "NET_LED_TEST" },
  [0xF427] = { "GPS_LED_TEST" },
  [0xF42E] = { "SERVER_ADDRESS" },
}
local MCU_COMMANDS = {
  [0x0A] = { "GET_MAC" },
  [0xA2] = { "BLE_DISCONNECT" },
  [0x54] = { "BLE_REBOOT" },
  [0x09] = { "PASS_DATA" },
  [0xFF] = { "WATCHDOG" },
}
local MCU_WATCHDOG = {
  [0xFF] = { "FEED" },
  [0xA0] = { "TIMEOUT" },
  [0xB1] = { "ON" },
  [0xB0] = { "OFF" },
}
local FRAME = {
  start = 2,
  stop = 3,
  overhead = 10,
  mcu_start = 94,
  mcu_overhead = 6,
  ble_overhead = 8,
}
local RECEIVERS = {
  bus = { buffer = 64, byte_timeout_ms = 2000 },
  mcu = { buffer = 256, byte_timeout_ms = 2000 },
  factory = { buffer = 2100, byte_timeout_ms = 100 },
}
local BOOT_SUBCOMMANDS = {
  [0x20] = "ENTER",
  [0x01] = "ERASE",
  [0x08] = "WRITE",
  [0x10] = "CRC",
  [0x40] = "START",
}
local BOOT_STATES = {
  [0] = "READY",
  [1] = "APP",
  [2] = "DONE",
}
local BOOT_GENERATION = 2
local DFU_OPCODES = {
  [0x01] = "CREATE",
  [0x02] = "RECEIPT_NOTIF",
  [0x03] = "CALC_CRC",
  [0x04] = "EXECUTE",
  [0x06] = "SELECT",
  [0x07] = "GET_MTU",
  [0x08] = "WRITE",
  [0x09] = "PING",
  [0x0C] = "ABORT",
  [0x60] = "RESPONSE",
}
local DFU = { success = 1, obj_command = 1, obj_data = 2,
  slip_end = 0xC0, slip_esc = 0xDB, slip_esc_end = 0xDC, slip_esc_esc = 0xDD }
local MCU_BOOT = { app_version = 0x20, switch_to_boot = 0x54, app_version_answer = 0xB0, switch_answer = 0xD4 }
local TOPICS = {
  AdvReq = "ar/ebike/devices/%s/adv/request/+",
  CmdReq = "ar/ebike/devices/%s/cmd/request/+",
  CmdResp = "ar/ebike/devices/%s/cmd/response/%s",
  CommonData = "ar/ebike/devices/%s/common/data/",
  ExtraReq = "ar/ebike/devices/%s/extra_data/request/+",
  ExtraResp = "ar/ebike/devices/%s/extra_data/response/%s",
  IotResp = "/iotresp",
  OtaReq = "ar/ebike/devices/%s/ota/request/+",
  OtaResp = "ar/ebike/devices/%s/ota/response/%s",
}
local CLOUD = {
  HeaderLen = 8,
  OffVersion = 0,
  OffMessageId = 4,
  OffRestLen = 8,
  OffCmdTarget = 8,
  OffCmdId = 9,
  OffCmdDataLen = 11,
  OffCmdBody = 13,
  MaxCmdBody = 1011,
  OffOtaTarget = 8,
  OffOtaDataLen = 9,
  OffOtaAddress = 11,
  OffOtaRespResult = 9,
  OtaRespLen = 11,
  TelemetryLen = 108,
  TelemetryRestLen = 98,
  ExtraLen = 170,
  ExtraRestLen = 160,
}
local OFFLINE = {
  OfflineStart = 94,
  OfflineLongLength = 255,
  OfflineHeaderLen = 6,
  OfflineMinRecord = 8,
  OfflineMaxRecord = 512,
  OffStoredTime = 6,
  OffStoredRecord = 10,
  StoredRecordLen = 120,
}
local TELEMETRY_FIELDS = {
  { name = "latitude_udeg", offset = 10, width = 4, kind = "signed", text = "millionths of a degree, south negative; FF FF FF FF without a fix" },
  { name = "longitude_udeg", offset = 14, width = 4, kind = "signed", text = "millionths of a degree, west negative; FF FF FF FF without a fix" },
  { name = "altitude_m", offset = 18, width = 2, kind = "signed", text = "whole metres (low 16 bits); FF FF without a fix" },
  { name = "gnss_snr_top4_sum_dbhz", offset = 20, width = 2, kind = "unsigned", text = "sum of the signal-to-noise values (dB-Hz) of the four strongest satellites; FF FF without a fix" },
  { name = "lte_csq", offset = 22, width = 1, kind = "unsigned", text = "LTE signal quality (AT+CSQ value, 0-31, 99 unknown)" },
  { name = "odometer_m", offset = 23, width = 4, kind = "unsigned", text = "odometer, the drive unit's count (metres with the simulator's drive unit)" },
  { name = "range_0p1km", offset = 27, width = 2, kind = "unsigned", text = "remaining range: the drive unit's value divided by 10,000 by the unit, low 16 bits kept; with the drive unit's centimetres (the simulator's) 0.1 km" },
  { name = "error_status", offset = 29, width = 4, kind = "unsigned", text = "drive unit error code: a number (its 16-bit code, zero-extended), not bits" },
  { name = "motor_power_out_w", offset = 33, width = 2, kind = "copied", text = "motor power, W; the drive unit's 16 bits, negative (its sign): regeneration" },
  { name = "human_power_w", offset = 35, width = 2, kind = "copied", text = "rider power, W; the drive unit's 16 bits" },
  { name = "bike_speed_0p1kmh", offset = 37, width = 2, kind = "unsigned", text = "speed, as the drive unit reports it, 0.1 km/h" },
  { name = "cadence_rpm", offset = 39, width = 2, kind = "unsigned", text = "pedal cadence, as the drive unit reports it, 1/min" },
  { name = "support_level", offset = 41, width = 1, kind = "unsigned", text = "assist level" },
  { name = "constant_a", offset = 42, width = 2, kind = "unsigned", text = "always 1" },
  { name = "constant_b", offset = 44, width = 2, kind = "unsigned", text = "always 1" },
  { name = "unit_battery_voltage_mv", offset = 46, width = 2, kind = "unsigned", text = "the unit's own backup battery voltage, mV, as the MCU reports it" },
  { name = "battery1_soc_pct", offset = 48, width = 1, kind = "unsigned", text = "pack 1 state of charge, %" },
  { name = "battery1_voltage_mv", offset = 49, width = 2, kind = "unsigned", text = "pack 1 voltage, mV" },
  { name = "battery1_current_10ma", offset = 51, width = 2, kind = "copied", text = "pack 1 current, 10 mA; the pack's 16 bits, negative (its sign): charging" },
  { name = "battery1_temperature_degc", offset = 53, width = 1, kind = "unsigned", text = "pack 1 temperature, whole degrees C" },
  { name = "filler_54", offset = 54, width = 4, kind = "filler", text = "FF FF FF FF" },
  { name = "bits_field8", offset = 58, width = 1, kind = "bits", text = "bike status bits: 0x01 system on, 0x02 motor lock, 0x08 light" },
  { name = "motion_alarm", offset = 59, width = 1, kind = "bits", text = "motion alarm bits (0x01 tilt, 0x02 movement with the motor locked); each alarm is kept until a record that carries it is acknowledged by the broker (a mend: an alarm was once cleared by a record that was then not delivered)" },
  { name = "cell_mcc", offset = 60, width = 4, kind = "signed", text = "serving cell MCC; FF FF FF FF with a fix" },
  { name = "cell_mnc", offset = 64, width = 4, kind = "signed", text = "serving cell MNC; FF FF FF FF with a fix" },
  { name = "cell_id", offset = 68, width = 4, kind = "signed", text = "serving cell identity; FF FF FF FF with a fix" },
  { name = "cell_tac", offset = 72, width = 4, kind = "signed", text = "tracking area code; FF FF FF FF with a fix" },
  { name = "battery1_charging", offset = 76, width = 1, kind = "unsigned", text = "pack 1 charging (1) or not (0)" },
  { name = "battery_count", offset = 77, width = 1, kind = "unsigned", text = "packs present, 0-3" },
  { name = "battery2_soc_pct", offset = 78, width = 1, kind = "unsigned", text = "pack 2 state of charge, %" },
  { name = "battery2_voltage_mv", offset = 79, width = 2, kind = "unsigned", text = "pack 2 voltage, mV" },
  { name = "battery2_current_10ma", offset = 81, width = 2, kind = "copied", text = "pack 2 current, 10 mA; the pack's 16 bits, negative (its sign): charging" },
  { name = "filler_83", offset = 83, width = 4, kind = "filler", text = "FF FF FF FF" },
  { name = "battery2_charging", offset = 87, width = 1, kind = "unsigned", text = "pack 2 charging (1) or not (0)" },
  { name = "battery2_temperature_degc", offset = 88, width = 1, kind = "unsigned", text = "pack 2 temperature, whole degrees C" },
  { name = "battery3_soc_pct", offset = 89, width = 1, kind = "unsigned", text = "pack 3 state of charge, %" },
  { name = "battery3_voltage_mv", offset = 90, width = 2, kind = "unsigned", text = "pack 3 voltage, mV" },
  { name = "battery3_current_10ma", offset = 92, width = 2, kind = "copied", text = "pack 3 current, 10 mA; the pack's 16 bits, negative (its sign): charging" },
  { name = "filler_94", offset = 94, width = 4, kind = "filler", text = "FF FF FF FF" },
  { name = "battery3_charging", offset = 98, width = 1, kind = "unsigned", text = "pack 3 charging (1) or not (0)" },
  { name = "battery3_temperature_degc", offset = 99, width = 1, kind = "unsigned", text = "pack 3 temperature, whole degrees C" },
  { name = "battery1_error", offset = 100, width = 2, kind = "unsigned", text = "pack 1 error code: a number (the pack's error byte, zero-extended), not bits" },
  { name = "battery2_error", offset = 102, width = 2, kind = "unsigned", text = "pack 2 error code, as pack 1's" },
  { name = "battery3_error", offset = 104, width = 2, kind = "unsigned", text = "pack 3 error code, as pack 1's" },
  { name = "report_interval_s", offset = 106, width = 2, kind = "unsigned", text = "the reporting interval in force, seconds" },
}
local EXTRA_FIELDS = {
  { name = "motor_sw_version", offset = 10, width = 4, text = false, about = "drive unit software version" },
  { name = "motor_boot_version", offset = 14, width = 4, text = false, about = "drive unit boot version" },
  { name = "iccid", offset = 18, width = 10, text = false, about = "SIM ICCID, its first 20 digits as hexadecimal digit pairs (first digit in the high nibble)" },
  { name = "motor_serial", offset = 28, width = 24, text = true, about = "drive unit serial number" },
  { name = "unit_type", offset = 52, width = 6, text = true, about = "the unit type \"Nodo20\"" },
  { name = "display_sw_version", offset = 58, width = 4, text = false, about = "display software version" },
  { name = "display_model", offset = 62, width = 20, text = true, about = "display model" },
  { name = "display_branch", offset = 82, width = 30, text = true, about = "display branch" },
  { name = "motor_model", offset = 112, width = 20, text = true, about = "drive unit model" },
  { name = "motor_branch", offset = 132, width = 30, text = true, about = "drive unit branch" },
  { name = "gd32_sw_version", offset = 162, width = 4, text = false, about = "bike-bus board software version" },
  { name = "ble_sw_version", offset = 166, width = 4, text = false, about = "BLE chip software version" },
}
local COMMANDS = {
  [1] = { "BikeControl", "bike control" },
  [2] = { "MotorLock", "motor lock" },
  [3] = { "LightControl", "light control" },
  [4] = { "SpeakerControl", "speaker control" },
  [1001] = { "Diagnosis", "diagnosis echo" },
  [1002] = { "ReportInterval", "report interval" },
  [1004] = { "SwitchServers", "switch server" },
}
local OTA_TARGETS = {
  [1] = "MOTOR",
  [3] = "DISPLAY",
  [6] = "SERVICE",
  [7] = "BLE",
  [8] = "GD32",
}
local OTA_TARGET_ABOUT = "1 motor controller, 3 display, 6 the unit's own service, 8 bike-bus board; 7 (BLE chip) and every other value: nothing done, no response"
-- END GENERATED TABLES

local band, bor, bxor, lshift, rshift = bit.band, bit.bor, bit.bxor, bit.lshift, bit.rshift

-- --- helpers ------------------------------------------------------------------------------------
local function names(tbl)
  local t = {}
  for k, v in pairs(tbl) do t[k] = type(v) == "table" and v[1] or v end
  return t
end

local function name_or_hex(tbl, v, digits)
  local e = tbl[v]
  if e == nil then return string.format("0x%0" .. digits .. "X", v) end
  return type(e) == "table" and e[1] or e
end

-- CRC-16/CCITT-FALSE (the link frame): poly 0x1021, init 0xFFFF, no reflection.
local ccitt = {}
for i = 0, 255 do
  local r = lshift(i, 8)
  for _ = 1, 8 do
    if band(r, 0x8000) ~= 0 then r = band(bxor(lshift(r, 1), 0x1021), 0xFFFF) else r = band(lshift(r, 1), 0xFFFF) end
  end
  ccitt[i] = r
end
local function crc16_ccitt(tvb, off, len)
  local crc = 0xFFFF
  for i = off, off + len - 1 do
    crc = band(bxor(ccitt[band(bxor(rshift(crc, 8), tvb(i, 1):uint()), 0xFF)], lshift(crc, 8)), 0xFFFF)
  end
  return crc
end

-- CRC-16/ARC (MCU command frames, offline records): poly 0x8005 reflected, init 0.
local function crc16_arc(tvb, off, len)
  local crc = 0
  for i = off, off + len - 1 do
    crc = bxor(crc, tvb(i, 1):uint())
    for _ = 1, 8 do
      if band(crc, 1) ~= 0 then crc = bxor(rshift(crc, 1), 0xA001) else crc = rshift(crc, 1) end
    end
  end
  return crc
end

-- =================================================================================================
-- Serial lines
-- =================================================================================================
local p_serial = Proto("iotsvr", "iotsvr serial line")

local LINE_BUS, LINE_MCU, LINE_FACTORY, LINE_AT = 0, 1, 2, 3
local LINE_NAMES = { [0] = "bike bus", [1] = "MCU line", [2] = "factory port", [3] = "modem AT channel" }
local DIRS = { [0] = "unknown", [1] = "to the unit", [2] = "from the unit" }
local ADDRESS_NAMES = names(ADDRESSES)
local MESSAGE_NAMES = names(MESSAGE_IDS)
local MCU_COMMAND_NAMES = names(MCU_COMMANDS)
local MCU_WATCHDOG_NAMES = names(MCU_WATCHDOG)
-- The MCU's boot-mode probes share the command byte space (0x54 with data 01 is the switch, with
-- data 02 the BLE chip reboot).
MCU_COMMAND_NAMES[MCU_BOOT.app_version] = "APP_VERSION_PROBE"
MCU_COMMAND_NAMES[MCU_BOOT.app_version_answer] = "APP_VERSION_ANSWER"
MCU_COMMAND_NAMES[MCU_BOOT.switch_answer] = "SWITCH_TO_BOOT_ANSWER"
local CRC_STATUS = { [0] = "bad", [1] = "good" }
local DFU_RESULTS = {
  [0x00] = "invalid opcode", [0x01] = "success", [0x02] = "opcode not supported", [0x03] = "invalid parameter",
  [0x04] = "insufficient resources", [0x05] = "invalid object", [0x07] = "unsupported type",
  [0x08] = "operation not permitted", [0x0A] = "operation failed", [0x0B] = "extended error",
}
local DFU_OBJECTS = { [DFU.obj_command] = "command (init packet)", [DFU.obj_data] = "data (image)" }
local DISPLAY_MODES = { [0] = "master", [1] = "slave" }

local f = {
  line = ProtoField.uint8("iotsvr.line", "Line", base.DEC, LINE_NAMES),
  dir = ProtoField.uint8("iotsvr.dir", "Direction", base.DEC, DIRS),
  unframed = ProtoField.bytes("iotsvr.unframed", "Bytes outside any frame"),
  -- link frame
  link = ProtoField.none("iotsvr.link", "Link frame"),
  start = ProtoField.uint8("iotsvr.link.start", "Start", base.HEX),
  target = ProtoField.uint8("iotsvr.link.target", "Target", base.HEX, ADDRESS_NAMES),
  source = ProtoField.uint8("iotsvr.link.source", "Source", base.HEX, ADDRESS_NAMES),
  msg_id = ProtoField.uint16("iotsvr.link.msg_id", "Message id", base.HEX, MESSAGE_NAMES),
  length = ProtoField.uint16("iotsvr.link.length", "Payload length", base.DEC),
  frame_len = ProtoField.uint16("iotsvr.link.frame_length", "Frame length", base.DEC),
  payload = ProtoField.bytes("iotsvr.link.payload", "Payload"),
  value = ProtoField.uint32("iotsvr.link.value", "Value", base.DEC),
  svalue = ProtoField.int32("iotsvr.link.signed_value", "Value", base.DEC),
  text = ProtoField.string("iotsvr.link.text", "Text"),
  crc = ProtoField.uint16("iotsvr.link.crc", "CRC", base.HEX),
  crc_status = ProtoField.uint8("iotsvr.link.crc.status", "CRC status", base.DEC, CRC_STATUS),
  crc_calc = ProtoField.uint16("iotsvr.link.crc.computed", "CRC computed", base.HEX),
  stop = ProtoField.uint8("iotsvr.link.end", "End", base.HEX),
  -- bootloader protocol (id 0x0007 and its helpers)
  boot_sub = ProtoField.uint8("iotsvr.boot.subcommand", "Boot sub-command", base.HEX, BOOT_SUBCOMMANDS),
  boot_query = ProtoField.none("iotsvr.boot.state_query", "Bootloader state query"),
  boot_sector = ProtoField.uint8("iotsvr.boot.sector", "Sector", base.DEC),
  boot_addr = ProtoField.uint32("iotsvr.boot.address", "Flash address", base.HEX),
  boot_blen = ProtoField.uint16("iotsvr.boot.block_length", "Block length", base.DEC),
  boot_data = ProtoField.bytes("iotsvr.boot.data", "Block data"),
  boot_state = ProtoField.uint16("iotsvr.boot.state", "Bootloader state", base.DEC, BOOT_STATES),
  boot_gen = ProtoField.uint8("iotsvr.boot.generation", "Bootloader generation", base.DEC),
  boot_version = ProtoField.bytes("iotsvr.boot.version", "Boot version"),
  display_mode = ProtoField.uint16("iotsvr.boot.display_mode", "Display mode", base.DEC, DISPLAY_MODES),
  -- BLE pass-through packet
  ble = ProtoField.none("iotsvr.ble", "BLE pass-through packet"),
  ble_magic = ProtoField.string("iotsvr.ble.magic", "Magic"),
  ble_len = ProtoField.uint8("iotsvr.ble.length", "Carried frame length", base.DEC),
  -- MCU command frame
  mcu = ProtoField.none("iotsvr.mcu", "MCU command frame"),
  mcu_len = ProtoField.uint8("iotsvr.mcu.length", "Total length", base.DEC),
  mcu_cmd = ProtoField.uint8("iotsvr.mcu.command", "Command", base.HEX, MCU_COMMAND_NAMES),
  mcu_data = ProtoField.bytes("iotsvr.mcu.data", "Data"),
  mcu_wdg = ProtoField.uint8("iotsvr.mcu.watchdog", "Watchdog", base.HEX, MCU_WATCHDOG_NAMES),
  mcu_wdg_value = ProtoField.uint16("iotsvr.mcu.watchdog_value", "Watchdog value (big-endian)", base.DEC),
  mcu_crc = ProtoField.uint16("iotsvr.mcu.crc", "CRC-16/ARC (big-endian)", base.HEX),
  mcu_crc_status = ProtoField.uint8("iotsvr.mcu.crc.status", "CRC status", base.DEC, CRC_STATUS),
  -- BLE chip Secure DFU over SLIP
  dfu = ProtoField.none("iotsvr.dfu", "DFU SLIP packet"),
  dfu_op = ProtoField.uint8("iotsvr.dfu.opcode", "Opcode", base.HEX, DFU_OPCODES),
  dfu_req_op = ProtoField.uint8("iotsvr.dfu.request_opcode", "Request opcode", base.HEX, DFU_OPCODES),
  dfu_result = ProtoField.uint8("iotsvr.dfu.result", "Result", base.HEX, DFU_RESULTS),
  dfu_ext = ProtoField.uint8("iotsvr.dfu.extended_error", "Extended error", base.HEX),
  dfu_ping = ProtoField.uint8("iotsvr.dfu.ping_id", "Ping id", base.DEC),
  dfu_prn = ProtoField.uint16("iotsvr.dfu.prn", "Receipt notification", base.DEC),
  dfu_mtu = ProtoField.uint16("iotsvr.dfu.mtu", "MTU", base.DEC),
  dfu_obj = ProtoField.uint8("iotsvr.dfu.object", "Object type", base.DEC, DFU_OBJECTS),
  dfu_size = ProtoField.uint32("iotsvr.dfu.size", "Object size", base.DEC),
  dfu_max = ProtoField.uint32("iotsvr.dfu.max_size", "Maximum object size", base.DEC),
  dfu_offset = ProtoField.uint32("iotsvr.dfu.offset", "Offset", base.DEC),
  dfu_crc = ProtoField.uint32("iotsvr.dfu.crc", "CRC-32", base.HEX),
  dfu_data = ProtoField.bytes("iotsvr.dfu.data", "Data"),
  dfu_escapes = ProtoField.uint16("iotsvr.dfu.escapes", "SLIP escapes", base.DEC),
  continued = ProtoField.framenum("iotsvr.continued_from", "Frame begun in packet", base.NONE),
  continued_len = ProtoField.uint16("iotsvr.continued_bytes", "Bytes from that packet", base.DEC),
  -- modem AT channel
  at = ProtoField.string("iotsvr.at", "AT line"),
}
local fl = {}
for _, v in pairs(f) do fl[#fl + 1] = v end
p_serial.fields = fl

local e_crc = ProtoExpert.new("iotsvr.crc_bad", "Bad CRC", expert.group.CHECKSUM, expert.severity.ERROR)
local e_bad = ProtoExpert.new("iotsvr.malformed", "Malformed frame", expert.group.MALFORMED, expert.severity.ERROR)
local e_cut = ProtoExpert.new("iotsvr.cut", "Frame continues beyond this packet", expert.group.REASSEMBLE,
  expert.severity.WARN)
local e_unframed = ProtoExpert.new("iotsvr.unframed.expert", "Bytes outside any frame", expert.group.PROTOCOL,
  expert.severity.WARN)
p_serial.experts = { e_crc, e_bad, e_cut, e_unframed }

local f_direction = Field.new("frame.packet_flags_direction")
local f_interface = Field.new("frame.interface_id")

-- A link frame cut at a packet's end (a tap's burst ended inside it) goes on in the next packet of
-- the same interface and direction, when that comes within the unit's byte time-out of the line.
-- The first pass records the join; later passes (Wireshark's redissection) find it again.
local LINE_TIMEOUT_S = { [0] = RECEIVERS.bus.byte_timeout_ms / 1000, [1] = RECEIVERS.mcu.byte_timeout_ms / 1000,
  [2] = RECEIVERS.factory.byte_timeout_ms / 1000 }
-- Frames longer than the longest any line carries (a bootloader's write frame) are not carried on.
local CARRY_MAX = RECEIVERS.factory.buffer + FRAME.overhead
local pending = {}   -- stream -> { bytes, number, ts }: the cut frame at the end of the stream's last packet
local joined = {}    -- packet number -> { bytes, number }: the earlier packet's cut frame, put in front
local cut_at = nil   -- offset of a link frame cut at the end of the packet being dissected
function p_serial.init()
  pending, joined = {}, {}
end

local function le16(tvb, off) return tvb(off, 2):le_uint() end

-- Payload values the unit reads from the bike's frames: id -> { width, signed, unit }.
local VALUES = {
  [0x010D] = { 4, false, "" },          -- odometer
  [0x0117] = { 1, false, "" },          -- support level
  [0x0119] = { 2, false, "" },          -- light
  [0x011A] = { 2, false, "" },          -- motor lock
  [0x0120] = { 4, false, "" },          -- odometer range
  [0x0710] = { 2, true, " W" },         -- human power
  [0x0711] = { 2, true, " W" },         -- motor power out
  [0x1002] = { 4, false, "" },          -- error
  [0xF504] = { 2, false, " x0.1" },     -- battery temperature
  [0xF505] = { 2, false, "" },          -- pack voltage
  [0xF506] = { 2, false, "" },          -- real current
  [0xF507] = { 1, false, " %" },        -- state of charge
  [0xF508] = { 2, false, "" },          -- remaining capacity
  [0xF523] = { 1, false, "" },          -- main battery charging
  [0xF533] = { 2, false, "" },          -- BMS standby time
}
-- Text payloads.
local TEXTS = { [0x0004] = true, [0xF400] = true, [0xF408] = true, [0xF417] = true, [0xF41B] = true,
  [0xF41C] = true, [0xF42E] = true }

-- The unit's own addresses: as the update host and as itself (towards the GD32 board).
local BOOT_HOSTS = { [0xAA] = true, [0x06] = true }

-- The payload of a link frame, where its meaning is fixed. Returns a short text for the info
-- column, or nil.
local function dissect_payload(tvb, off, n, target, source, id, t)
  if n == 0 then
    if id == 0x0007 then
      t:add(f.boot_query, tvb(off - 7, 7))
      return "state query"
    end
    return nil
  end
  local pl = tvb(off, n)
  local answer = BOOT_HOSTS[target] ~= nil and BOOT_HOSTS[source] == nil
  if id == 0x0007 then
    if answer then
      if n >= 2 then
        t:add_le(f.boot_state, tvb(off, 2))
        local v = tvb(off, 2):le_uint()
        return "state " .. (BOOT_STATES[v] or tostring(v))
      end
      return nil
    end
    local sub = tvb(off, 1):uint()
    t:add(f.boot_sub, tvb(off, 1))
    local text = BOOT_SUBCOMMANDS[sub] or string.format("sub-command 0x%02X", sub)
    if sub == 0x01 and n >= 2 then
      t:add(f.boot_sector, tvb(off + 1, 1))
      text = text .. " sector " .. tvb(off + 1, 1):uint()
    elseif sub == 0x08 and n >= 7 then
      t:add_le(f.boot_addr, tvb(off + 1, 4))
      t:add_le(f.boot_blen, tvb(off + 5, 2))
      if n > 7 then t:add(f.boot_data, tvb(off + 7, n - 7)) end
      text = text .. string.format(" 0x%08X %d bytes", tvb(off + 1, 4):le_uint(), tvb(off + 5, 2):le_uint())
    end
    return text
  end
  if id == 0x0003 and answer then
    t:add(f.boot_gen, tvb(off, 1))
    t:add(f.boot_version, tvb(off, n < 4 and n or 4))
    return "generation " .. tvb(off, 1):uint()
  end
  if id == 0xFF12 and n >= 2 then
    t:add_le(f.display_mode, tvb(off, 2))
    return DISPLAY_MODES[tvb(off, 2):le_uint()] or nil
  end
  if id == 0xF402 and n == 2 and target == 0x06 then
    -- the MCU reports the backup-battery voltage big-endian
    t:add(f.value, tvb(off, 2), tvb(off, 2):uint()):append_text(" (big-endian, from the MCU)")
    return "value=" .. tvb(off, 2):uint()
  end
  local v = VALUES[id]
  if id == 0x1002 and (n == 2 or n == 4) then v = { n, false, "" } end  -- 16-bit codes and 32-bit ones
  if v ~= nil and n == v[1] then
    local val
    if v[2] then
      val = tvb(off, n):le_int()
      t:add(f.svalue, pl, val):append_text(v[3])
    else
      val = tvb(off, n):le_uint()
      t:add(f.value, pl, val):append_text(v[3])
    end
    return "value=" .. val .. v[3]
  end
  if TEXTS[id] then
    t:add(f.text, pl, pl:string())
    return '"' .. pl:string() .. '"'
  end
  return nil
end

-- The first link frame of the packet being dissected gives the address columns.
local first_addresses = nil

-- A link frame at off. Returns the bytes it takes (up to the packet's end when it is cut) and a
-- short text for the info column.
-- nested: a frame carried inside a BLE pass-through packet, which cannot go on in the next packet.
local function dissect_link(tvb, off, tree, line, nested)
  local avail = tvb:len() - off
  if avail < 7 then
    local t = tree:add(f.link, tvb(off, avail))
    if nested then
      t:add_proto_expert_info(e_bad, "Carried link frame of " .. avail .. " bytes: no whole header")
      return avail, "cut frame"
    end
    t:add_proto_expert_info(e_cut, "Link frame cut at the packet's end: " .. avail .. " bytes, no header yet")
    cut_at = off
    return avail, "frame begun [cut]"
  end
  local target, source = tvb(off + 1, 1):uint(), tvb(off + 2, 1):uint()
  local id, n = le16(tvb, off + 3), le16(tvb, off + 5)
  local total = n + FRAME.overhead
  local take = total <= avail and total or avail
  local t = tree:add(f.link, tvb(off, take))
  t:add(f.start, tvb(off, 1))
  t:add(f.target, tvb(off + 1, 1))
  t:add(f.source, tvb(off + 2, 1))
  t:add_le(f.msg_id, tvb(off + 3, 2))
  t:add_le(f.length, tvb(off + 5, 2))
  t:add(f.frame_len, tvb(off, take), total)
  local name = name_or_hex(MESSAGE_IDS, id, 4)
  if first_addresses == nil then
    first_addresses = { name_or_hex(ADDRESSES, source, 2), name_or_hex(ADDRESSES, target, 2) }
  end
  t:append_text(string.format(", %s -> %s, %s (0x%04X), %d bytes", name_or_hex(ADDRESSES, source, 2),
    name_or_hex(ADDRESSES, target, 2), name, id, n))
  local info = string.format("%s->%s %s len=%d", name_or_hex(ADDRESSES, source, 2), name_or_hex(ADDRESSES, target, 2),
    name, n)
  if total > avail then
    if avail > 7 then t:add(f.payload, tvb(off + 7, avail - 7)) end
    if total > CARRY_MAX or nested then
      t:add_proto_expert_info(e_bad, string.format("Link frame of %d bytes: longer than %s", total,
        nested and "the packet carrying it" or "any line carries"))
      return take, info .. " [bad length]"
    end
    t:add_proto_expert_info(e_cut, string.format("Link frame cut at the packet's end: %d of %d bytes", avail, total))
    cut_at = off
    return take, info .. " [cut]"
  end
  if n > 0 then t:add(f.payload, tvb(off + 7, n)) end
  local more = dissect_payload(tvb, off + 7, n, target, source, id, t)
  if more then info = info .. " " .. more end
  local crc = le16(tvb, off + 7 + n)
  local calc = crc16_ccitt(tvb, off + 1, 6 + n)
  local ci = t:add_le(f.crc, tvb(off + 7 + n, 2))
  t:add(f.crc_calc, tvb(off + 7 + n, 2), calc):set_generated()
  t:add(f.crc_status, tvb(off + 7 + n, 2), crc == calc and 1 or 0):set_generated()
  if crc ~= calc then
    ci:add_proto_expert_info(e_crc, string.format("Bad CRC: 0x%04X, computed 0x%04X", crc, calc))
    info = info .. " [bad CRC]"
  end
  local stop = tvb(off + 9 + n, 1):uint()
  local si = t:add(f.stop, tvb(off + 9 + n, 1))
  if stop ~= FRAME.stop then
    si:add_proto_expert_info(e_bad, string.format("End byte 0x%02X, not 0x%02X", stop, FRAME.stop))
    info = info .. " [bad end]"
  end
  if line == LINE_MCU and n > 255 then
    t:add_proto_expert_info(e_bad, "On the MCU line only the length's low byte counts: the unit reads this frame short")
  end
  return take, info
end

-- Whether a whole, valid link frame starts at off (used to tell a frame from a SLIP packet that
-- starts with opcode 0x02).
local function link_valid_at(tvb, off)
  local avail = tvb:len() - off
  if avail < FRAME.overhead then return false end
  local n = le16(tvb, off + 5)
  if n + FRAME.overhead > avail then return false end
  return tvb(off + 9 + n, 1):uint() == FRAME.stop and le16(tvb, off + 7 + n) == crc16_ccitt(tvb, off + 1, 6 + n)
end

local function dissect_ble(tvb, off, tree, line)
  local avail = tvb:len() - off
  local t = tree:add(f.ble, tvb(off, avail < 6 and avail or 6))
  t:add(f.ble_magic, tvb(off, 3))
  if avail < 6 then
    t:add_proto_expert_info(e_bad, "BLE pass-through packet cut short")
    return avail, "BLE packet [cut]"
  end
  local l = tvb(off + 5, 1):uint()
  t:add(f.ble_len, tvb(off + 5, 1))
  local total = l + FRAME.ble_overhead
  if total > avail then
    t:set_len(avail)
    t:add_proto_expert_info(e_bad, string.format("BLE pass-through packet cut short: %d of %d bytes", avail, total))
    return avail, "BLE packet [cut]"
  end
  t:set_len(total)
  local info = "BLE"
  if l > 0 then
    local _, inner = dissect_link(tvb(off + 6, l):tvb(), 0, t, line, true)
    info = "BLE[" .. inner .. "]"
  end
  if tvb(off + 6 + l, 2):uint() ~= 0x0D0A then
    t:add_proto_expert_info(e_bad, "BLE pass-through packet does not end in CR LF")
    info = info .. " [bad end]"
  end
  return total, info
end

local function dissect_mcu(tvb, off, tree)
  local avail = tvb:len() - off
  if avail < FRAME.mcu_overhead then
    local t = tree:add(f.mcu, tvb(off, avail))
    t:add_proto_expert_info(e_bad, "MCU command frame cut short")
    return avail, "MCU command [cut]"
  end
  local total = tvb(off + 2, 1):uint()
  if total < FRAME.mcu_overhead or total > avail then
    local t = tree:add(f.mcu, tvb(off, avail))
    t:add(f.mcu_len, tvb(off + 2, 1))
    t:add_proto_expert_info(e_bad, string.format("MCU command frame length %d with %d bytes", total, avail))
    return avail, "MCU command [bad length]"
  end
  local t = tree:add(f.mcu, tvb(off, total))
  t:add(f.mcu_len, tvb(off + 2, 1))
  local cmd = tvb(off + 3, 1):uint()
  t:add(f.mcu_cmd, tvb(off + 3, 1))
  local dn = total - FRAME.mcu_overhead
  local info = "MCU " .. name_or_hex(MCU_COMMAND_NAMES, cmd, 2)
  if dn > 0 then
    t:add(f.mcu_data, tvb(off + 4, dn))
    if cmd == 0xFF and dn == 3 then
      t:add(f.mcu_wdg, tvb(off + 4, 1))
      t:add(f.mcu_wdg_value, tvb(off + 5, 2))
      info = info .. " " .. name_or_hex(MCU_WATCHDOG_NAMES, tvb(off + 4, 1):uint(), 2)
    elseif cmd == MCU_BOOT.switch_to_boot and dn == 1 and tvb(off + 4, 1):uint() == 1 then
      -- the same command byte with data 01: the MCU hands its line to the BLE chip's bootloader
      info = "MCU SWITCH_TO_BOOT"
    end
  end
  local crc = tvb(off + total - 2, 2):uint()
  local calc = crc16_arc(tvb, off, total - 2)
  local ci = t:add(f.mcu_crc, tvb(off + total - 2, 2))
  t:add(f.mcu_crc_status, tvb(off + total - 2, 2), crc == calc and 1 or 0):set_generated()
  if crc ~= calc then
    ci:add_proto_expert_info(e_crc, string.format("Bad CRC: 0x%04X, computed 0x%04X", crc, calc))
    info = info .. " [bad CRC]"
  end
  t:append_text(", " .. info)
  return total, info
end

-- One SLIP packet from off to its 0xC0 (or the packet's end).
local function dissect_slip(tvb, off, tree, dir)
  local len = tvb:len()
  local stop = nil
  for i = off, len - 1 do
    if tvb(i, 1):uint() == DFU.slip_end then stop = i break end
  end
  local t = tree:add(f.dfu, tvb(off, (stop or len - 1) - off + 1))
  local out = ByteArray.new()
  local escapes, bad = 0, nil
  local i = off
  local last = stop or len
  while i < last do
    local b = tvb(i, 1):uint()
    if b == DFU.slip_esc then
      local nb = i + 1 < last and tvb(i + 1, 1):uint() or nil
      if nb == DFU.slip_esc_end then out:append(ByteArray.new("C0")) elseif nb == DFU.slip_esc_esc then
        out:append(ByteArray.new("DB"))
      else
        bad = "escape byte without DC or DD after it"
        break
      end
      escapes = escapes + 1
      i = i + 2
    else
      out:append(tvb(i, 1):bytes())
      i = i + 1
    end
  end
  if escapes > 0 then t:add(f.dfu_escapes, tvb(off, last - off), escapes):set_generated() end
  if stop == nil then
    t:add_proto_expert_info(e_bad, "SLIP packet without its closing 0xC0")
    return len - off, "DFU [cut]"
  end
  if bad then
    t:add_proto_expert_info(e_bad, "SLIP: " .. bad)
    return stop - off + 1, "DFU [bad escape]"
  end
  if out:len() == 0 then
    t:add_proto_expert_info(e_bad, "Empty SLIP packet")
    return stop - off + 1, "DFU [empty]"
  end
  local d = out:tvb(escapes > 0 and "SLIP decoded" or "DFU packet")
  local op = d(0, 1):uint()
  t:add(f.dfu_op, escapes > 0 and d(0, 1) or tvb(off, 1))
  -- positions in the decoded bytes; shown on the decoded source when escapes moved them
  local src = escapes > 0 and d or tvb(off, out:len()):tvb()
  local n = out:len()
  local info
  if op == 0x60 then
    if n < 3 then
      t:add_proto_expert_info(e_bad, "DFU response shorter than 3 bytes")
      return stop - off + 1, "DFU response [short]"
    end
    local rop, res = src(1, 1):uint(), src(2, 1):uint()
    t:add(f.dfu_req_op, src(1, 1))
    t:add(f.dfu_result, src(2, 1))
    info = "DFU response " .. name_or_hex(DFU_OPCODES, rop, 2) .. " " .. (DFU_RESULTS[res] or string.format("0x%02X", res))
    if res == 0x0B and n >= 4 then t:add(f.dfu_ext, src(3, 1)) end
    if res == DFU.success then
      if rop == 0x09 and n >= 4 then t:add(f.dfu_ping, src(3, 1))
      elseif rop == 0x07 and n >= 5 then t:add_le(f.dfu_mtu, src(3, 2))
      elseif rop == 0x06 and n >= 15 then
        t:add_le(f.dfu_max, src(3, 4)); t:add_le(f.dfu_offset, src(7, 4)); t:add_le(f.dfu_crc, src(11, 4))
      elseif rop == 0x03 and n >= 11 then
        t:add_le(f.dfu_offset, src(3, 4)); t:add_le(f.dfu_crc, src(7, 4))
        info = info .. string.format(" offset=%d crc=0x%08X", src(3, 4):le_uint(), src(7, 4):le_uint())
      end
    end
  else
    info = "DFU " .. name_or_hex(DFU_OPCODES, op, 2)
    if op == 0x09 and n >= 2 then t:add(f.dfu_ping, src(1, 1))
    elseif op == 0x02 and n >= 3 then t:add_le(f.dfu_prn, src(1, 2))
    elseif op == 0x06 and n >= 2 then t:add(f.dfu_obj, src(1, 1))
    elseif op == 0x01 and n >= 6 then
      t:add(f.dfu_obj, src(1, 1)); t:add_le(f.dfu_size, src(2, 4))
      info = info .. string.format(" type=%d size=%d", src(1, 1):uint(), src(2, 4):le_uint())
    elseif op == 0x08 and n >= 2 then
      t:add(f.dfu_data, src(1, n - 1))
      info = info .. " " .. (n - 1) .. " bytes"
    end
  end
  t:append_text(", " .. info)
  return stop - off + 1, info
end

local function dissect_at(tvb, tree)
  local s = tvb:raw(0, tvb:len())
  local pos, lines = 0, {}
  for piece in s:gmatch("[^\r\n]+") do
    local a = s:find(piece, pos + 1, true)
    tree:add(f.at, tvb(a - 1, #piece), piece)
    lines[#lines + 1] = piece
    pos = a + #piece - 1
  end
  return table.concat(lines, " | ")
end

local function find_next(tvb, from, line)
  for i = from, tvb:len() - 1 do
    local b = tvb(i, 1):uint()
    if b == FRAME.start then return i end
    if line == LINE_MCU and (b == FRAME.mcu_start or (b == 0x41 and i + 2 < tvb:len() and tvb:raw(i, 3) == "AT>")) then
      return i
    end
  end
  return tvb:len()
end

local function ends_slip(tvb)
  return tvb:len() >= 2 and tvb(tvb:len() - 1, 1):uint() == DFU.slip_end
end

-- A SLIP packet is kept for the next packet of its stream up to this many bytes (a DFU write
-- object is 4 KiB before escapes); past it the bytes are shown as they are.
local SLIP_JOIN_MAX = 65536

-- The front of a SLIP packet: on the MCU line, a packet that starts no frame the line carries and
-- does not end with the SLIP end byte (its end came in a later read of the line).
local function begins_slip(tvb, line)
  if line ~= LINE_MCU or tvb:len() == 0 or tvb:len() > SLIP_JOIN_MAX or ends_slip(tvb) then return false end
  local b = tvb(0, 1):uint()
  if b == FRAME.start or b == FRAME.mcu_start or b == DFU.slip_end then return false end
  return not (b == 0x41 and tvb:len() >= 3 and tvb:raw(0, 3) == "AT>")
end

function p_serial.dissector(tvb, pinfo, tree)
  local len = tvb:len()
  if len == 0 then return 0 end
  local line = (pinfo.match or wtap.USER0) - wtap.USER0
  if line < 0 or line > 3 then line = LINE_BUS end
  local fd = f_direction()
  local dir = fd and fd.value or 0
  pinfo.cols.protocol = "IOTSVR"
  local root = tree:add(p_serial, tvb(), "iotsvr " .. LINE_NAMES[line])
  root:add(f.line, line):set_generated()
  root:add(f.dir, dir):set_generated()
  local arrow = dir == 2 and "unit> " or (dir == 1 and "unit< " or "")
  if line == LINE_AT then
    pinfo.cols.protocol = "IOTSVR-AT"
    pinfo.cols.info = arrow .. dissect_at(tvb, root)
    return len
  end
  -- the rest of a frame begun in an earlier packet of this stream
  local stream = tostring(f_interface() and f_interface().value or 0) .. ":" .. dir
  if not pinfo.visited then
    local p = pending[stream]
    pending[stream] = nil
    local ts = pinfo.abs_ts
    if p ~= nil and ts - p.ts <= (LINE_TIMEOUT_S[line] or 2) then joined[pinfo.number] = { bytes = p.bytes, number = p.number } end
  end
  local j = joined[pinfo.number]
  if j ~= nil then
    local ba = ByteArray.new()
    ba:append(j.bytes)
    ba:append(tvb:bytes())
    tvb = ba:tvb("Frame joined over packets")
    len = tvb:len()
    root:add(f.continued, j.number):set_generated()
    root:add(f.continued_len, j.bytes:len()):set_generated()
  end
  local infos = {}
  local off = 0
  first_addresses = nil
  cut_at = nil
  if begins_slip(tvb, line) then
    local t = root:add(f.dfu, tvb())
    t:add_proto_expert_info(e_cut, "SLIP packet goes on in the next packet: " .. len .. " bytes so far")
    infos[1] = "DFU begun [cut]"
    cut_at = 0
    off = len
  end
  while off < len do
    local b = tvb(off, 1):uint()
    local took, info
    if line == LINE_MCU and ends_slip(tvb) and not (b == FRAME.start and link_valid_at(tvb, off))
        and not (b == FRAME.mcu_start) and not (b == 0x41 and len - off >= 3 and tvb:raw(off, 3) == "AT>") then
      took, info = dissect_slip(tvb, off, root, dir)
    elseif b == FRAME.start then
      took, info = dissect_link(tvb, off, root, line)
    elseif line == LINE_MCU and b == 0x41 and len - off >= 3 and tvb:raw(off, 3) == "AT>" then
      took, info = dissect_ble(tvb, off, root, line)
    elseif line == LINE_MCU and b == FRAME.mcu_start then
      took, info = dissect_mcu(tvb, off, root)
    else
      local nxt = find_next(tvb, off + 1, line)
      local it = root:add(f.unframed, tvb(off, nxt - off))
      it:add_proto_expert_info(e_unframed, (nxt - off) .. " bytes outside any frame")
      took, info = nxt - off, "junk " .. (nxt - off)
    end
    infos[#infos + 1] = info
    off = off + took
  end
  if cut_at ~= nil and not pinfo.visited then
    pending[stream] = { bytes = tvb(cut_at, len - cut_at):bytes(), number = pinfo.number, ts = pinfo.abs_ts }
  end
  pinfo.cols.info = arrow .. table.concat(infos, "; ")
  if first_addresses then
    pinfo.cols.src = first_addresses[1]
    pinfo.cols.dst = first_addresses[2]
  end
  return tvb:len() - (j and j.bytes:len() or 0)
end

local encaps = DissectorTable.get("wtap_encap")
for i = 0, 3 do encaps:add(wtap.USER0 + i, p_serial) end

-- =================================================================================================
-- Cloud frames on MQTT
-- =================================================================================================
local p_cloud = Proto("iotcloud", "iotsvr cloud frame")

local KINDS = {
  { key = "CommonData", kind = "telemetry" },
  { key = "CmdReq", kind = "command" },
  { key = "CmdResp", kind = "command response" },
  { key = "ExtraReq", kind = "extra-data request" },
  { key = "ExtraResp", kind = "extra-data response" },
  { key = "OtaReq", kind = "update order" },
  { key = "OtaResp", kind = "update response" },
  { key = "AdvReq", kind = "adv request (dropped by the unit)" },
}
-- Topic patterns of the unit's table as Lua patterns: %s and + are one level each.
local function topic_pattern(t)
  local p = t:gsub("[%(%)%.%[%]%*%-%?%^%$]", "%%%0")
  -- both marks become one placeholder first: the capture text itself holds a "+"
  p = p:gsub("%%s", "\1"):gsub("%+", "\1"):gsub("\1", "([^/]+)")
  return "^" .. p .. "$"
end
for _, k in ipairs(KINDS) do k.pattern = topic_pattern(TOPICS[k.key]) end
local IOTRESP_PATTERN = "^" .. topic_pattern(TOPICS.IotResp):sub(2, -2) .. "/([^/]+)$"

local COMMAND_NAMES = {}
for k, v in pairs(COMMANDS) do COMMAND_NAMES[k] = v[2] end
local OTA_RESULTS = { [0] = "failed", [1] = "updated" }

local c = {
  kind = ProtoField.string("iotcloud.kind", "Frame"),
  imei = ProtoField.string("iotcloud.imei", "IMEI"),
  request_id = ProtoField.string("iotcloud.request_id", "Request id"),
  version = ProtoField.bytes("iotcloud.version", "Version"),
  message_id = ProtoField.uint32("iotcloud.message_id", "Message id", base.HEX),
  rest_len = ProtoField.uint16("iotcloud.length", "Length of the rest", base.DEC),
  tel = ProtoField.none("iotcloud.telemetry", "Telemetry record"),
  cmd_target = ProtoField.uint8("iotcloud.cmd.target", "Target address", base.HEX, ADDRESS_NAMES),
  cmd_id = ProtoField.uint16("iotcloud.cmd.id", "Command", base.DEC, COMMAND_NAMES),
  cmd_len = ProtoField.uint16("iotcloud.cmd.body_length", "Body length", base.DEC),
  cmd_body = ProtoField.bytes("iotcloud.cmd.body", "Body"),
  cmd_on = ProtoField.uint8("iotcloud.cmd.switch", "Switch", base.DEC, { [0] = "off", [1] = "on" }),
  cmd_payload = ProtoField.uint16("iotcloud.cmd.bus_payload", "Bike-bus payload", base.HEX),
  cmd_interval = ProtoField.uint8("iotcloud.cmd.interval_s", "Report interval, s", base.DEC),
  cmd_server = ProtoField.string("iotcloud.cmd.server", "Server (password masked)"),
  cmd_result = ProtoField.uint16("iotcloud.cmd.result", "Result", base.DEC),
  ota_target = ProtoField.uint8("iotcloud.ota.target", "Target", base.DEC, OTA_TARGETS, nil, OTA_TARGET_ABOUT),
  ota_len = ProtoField.uint16("iotcloud.ota.address_length", "Address length", base.DEC),
  ota_url = ProtoField.string("iotcloud.ota.url", "Image URL (the address reversed)"),
  ota_mcu = ProtoField.uint8("iotcloud.ota.mcu_id", "MCU id", base.DEC, { [1] = "PX40" }),
  ota_result = ProtoField.uint8("iotcloud.ota.result", "Result", base.DEC, OTA_RESULTS),
  ota_reserved = ProtoField.uint8("iotcloud.ota.reserved", "Reserved", base.HEX),
  stored = ProtoField.none("iotcloud.stored", "Offline record"),
  st_start = ProtoField.uint8("iotcloud.stored.start", "Start", base.HEX),
  st_len8 = ProtoField.uint8("iotcloud.stored.length8", "Length", base.DEC),
  st_len16 = ProtoField.uint16("iotcloud.stored.length", "Length (big-endian)", base.DEC),
  st_time = ProtoField.absolute_time("iotcloud.stored.time", "Made at", base.UTC),
  st_utc = ProtoField.uint32("iotcloud.stored.utc_s", "Made at, UTC seconds", base.DEC),
  st_crc = ProtoField.uint16("iotcloud.stored.crc", "CRC-16/ARC (big-endian)", base.HEX),
  st_crc_status = ProtoField.uint8("iotcloud.stored.crc.status", "CRC status", base.DEC, CRC_STATUS),
  st_content = ProtoField.bytes("iotcloud.stored.content", "Content"),
  extra_bytes = ProtoField.bytes("iotcloud.bytes", "Bytes"),
}
local TEL = {}
for _, fd in ipairs(TELEMETRY_FIELDS) do
  local abbr, label = "iotcloud.tel." .. fd.name, fd.name
  local pf
  if fd.kind == "filler" then
    pf = ProtoField.bytes(abbr, label, base.SPACE, fd.text)
  elseif fd.kind == "bits" then
    local mk = ({ [1] = ProtoField.uint8, [2] = ProtoField.uint16, [4] = ProtoField.uint32 })[fd.width]
    pf = mk(abbr, label, base.HEX, nil, nil, fd.text)
  elseif fd.kind == "signed" or fd.kind == "copied" then
    -- copied: the device's own 16 bits, signed as the device sends them
    local mk = ({ [1] = ProtoField.int8, [2] = ProtoField.int16, [4] = ProtoField.int32 })[fd.width]
    pf = mk(abbr, label, base.DEC, nil, nil, fd.text)
  else
    local mk = ({ [1] = ProtoField.uint8, [2] = ProtoField.uint16, [4] = ProtoField.uint32 })[fd.width]
    pf = mk(abbr, label, base.DEC, nil, nil, fd.text)
  end
  -- the content up to its first ";" says unit and sign: "pack 1 current, 10 mA"
  TEL[#TEL + 1] = { def = fd, pf = pf, short = fd.text:match("^([^;]*)") }
  c["tel_" .. fd.name] = pf
end
local EXTRA = {}
for _, fd in ipairs(EXTRA_FIELDS) do
  local pf
  if fd.text then
    pf = ProtoField.string("iotcloud.extra." .. fd.name, fd.name, base.ASCII, fd.about)
  else
    pf = ProtoField.bytes("iotcloud.extra." .. fd.name, fd.name, base.SPACE, fd.about)
  end
  EXTRA[#EXTRA + 1] = { def = fd, pf = pf }
  c["extra_" .. fd.name] = pf
end
local cl = {}
for _, v in pairs(c) do cl[#cl + 1] = v end
p_cloud.fields = cl

local ec_short = ProtoExpert.new("iotcloud.short", "Cloud frame too short", expert.group.MALFORMED, expert.severity.ERROR)
local ec_hex = ProtoExpert.new("iotcloud.not_hex", "Payload is not hexadecimal text", expert.group.MALFORMED,
  expert.severity.ERROR)
local ec_crc = ProtoExpert.new("iotcloud.crc_bad", "Bad CRC", expert.group.CHECKSUM, expert.severity.ERROR)
local ec_refused = ProtoExpert.new("iotcloud.refused", "The unit refuses this frame", expert.group.PROTOCOL,
  expert.severity.WARN)
p_cloud.experts = { ec_short, ec_hex, ec_crc, ec_refused }

local f_topic = Field.new("mqtt.topic")
local f_msg = Field.new("mqtt.msg")

local function all_ff(r)
  for i = 0, r:len() - 1 do
    if r(i, 1):uint() ~= 0xFF then return false end
  end
  return true
end

local function header(d, t, with_len)
  t:add(c.version, d(CLOUD.OffVersion, 4))
  t:add_le(c.message_id, d(CLOUD.OffMessageId, 4))
  if with_len then t:add_le(c.rest_len, d(CLOUD.OffRestLen, 2)) end
end

local function short(t, d, need)
  if d:len() >= need then return false end
  t:add_proto_expert_info(ec_short, string.format("%d bytes, at least %d expected", d:len(), need))
  return true
end

local function telemetry(d, base_off, t)
  local tt = t:add(c.tel, d(base_off, CLOUD.TelemetryLen))
  header(d(base_off):tvb(), tt, true)
  for _, e in ipairs(TEL) do
    local r = d(base_off + e.def.offset, e.def.width)
    local it
    if e.def.kind == "filler" then
      it = tt:add(e.pf, r)
    else
      it = tt:add_le(e.pf, r)
    end
    if e.def.kind ~= "filler" then
      if all_ff(r) then
        it:append_text(" (no data)")
      else
        it:append_text(" [" .. e.short .. "]")
      end
    end
  end
  return tt
end

local function reversed_text(r)
  local s = r:raw(0, r:len())
  return s:reverse()
end

local function command(d, t, response)
  if short(t, d, CLOUD.OffCmdBody) then return "command [short]" end
  header(d, t, false)
  t:add(c.cmd_target, d(CLOUD.OffCmdTarget, 1))
  t:add_le(c.cmd_id, d(CLOUD.OffCmdId, 2))
  local li = t:add_le(c.cmd_len, d(CLOUD.OffCmdDataLen, 2))
  local id, n = d(CLOUD.OffCmdId, 2):le_uint(), d(CLOUD.OffCmdDataLen, 2):le_uint()
  local info = (COMMAND_NAMES[id] or ("command " .. id))
  local have = d:len() - CLOUD.OffCmdBody
  if n > have or n > CLOUD.MaxCmdBody then
    li:add_proto_expert_info(ec_refused, string.format("Body length %d, %d bytes there: refused without an answer", n, have))
    return info .. " [bad length]"
  end
  if n == 0 then
    if not response then li:add_proto_expert_info(ec_refused, "Empty body: not carried out, not answered") end
    return info
  end
  local body = d(CLOUD.OffCmdBody, n)
  t:add(c.cmd_body, body)
  if response then
    if id >= 1 and id <= 3 or id == 1002 or id == 1004 then
      local r = n >= 2 and d(CLOUD.OffCmdBody, 2) or d(CLOUD.OffCmdBody, 1)
      t:add_le(c.cmd_result, r)
      info = info .. " result=" .. r:le_uint()
    end
    return info
  end
  if id == 1 then
    t:add(c.cmd_on, body(0, 1), body(0, 1):uint() ~= 0 and 1 or 0)
    info = info .. (body(0, 1):uint() ~= 0 and " on" or " off")
  elseif (id == 2 or id == 3) and n >= 2 then
    t:add_le(c.cmd_payload, body(0, 2))
  elseif id == 1002 then
    t:add(c.cmd_interval, body(0, 1))
    info = info .. " " .. body(0, 1):uint() .. " s"
  elseif id == 1004 then
    -- host:port[,user,password], reversed; the password is not shown
    local s = reversed_text(body)
    local host_port, user, pass = s:match("^([^,]*),([^,]*),(.*)$")
    if host_port then s = host_port .. "," .. user .. "," .. string.rep("*", #pass) end
    t:add(c.cmd_server, body, s)
    info = info .. " " .. (host_port or s)
  end
  return info
end

local function extra_response(d, t)
  if short(t, d, CLOUD.ExtraLen) then return "extra data [short]" end
  header(d, t, true)
  for _, e in ipairs(EXTRA) do
    local r = d(e.def.offset, e.def.width)
    local it
    if e.def.text then
      -- the text ends at its first 00 or FF (the rest of the span is padding)
      local raw = r:raw(0, r:len())
      local cut = raw:find("[%z\255]")
      it = t:add(e.pf, r, cut and raw:sub(1, cut - 1) or raw)
    else
      it = t:add(e.pf, r)
    end
    if all_ff(r) then it:append_text(" (not available)") end
  end
  return "extra data"
end

local function ota_order(d, t)
  if short(t, d, CLOUD.OffOtaAddress) then return "update order [short]" end
  header(d, t, false)
  local target = d(CLOUD.OffOtaTarget, 1):uint()
  t:add(c.ota_target, d(CLOUD.OffOtaTarget, 1))
  local li = t:add_le(c.ota_len, d(CLOUD.OffOtaDataLen, 2))
  local n = d(CLOUD.OffOtaDataLen, 2):le_uint()
  local info = "update order " .. (OTA_TARGETS[target] or tostring(target))
  if CLOUD.OffOtaAddress + n > d:len() then
    li:add_proto_expert_info(ec_short, "Address longer than the frame")
    return info .. " [short]"
  end
  if n > 0 then
    local url = reversed_text(d(CLOUD.OffOtaAddress, n))
    t:add(c.ota_url, d(CLOUD.OffOtaAddress, n), url)
    info = info .. " " .. url
  end
  if d:len() > CLOUD.OffOtaAddress + n then t:add(c.ota_mcu, d(CLOUD.OffOtaAddress + n, 1)) end
  return info
end

local function ota_response(d, t)
  if short(t, d, CLOUD.OtaRespLen) then return "update response [short]" end
  header(d, t, false)
  t:add(c.ota_target, d(CLOUD.OffOtaTarget, 1))
  t:add(c.ota_result, d(CLOUD.OffOtaRespResult, 1))
  t:add(c.ota_reserved, d(CLOUD.OtaRespLen - 1, 1))
  return "update response " .. (OTA_RESULTS[d(CLOUD.OffOtaRespResult, 1):uint()] or "?")
end

local function stored(d, t)
  local infos = {}
  local off = 0
  while off < d:len() do
    local avail = d:len() - off
    local st = t:add(c.stored, d(off, avail))
    if avail < OFFLINE.OfflineMinRecord or d(off, 1):uint() ~= OFFLINE.OfflineStart then
      st:add_proto_expert_info(ec_short, "Not an offline record")
      infos[#infos + 1] = "offline [bad]"
      break
    end
    st:add(c.st_start, d(off, 1))
    local l8 = d(off + 2, 1):uint()
    st:add(c.st_len8, d(off + 2, 1))
    st:add(c.st_len16, d(off + 4, 2))
    local len = l8 == OFFLINE.OfflineLongLength and d(off + 4, 2):uint() or l8
    if len < OFFLINE.OfflineMinRecord or len > OFFLINE.OfflineMaxRecord or len > avail then
      st:add_proto_expert_info(ec_short, string.format("Record length %d with %d bytes", len, avail))
      infos[#infos + 1] = "offline [bad length]"
      break
    end
    st:set_len(len)
    local info = "offline record"
    if len == OFFLINE.StoredRecordLen then
      local secs = d(off + OFFLINE.OffStoredTime, 4):le_uint()
      st:add(c.st_time, d(off + OFFLINE.OffStoredTime, 4), NSTime.new(secs, 0))
      st:add_le(c.st_utc, d(off + OFFLINE.OffStoredTime, 4))
      telemetry(d, off + OFFLINE.OffStoredRecord, st)
      info = "offline telemetry " .. os.date("!%Y-%m-%d %H:%M:%S", secs)
    else
      st:add(c.st_content, d(off + OFFLINE.OfflineHeaderLen, len - OFFLINE.OfflineHeaderLen - 2))
    end
    local crc = d(off + len - 2, 2):uint()
    local calc = crc16_arc(d, off, len - 2)
    local ci = st:add(c.st_crc, d(off + len - 2, 2))
    st:add(c.st_crc_status, d(off + len - 2, 2), crc == calc and 1 or 0):set_generated()
    if crc ~= calc then
      ci:add_proto_expert_info(ec_crc, string.format("Bad CRC: 0x%04X, computed 0x%04X", crc, calc))
      info = info .. " [bad CRC]"
    end
    infos[#infos + 1] = info
    off = off + len
  end
  return table.concat(infos, "; ")
end

local function classify(topic)
  for _, k in ipairs(KINDS) do
    local a, b = topic:match(k.pattern)
    if a then return k, a, b end
  end
  local imei = topic:match(IOTRESP_PATTERN)
  if imei then return { key = "IotResp", kind = "offline records" }, imei, nil end
  return nil
end

-- One MQTT message on the unit's topics.
local function dissect_message(topic, range, tree)
  local k, imei, id = classify(topic)
  if k == nil then return nil end
  local t = tree:add(p_cloud, range, "iotsvr cloud frame: " .. k.kind)
  t:add(c.kind, range, k.kind):set_generated()
  t:add(c.imei, range, imei):set_generated()
  if id and k.key ~= "CommonData" then t:add(c.request_id, range, id):set_generated() end
  if k.key == "AdvReq" then return k.kind end
  local d
  if k.key == "IotResp" then
    d = range:tvb()
  else
    local text = range:raw(0, range:len())
    if #text % 2 ~= 0 or not text:match("^%x*$") then
      t:add_proto_expert_info(ec_hex, "Payload is not hexadecimal text (" .. #text .. " characters)")
      return k.kind .. " [not hex]"
    end
    if #text == 0 then
      t:add_proto_expert_info(ec_short, "Empty payload")
      return k.kind .. " [empty]"
    end
    d = ByteArray.new(text):tvb("Cloud frame (" .. k.kind .. ")")
  end
  if k.key == "CommonData" then
    if short(t, d, CLOUD.TelemetryLen) then return "telemetry [short]" end
    telemetry(d, 0, t)
    return "telemetry"
  elseif k.key == "CmdReq" then
    return command(d, t, false)
  elseif k.key == "CmdResp" then
    return "response: " .. command(d, t, true)
  elseif k.key == "ExtraReq" then
    if short(t, d, CLOUD.HeaderLen) then return "extra-data request [short]" end
    header(d, t, false)
    return "extra-data request"
  elseif k.key == "ExtraResp" then
    return extra_response(d, t)
  elseif k.key == "OtaReq" then
    return ota_order(d, t)
  elseif k.key == "OtaResp" then
    return ota_response(d, t)
  elseif k.key == "IotResp" then
    return stored(d, t)
  end
end

function p_cloud.dissector(tvb, pinfo, tree)
  local topics = { f_topic() }
  if #topics == 0 then return end
  local msgs = { f_msg() }
  local infos = {}
  for i, m in ipairs(msgs) do
    -- a message belongs to the last topic before it in the same data
    local tp = topics[i]
    if #topics ~= #msgs then
      tp = nil
      for _, cand in ipairs(topics) do
        if cand.offset < m.offset then tp = cand end
      end
    end
    if tp then
      local info = dissect_message(tostring(tp.value), m.range, tree)
      if info then infos[#infos + 1] = info end
    end
  end
  if #infos > 0 then
    pinfo.cols.protocol = "IOTCLOUD"
    pinfo.cols.info:append(" [" .. table.concat(infos, "; ") .. "]")
  end
end

register_postdissector(p_cloud)
