// The position fix: NMEA sentences of the GPS talker turned into fix values, the strong
// satellites of the latest satellite-view group, and the GPS loop that switches the engine on
// and off (it restarts an engine that gives no usable fix or a frozen position for five minutes
// and backs off while the bike is off and still).
//
// Sentence field numbers count comma-separated fields from 0, the identifier ("$GPGGA") being
// field 0. The sentence's coordinates are kept as unsigned magnitudes in millionths of a degree
// with their hemisphere letters ('N'/'S', 'E'/'W'), as get_gps_list gives them; get_gps_position
// gives the signed form every other module uses.
//
// The fix values are written by the GPS loop thread only and read by any thread through
// get_gps_list; each value is a relaxed atomic, so a reader may combine values of two successive
// passes but never sees a torn value. The satellite-view groups are written by the engine's
// callback thread under gps_nmea_mut (gps/gps_engine.h) and read under it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/position.h"
#include "gps/gps_engine.h"
#include "iotsvr.h"

// Field buffers: a field of up to kNmeaFieldMax characters and its terminator. A longer field
// fails the extraction of its sentence.
inline constexpr size_t kNmeaFieldSize = 16;
inline constexpr size_t kNmeaFieldMax = kNmeaFieldSize - 1;

// Satellite-view group: up to kGsvGroupSlots sentences in arrival order. Sentences beyond the
// store's size are dropped; the group still completes on its last sentence.
inline constexpr int kGsvGroupSlots = 12;
struct gpgsv_group_t {
  int32_t count;
  char slot[kGsvGroupSlots][kNmeaSlotSize];
};
static_assert(sizeof(gpgsv_group_t) == 2416);

// Strong satellites (SNR above kStrongSnr dB-Hz), as their texts stand in the sentence. Further
// strong satellites beyond kSnrListMax are not listed.
inline constexpr int kStrongSnr = 20;
inline constexpr int kSnrListMax = 32;
// gps_snr_item_t and gps_snr_list_t (iotsvr.h) hold kSnrListMax items of kNmeaFieldSize texts.
static_assert(sizeof(gps_snr_item_t::prn) == kNmeaFieldSize &&
              sizeof(gps_snr_list_t::item) / sizeof(gps_snr_item_t) == kSnrListMax);

// Satellites needed before a fix counts as valid for the rest of the system.
inline constexpr int kMinFixSatellites = 3;

// --- loop ---------------------------------------------------------------------------------------
// Resets the fix values and starts gps_handle_loop on a detached thread. 1.
int init_gps();
[[noreturn]] void gps_handle_loop();

// Counters of the loop thread. One pass is one second of the loop.
inline constexpr uint32_t kGpsRestartStep = 300;  // seconds; also the start threshold
inline constexpr uint32_t kGpsStallPasses = 300;  // passes without a fix or with a frozen position
struct GpsLoopCounters {
  uint32_t stop_interval_count = 0;  // seconds spent with the engine switched off
  uint32_t low_sat_count = 0;        // consecutive passes with at most 2 satellites
  uint32_t restart_threshold = kGpsRestartStep;
};
// What the loop does after each one-second sleep (activity check, evaluation, forced stop).
void gps_loop_pass(GpsLoopCounters* c);

// 1 = on, anything else = off. On: 1 when already on, else the engine start's result (0/-1).
// Off: the flag's value when not on, else the engine stop's result. Calls are serialised.
int gps_module_ctl(int flag);
// 1 while the engine is switched on through gps_module_ctl.
int get_gps_enable_flag();

// --- evaluation ---------------------------------------------------------------------------------
// One pass over a sentence set: GGA, RMC, VTG, then the signal figure. 0.
int check_gps_nmea_data(const gps_nmea_set_t* set);
// 1 when values were taken from the sentence, else 0.
int check_gps_gga(const char* text);
int check_gps_rmc(const char* text);
int check_gps_vtg(const char* text);
// Refreshes the signal figure from the latest complete satellite-view group. 1.
int check_gps_gsv(const char* text);

// 1 when the text has "$...*hh" and the checksum is right; 0 otherwise (a mismatch is logged).
int check_data_invalid(const char* text);
// Copies fields n..n+3 into f0..f3 (each kNmeaFieldSize bytes, zero-filled by the caller, null
// to skip). 1 when at least one character was stored; 0 otherwise, also when a field to be stored
// is longer than kNmeaFieldMax (the outputs are then cleared).
int get_offset_value_list(const char* text, int n, char* f0, char* f1, char* f2, char* f3);
// "ddmm.mmmm" with `degree_digits` leading degree digits -> millionths of a degree, rounded.
int32_t name_text_2_float(const char* text, int degree_digits);

// --- satellite view -----------------------------------------------------------------------------
// Group assembly of one GSV sentence; called by the engine's indication handler with
// gps_nmea_mut held. 1 when stored, 0 when rejected or dropped for lack of room.
int qx410_get_all_gpgsv_data(const char* text);
// Strong-satellite list of the latest complete group (takes gps_nmea_mut). 1, or 0 when the
// group is unusable (none yet, a header that cannot be read, a sentence shorter than announced).
int qx410_get_excellent_gpgsv_data(gps_snr_list_t* list);
// Descending sort of count bytes (unsigned comparison).
void ar_quicksort(uint8_t* bytes, int count);
// Strong satellites whose SNR is above threshold (0..255).
int iot_get_gps_snr_num(unsigned threshold);

// --- the fix ------------------------------------------------------------------------------------
// Writes all eight outputs (also when the result is 0). 0 when the engine is switched off or
// fewer than kMinFixSatellites are used, else the satellites used. Any output may be null.
int get_gps_list(char* longi_p, int32_t* longitude, char* lat_p, uint32_t* latitude, uint8_t* rate,
                 uint16_t* snr_sum, int32_t* altitude, int32_t* azimuth);

// Writes every field (also when the result is 0). 1 when the engine is on and at least
// kMinFixSatellites are used, else 0 (also for null).
int get_gps_position(gps_position_t* pos);

// Test hooks: fix values, counters, groups and the enable flag back to their start values.
void nmea_reset_for_test();
int32_t gps_update_count_for_test();
