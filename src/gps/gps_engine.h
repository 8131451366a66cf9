// The location engine client: opens a client of the modem's location engine (platform/loc.h),
// runs a periodic positioning session, keeps the latest NMEA sentence of each kind the engine
// sends and hands a copy of that store to the GPS loop (gps/nmea.h) once a second.
//
// Start and stop are called only through gps_module_ctl (gps/nmea.h), which serialises them.
// The indication handlers run on the engine library's callback thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

// Longest NMEA text the engine delivers, and a store slot holding it with its terminator.
inline constexpr size_t kNmeaTextMax = 200;
inline constexpr size_t kNmeaSlotSize = kNmeaTextMax + 1;

// Slots of the sentence store, in this order; kNmeaIds names the identifier each one takes.
enum NmeaSlot : int { kSlotGga = 0, kSlotVtg, kSlotRmc, kSlotGsa, kSlotGsv, kSlotGll, kNmeaSlots };
inline constexpr const char* kNmeaIds[kNmeaSlots] = {"$GPGGA", "$GPVTG", "$GPRMC",
                                                     "$GPGSA", "$GPGSV", "$GPGLL"};

// The latest sentence of each kind, NUL-terminated text (empty: none yet).
struct gps_nmea_set_t {
  char slot[kNmeaSlots][kNmeaSlotSize];
};
static_assert(sizeof(gps_nmea_set_t) == 1206);

// Guards the sentence store and the satellite-view groups of gps/nmea.h.
extern std::mutex gps_nmea_mut;

// 0 when the positioning session was started; -1 when already started or on any failure (the
// client is then closed again and the state stays stopped).
int qx410_loc_start_navigation();
// 0 when stopped; -1 when no session was started. Errors of the engine are only logged.
int qx410_loc_stop_navigation();
// Copies the store into *out: 0, or -1 (out untouched) when out is null or no session runs.
int qx410_loc_get_nmea_info(gps_nmea_set_t* out);

// Indication handlers given to the engine library (its callback thread). payload points at the
// indication's record: for the NMEA indication a text of at most kNmeaSlotSize bytes.
void qx410_loc_api_event_ind_callback(void* client, uint32_t id, const void* payload, void* cookie);
void qx410_loc_api_resp_ind_callback(void* client, uint32_t id, const void* payload, void* cookie);

// 1 while a positioning session is started.
int qx410_loc_started();
