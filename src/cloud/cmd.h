// Remote commands from the cloud: lock, light and bike power through the bike bus, the
// diagnosis echo, the report interval and the broker settings; each answered on the matching
// response topic.
#pragma once

#include <cstdint>

// Seconds the unit waits for a response's delivery before a restart that follows it.
inline constexpr int kRestartDeliveryWaitMs = 3000;

// The routed handler (cloud receive thread): request identifier, frame, frame length.
int iot_cmd_task_handle(const char* id, const uint8_t* frame, int len);

int handle_bike_control(const char* id, const uint8_t* frame, int len);
int handle_motor_lock(const char* id, const uint8_t* frame, int len);
int handle_light_control(const char* id, const uint8_t* frame, int len);
int handle_diagnosis_message(const char* id, const uint8_t* frame, int len);
int handle_report_interval(const char* id, const uint8_t* frame, int len);
int handle_switch_servers(const char* id, const uint8_t* frame, int len);

// Fills the response frame (header copied from the request, the body after it) into out;
// *out_len = 13 + body_len. out holds at least 13 + body_len bytes.
void build_cmd_response(const uint8_t* request, const uint8_t* body, int body_len, uint8_t* out,
                        int* out_len);

// Parses the (already reversed) broker settings text "host:port[,user,pass]" and stores them.
// 1 stored, 0 rejected (nothing stored).
int handle_mqtt_info(const uint8_t* text, int len);

// Masks the broker user name and password of a switch-server body as received (the text
// "host:port,user,pass" end for end) with '*': everything after the first comma that follows
// the colon. Host and port stay readable. n bytes at body.
void mask_broker_credentials(uint8_t* body, int n);
// Copies a command request (len bytes, at most cap) into out for a dump: a switch-server
// request with its credentials masked, any other as it is. Returns the bytes copied.
int cmd_printable_copy(const uint8_t* frame, int len, uint8_t* out, int cap);
