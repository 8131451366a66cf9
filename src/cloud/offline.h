// The offline message file "/iot/conf/mqtt_offline.bin": records checked and published unchanged
// on the unit's response topic, then taken out of the file.
//
// Store-and-forward (setting MqttOfflineStore=1, off by default): every telemetry record made
// while the session is not usable goes into the file as one record of its format, whose content
// is the record's UTC time (4 bytes, little-endian seconds) and the 108-byte telemetry record:
//
//   offset 0    1     2     3    4-5    6-9        10-117          118-119
//          5E   00    78    00   00 78  UTC time   telemetry       CRC-16/ARC, big-endian
//
// The file is bounded (MqttOfflineMax bytes, default 256 KiB): when a record would not fit, the
// oldest records go first, an eighth of the file at a time (so a full file is not rewritten at
// every record). A record is appended with one write and flushed, so a power cut loses at most
// the record being written; the start-up cuts such a half record off the end. Once the session
// is usable again a replay thread drains the file at one record every 50 ms, waiting for the
// broker's acknowledgement of each; a replay that loses its session stops and keeps every record
// not yet acknowledged (a power cut during a replay repeats at most kReplayCompactEvery records).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cloud/cloud_frame.h"

inline constexpr const char kOfflinePath[] = "/iot/conf/mqtt_offline.bin";
inline constexpr size_t kOfflineHeaderLen = 6;
inline constexpr size_t kOfflineMinRecord = kOfflineHeaderLen + 2;  // header and CRC
inline constexpr size_t kOfflineMaxRecord = 512;
inline constexpr uint8_t kOfflineStart = 0x5E;
inline constexpr uint8_t kOfflineLongLength = 0xFF;
inline constexpr int kOfflinePauseMs = 50;

// A stored telemetry record: header, UTC seconds, the record, CRC.
inline constexpr size_t kStoredTimeLen = 4;
inline constexpr size_t kOffStoredTime = kOfflineHeaderLen;
inline constexpr size_t kOffStoredRecord = kOffStoredTime + kStoredTimeLen;
inline constexpr size_t kStoredRecordLen = kOffStoredRecord + cloud::kTelemetryLen + 2;  // 120
// A replay takes acknowledged records out of the file after this many (and when it ends).
inline constexpr int kReplayCompactEvery = 20;
// How long a replayed record may wait for the broker's acknowledgement.
inline constexpr int kReplayDeliveryWaitMs = 5000;

// A source of bytes: reads up to n into dst, returns how many (0 at the end).
using offline_read_fn = size_t (*)(void* ctx, uint8_t* dst, size_t n);

// Reads one record into buf (kOfflineMaxRecord bytes). Its length, or 0 when the source is at
// its end or the record is damaged (start byte, length outside 8..512, short read, CRC).
size_t offline_read_record(offline_read_fn read, void* ctx, uint8_t* buf);

// One stored record (kStoredRecordLen bytes into out) of a telemetry record made at utc.
void offline_make_record(const uint8_t* telemetry, uint32_t utc, uint8_t* out);
// Appends it to the file within the bound; 1 stored, 0 not (logged).
int offline_store(const uint8_t* telemetry, uint32_t utc);
// Replays the file (the engine under check_offline_mqtt_data and the replay thread): 0 the file
// is gone (everything acknowledged, or dropped from a damaged record on), 1 records are kept
// (the session was lost), -1 the file could not be removed or rewritten.
int offline_replay();
// Start-up: cuts a half-written record off the file's end and, with the setting on, starts the
// replay thread.
void init_offline_store();
// The report thread, every tick while the session is usable: wakes the replay when records wait.
void offline_kick();
// Whether the file holds records (as last seen by the store, the replay or the start-up).
bool offline_has_records();

// check_offline_mqtt_data (the replay for the host) is offered to the host: iotsvr.h.
int save_offline_mqtt_data();
void mqtt_offline_data_loop();
void offline_data_handle();
// 1 while a replay runs.
int offline_replay_in_progress();
