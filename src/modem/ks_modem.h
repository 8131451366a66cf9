// The modem services layer: identity, SIM and network queries over the modem's QMI services and
// the WWAN data call over its data-service interface (platform/qmi_client.h, dsi_netctrl.h).
//
// Every operation returns 0 on success and -1 on failure (bad argument, service unavailable, a
// QMI error or a failure in the response) unless a comment says other, and blocks the caller for
// at most the request's time-out. The layer's messages go to its log sink (ks_ol_log).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// --- shared records -------------------------------------------------------------------------
enum E_KS_WWAN_NET_REG_STATE_T : int {
  E_KS_WWAN_REG_NOT_REGISTERED = 0,
  E_KS_WWAN_REG_REGISTERED_HOME_NETWORK = 1,
  E_KS_WWAN_REG_NOT_REGISTERED_SEARCHING_NOW = 2,
  E_KS_WWAN_REG_DENIED = 3,
  E_KS_WWAN_REG_UNKNOWN = 4,
  E_KS_WWAN_REG_ROAMING = 5,
};

enum E_KS_WWAN_CALL_STATUS_T : int {
  E_KS_WWAN_CALL_STATUS_IDLE = 0,
  E_KS_WWAN_CALL_STATUS_CONNECTING = 1,
  E_KS_WWAN_CALL_STATUS_CONNECTED = 2,
  E_KS_WWAN_CALL_STATUS_DISCONNECTING = 3,
};

// Current LTE cell. mcc: three digits; mnc: two or three; rssi: LTE RSRP in dBm (0 when none).
struct ks_cellinfo_s_type {
  char mcc[4];
  char mnc[4];
  int cell_id;
  int lac_id;
  int csq_rssi;
};

// Addresses of a connected call. An IPv4 address's four bytes lie at byte 8 of its record.
inline constexpr int kKsAddrOffset = 8;
struct KS_wwan_ip_info_t {
  sockaddr_storage iface_addr_s;
  sockaddr_storage gtwy_addr_s;
  sockaddr_storage dnsp_addr_s;
  sockaddr_storage dnss_addr_s;
};
struct KS_wwan_ip_addr_t {
  uint16_t v4_valid;
  KS_wwan_ip_info_t v4;
  uint16_t v6_valid;
  KS_wwan_ip_info_t v6;
};

using KS_NW_RegStateHandlerFunc_t = void (*)(int state);
using KS_WWAN_ConnectionStateHandlerFunc_t = void (*)(int profile_id, E_KS_WWAN_CALL_STATUS_T status,
                                                      void* context);

// --- device, SIM, network ---------------------------------------------------------------------
int KS_DEV_GetImei(char* imei, size_t len);
int KS_SIM_GetICCID(char* iccid, size_t len);
int KS_SIM_GetIMSI(char* imsi, size_t len);
int KS_NW_GetNetworkNameMccMnc(char* name, size_t name_len, char* mcc, size_t mcc_len, char* mnc,
                               size_t mnc_len);
// Leaves the record as given when the modem reports no LTE cell (result 0).
int KS_NW_GetCurrCellInfo(ks_cellinfo_s_type* cell_info);
// Reads the registration state once (creating the network client); then reports every change of
// it to handler, the first indication always. -1 (nothing installed) when the read fails.
int KS_NW_AddRegStateEventHandler(KS_NW_RegStateHandlerFunc_t handler);

// --- WWAN data call (profile ids 1..8) -----------------------------------------------------------
inline constexpr int kKsMaxProfiles = 8;
int KS_WWAN_Initialize();
int KS_WWAN_AddConnStateEventHandler(KS_WWAN_ConnectionStateHandlerFunc_t handler, void* context);
// Copies each setting cut to its buffer (always terminated).
int KS_WWAN_GetAPN(int profile_id, char* apn, size_t apn_len, char* user, size_t user_len, char* password,
                   size_t password_len);
// user may be null (credentials left alone); a user name needs a password too.
int KS_WWAN_SetAPN(int profile_id, const char* apn, const char* user, const char* password);
int KS_WWAN_StartDataCall(int profile_id);
int KS_WWAN_StopDataCall(int profile_id);
// The profile's call status (an E_KS_WWAN_CALL_STATUS_T), as the last event or request left it.
int ks_get_wwan_call_state(int profile_id);
int KS_WWAN_GetDeviceName(int profile_id, char* name, size_t len);
int KS_WWAN_GetIPAddr(int profile_id, KS_wwan_ip_addr_t* addr);

// Test hook: forgets every client, record and handler (the next call starts as after load) and
// replaces the pauses between client creation attempts (null: real sleep).
void ks_modem_reset_for_test(void (*sleep_ms)(int));
