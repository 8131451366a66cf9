// Time synchronisation: at start-up a thread asks the configured time servers in order for the
// time (one SNTP exchange each) and sets the unit's clock from the first valid answer. Also the
// online check used by the telemetry cadence.
#pragma once

#include <cstdint>

inline constexpr int kNtpServerCount = 10;
inline constexpr uint16_t kNtpPort = 123;
inline constexpr uint32_t kNtpEpochOffset = 2208988800u;  // 1900 to 1970 in seconds
inline constexpr int kNtpPacketLen = 48;
inline constexpr int kNtpRecvMax = 128;
inline constexpr int kNtpWaits = 3;
inline constexpr int kNtpPassPauseMs = 2000;

// Settings NtpServer1 .. NtpServer10 of the configuration: "host" or "host:port", tried in
// order. An absent key takes the built-in entry of the same position.
void get_ntp_server(int index, char* out, int size);

// Starts the time synchronisation thread.
void load_sntp();
// One exchange with server ("host" or "host:port", default port 123); 1 when the clock was
// set, else 0.
int sntp_start(const char* server, int hour_offset);
// 1 when the MQTT session is usable.
int get_iot_online_status();

// --- test hooks -----------------------------------------------------------------------------
// Scales the 1-second answer waits.
void sntp_set_wait_ms_for_test(int ms);
