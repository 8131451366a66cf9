// WDS requests: the modem's 3GPP profiles 1..8 (PDP context n in profile n) and their APN.
#include <atomic>
#include <cstring>

#include "modem/qmi/ks_qmi.h"

namespace {

// Set once all eight profiles were found consistent or made so.
std::atomic<int> g_profiles_prepared{0};

// Client setup is attempted on each request, and a setup failure comes back as QMI_INTERNAL_ERR.
// The returned code covers the transport only; callers must also test resp.result, which holds the
// modem's own verdict.
qmi_client_error_type send(unsigned msg, void* req, unsigned req_len, void* resp, unsigned resp_len) {
  if (ks_qmi_wds_client_init() != 0) return QMI_INTERNAL_ERR;
  return qmi_client_send_msg_sync(get_qmi_wds_svc_client(), msg, req, req_len, resp, resp_len, kQmiTimeoutMs);
}

wds_profile_identifier_type_v01 profile_of(int id) {
  return wds_profile_identifier_type_v01{WDS_PROFILE_TYPE_3GPP_V01, static_cast<uint8_t>(id)};
}

int read_profile(int id, wds_get_profile_settings_resp_msg_v01* resp) {
  wds_get_profile_settings_req_msg_v01 req{};
  req.profile = profile_of(id);
  // Callers hand in an uninitialised structure, so it is cleared first: fields the response leaves
  // out then read as zero or as empty strings.
  std::memset(static_cast<void*>(resp), 0, sizeof *resp);
  qmi_client_error_type rc = send(QMI_WDS_GET_PROFILE_SETTINGS_REQ_V01, &req, sizeof req, resp, sizeof *resp);
  return rc == QMI_NO_ERR && resp->resp.result == QMI_RESULT_SUCCESS_V01 ? 0 : -1;
}

// Copies src cut to the destination, always terminated.
void copy_cut(char* dst, size_t len, const char* src) {
  // Without this exit len - 1 would wrap to the largest size_t and the copy would lose its bound.
  if (len == 0) return;
  // One byte is kept back for the terminator: with len 5, "internet" gives n = 4 and is stored as
  // "inte".
  size_t n = ::strnlen(src, len - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

// Gives 0 when profile n holds context n, 2 when it exists with another context, and -1 when it
// could not be read. ks_qmi_wds_profile_init chooses its repair from these three values.
int ks_qmi_wds_profile_checkout(int profile_id) {
  wds_get_profile_settings_resp_msg_v01 resp;
  if (read_profile(profile_id, &resp) != 0) return -1;
  return resp.pdp_context == profile_id ? 0 : 2;
}

int ks_qmi_wds_delete_profile_info(int profile_id) {
  wds_delete_profile_req_msg_v01 req{};
  req.profile = profile_of(profile_id);
  wds_delete_profile_resp_msg_v01 resp{};
  qmi_client_error_type rc = send(QMI_WDS_DELETE_PROFILE_REQ_V01, &req, sizeof req, &resp, sizeof resp);
  return rc == QMI_NO_ERR && resp.resp.result == QMI_RESULT_SUCCESS_V01 ? 0 : -1;
}

int ks_qmi_wds_create_profile_info(int profile_id) {
  wds_create_profile_req_msg_v01 req{};
  req.profile_type = WDS_PROFILE_TYPE_3GPP_V01;
  req.pdp_type_valid = 1;
  req.pdp_type = WDS_PDP_TYPE_PDP_IPV4_V01;
  req.pdp_context_valid = 1;
  // The number travels as the PDP context; the request sets no profile index.
  req.pdp_context = static_cast<uint8_t>(profile_id);
  wds_create_profile_resp_msg_v01 resp{};
  qmi_client_error_type rc = send(QMI_WDS_CREATE_PROFILE_REQ_V01, &req, sizeof req, &resp, sizeof resp);
  // A create counts as done only if the extended error is zero too, even when the general result
  // says success.
  if (rc != QMI_NO_ERR || resp.resp.result != QMI_RESULT_SUCCESS_V01 || resp.extended_error_code != 0)
    return -1;
  return 0;
}

// An unreadable profile (-1) is created directly, while a mismatched one is deleted first. If
// profile 3 holds context 5, checkout gives 2, the profile is deleted, and a new one is created
// with context 3.
int ks_qmi_wds_profile_init() {
  if (g_profiles_prepared.load() != 0) return 0;
  for (int id = 1; id <= kKsMaxProfiles; ++id) {
    int state = ks_qmi_wds_profile_checkout(id);
    if (state == 0) continue;
    if (state == 2 && ks_qmi_wds_delete_profile_info(id) != 0) {
      KS_LOG(KS_OL_LOG_ERROR, "delete profile:%d failed.", id);
      return -1;
    }
    if (ks_qmi_wds_create_profile_info(id) != 0) {
      KS_LOG(KS_OL_LOG_ERROR, "create profile:%d failed.", id);
      return -1;
    }
  }
  // Reached only after the whole loop; an early return leaves the flag at 0, so the next call
  // checks again from profile 1.
  g_profiles_prepared = 1;
  return 0;
}

int ks_qmi_wds_get_apn(int profile_id, char* apn, size_t apn_len, char* user, size_t user_len, char* password,
                       size_t password_len) {
  wds_get_profile_settings_resp_msg_v01 resp;
  // On a failed read the three output buffers are left untouched.
  if (read_profile(profile_id, &resp) != 0) return -1;
  copy_cut(apn, apn_len, resp.apn_name);
  copy_cut(user, user_len, resp.username);
  copy_cut(password, password_len, resp.password);
  return 0;
}

int ks_qmi_wds_set_apn(int profile_id, const char* apn, const char* user, const char* password) {
  wds_modify_profile_settings_req_msg_v01 req{};
  req.profile = profile_of(profile_id);
  req.apn_name_valid = 1;
  copy_cut(req.apn_name, sizeof req.apn_name, apn);
  // The valid flags start at zero, so a null user leaves both credentials out of the request. The
  // password is looked at only together with a user, and a null one is replaced because copy_cut
  // would read through it.
  if (user != nullptr) {
    req.username_valid = 1;
    copy_cut(req.username, sizeof req.username, user);
    req.password_valid = 1;
    copy_cut(req.password, sizeof req.password, password != nullptr ? password : "");
  }
  wds_modify_profile_settings_resp_msg_v01 resp{};
  qmi_client_error_type rc =
      send(QMI_WDS_MODIFY_PROFILE_SETTINGS_REQ_V01, &req, sizeof req, &resp, sizeof resp);
  return rc == QMI_NO_ERR && resp.resp.result == QMI_RESULT_SUCCESS_V01 ? 0 : -1;
}

void ks_qmi_wds_reset() { g_profiles_prepared = 0; }
