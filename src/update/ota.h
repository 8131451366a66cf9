// Update orders from the cloud, the service's own update (download or push over the bike bus),
// the library selection with its trial, and the system backup after a self-update.
//
// Order (cloud frame, little-endian):  IoTVersion(4) MessageId(4) TargetAddress(1)
//   dataValidLength N(2) address(N, its bytes reversed) [mcu_id(1): motor orders]
// Targets: 1 motor controller (mcu_id 1: PX40, else K20), 3 display, 6 this service, 7 BLE (log
// line only), 8 GD32 board; others nothing. Response (11 bytes): 01 02 03 05, MessageId,
// TargetAddress, result (1 updated, 0 failed), 0.
//
// With an update key every downloaded image is checked against its minisign signature (fetched
// from the image's address + ".minisig") before it is flashed or selected (verify.h); a pushed
// library carries the signature file before its checksum:
//   library | .minisig file (N bytes) | N (uint16 LE) | CRC-32/MPEG-2 of all before (uint32 LE)
// A library (downloaded or pushed) is written beside its file, verified (ota_verify_*, verify.h),
// renamed over the file and only then selected; the selection is then on trial (trial.h) until
// the new library confirms it. While a trial is pending, service orders and pushes are refused
// (result 0, push status 8): either file is then the library on trial or its way back.
// A signed image's version is recorded (update_state.h) once it was installed.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kOtaRespLen = 11;
inline constexpr int kOtaAddressMax = 255;  // address characters an order may carry
inline constexpr int kOtaBodySize = 1024;   // the scratch body of an order
inline constexpr int kOtaServiceAttempts = 5;
inline constexpr int kOtaDeviceAttempts = 3;
// How long a restart after a published response waits for its delivery.
inline constexpr int kOtaDeliveryWaitMs = 3000;
// The library push buffer.
inline constexpr uint32_t kPushBufferSize = 1048576;
inline constexpr int kPushAnswerStep = 2048;  // data blocks are answered at multiples of this

inline constexpr uint8_t kOtaTargetMotor = 1;
inline constexpr uint8_t kOtaTargetDisplay = 3;
inline constexpr uint8_t kOtaTargetService = 6;
inline constexpr uint8_t kOtaTargetBle = 7;
inline constexpr uint8_t kOtaTargetGd32 = 8;

inline constexpr uint8_t kPushStart = 0x20;
inline constexpr uint8_t kPushData = 0x08;
inline constexpr uint8_t kPushEnd = 0x10;
inline constexpr uint8_t kPushRestart = 0x40;
inline constexpr uint8_t kPushStatusStarted = 0;
inline constexpr uint8_t kPushStatusRestart = 1;
inline constexpr uint8_t kPushStatusOk = 2;
inline constexpr uint8_t kPushStatusFailed = 8;

inline constexpr const char kLibFile[] = "/iot/lib/libIotSvr.so";
inline constexpr const char kLibExFile[] = "/iot/lib/libIotSvrEx.so";
// A library download lands in its file's name with this suffix, beside it, and replaces the file
// by rename once complete and verified; the push writes through the same kind of file.
inline constexpr const char kLibTempSuffix[] = ".tmp";
inline constexpr unsigned kLibFileMode = 0755;
// The downloaded signature of an image (when an update key is provisioned): the image's address
// with ".minisig".
inline constexpr const char kOtaSigFile[] = "/run/ota_image.minisig";

// What the orders need from other modules, filled by the wiring. Slots left empty: the step is
// unavailable (no IMEI, no response, no restart, no answer).
struct OtaLinks {
  int (*get_imei)(char* out);                                     // IMEI text into >= 20 bytes; length
  int (*respond)(const char* id, const uint8_t* frame, int len);  // published on the OTA response topic: 1
  int (*wait_delivery)(int timeout_ms);                           // 1 once the last response was delivered
  int (*restart_now)();
  int (*restart_later)();
  int (*send_port[3])(const uint8_t* frame, int len);  // answer ports 0 factory, 1 bike bus, 2 BLE
};
OtaLinks ota_links();
// The wiring's table (copied); null empties it.
void ota_links_set(const OtaLinks* links);
// Tests: a whole table (copied); null restores the wiring's one.
void ota_links_set_for_test(const OtaLinks* links);

// --- orders ------------------------------------------------------------------------------------
// The cloud receive thread's handler of the OTA request topic. 0.
int iot_ota_task_handle(const char* id, const uint8_t* frame, int len);
int handle_openCPU_ota_task(const char* id, const uint8_t* frame, int len);
int handle_MC_ota_task(const char* id, const uint8_t* frame, int len);
int handle_Display_ota_task(const char* id, const uint8_t* frame, int len);
int handle_GD32_ota_task(const char* id, const uint8_t* frame, int len);
// The 11-byte response to req (at least 9 bytes) with result; *out_len = 11.
void build_ota_response(const uint8_t* req, uint8_t result, uint8_t* out, int* out_len);

// --- library selection ---------------------------------------------------------------------------
// The file the service was loaded from (the path call_iotmain was given); set before anything
// can order an update. Null or empty: unknown.
void ota_set_load_path(const char* load_path);
// The inactive library file by the selector (first 21 characters against kLibFile; an
// unreadable selector gives kLibFile in the cloud path and kLibExFile in the push path), but
// never the library running now, nor a library on trial or its way back: the other file then,
// or null (logged) when both are taken.
const char* ota_inactive_library(bool push_path);
// Selects a verified library: marks the trial (previous = the library running now, else the
// current selection) and writes the selector. 1 on success; 0 leaves the selection as it was.
int ota_select_library(const char* unit_path);
// The running library confirms its selection (load_path: the path it was loaded from): removes
// the trial when that path is the selection. 1 when a trial was confirmed.
int ota_confirm_library(const char* load_path);
// Start-up: after the start-up sequence; on a thread of its own, waits a minute of service time
// (platform clock: tests step it) and, when a library is on trial, until the cloud session has
// been subscribed once (ota_cloud_reached), then confirms.
void ota_start_confirm(const char* load_path);
// The cloud session was subscribed (the cloud calls it at every subscription; once is enough).
void ota_cloud_reached();

// --- library push over the bike bus ---------------------------------------------------------------
// A 0x0007 frame with payload to this unit from a source other than the GD32 board: sub-command
// in payload byte 0. Answers on port 0, 1 or 2. 0.
int handle_opencpu_upgrade_task(int port, const uint8_t* frame, int len);
// Received and total length of the push buffer (tests and logs).
uint32_t ota_push_received();

// --- system backup after a self-update ----------------------------------------------------------
// 2 after the backup steps ran; 0 when the check file is missing after mounting the root volume.
int ota_opencpu_recovery_handle();

// Start-up: removes the temporary file of a library update cut by a power loss (the wiring hands
// the bike bus the push handler above only after this has run).
void init_ota_update();
