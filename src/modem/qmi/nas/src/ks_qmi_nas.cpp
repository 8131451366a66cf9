// NAS requests: serving system, signal, current LTE cell, and the serving-system indications.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "modem/qmi/ks_qmi.h"

namespace {

// Set by the caller's thread and read on the indication thread, hence atomic.
std::atomic<KS_NW_RegStateHandlerFunc_t> regstate_change_hander{nullptr};
// Last registration state seen; -1 so that the first indication always reports.
std::atomic<int> last_nw_state{-1};

// Shared by the operator name and registration state queries. When the client is unavailable it
// returns before resp is zeroed, so callers must not read resp after a -1.
int serving_system(nas_get_serving_system_resp_msg_v01* resp) {
  if (ks_qmi_nas_client_init() != 0) return -1;
  nas_get_serving_system_req_msg_v01 req{};
  std::memset(static_cast<void*>(resp), 0, sizeof *resp);
  qmi_client_error_type rc =
      qmi_client_send_msg_sync(get_qmi_nas_svc_client(), QMI_NAS_GET_SERVING_SYSTEM_REQ_V01, &req, sizeof req,
                               resp, sizeof *resp, kQmiTimeoutMs);
  // Two separate checks: rc tells whether the exchange worked, the result inside the response
  // whether the modem carried out the request.
  if (rc != QMI_NO_ERR || resp->resp.result != QMI_RESULT_SUCCESS_V01) {
    KS_LOG(KS_OL_LOG_ERROR, "get serving system failed:%d/%d.", rc, static_cast<int>(resp->resp.error));
    return -1;
  }
  return 0;
}

// Also called with whole bytes, so it relies on ks_uim_bin_to_hexchar using just the low four
// bits.
char digit(uint8_t nibble) { return ks_uim_bin_to_hexchar(nibble); }

}  // namespace

// Serving-system indication, on the modem's indication thread:
//   registration_state 1 (registered) after 2 (searching) -> handler(1)
void unsolicited_system_change_ind(qmi_client_type handle, unsigned int msg_id, void* ind_buf,
                                   unsigned int ind_buf_len, void*) {
  if (msg_id != QMI_NAS_SERVING_SYSTEM_IND_V01) return;
  nas_serving_system_ind_msg_v01 ind{};
  qmi_client_error_type rc =
      qmi_client_message_decode(handle, QMI_IDL_INDICATION, msg_id, ind_buf, ind_buf_len, &ind, sizeof ind);
  if (rc != QMI_NO_ERR) {
    KS_LOG(KS_OL_LOG_ERROR, "Decode of Indication message returned error: %d\n", rc);
    return;
  }
  int state = static_cast<int>(ind.serving_system.registration_state);
  // The exchange compares and stores in one step, so a repeated state is dropped. From the start
  // value, indications 2, 2, 1 give handler(2) and then handler(1).
  if (last_nw_state.exchange(state) == state) return;
  KS_NW_RegStateHandlerFunc_t fn = regstate_change_hander.load();
  if (fn != nullptr) fn(state);
}

int ks_qmi_nas_get_operator_name(char* name, size_t name_len, char* mcc, size_t mcc_len, char* mnc,
                                 size_t mnc_len) {
  nas_get_serving_system_resp_msg_v01 resp;
  int r = serving_system(&resp);
  if (r == 0) {
    // The texts are written only after a successful query, each cut to its buffer's length.
    std::snprintf(mcc, mcc_len, "%d", resp.current_plmn.mobile_country_code);
    // The flag decides the width, because leading zeros count in an MNC: code 26 becomes "026"
    // with the flag at 1 and "26" without it; code 4 without it becomes "04".
    std::snprintf(mnc, mnc_len, resp.mnc_includes_pcs_digit.mnc_includes_pcs_digit == 1 ? "%03d" : "%02d",
                  resp.current_plmn.mobile_network_code);
    std::snprintf(name, name_len, "%s", resp.current_plmn.network_description);
  }
  return r;
}

int ks_qmi_nas_get_reg_state(int* state) {
  nas_get_serving_system_resp_msg_v01 resp;
  if (serving_system(&resp) != 0) return -1;
  // Values from 1 to 4 pass through and anything else becomes 0. On failure the caller's state is
  // left untouched.
  int s = static_cast<int>(resp.serving_system.registration_state);
  *state = s >= 1 && s <= 4 ? s : 0;
  return 0;
}

// Either output may be null when the caller does not want it. sys_mode does not change the
// request; it only picks which field of the reply goes to signal.
int ks_qmi_nas_get_signal_strength(int sys_mode, int* signal, int* error_rate) {
  if (ks_qmi_nas_client_init() != 0) return -1;
  nas_get_signal_strength_req_msg_v01 req{};
  // The mask is an optional field, taken into account only when its valid flag is set.
  req.request_mask_valid = 1;
  req.request_mask = QMI_NAS_REQUEST_MASK_LTE_RSRP_V01;
  nas_get_signal_strength_resp_msg_v01 resp{};
  qmi_client_error_type rc =
      qmi_client_send_msg_sync(get_qmi_nas_svc_client(), QMI_NAS_GET_SIGNAL_STRENGTH_REQ_V01, &req,
                               sizeof req, &resp, sizeof resp, kQmiTimeoutMs);
  if (rc != QMI_NO_ERR || resp.resp.result != QMI_RESULT_SUCCESS_V01) return -1;
  if (signal != nullptr)
    *signal = sys_mode == SYS_SYS_MODE_LTE ? resp.lte_rsrp : resp.signal_strength.sig_strength;
  if (error_rate != nullptr) *error_rate = resp.error_rate[0].error_rate;
  return 0;
}

// PLMN "64 F0 00" -> MCC "460", MNC "00"; "13 00 62" -> MCC "310", MNC "260".
void ks_nw_plmn_to_text(const uint8_t plmn[3], char mcc[4], char mnc[4]) {
  // Digits are packed low half first: 0x64 gives '4' and then '6', and the low half of 0xF0 gives
  // '0', which makes "460".
  mcc[0] = digit(plmn[0]);
  mcc[1] = digit(static_cast<uint8_t>(plmn[0] >> 4));
  mcc[2] = digit(plmn[1]);
  mcc[3] = '\0';
  mnc[0] = digit(plmn[2]);
  mnc[1] = digit(static_cast<uint8_t>(plmn[2] >> 4));
  // The high half of the middle byte holds the third MNC digit. 0xF marks a two-digit MNC, so the
  // text ends one place earlier; in "13 00 62" it is 0 and completes "260".
  uint8_t third = static_cast<uint8_t>(plmn[1] >> 4);
  mnc[2] = third == 0x0F ? '\0' : digit(third);
  mnc[3] = '\0';
}

int ks_qmi_nas_get_current_cell_info(ks_cellinfo_s_type* cell) {
  if (ks_qmi_nas_client_init() != 0) return -1;
  nas_get_cell_location_info_req_msg_v01 req{};
  nas_get_cell_location_info_resp_msg_v01 resp{};
  qmi_client_error_type rc =
      qmi_client_send_msg_sync(get_qmi_nas_svc_client(), QMI_NAS_GET_CELL_LOCATION_INFO_REQ_V01, &req,
                               sizeof req, &resp, sizeof resp, kQmiTimeoutMs);
  if (rc != QMI_NO_ERR || resp.resp.result != QMI_RESULT_SUCCESS_V01) return -1;
  // Success with the record untouched. A caller that must tell this from a real cell has to preset
  // the record.
  if (resp.lte_intra_valid == 0) return 0;
  int signal = 0;
  // A failed signal query does not fail the whole call: the cell's identity is still filled in,
  // with 0 as the signal.
  if (ks_qmi_nas_get_signal_strength(SYS_SYS_MODE_LTE, &signal, nullptr) != 0) signal = 0;
  cell->csq_rssi = signal;
  cell->lac_id = resp.lte_intra.tac;
  cell->cell_id = resp.lte_intra.serving_cell_id;
  ks_nw_plmn_to_text(resp.lte_intra.plmn, cell->mcc, cell->mnc);
  return 0;
}

// Takes effect from the next reported change; null stops the reports.
void qmi_nas_set_regstate_hander(KS_NW_RegStateHandlerFunc_t handler) { regstate_change_hander = handler; }

// Both values go back to their start, so the first indication after a reset is again treated as a
// change.
void ks_qmi_nas_reset() {
  regstate_change_hander = nullptr;
  last_nw_state = -1;
}
