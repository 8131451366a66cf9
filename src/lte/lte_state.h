// Process-wide flags shared by the files of the LTE module (not for other modules).
#pragma once

#include <atomic>
#include <cstdint>

namespace lte_state {

// 0 not registered, 1 registered and a dial is wanted, 2 dialled after registration, 3 connected.
extern std::atomic<int> reg_cs_ok;
extern std::atomic<int> gLte_Status;       // 1 while the data call is connected
extern std::atomic<int> lte_dial_success;  // 1 once MQTT subscribed
extern std::atomic<int> route_flag;        // 1 once a default route was added
extern std::atomic<int> invalid_count;     // supervision cycles without a data call
extern std::atomic<int> csq_check_count;   // cycles since the last signal poll, 0..10
extern std::atomic<uint8_t> lte_csq;       // last AT+CSQ rssi index

}  // namespace lte_state
