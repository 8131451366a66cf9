// The table of QMI messages the system uses and their codecs.
#include "platform/qmi_codec.h"

#include "platform/simlink.h"

namespace qmi_codec {
namespace {

template <class T>
int encode_as(const void* record, uint8_t* out, size_t cap) {
  Writer w{out, cap};
  io(w, *const_cast<T*>(static_cast<const T*>(record)));
  return w.ok() ? static_cast<int>(w.size()) : -1;
}

template <class T>
int decode_as(const uint8_t* in, size_t len, void* record) {
  T* m = static_cast<T*>(record);
  std::memset(static_cast<void*>(m), 0, sizeof(T));
  Reader r{in, len};
  io(r, *m);
  return r.ok() ? 0 : -1;
}

// Takes the size and both functions from the same T, so a row cannot mix two records.
template <class T>
constexpr Codec entry(uint8_t service, uint16_t message, Kind kind) {
  return Codec{service, message, kind, sizeof(T), encode_as<T>, decode_as<T>};
}

constexpr uint8_t kDms = simlink::kServiceDms;
constexpr uint8_t kUim = simlink::kServiceUim;
constexpr uint8_t kNas = simlink::kServiceNas;
constexpr uint8_t kWds = simlink::kServiceWds;

// A response is listed under the id of its request. A new message needs its record, its io list
// and a row here for each kind in use.
constexpr Codec kCodecs[] = {
    entry<dms_get_device_serial_numbers_req_msg_v01>(kDms, QMI_DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01,
                                                     kRequest),
    entry<dms_get_device_serial_numbers_resp_msg_v01>(kDms, QMI_DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01,
                                                      kResponse),
    entry<uim_read_transparent_req_msg_v01>(kUim, QMI_UIM_READ_TRANSPARENT_REQ_V01, kRequest),
    entry<uim_read_transparent_resp_msg_v01>(kUim, QMI_UIM_READ_TRANSPARENT_REQ_V01, kResponse),
    entry<nas_get_serving_system_req_msg_v01>(kNas, QMI_NAS_GET_SERVING_SYSTEM_REQ_V01, kRequest),
    entry<nas_get_serving_system_resp_msg_v01>(kNas, QMI_NAS_GET_SERVING_SYSTEM_REQ_V01, kResponse),
    entry<nas_serving_system_ind_msg_v01>(kNas, QMI_NAS_SERVING_SYSTEM_IND_V01, kIndication),
    entry<nas_get_signal_strength_req_msg_v01>(kNas, QMI_NAS_GET_SIGNAL_STRENGTH_REQ_V01, kRequest),
    entry<nas_get_signal_strength_resp_msg_v01>(kNas, QMI_NAS_GET_SIGNAL_STRENGTH_REQ_V01, kResponse),
    entry<nas_get_cell_location_info_req_msg_v01>(kNas, QMI_NAS_GET_CELL_LOCATION_INFO_REQ_V01, kRequest),
    entry<nas_get_cell_location_info_resp_msg_v01>(kNas, QMI_NAS_GET_CELL_LOCATION_INFO_REQ_V01, kResponse),
    entry<wds_get_profile_settings_req_msg_v01>(kWds, QMI_WDS_GET_PROFILE_SETTINGS_REQ_V01, kRequest),
    entry<wds_get_profile_settings_resp_msg_v01>(kWds, QMI_WDS_GET_PROFILE_SETTINGS_REQ_V01, kResponse),
    entry<wds_delete_profile_req_msg_v01>(kWds, QMI_WDS_DELETE_PROFILE_REQ_V01, kRequest),
    entry<wds_delete_profile_resp_msg_v01>(kWds, QMI_WDS_DELETE_PROFILE_REQ_V01, kResponse),
    entry<wds_create_profile_req_msg_v01>(kWds, QMI_WDS_CREATE_PROFILE_REQ_V01, kRequest),
    entry<wds_create_profile_resp_msg_v01>(kWds, QMI_WDS_CREATE_PROFILE_REQ_V01, kResponse),
    entry<wds_modify_profile_settings_req_msg_v01>(kWds, QMI_WDS_MODIFY_PROFILE_SETTINGS_REQ_V01, kRequest),
    entry<wds_modify_profile_settings_resp_msg_v01>(kWds, QMI_WDS_MODIFY_PROFILE_SETTINGS_REQ_V01, kResponse),
};

}  // namespace

const Codec* find(uint8_t service, uint16_t message, Kind kind) {
  for (const Codec& c : kCodecs) {
    // All three keys are needed: id 0x20 exists in both UIM and NAS, and NAS uses 0x24 for a
    // request, its response and an indication.
    if (c.service == service && c.message == message && c.kind == kind) return &c;
  }
  return nullptr;
}

}  // namespace qmi_codec
