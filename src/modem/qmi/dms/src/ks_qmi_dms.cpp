// DMS requests: the device's serial numbers (IMEI), cached once all three are known.
#include <cstring>
#include <mutex>

#include "modem/qmi/ks_qmi.h"

namespace {

struct st_sw_version {
  bool version_access_flag;
  char sw_version[34];
};
struct st_serial_numbers {
  bool serial_numbers_access_flag;
  char esn[34];
  char imei[34];
  char meid[34];
};
struct st_dev_info {
  bool qmi_dms_init_flag;
  st_sw_version sw_version;
  st_serial_numbers serial_numbers;
};

std::mutex g_lock;
st_dev_info dev_info{};

// Longest text kept: the arrays in st_serial_numbers have 34 bytes, which leaves one for the
// terminator.
constexpr size_t kSerialChars = 33;

// Reads at most 33 bytes of src, so a source without a terminator is cut rather than overrun.
void keep(char* dst, const char* src) {
  size_t n = ::strnlen(src, kSerialChars);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

// The lock is released before the modem request, which may take up to 10 seconds. Two first
// callers may therefore both ask; the later reply overwrites the earlier one.
int ks_qmi_get_serial_number_req(char* imei, size_t len) {
  bool cached = false;
  {
    std::lock_guard<std::mutex> l(g_lock);
    cached = dev_info.serial_numbers.serial_numbers_access_flag;
  }
  if (!cached) {
    if (ks_qmi_dms_client_init() != 0) return -1;
    dms_get_device_serial_numbers_req_msg_v01 req{};
    dms_get_device_serial_numbers_resp_msg_v01 resp{};
    qmi_client_error_type rc =
        qmi_client_send_msg_sync(get_qmi_dms_svc_client(), QMI_DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01, &req,
                                 sizeof req, &resp, sizeof resp, kDmsTimeoutMs);
    if (rc != QMI_NO_ERR) {
      KS_LOG(KS_OL_LOG_ERROR, "get serial numbers failed:%d.", rc);
      return -1;
    }
    std::lock_guard<std::mutex> l(g_lock);
    st_serial_numbers& s = dev_info.serial_numbers;
    keep(s.esn, resp.esn);
    keep(s.imei, resp.imei);
    keep(s.meid, resp.meid);
    // A module without ESN and MEID asks again on every call.
    s.serial_numbers_access_flag = s.esn[0] != '\0' && s.imei[0] != '\0' && s.meid[0] != '\0';
  }
  std::lock_guard<std::mutex> l(g_lock);
  // Zeroing first supplies the terminator, since at most len - 1 bytes are copied: a len of 16
  // holds 15 characters. The test of len below keeps len - 1 from wrapping at 0.
  std::memset(imei, 0, len);
  if (len > 0) {
    size_t n = ::strnlen(dev_info.serial_numbers.imei, len - 1);
    std::memcpy(imei, dev_info.serial_numbers.imei, n);
  }
  return 0;
}

// Clearing the access flag makes the next call ask the modem again.
void ks_qmi_dms_reset() {
  std::lock_guard<std::mutex> l(g_lock);
  dev_info = st_dev_info{};
}
