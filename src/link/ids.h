// Addresses and message ids of the link frame, shared by the three serial ports.
//
// One address space covers every device on the bicycle, the phone app behind the BLE chip and the
// unit itself, so that frames can be answered, relayed and re-addressed between the ports.
#pragma once

#include <cstdint>

// --- addresses (one byte) -------------------------------------------------------------------
inline constexpr uint8_t ADDR_MOTOR = 0x01;      // motor controller (drive unit) on the bike bus
inline constexpr uint8_t ADDR_REMOTE = 0x02;     // sender of the remote lock and power commands
inline constexpr uint8_t ADDR_DISPLAY = 0x03;    // display (HMI) on the bike bus
inline constexpr uint8_t ADDR_APP = 0x04;        // phone app, over BLE through the MCU
inline constexpr uint8_t ADDR_BMS1 = 0x05;       // battery pack 1
inline constexpr uint8_t ADDR_UNIT = 0x06;       // this telematics unit
inline constexpr uint8_t ADDR_MCU = 0x07;        // MCU on the MCU port
inline constexpr uint8_t ADDR_GD32 = 0x08;       // GD32 board behind the bike-bus port
inline constexpr uint8_t ADDR_BMS2 = 0x15;       // battery pack 2
inline constexpr uint8_t ADDR_BMS3 = 0x25;       // battery pack 3
inline constexpr uint8_t ADDR_UPDATER = 0xAA;    // this unit as firmware-update host
inline constexpr uint8_t ADDR_BROADCAST = 0xFF;  // target of broadcast system-status frames

// --- bike devices and their data ----------------------------------------------------------------
inline constexpr uint16_t MSG_STATE = 0x0001;
inline constexpr uint16_t MSG_SOFTWARE_VERSION = 0x0002;
inline constexpr uint16_t MSG_BOOT_VERSION = 0x0003;
inline constexpr uint16_t MSG_SERIAL_NUMBER = 0x0004;
inline constexpr uint16_t MSG_HARDWARE_VERSION = 0x0005;
inline constexpr uint16_t MSG_HMI_UART_PROTOCOL = 0x0006;
inline constexpr uint16_t MSG_BOOT_MESSAGE = 0x0007;
inline constexpr uint16_t MSG_BIKE_ID = 0x0008;
inline constexpr uint16_t MSG_NEXT_SERVICE_TURN = 0x0101;
inline constexpr uint16_t MSG_ODOMETER = 0x010D;
inline constexpr uint16_t MSG_SUPPORT_LEVEL = 0x0117;
inline constexpr uint16_t MSG_LIGHT = 0x0119;
inline constexpr uint16_t MSG_MOTOR_LOCK = 0x011A;
inline constexpr uint16_t MSG_BIKE_SERVICE_REQUIRED = 0x011B;
inline constexpr uint16_t MSG_WOKEN_FOR_LORA = 0x011C;
inline constexpr uint16_t MSG_ODOMETER_RANGE = 0x0120;
inline constexpr uint16_t MSG_MOVEMENT_DETECTED = 0x0121;
inline constexpr uint16_t MSG_BATTERY_LEVEL = 0x070A;
inline constexpr uint16_t MSG_HUMAN_POWER = 0x0710;
inline constexpr uint16_t MSG_MOTOR_POWER_OUT = 0x0711;
inline constexpr uint16_t MSG_ROTATION_RPM = 0x090B;
inline constexpr uint16_t MSG_ERROR = 0x1002;
inline constexpr uint16_t MSG_APP_CONTROL = 0xF103;
inline constexpr uint16_t MSG_APP_STATUS = 0xF104;
inline constexpr uint16_t MSG_DISPLAY_CONTROL = 0xF105;
inline constexpr uint16_t MSG_DISPLAY_STATUS = 0xF106;
inline constexpr uint16_t MSG_SYSTEM_STATUS = 0xF107;
inline constexpr uint16_t MSG_BATTERY_TEMPERATURE = 0xF504;
inline constexpr uint16_t MSG_BATTERY_PACK_VOLTAGE = 0xF505;
inline constexpr uint16_t MSG_BATTERY_REAL_CURRENT = 0xF506;
inline constexpr uint16_t MSG_BATTERY_SOC = 0xF507;
inline constexpr uint16_t MSG_REMAINING_CAPACITY = 0xF508;
inline constexpr uint16_t MSG_MAIN_BATTERY_CHARGING = 0xF523;
inline constexpr uint16_t MSG_BMS_STANDBY_TIME = 0xF533;
inline constexpr uint16_t MSG_SLAVE_MASTER_MODE = 0xFF12;

// --- unit information, MCU data and factory tests ---------------------------------------------
inline constexpr uint16_t MSG_IMEI = 0xF400;
inline constexpr uint16_t MSG_BATTERY_VOLTAGE = 0xF402;
inline constexpr uint16_t MSG_ACC_IO_STATUS = 0xF403;
inline constexpr uint16_t MSG_MAIN_BATTERY_STATUS = 0xF404;
inline constexpr uint16_t MSG_ICCID = 0xF408;
inline constexpr uint16_t MSG_GPS_SIGNAL = 0xF409;
inline constexpr uint16_t MSG_GPS_POSITION = 0xF40A;
inline constexpr uint16_t MSG_4G_SIGNAL = 0xF40B;
inline constexpr uint16_t MSG_GYROSCOPE = 0xF40C;
inline constexpr uint16_t MSG_GD32_APP_VERSION = 0xF40D;
inline constexpr uint16_t MSG_GD32_BOOT_VERSION = 0xF40E;
inline constexpr uint16_t MSG_BLE_APP_VERSION = 0xF413;
inline constexpr uint16_t MSG_BLE_MAC = 0xF414;
inline constexpr uint16_t MSG_BLE_EEPROM = 0xF415;
inline constexpr uint16_t MSG_BLE_CONNECT = 0xF416;
inline constexpr uint16_t MSG_SN = 0xF417;
inline constexpr uint16_t MSG_APP_VERSION = 0xF418;
inline constexpr uint16_t MSG_LTE_NETWORK = 0xF419;
inline constexpr uint16_t MSG_BATTERY_CHARGING = 0xF41A;
inline constexpr uint16_t MSG_MODEL = 0xF41B;
inline constexpr uint16_t MSG_BRANCH = 0xF41C;
inline constexpr uint16_t MSG_SERVER_SELECT = 0xF41E;
inline constexpr uint16_t MSG_FACTORY_MODE = 0xF41F;
inline constexpr uint16_t MSG_SATELLITES_COUNT = 0xF420;
inline constexpr uint16_t MSG_LTE_CALIBRATION = 0xF421;
inline constexpr uint16_t MSG_PCBA_TEST1 = 0xF422;
inline constexpr uint16_t MSG_PCBA_TEST2 = 0xF423;
inline constexpr uint16_t MSG_GSENSOR = 0xF424;
inline constexpr uint16_t MSG_PCBA_CAN_TEST = 0xF425;
inline constexpr uint16_t MSG_NET_LED_TEST = 0xF426;
inline constexpr uint16_t MSG_GPS_LED_TEST = 0xF427;
inline constexpr uint16_t MSG_SERVER_ADDRESS = 0xF42E;

// --- MCU command frame commands ---------------------------------------------------------------
inline constexpr uint8_t MCU_CMD_GET_MAC = 0x0A;
inline constexpr uint8_t MCU_CMD_BLE_DISCONNECT = 0xA2;
inline constexpr uint8_t MCU_CMD_BLE_REBOOT = 0x54;
inline constexpr uint8_t MCU_CMD_PASS_DATA = 0x09;
inline constexpr uint8_t MCU_CMD_WATCHDOG = 0xFF;
inline constexpr uint8_t MCU_WDG_FEED = 0xFF;
inline constexpr uint8_t MCU_WDG_TIMEOUT = 0xA0;
inline constexpr uint8_t MCU_WDG_ON = 0xB1;
inline constexpr uint8_t MCU_WDG_OFF = 0xB0;
