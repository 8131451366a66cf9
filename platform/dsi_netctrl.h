// Our DSI netctrl: the data-call calls of the modem platform's data-service library that the
// modem services layer uses, with their results, over the platform socket. Events reach the
// callback given with the handle on the delivery thread (platform/modem_link.h).
#pragma once

#include <sys/socket.h>

#include <cstdint>

using dsi_hndl_t = void*;

inline constexpr int DSI_SUCCESS = 0;
inline constexpr int DSI_ERROR = -1;
inline constexpr int DSI_MODE_GENERAL = 0;
// Data-service handles that may exist at once.
inline constexpr int kDsiMaxHandles = 8;

enum dsi_net_evt_t : int32_t {
  DSI_EVT_INVALID = 0,
  DSI_EVT_NET_IS_CONN = 1,
  DSI_EVT_NET_NO_NET = 2,
  DSI_EVT_PHYSLINK_DOWN_STATE = 3,
  DSI_EVT_PHYSLINK_UP_STATE = 4,
  DSI_EVT_NET_RECONFIGURED = 5,
  DSI_EVT_QOS_STATUS_IND = 6,
  DSI_EVT_NET_NEWADDR = 7,
  DSI_EVT_NET_DELADDR = 8,
  DSI_EVT_NET_PARTIAL_CONN = 9,
  DSI_EVT_NET_HANDOFF = 10,
  DSI_EVT_WDS_CONNECTED = 11,
  DSI_EVT_NET_NEWMTU = 12,
  DSI_EVT_NET_RECONNECT = 13,
  DSI_EVT_MAX = 20,
};

enum dsi_qos_status_t : int32_t {
  DSI_QOS_ACTIVATED_EV = 1,
  DSI_QOS_SUSPENDED_EV = 2,
  DSI_QOS_GONE_EV = 3,
};
struct dsi_qos_info_t {
  uint32_t flow_id;
  dsi_qos_status_t status_evt;
};
struct dsi_evt_payload_t {
  dsi_qos_info_t qos_info;
};

using dsi_net_ev_cb = void (*)(dsi_hndl_t hndl, void* user_data, dsi_net_evt_t evt,
                               dsi_evt_payload_t* payload_ptr);

enum dsi_call_info_enum_t : int32_t {
  DSI_CALL_INFO_UMTS_PROFILE_IDX = 1,
  DSI_CALL_INFO_APN_NAME = 2,
  DSI_CALL_INFO_USERNAME = 3,
  DSI_CALL_INFO_PASSWORD = 4,
  DSI_CALL_INFO_TECH_PREF = 9,
  DSI_CALL_INFO_IP_VERSION = 11,
};
struct dsi_call_param_value_t {
  char* buf_val;
  int num_val;
};

// One address: the family in the first two bytes; an IPv4 address's four bytes at byte 8 (after
// the family and an alignment word), an IPv6 address's sixteen at byte 8.
inline constexpr int kDsiAddrOffset = 8;
struct dsi_addr_t {
  char valid_addr;
  sockaddr_storage addr;
};
struct dsi_addr_info_t {
  dsi_addr_t iface_addr_s;
  unsigned int iface_mask;
  dsi_addr_t gtwy_addr_s;
  unsigned int gtwy_mask;
  dsi_addr_t dnsp_addr_s;
  dsi_addr_t dnss_addr_s;
};

int dsi_init(int mode);
dsi_hndl_t dsi_get_data_srvc_hndl(dsi_net_ev_cb user_cb_fn, void* user_data);
int dsi_set_data_call_param(dsi_hndl_t hndl, dsi_call_info_enum_t identifier, dsi_call_param_value_t* info);
int dsi_start_data_call(dsi_hndl_t hndl);
int dsi_stop_data_call(dsi_hndl_t hndl);
int dsi_get_device_name(dsi_hndl_t hndl, char* buf, int len);
// Fills up to len records; DSI_SUCCESS or DSI_ERROR.
int dsi_get_ip_addr(dsi_hndl_t hndl, dsi_addr_info_t* info_ptr, int len);

// Test hook: forgets every handle.
void dsi_reset_for_test();

// --- on the platform socket (service simlink::kServiceDsi) ------------------------------------
// Payloads, little-endian: handle ids are u32 chosen by the modem; texts a u16 length and bytes.
namespace dsi_wire {
inline constexpr uint16_t kGetHandle = 1;   // -> u32 handle
inline constexpr uint16_t kSetParam = 2;    // u32 handle, i32 identifier, i32 number, text
inline constexpr uint16_t kStartCall = 3;   // u32 handle
inline constexpr uint16_t kStopCall = 4;    // u32 handle
inline constexpr uint16_t kDeviceName = 5;  // u32 handle -> text
inline constexpr uint16_t kIpAddr = 6;      // u32 handle, u32 records -> u32 n, n x record
inline constexpr uint16_t kEvent = 1;       // indication: u32 handle, i32 event, u8 qos, u32 flow, i32 status
// Record: 4 addresses (interface, gateway, primary DNS, secondary DNS), each u8 valid,
// u16 family (AF_INET/AF_INET6), 16 address bytes (IPv4 in the first four).
inline constexpr size_t kAddrWire = 1 + 2 + 16;
inline constexpr size_t kRecordWire = 4 * kAddrWire;
inline constexpr size_t kMaxDeviceName = 64;
}  // namespace dsi_wire
