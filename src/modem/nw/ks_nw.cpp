// Network queries and the registration watch.
#include "modem/qmi/ks_qmi.h"

// The three lengths go on unchecked and limit what the query writes, terminator included; on
// failure the buffers stay as they were.
int KS_NW_GetNetworkNameMccMnc(char* name, size_t name_len, char* mcc, size_t mcc_len, char* mnc,
                               size_t mnc_len) {
  if (name == nullptr || mcc == nullptr || mnc == nullptr) {
    KS_LOG(KS_OL_LOG_ERROR, "param error.");
    return -1;
  }
  return ks_qmi_nas_get_operator_name(name, name_len, mcc, mcc_len, mnc, mnc_len);
}

int KS_NW_GetCurrCellInfo(ks_cellinfo_s_type* cell_info) {
  if (cell_info == nullptr) {
    KS_LOG(KS_OL_LOG_ERROR, "param error, cell_info is null.");
    return -1;
  }
  return ks_qmi_nas_get_current_cell_info(cell_info);
}

int KS_NW_AddRegStateEventHandler(KS_NW_RegStateHandlerFunc_t handler) {
  int state = 0;
  // The read creates the NAS client, which carries the indication callback, so it comes before the
  // handler is stored. The state read is not reported.
  if (ks_qmi_nas_get_reg_state(&state) != 0) return -1;
  qmi_nas_set_regstate_hander(handler);
  return 0;
}
