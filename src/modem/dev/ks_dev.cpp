// Device identity.
#include "modem/qmi/ks_qmi.h"

// A len of 0 passes: the callee then writes nothing to imei.
int KS_DEV_GetImei(char* imei, size_t len) {
  if (imei == nullptr) {
    KS_LOG(KS_OL_LOG_ERROR, "parameter error:imei is null.");
    return -1;
  }
  return ks_qmi_get_serial_number_req(imei, len);
}
