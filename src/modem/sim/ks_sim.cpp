// SIM card identities.
#include "modem/qmi/ks_qmi.h"

// A null buffer is refused before the modem is asked; with a zero length the decoder returns
// without writing to it.
int KS_SIM_GetICCID(char* iccid, size_t len) {
  if (iccid == nullptr) {
    KS_LOG(KS_OL_LOG_ERROR, "parameter error. iccid is null.");
    return -1;
  }
  return ks_qmi_uim_get_iccid(iccid, len);
}

int KS_SIM_GetIMSI(char* imsi, size_t len) {
  if (imsi == nullptr) {
    KS_LOG(KS_OL_LOG_ERROR, "parameter error. imsi is null.");
    return -1;
  }
  return ks_qmi_uim_get_imsi(imsi, len);
}
