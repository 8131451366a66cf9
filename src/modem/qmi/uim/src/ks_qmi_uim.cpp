// UIM requests: the ICCID and IMSI elementary files of the SIM and their decoding.
#include <cstring>

#include "modem/qmi/ks_qmi.h"

namespace {

constexpr uint16_t kEfIccid = 0x2FE2;
constexpr uint16_t kEfImsi = 0x6F07;
constexpr uint32_t kIccidAidLen = 20;
constexpr uint8_t kEnd = 0xFF;

// Reads a whole transparent file; 0 and the response, or -1.
int read_file(uint16_t file_id, uint32_t aid_len, const uint8_t* path, uint32_t path_len,
              uim_read_transparent_resp_msg_v01* resp) {
  if (ks_qmi_uim_client_init() != 0) return -1;
  uim_read_transparent_req_msg_v01 req{};
  req.session_information.session_type = UIM_SESSION_TYPE_PRIMARY_GW_V01;
  req.session_information.aid_len = aid_len;
  req.file_id.file_id = file_id;
  req.file_id.path_len = path_len;
  std::memcpy(req.file_id.path, path, path_len);
  req.read_transparent.offset = 0;
  req.read_transparent.length = 0;
  qmi_client_error_type rc =
      qmi_client_send_msg_sync(get_qmi_uim_svc_client(), QMI_UIM_READ_TRANSPARENT_REQ_V01, &req, sizeof req,
                               resp, sizeof *resp, kQmiTimeoutMs);
  if (rc != QMI_NO_ERR || resp->resp.result != QMI_RESULT_SUCCESS_V01 || resp->read_result_valid == 0) {
    KS_LOG(KS_OL_LOG_ERROR, "read file 0x%04X failed:%d/%d.", file_id, rc,
           static_cast<int>(resp->resp.error));
    return -1;
  }
  return 0;
}

}  // namespace

char ks_uim_bin_to_hexchar(uint8_t nibble) {
  nibble &= 0x0F;
  return static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + (nibble - 10));
}

// ICCID: each byte low nibble first ("98 68 00 ..." -> "8986 00..."); 0xFF ends the number.
void ks_uim_iccid_to_text(const uint8_t* content, size_t content_len, char* out, size_t out_len) {
  if (out == nullptr || out_len == 0) return;
  std::memset(out, 0, out_len);
  size_t pos = 0;
  for (size_t i = 0; i < content_len && content[i] != kEnd && pos + 2 < out_len; ++i) {
    out[pos++] = ks_uim_bin_to_hexchar(content[i]);
    out[pos++] = ks_uim_bin_to_hexchar(static_cast<uint8_t>(content[i] >> 4));
  }
}

// IMSI: byte 0 is the file's length; byte 1's high nibble is the first digit (its low nibble
// the parity), then low and high nibble of each byte ("08 49 06 ..." -> "460...").
void ks_uim_imsi_to_text(const uint8_t* content, size_t content_len, char* out, size_t out_len) {
  if (out == nullptr || out_len == 0) return;
  std::memset(out, 0, out_len);
  if (content_len <= 1 || out_len == 1) return;
  size_t pos = 0;
  for (size_t i = 1; i < content_len && content[i] != kEnd; ++i) {
    if (i > 1) {
      if (pos + 1 >= out_len) return;
      out[pos++] = ks_uim_bin_to_hexchar(content[i]);
    }
    if (pos + 1 >= out_len) return;
    out[pos++] = ks_uim_bin_to_hexchar(static_cast<uint8_t>(content[i] >> 4));
  }
}

int ks_qmi_uim_get_iccid(char* iccid, size_t len) {
  static constexpr uint8_t kPath[] = {0x00, 0x3F};
  uim_read_transparent_resp_msg_v01 resp{};
  if (read_file(kEfIccid, kIccidAidLen, kPath, sizeof kPath, &resp) != 0) return -1;
  ks_uim_iccid_to_text(resp.read_result.content, resp.read_result.content_len, iccid, len);
  return 0;
}

int ks_qmi_uim_get_imsi(char* imsi, size_t len) {
  static constexpr uint8_t kPath[] = {0x00, 0x3F, 0xFF, 0x7F};
  uim_read_transparent_resp_msg_v01 resp{};
  if (read_file(kEfImsi, 0, kPath, sizeof kPath, &resp) != 0) return -1;
  ks_uim_imsi_to_text(resp.read_result.content, resp.read_result.content_len, imsi, len);
  return 0;
}
