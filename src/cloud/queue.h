// The cloud receive queue: messages from the broker are decoded into one of a fixed pool of
// receive buffers on the MQTT library's thread and handled one at a time on the cloud receive
// thread, routed by topic to the extra-data, command and update handlers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cloud/cloud_frame.h"

inline constexpr int kCloudPoolSize = 20;
inline constexpr size_t kCloudTopicSize = 128;  // topic text, terminator included
inline constexpr size_t kCloudDataSize = cloud::kMaxFrame;
inline constexpr size_t kRequestIdSize = 32;  // request identifier, terminator included

struct cloud_recv_info_t {
  int32_t data_len;  // bytes in data (0 when the payload was not valid hex text)
  char topic[kCloudTopicSize];
  uint8_t data[kCloudDataSize];
};
static_assert(sizeof(cloud_recv_info_t) == 1156);

// A routed handler: request identifier, decoded frame, its length. The frame stays valid until
// the handler returns.
using cloud_route_fn = int (*)(const char* id, const uint8_t* data, int len);

// Start-up: pool, locks and the cloud receive thread; update mode off. Returns 1.
int init_ardel_handle();
// The cloud message handler registered with the MQTT session (library thread): topic text,
// hex payload and its length. Drops (with one log line) a message that does not fit.
void dev_yun_recv_handler(const char* topic, const uint8_t* payload, int len);

// Lowest free buffer, zeroed and taken; null when all are in use.
cloud_recv_info_t* get_new_cloudbuf();
void free_new_cloudbuf(cloud_recv_info_t* buf);

// Handles ready buffers, lowest index first, until none is ready (the receive thread's drain).
void handle_cloud_recv_task();

// The scratch body buffer shared by the command and update handlers: cleared, len bytes of body
// copied in (at most its size), its address returned and the copied length stored in *out_len.
uint8_t* get_request_cmdValue(const uint8_t* body, int len, int* out_len);

// --- test hooks -----------------------------------------------------------------------------
// Pool and locks without the receive thread (tests drain with handle_cloud_recv_task).
void cloud_queue_init_for_test();
// Replaces a routed handler: 0 extra_data, 1 cmd, 2 ota. Null restores the built-in one.
void cloud_queue_set_route_for_test(int route, cloud_route_fn fn);
// Messages dropped since start (pool exhausted or too large).
int cloud_queue_dropped();
