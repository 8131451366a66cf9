// The layer's QMI clients and requests (internal to src/modem/).
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/log.h"
#include "modem/ks_modem.h"
#include "platform/qmi_client.h"

#define KS_LOG(level, ...) ks_ol_log((level), __FILE__, __func__, __LINE__, __VA_ARGS__)

// Time-outs of the requests, in milliseconds.
inline constexpr unsigned kDmsTimeoutMs = 10000;
inline constexpr unsigned kQmiTimeoutMs = 6000;

// Client creation: 0 when the client exists or was created; -1 otherwise (also for good once the
// service went down).
int ks_qmi_dms_client_init();
int ks_qmi_uim_client_init();
int ks_qmi_nas_client_init();
int ks_qmi_wds_client_init();
qmi_client_type get_qmi_dms_svc_client();
qmi_client_type get_qmi_uim_svc_client();
qmi_client_type get_qmi_nas_svc_client();
qmi_client_type get_qmi_wds_svc_client();
void ks_qmi_sleep_ms(int ms);

// DMS: the cached IMEI copied into imei (cut to len - 1).
int ks_qmi_get_serial_number_req(char* imei, size_t len);

// UIM
int ks_qmi_uim_get_iccid(char* iccid, size_t len);
int ks_qmi_uim_get_imsi(char* imsi, size_t len);
// Elementary-file decoding, bounded by out_len (the text stays terminated).
void ks_uim_iccid_to_text(const uint8_t* content, size_t content_len, char* out, size_t out_len);
void ks_uim_imsi_to_text(const uint8_t* content, size_t content_len, char* out, size_t out_len);
char ks_uim_bin_to_hexchar(uint8_t nibble);

// NAS
int ks_qmi_nas_get_operator_name(char* name, size_t name_len, char* mcc, size_t mcc_len, char* mnc,
                                 size_t mnc_len);
int ks_qmi_nas_get_reg_state(int* state);
int ks_qmi_nas_get_signal_strength(int sys_mode, int* signal, int* error_rate);
int ks_qmi_nas_get_current_cell_info(ks_cellinfo_s_type* cell);
// PLMN bytes (3GPP TS 24.008) to MCC and MNC texts (4 bytes each).
void ks_nw_plmn_to_text(const uint8_t plmn[3], char mcc[4], char mnc[4]);
void qmi_nas_set_regstate_hander(KS_NW_RegStateHandlerFunc_t handler);

// WDS (3GPP profiles)
int ks_qmi_wds_profile_init();
// 0 present and consistent, 2 present with another PDP context number, -1 absent or error.
int ks_qmi_wds_profile_checkout(int profile_id);
int ks_qmi_wds_create_profile_info(int profile_id);
int ks_qmi_wds_delete_profile_info(int profile_id);
int ks_qmi_wds_get_apn(int profile_id, char* apn, size_t apn_len, char* user, size_t user_len, char* password,
                       size_t password_len);
int ks_qmi_wds_set_apn(int profile_id, const char* apn, const char* user, const char* password);

// Reset hooks of the parts (ks_modem_reset_for_test).
void ks_qmi_reset_clients();
void ks_qmi_dms_reset();
void ks_qmi_nas_reset();
void ks_qmi_wds_reset();
void ks_wwan_reset();
