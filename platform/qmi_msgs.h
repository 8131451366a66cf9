// Messages of the modem's QMI services as the service uses them: the request, response and
// indication records of the DMS, UIM, NAS and WDS messages, named as the modem platform names
// them, holding the fields this system reads and writes.
//
// On the platform socket (platform/simlink.h) a record travels as its fields in the order below,
// little-endian, each text as a 16-bit length and its bytes, each byte array as a 16-bit count
// and its bytes (see qmi_codec.h). Both ends, the library's QMI client substitute and the
// simulator's modem, use the same field lists.
#pragma once

#include <cstddef>
#include <cstdint>

// --- common ------------------------------------------------------------------------------------
enum qmi_result_type_v01 : int32_t { QMI_RESULT_SUCCESS_V01 = 0, QMI_RESULT_FAILURE_V01 = 1 };
// The fixed int32_t base lets a code not listed here pass through the codecs unchanged.
enum qmi_error_type_v01 : int32_t {
  QMI_ERR_NONE_V01 = 0,
  QMI_ERR_INTERNAL_V01 = 3,
  QMI_ERR_INVALID_PROFILE_V01 = 0x30,
  QMI_ERR_DEVICE_NOT_READY_V01 = 0x34,
  QMI_ERR_SIM_FILE_NOT_FOUND_V01 = 0x52,
};

// Opens each response record. In a cleared record both fields read as success, so look at them
// only after a decode that returned 0.
struct qmi_response_type_v01 {
  qmi_result_type_v01 result;
  qmi_error_type_v01 error;
};

// --- DMS: device management ----------------------------------------------------------------------
inline constexpr uint16_t QMI_DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01 = 0x25;
// Text limits leave out the terminator; the arrays add 1 for it. Byte array limits such as the
// AID's are the full array size.
inline constexpr size_t QMI_DMS_ESN_MAX_V01 = 32;
inline constexpr size_t QMI_DMS_IMEI_MAX_V01 = 32;
inline constexpr size_t QMI_DMS_MEID_MAX_V01 = 32;

// The member is not sent: this record's io list is empty.
struct dms_get_device_serial_numbers_req_msg_v01 {
  char __placeholder;
};
// With a 15-digit imei and the other two texts empty, the payload is 8 + 3 + 18 + 3 = 32 bytes:
// each text costs a flag, a 2-byte length and its characters.
struct dms_get_device_serial_numbers_resp_msg_v01 {
  qmi_response_type_v01 resp;
  uint8_t esn_valid;
  char esn[QMI_DMS_ESN_MAX_V01 + 1];
  uint8_t imei_valid;
  char imei[QMI_DMS_IMEI_MAX_V01 + 1];
  uint8_t meid_valid;
  char meid[QMI_DMS_MEID_MAX_V01 + 1];
};

// --- UIM: the SIM card ----------------------------------------------------------------------------
inline constexpr uint16_t QMI_UIM_READ_TRANSPARENT_REQ_V01 = 0x20;
inline constexpr size_t QMI_UIM_AID_MAX_V01 = 32;
inline constexpr size_t QMI_UIM_PATH_MAX_V01 = 10;
inline constexpr size_t QMI_UIM_CONTENT_TRANSPARENT_MAX_V01 = 512;

enum uim_session_type_enum_v01 : int32_t { UIM_SESSION_TYPE_PRIMARY_GW_V01 = 0 };

// aid is raw bytes, not text: aid_len alone gives its length, and 0 means none.
struct uim_session_information_type_v01 {
  uim_session_type_enum_v01 session_type;
  uint32_t aid_len;
  uint8_t aid[QMI_UIM_AID_MAX_V01];
};
// path_len counts bytes, not path elements, and may be at most 10; the Reader refuses more.
struct uim_file_id_type_v01 {
  uint16_t file_id;
  uint32_t path_len;
  uint8_t path[QMI_UIM_PATH_MAX_V01];
};
struct uim_read_transparent_type_v01 {
  uint16_t offset;
  uint16_t length;  // 0: the whole file
};
struct uim_read_transparent_req_msg_v01 {
  uim_session_information_type_v01 session_information;
  uim_file_id_type_v01 file_id;
  uim_read_transparent_type_v01 read_transparent;
};
// The two status bytes of the card's answer, kept apart from the QMI result in resp.
struct uim_card_result_type_v01 {
  uint8_t sw1;
  uint8_t sw2;
};
// Only content_len bytes travel, so the payload grows with the file content and not with the
// 512-byte array.
struct uim_read_transparent_result_type_v01 {
  uint32_t content_len;
  uint8_t content[QMI_UIM_CONTENT_TRANSPARENT_MAX_V01];
};
// Without content the payload is 8+1+2+1+4 = 16 bytes; a full 512 bytes of content make it 528.
struct uim_read_transparent_resp_msg_v01 {
  qmi_response_type_v01 resp;
  uint8_t card_result_valid;
  uim_card_result_type_v01 card_result;
  uint8_t read_result_valid;
  uim_read_transparent_result_type_v01 read_result;
};

// --- NAS: network access -------------------------------------------------------------------------
inline constexpr uint16_t QMI_NAS_GET_SIGNAL_STRENGTH_REQ_V01 = 0x20;
// The indication below shares this id; the codec table tells them apart by kind.
inline constexpr uint16_t QMI_NAS_GET_SERVING_SYSTEM_REQ_V01 = 0x24;
inline constexpr uint16_t QMI_NAS_SERVING_SYSTEM_IND_V01 = 0x24;
inline constexpr uint16_t QMI_NAS_GET_CELL_LOCATION_INFO_REQ_V01 = 0x43;
inline constexpr size_t QMI_NAS_NETWORK_DESCRIPTION_MAX_V01 = 255;
// Both the size of the error_rate array and the limit that its io list puts on the received count.
inline constexpr size_t QMI_NAS_ERROR_RATE_LIST_MAX_V01 = 8;
inline constexpr size_t QMI_NAS_PLMN_LEN_V01 = 3;
inline constexpr int SYS_SYS_MODE_LTE = 9;

// Zero is "not registered", so a cleared record does not look like a registered one.
enum nas_registration_state_enum_type_v01 : int32_t {
  NAS_NOT_REGISTERED_V01 = 0,
  NAS_REGISTERED_V01 = 1,
  NAS_NOT_REGISTERED_SEARCHING_V01 = 2,
  NAS_REGISTRATION_DENIED_V01 = 3,
  NAS_REGISTRATION_UNKNOWN_V01 = 4,
};

// Sent field by field, 4+1+1+1 = 7 bytes, without the padding the compiler adds. The struct can
// therefore not be copied to the socket as it is.
struct nas_serving_system_type_v01 {
  nas_registration_state_enum_type_v01 registration_state;
  uint8_t cs_attach_state;
  uint8_t ps_attach_state;
  uint8_t selected_network;
};
// The codes are numbers, so leading zeros are lost: 01 and 001 are both stored as 1.
struct nas_plmn_type_v01 {
  uint16_t mobile_country_code;
  uint16_t mobile_network_code;
  char network_description[QMI_NAS_NETWORK_DESCRIPTION_MAX_V01 + 1];
};
// Carries its own mcc and mnc beside the flag and has its own valid flag in the response,
// independent of current_plmn.
struct nas_mnc_pcs_digit_include_status_type_v01 {
  uint16_t mcc;
  uint16_t mnc;
  uint8_t mnc_includes_pcs_digit;
};

struct nas_get_serving_system_req_msg_v01 {
  char __placeholder;
};
struct nas_get_serving_system_resp_msg_v01 {
  qmi_response_type_v01 resp;
  nas_serving_system_type_v01 serving_system;
  uint8_t current_plmn_valid;
  nas_plmn_type_v01 current_plmn;
  uint8_t mnc_includes_pcs_digit_valid;
  nas_mnc_pcs_digit_include_status_type_v01 mnc_includes_pcs_digit;
};
// The response without resp and without the PCS digit part. Decoding one as the other would shift
// every field: the 4 bytes of registration_state would land in resp.result.
struct nas_serving_system_ind_msg_v01 {
  nas_serving_system_type_v01 serving_system;
  uint8_t current_plmn_valid;
  nas_plmn_type_v01 current_plmn;
};

inline constexpr uint16_t QMI_NAS_REQUEST_MASK_LTE_RSRP_V01 = 0x80;
// The mask is sent even when request_mask_valid is 0, so the receiver has to look at the flag
// first.
struct nas_get_signal_strength_req_msg_v01 {
  uint8_t request_mask_valid;
  uint16_t request_mask;
};
// sig_strength is signed and one byte wide: -70 travels as BA.
struct nas_signal_strength_type_v01 {
  int8_t sig_strength;
  int32_t radio_if;
};
struct nas_error_rate_type_v01 {
  uint16_t error_rate;
  int32_t radio_if;
};
// Entries of error_rate from error_rate_len on are not sent and read as zero after decoding. With
// two entries the payload is 8+5+1+4+12+3 = 33 bytes.
struct nas_get_signal_strength_resp_msg_v01 {
  qmi_response_type_v01 resp;
  nas_signal_strength_type_v01 signal_strength;
  uint8_t error_rate_valid;
  uint32_t error_rate_len;
  nas_error_rate_type_v01 error_rate[QMI_NAS_ERROR_RATE_LIST_MAX_V01];
  uint8_t lte_rsrp_valid;
  int16_t lte_rsrp;
};

struct nas_get_cell_location_info_req_msg_v01 {
  char __placeholder;
};
// plmn holds three packed bytes, unlike the separate numbers in nas_plmn_type_v01. The record
// takes 14 bytes on the wire.
struct nas_lte_intra_freq_type_v01 {
  uint8_t ue_in_idle;
  uint8_t plmn[QMI_NAS_PLMN_LEN_V01];
  uint16_t tac;
  uint32_t global_cell_id;
  uint16_t earfcn;
  uint16_t serving_cell_id;
};
struct nas_get_cell_location_info_resp_msg_v01 {
  qmi_response_type_v01 resp;
  uint8_t lte_intra_valid;
  nas_lte_intra_freq_type_v01 lte_intra;
};

// --- WDS: wireless data (3GPP profiles) ----------------------------------------------------------
inline constexpr uint16_t QMI_WDS_CREATE_PROFILE_REQ_V01 = 0x27;
inline constexpr uint16_t QMI_WDS_MODIFY_PROFILE_SETTINGS_REQ_V01 = 0x28;
inline constexpr uint16_t QMI_WDS_DELETE_PROFILE_REQ_V01 = 0x29;
inline constexpr uint16_t QMI_WDS_GET_PROFILE_SETTINGS_REQ_V01 = 0x2B;
// With the terminator the array has 151 bytes; a longer name in a received payload is cut to 150.
inline constexpr size_t QMI_WDS_APN_NAME_MAX_V01 = 150;
inline constexpr size_t QMI_WDS_USER_NAME_MAX_V01 = 127;
inline constexpr size_t QMI_WDS_PASSWORD_MAX_V01 = 127;

enum wds_profile_type_enum_v01 : int32_t { WDS_PROFILE_TYPE_3GPP_V01 = 0 };
enum wds_pdp_type_enum_v01 : int32_t { WDS_PDP_TYPE_PDP_IPV4_V01 = 0 };

// The read, delete and modify requests name their profile by this pair.
struct wds_profile_identifier_type_v01 {
  wds_profile_type_enum_v01 profile_type;
  uint8_t profile_index;
};

struct wds_get_profile_settings_req_msg_v01 {
  wds_profile_identifier_type_v01 profile;
};
// The flags separate an empty text or a zero from a value that was not given. With all texts at
// their limits the payload is 431 bytes, and the sender's buffer has to hold that or encode
// returns -1.
struct wds_get_profile_settings_resp_msg_v01 {
  qmi_response_type_v01 resp;
  uint8_t pdp_type_valid;
  wds_pdp_type_enum_v01 pdp_type;
  uint8_t pdp_context_valid;
  uint8_t pdp_context;
  uint8_t apn_name_valid;
  char apn_name[QMI_WDS_APN_NAME_MAX_V01 + 1];
  uint8_t username_valid;
  char username[QMI_WDS_USER_NAME_MAX_V01 + 1];
  uint8_t password_valid;
  char password[QMI_WDS_PASSWORD_MAX_V01 + 1];
  uint8_t extended_error_code_valid;
  uint16_t extended_error_code;
};

struct wds_delete_profile_req_msg_v01 {
  wds_profile_identifier_type_v01 profile;
};
struct wds_delete_profile_resp_msg_v01 {
  qmi_response_type_v01 resp;
  uint8_t extended_error_code_valid;
  uint16_t extended_error_code;
};

// Has no room for an APN, user name or password; those go in a modify request.
struct wds_create_profile_req_msg_v01 {
  wds_profile_type_enum_v01 profile_type;
  uint8_t pdp_type_valid;
  wds_pdp_type_enum_v01 pdp_type;
  uint8_t pdp_context_valid;
  uint8_t pdp_context;
};
// profile is the identifier to put into a following modify request. It is sent on failure as well,
// so check resp first.
struct wds_create_profile_resp_msg_v01 {
  qmi_response_type_v01 resp;
  wds_profile_identifier_type_v01 profile;
  uint8_t extended_error_code_valid;
  uint16_t extended_error_code;
};

// The type and context of the PDP cannot be changed with this record. Set a text's flag together
// with the text, since the codec sends both without comparing them.
struct wds_modify_profile_settings_req_msg_v01 {
  wds_profile_identifier_type_v01 profile;
  uint8_t apn_name_valid;
  char apn_name[QMI_WDS_APN_NAME_MAX_V01 + 1];
  uint8_t username_valid;
  char username[QMI_WDS_USER_NAME_MAX_V01 + 1];
  uint8_t password_valid;
  char password[QMI_WDS_PASSWORD_MAX_V01 + 1];
};
// Same layout as the delete response, but a type of its own, so that each message has its own io
// list and table row.
struct wds_modify_profile_settings_resp_msg_v01 {
  qmi_response_type_v01 resp;
  uint8_t extended_error_code_valid;
  uint16_t extended_error_code;
};
