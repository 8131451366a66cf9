// Replay of the offline message file "/iot/conf/mqtt_offline.bin": records checked and
// published unchanged on the unit's response topic, then the file deleted. The service records
// nothing itself; the host calls the replay.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char kOfflinePath[] = "/iot/conf/mqtt_offline.bin";
inline constexpr size_t kOfflineHeaderLen = 6;
inline constexpr size_t kOfflineMinRecord = kOfflineHeaderLen + 2;  // header and CRC
inline constexpr size_t kOfflineMaxRecord = 512;
inline constexpr uint8_t kOfflineStart = 0x5E;
inline constexpr uint8_t kOfflineLongLength = 0xFF;
inline constexpr int kOfflinePauseMs = 50;

// A source of bytes: reads up to n into dst, returns how many (0 at the end).
using offline_read_fn = size_t (*)(void* ctx, uint8_t* dst, size_t n);

// Reads one record into buf (kOfflineMaxRecord bytes). Its length, or 0 when the source is at
// its end or the record is damaged (start byte, length outside 8..512, short read, CRC).
size_t offline_read_record(offline_read_fn read, void* ctx, uint8_t* buf);

// check_offline_mqtt_data (the replay itself) is offered to the host: iotsvr.h.
int save_offline_mqtt_data();
void mqtt_offline_data_loop();
void offline_data_handle();
// 1 while a replay runs.
int offline_replay_in_progress();
