// Publishing the answers of the cloud receive thread's handlers: the frame is hex-encoded and
// sent on the response topic of its kind with the IMEI and the request identifier. The
// transmit buffers here are used by that thread only (telemetry has its own).
#pragma once

#include <cstdint>

// Builds the command response (request header, body) and publishes it. 1 published, 0 not
// (no IMEI, or the session refused it).
int cloud_respond_cmd(const char* id, const uint8_t* request, const uint8_t* body, int body_len);
// Publishes a finished frame on topic_fmt ("...%s...%s", IMEI then id). 1 published, 0 not.
int cloud_respond_frame(const char* topic_fmt, const char* id, const uint8_t* frame, int len);
// A binary transmit buffer of cloud::kMaxFrame bytes for the receive thread's handlers.
uint8_t* cloud_respond_buffer();
// The IMEI into out (cloud::kImeiSize bytes); its length, or 0 with "IMEI get failed" printed
// when it has fewer than 10 characters.
int cloud_imei(char* out);
