// Extra-data answers: the SIM's ICCID and the versions, models and serial numbers of the drive
// unit, display, GD32 board and BLE chip, in one 170-byte frame.
#pragma once

#include <cstdint>

inline constexpr int kMotorRecordLen = 106;
inline constexpr int kDisplayRecordLen = 54;
inline constexpr int kBleRecordLen = 15;
inline constexpr int kGdRecordLen = 8;
inline constexpr int kIccidBytes = 10;

// The routed handler (cloud receive thread). Only the request's message id is used.
int post_iot_extra_message(const char* id, const uint8_t* frame, int len);
// Fills the 170-byte response into out; *out_len = 170.
void build_extra_response(const uint8_t* request, const uint8_t* iccid, uint8_t* out, int* out_len);
// The ICCID's first 20 characters as 10 bytes of digit pairs (a 19-digit ICCID gets a "0"
// appended; a shorter one is padded with zero bytes; a non-hex character counts as 0).
void iccid_to_bytes(const char* iccid, uint8_t* out);
