// The live picture of the bicycle: drive, battery packs, status bits and the unit's backup
// battery, fed by bike-bus frames (and MCU frames for the backup battery) and aged once per
// supervision pass. A cleared record has every byte 0xFF (no data).
//
// The records are written and read under one small lock; getters copy them out, so readers on
// other threads never see a record in the middle of an update.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
// Motor and drive, 106 bytes. Values little-endian as on the wire.
struct mc_info_t {
  uint32_t odo;                     // odometer (0x010D)
  uint16_t odorange;                // range: 0x0120 value / 10000, low 16 bits
  uint32_t ErrorStatus;             // motor error code (0x1002 from the motor, 16 bits)
  int16_t MotorPowerOut;            // 0x0711
  int16_t HumanPower;               // 0x0710
  uint16_t BikeSpeed;               // 0xF106 to the unit: (byte 2 >> 6) | (byte 3 << 2)
  uint16_t Candence;                // 0xF106 to the unit: byte 5
  uint8_t CurrentSupportLevel;      // assist level (0x0117)
  uint8_t reserved[5];              // never written
  uint8_t MotorSn[24];              // 0x0004
  uint8_t MotorSoftwareVersion[4];  // 0x0002 from the motor while no bike-bus request waits
  uint8_t MotorBootVersion[4];      // not fed
  uint8_t MotorModel[20];           // not fed
  uint8_t MotorBranch[30];          // not fed
};
static_assert(sizeof(mc_info_t) == 106);
inline constexpr int kMotorIdentityOffset = 24;  // MotorSn: start of the identity block

// Battery packs 1..3 (bus addresses 0x05, 0x15, 0x25), 37 bytes.
struct battery_info_t {
  uint8_t BatteryNumber;  // packs present (0..3), computed by the ageing pass
  uint8_t Battery1Enable, Battery2Enable, Battery3Enable;  // 1 present, 0xFF not
  uint16_t BatteryError, Battery2Error, Battery3Error;
  uint8_t BatterySoC, Battery2SoC, Battery3SoC;  // %
  uint16_t BatteryPackageVoltage, Battery2PackageVoltage, Battery3PackageVoltage;
  int16_t BatteryCurrent, Battery2Current, Battery3Current;              // as received
  uint8_t BatteryTemperature, Battery2Temperature, Battery3Temperature;  // 0xF504 value / 10
  uint16_t BatteryCapacity, Battery2Capacity, Battery3Capacity;
  uint8_t BatteryCharging, Battery2Charging, Battery3Charging;
};
static_assert(sizeof(battery_info_t) == 37);

// The unit's backup battery (MCU frames).
struct iot_battery_t {
  uint16_t iot_battery_pack_voltage;   // 0xF402 to the unit, big-endian on the wire
  uint16_t iot_battery_pack_charging;  // never fed, 0
  uint8_t MainBatteryStatus;           // 0xF404 to the unit, payload byte 0
};
#pragma pack(pop)

// Bits of Bits_Field8.
inline constexpr uint8_t kBikeOnBit = 0x01;
inline constexpr uint8_t kMotorLockBit = 0x02;
inline constexpr uint8_t kLightBit = 0x08;

// Ageing limits: passes without 0xF107 before the drive is cleared, without a pack's 0xF507
// before the pack counts as absent.
inline constexpr uint32_t kSystemStatusPasses = 4;
inline constexpr uint32_t kPackPasses = 19;

// Identity block sizes of the extra-data answers.
inline constexpr int kExtraDisplayBlock = 54;
inline constexpr int kExtraMotorBlock = 106;
inline constexpr int kExtraGdBlock = 8;
inline constexpr int kExtraBleBlock = 15;

// --- getters (copies) and clearing --------------------------------------------------------
mc_info_t motor_info_get_protocol();
battery_info_t battery_info_get_protocol();
uint8_t* get_Bits_Field8_t(uint8_t* out);
int get_BikeOnStatus();
int get_system_status();
int get_MotorLockStatus();
iot_battery_t get_iot_battery_info();
void clear_mc_info_t();
void clear_battery_info_t();
void clear_Bits_Field8_t();
// 1: the unit is not running from its backup battery (the low-power manager's record is empty).
int iot_check_main_battery_mode();
// The host's word on the backup battery (iot_set_backup_battery_mode): the unit runs from it when
// voltage is not 0 and state is 1.
void set_lpm_backup_battery(uint16_t voltage, uint8_t state);

// Written by the MCU-port handlers.
void set_iot_battery_voltage(uint16_t value);
void set_main_battery_status(uint8_t value);

// The ageing pass, once per supervision-loop pass.
void check_sys_status();

// --- bike-bus handlers (frame, length) -> 0 handled, -1 refused ------------------------------
int handle_softWareVersion(const uint8_t* f, int len);
int handle_serialnumber(const uint8_t* f, int len);
int handle_odo(const uint8_t* f, int len);
int handle_supportLevel(const uint8_t* f, int len);
int handle_odoRange(const uint8_t* f, int len);
int handle_error(const uint8_t* f, int len);
int handle_disp_status(const uint8_t* f, int len);
int handle_sys_status(const uint8_t* f, int len);
int handle_motor_pwr_out(const uint8_t* f, int len);
int handle_human_pwr(const uint8_t* f, int len);
int handle_cmd_motor_lock(const uint8_t* f, int len);
int handle_cmd_motor_light(const uint8_t* f, int len);
int handle_battery_temperature(const uint8_t* f, int len);
int handle_battery_pack_voltage(const uint8_t* f, int len);
int handle_battery_real_current(const uint8_t* f, int len);
int handle_battery_soc(const uint8_t* f, int len);
int handle_left_capacity(const uint8_t* f, int len);
int handle_main_battery_charging(const uint8_t* f, int len);

// --- identity requests -------------------------------------------------------------------------
// Single requests: the answer's payload (at most the field's width) into dest; 1 answered,
// 0 after three unanswered attempts (dest untouched).
int get_display_software_version(uint8_t* dest);  // 4 bytes
int get_display_model(uint8_t* dest);             // 20
int get_display_branch(uint8_t* dest);            // 30
int get_motor_sn(uint8_t* dest);                  // 24
int get_motor_software_version(uint8_t* dest);    // 4
int get_motor_boot_version(uint8_t* dest);        // 4
int get_motor_model(uint8_t* dest);               // 20
int get_motor_branch(uint8_t* dest);              // 30
int get_gd_software_version(uint8_t* dest);       // 4
int get_ble_software_version(uint8_t* dest);      // 4
// Blocks preset to 0xFF by the caller; fields filled where answered. The result carries nothing.
int get_extra_display_info_t(uint8_t* block);  // kExtraDisplayBlock
int get_extra_motor_info_t(uint8_t* block);    // kExtraMotorBlock
int get_extra_gd_info_t(uint8_t* block);       // kExtraGdBlock
int get_extra_ble_info_t(uint8_t* block);      // kExtraBleBlock

// Test hook: records as at load (drive and packs cleared, bits and backup battery 0, counters 0).
void bike_state_reset_for_test();
