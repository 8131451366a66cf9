// Firmware updates of the bike's devices through their bootloaders, over the bike-bus port: the
// display (0x03), the motor controller (0x01: a K20 or a PX40 controller) and the GD32 board
// (0x08). Towards the display and the motor controllers the unit speaks as the update host
// (0xAA), towards the board with its own address (0x06).
//
// One protocol run: boot version query (0x0003, the answer's first payload byte must be 2),
// enter the bootloader (0x0007 0x20, not answered), state query (empty 0x0007) until state 0,
// erase sector by sector (0x0007 0x01 N), write block by block (0x0007 0x08 ADDR LEN DATA; blocks
// that are all 0xFF are skipped), CRC check (0x0007 0x10) and start of the application (0x0007
// 0x40). Every answered step is a request with its own attempts and wait (table in boot.cpp);
// answers are 16-bit states in payload bytes 0-1 (2 done, 0 bootloader ready, 1 application
// running), delivered by the bike-bus handlers through request_lock_com.
//
// Contract for the OTA order handler (the cloud receive thread, after the image's HEX file was
// downloaded to its fixed path; one task at a time, the handler holds the update mode on around
// it):
//   handle_ota_diaplay_task()      /iot/conf/TQ35_CAN.hex    1 updated, 0 failed
//   handle_ota_motor_task(mcu_id)  /iot/conf/PX40.hex when mcu_id is 1, else /iot/conf/K20.hex
//   handle_ota_gd_task()           /iot/conf/GD32.hex
// Each task loads its image (a file that does not load completely ends the task with 0 and
// nothing is sent to the device), makes up to three protocol runs with a 1 s pause after a
// failed one, and restores what it changed whatever the outcome: the display and GD32 tasks stop
// and restart the bike-bus poll thread (the display task also the MCU port's poll and receiver
// threads); the motor task holds the update mode and the key line at 0 during the runs, puts the
// display into slave mode for each run and back to master mode at its end, then update mode 0
// and key line 1. A task blocks for minutes (a full display image is 120 write requests of 2065
// bytes at 38400 baud).
#pragma once

#include <cstdint>

#include "link/frame.h"

// --- update tasks (with preparation, image loading and retries) -----------------------------------
int handle_ota_diaplay_task();
// mcu_id 1: the PX40 controller; any other value: the K20 controller.
int handle_ota_motor_task(int mcu_id);
int handle_ota_gd_task();

// --- one complete protocol run over the image already loaded: 1 / 0 ------------------------------
int UpdateDisplayFirmware();
int Update_AR_Motor_Firmware();  // K20
int Update_DM_PX40_Firmware();
int UpdateGd32Firmware();

// --- the steps, one each: 1 / 0 ------------------------------------------------------------------
int check_display_boot_version();
int check_display_bootloader_state();
int switch_display_to_bootloader();  // not answered: 1
int erase_display_sectors();
int send_display_firmware();  // the result of the last block: 0 when it was all 0xFF (skipped)
int check_display_crc_cmd();
int switch_display_to_app();  // not answered: 1

int check_motor_boot_version();
int check_motor_bootloader_state();
int switch_motor_to_bootloader();
int erase_controller_sectors();
int send_controller_firmware();
int check_motor_crc_cmd();
int switch_motor_to_app();  // answered: state 1

int check_PX40_boot_version();
int check_PX40_bootloader_state();
int switch_PX40_to_bootloader();
int erase_PX40_sectors();
int send_PX40_firmware();
int check_PX40_crc_cmd();
int switch_PX40_to_app();

int check_gd_boot_version();
int check_bootloader_state();  // the GD32 board's
int erase_gd32_sectors();
int send_gd32_firmware();
int check_gd32_firmware_crc_cmd();

// --- auxiliary commands: 1 when confirmed -----------------------------------------------------
// Display mode 0xFF12 (01 00 slave: the display leaves the bus to a motor controller update;
// 00 00 master). Confirmed by a non-zero / zero answer.
int enable_display_slave_mode();
int enable_display_master_mode();
// Battery standby time 600 to pack 1 (0xF533), so that the main battery keeps its output on.
// No handler routes its answer to the waiting request: three attempts of 1 s, then 0; the
// outcome only changes a log line.
int set_main_BMS_out();

// Start-up step of the device set-up: nothing to prepare (the update keeps no state between
// orders). 1.
int init_ardel_ecu();

// --- write frame geometry ------------------------------------------------------------------------
// Sub-command, flash address (4), block length (2) before the block data.
inline constexpr int kBootWriteHeader = 7;
inline constexpr int kBootBlockMax = 2048;
// 2065 bytes for a 2048-byte block, 1041 for a 1024-byte one.
inline constexpr int kBootWriteFrameMax = kBootBlockMax + kBootWriteHeader + kFrameOverhead;
