// Field lists of the QMI records for the platform socket, shared by the library's QMI client
// substitute and the simulator's modem. One list per record serves both directions: a Writer
// packs the fields, a Reader unpacks them with every length checked against the remaining input
// and the destination (a short or oversize payload fails, it never writes past a field). Both
// stand on base/le.h's bounded cursors; the fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/le.h"
#include "platform/qmi_msgs.h"

namespace qmi_codec {

// The unsigned type of a field's bytes (an enum's underlying type for enums).
template <class T, bool = std::is_enum_v<T>>
struct bits {
  using type = std::make_unsigned_t<T>;
};
// Picked for enums through the defaulted second parameter. An enum over int32_t travels as
// uint32_t, in 4 bytes.
template <class T>
struct bits<T, true> {
  using type = std::make_unsigned_t<std::underlying_type_t<T>>;
};

// A field of 1, 2 or 4 bytes as its unsigned value.
template <class T>
using field_bits = typename bits<T>::type;

class Writer {
 public:
  Writer(uint8_t* out, size_t cap) : w_(out, cap) {}
  bool ok() const { return w_.ok(); }
  size_t size() const { return w_.size(); }

  template <class T>
  void num(T& v) {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>);
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
    const auto u = static_cast<field_bits<T>>(v);
    if constexpr (sizeof(T) == 1) {
      w_.u8(u);
    } else if constexpr (sizeof(T) == 2) {
      w_.u16(u);
    } else {
      w_.u32(u);
    }
  }
  void text(char* s, size_t cap_bytes) {
    size_t len = cap_bytes > 0 ? ::strnlen(s, cap_bytes - 1) : 0;
    uint16_t l = static_cast<uint16_t>(len);
    num(l);
    w_.bytes(reinterpret_cast<const uint8_t*>(s), l);
  }
  void bytes(uint8_t* p, uint32_t& len, size_t cap_bytes) {
    uint32_t l = len <= cap_bytes ? len : static_cast<uint32_t>(cap_bytes);
    num(l);
    w_.bytes(p, l);
  }
  void fixed(uint8_t* p, size_t len) { w_.bytes(p, len); }
  bool count(uint32_t& c, size_t max) {
    num(c);
    return ok() && c <= max;
  }

 private:
  LeWriter w_;
};

class Reader {
 public:
  Reader(const uint8_t* in, size_t len) : r_(in, len) {}
  bool ok() const { return ok_ && r_.ok(); }

  template <class T>
  void num(T& v) {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>);
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
    if (!ok_) return;
    if constexpr (sizeof(T) == 1) {
      uint8_t u = 0;
      if (r_.u8(&u)) v = static_cast<T>(u);
    } else if constexpr (sizeof(T) == 2) {
      uint16_t u = 0;
      if (r_.u16(&u)) v = static_cast<T>(u);
    } else {
      uint32_t u = 0;
      if (r_.u32(&u)) v = static_cast<T>(u);
    }
  }
  // A length-prefixed text, cut to the destination (terminated); the whole text is consumed.
  void text(char* s, size_t cap_bytes) {
    uint16_t l = 0;
    num(l);
    if (!ok() || cap_bytes == 0 || l > r_.remaining()) {
      ok_ = false;
      return;
    }
    size_t keep = l < cap_bytes - 1 ? l : cap_bytes - 1;
    r_.bytes(reinterpret_cast<uint8_t*>(s), keep);
    s[keep] = '\0';
    r_.skip(l - keep);
  }
  void bytes(uint8_t* p, uint32_t& n, size_t cap_bytes) {
    num(n);
    if (!ok() || n > cap_bytes) {
      ok_ = false;
      n = 0;
      return;
    }
    fixed(p, n);
  }
  void fixed(uint8_t* p, size_t n) {
    if (ok_) r_.bytes(p, n);
  }
  bool count(uint32_t& c, size_t max) {
    num(c);
    if (ok() && c > max) ok_ = false;
    return ok();
  }

 private:
  LeReader r_;
  bool ok_ = true;  // a length or count refused beyond the cursor's own bounds
};

// --- field lists ---------------------------------------------------------------------------------
template <class Io>
void io(Io& s, qmi_response_type_v01& m) {
  s.num(m.result);
  s.num(m.error);
}

// No fields, so the payload is 0 bytes although the record itself has a size of 1.
template <class Io>
void io(Io&, dms_get_device_serial_numbers_req_msg_v01&) {}
// Each value is sent whether or not its flag is set, here and in the other lists. The Reader
// therefore needs no branches, and the flags only tell the user of the record what to believe.
template <class Io>
void io(Io& s, dms_get_device_serial_numbers_resp_msg_v01& m) {
  io(s, m.resp);
  s.num(m.esn_valid);
  s.text(m.esn, sizeof m.esn);
  s.num(m.imei_valid);
  s.text(m.imei, sizeof m.imei);
  s.num(m.meid_valid);
  s.text(m.meid, sizeof m.meid);
}

// The order of these calls is the wire format; moving one breaks an end built with the old order.
// With no aid and a 4-byte path the payload is 4+4+2+4+4+2+2 = 22 bytes.
template <class Io>
void io(Io& s, uim_read_transparent_req_msg_v01& m) {
  s.num(m.session_information.session_type);
  s.bytes(m.session_information.aid, m.session_information.aid_len, sizeof m.session_information.aid);
  s.num(m.file_id.file_id);
  s.bytes(m.file_id.path, m.file_id.path_len, sizeof m.file_id.path);
  s.num(m.read_transparent.offset);
  s.num(m.read_transparent.length);
}
template <class Io>
void io(Io& s, uim_read_transparent_resp_msg_v01& m) {
  io(s, m.resp);
  s.num(m.card_result_valid);
  s.num(m.card_result.sw1);
  s.num(m.card_result.sw2);
  s.num(m.read_result_valid);
  s.bytes(m.read_result.content, m.read_result.content_len, sizeof m.read_result.content);
}

template <class Io>
void io(Io& s, nas_serving_system_type_v01& m) {
  s.num(m.registration_state);
  s.num(m.cs_attach_state);
  s.num(m.ps_attach_state);
  s.num(m.selected_network);
}
template <class Io>
void io(Io& s, nas_plmn_type_v01& m) {
  s.num(m.mobile_country_code);
  s.num(m.mobile_network_code);
  s.text(m.network_description, sizeof m.network_description);
}
template <class Io>
void io(Io&, nas_get_serving_system_req_msg_v01&) {}
template <class Io>
void io(Io& s, nas_get_serving_system_resp_msg_v01& m) {
  io(s, m.resp);
  io(s, m.serving_system);
  s.num(m.current_plmn_valid);
  io(s, m.current_plmn);
  s.num(m.mnc_includes_pcs_digit_valid);
  s.num(m.mnc_includes_pcs_digit.mcc);
  s.num(m.mnc_includes_pcs_digit.mnc);
  s.num(m.mnc_includes_pcs_digit.mnc_includes_pcs_digit);
}
// Starts with serving_system, without the result pair that opens the response of the same id.
template <class Io>
void io(Io& s, nas_serving_system_ind_msg_v01& m) {
  io(s, m.serving_system);
  s.num(m.current_plmn_valid);
  io(s, m.current_plmn);
}
template <class Io>
void io(Io& s, nas_get_signal_strength_req_msg_v01& m) {
  s.num(m.request_mask_valid);
  s.num(m.request_mask);
}
template <class Io>
void io(Io& s, nas_get_signal_strength_resp_msg_v01& m) {
  io(s, m.resp);
  s.num(m.signal_strength.sig_strength);
  s.num(m.signal_strength.radio_if);
  s.num(m.error_rate_valid);
  // Only error_rate_len entries travel, so the count has to come before them. For a Reader a count
  // over 8 marks the payload as malformed, and decode returns -1.
  if (!s.count(m.error_rate_len, QMI_NAS_ERROR_RATE_LIST_MAX_V01)) return;
  for (uint32_t i = 0; i < m.error_rate_len; ++i) {
    s.num(m.error_rate[i].error_rate);
    s.num(m.error_rate[i].radio_if);
  }
  s.num(m.lte_rsrp_valid);
  s.num(m.lte_rsrp);
}
template <class Io>
void io(Io&, nas_get_cell_location_info_req_msg_v01&) {}
template <class Io>
void io(Io& s, nas_get_cell_location_info_resp_msg_v01& m) {
  io(s, m.resp);
  s.num(m.lte_intra_valid);
  s.num(m.lte_intra.ue_in_idle);
  // Fixed length, so no count is sent; both ends have to agree on the 3 bytes.
  s.fixed(m.lte_intra.plmn, sizeof m.lte_intra.plmn);
  s.num(m.lte_intra.tac);
  s.num(m.lte_intra.global_cell_id);
  s.num(m.lte_intra.earfcn);
  s.num(m.lte_intra.serving_cell_id);
}

template <class Io>
void io(Io& s, wds_profile_identifier_type_v01& m) {
  s.num(m.profile_type);
  s.num(m.profile_index);
}
template <class Io>
void io(Io& s, wds_get_profile_settings_req_msg_v01& m) {
  io(s, m.profile);
}
template <class Io>
void io(Io& s, wds_get_profile_settings_resp_msg_v01& m) {
  io(s, m.resp);
  s.num(m.pdp_type_valid);
  s.num(m.pdp_type);
  s.num(m.pdp_context_valid);
  s.num(m.pdp_context);
  s.num(m.apn_name_valid);
  s.text(m.apn_name, sizeof m.apn_name);
  s.num(m.username_valid);
  s.text(m.username, sizeof m.username);
  s.num(m.password_valid);
  s.text(m.password, sizeof m.password);
  s.num(m.extended_error_code_valid);
  s.num(m.extended_error_code);
}
// Just the identifier: 4 bytes of type and 1 of index.
template <class Io>
void io(Io& s, wds_delete_profile_req_msg_v01& m) {
  io(s, m.profile);
}
template <class Io>
void io(Io& s, wds_delete_profile_resp_msg_v01& m) {
  io(s, m.resp);
  s.num(m.extended_error_code_valid);
  s.num(m.extended_error_code);
}
template <class Io>
void io(Io& s, wds_create_profile_req_msg_v01& m) {
  s.num(m.profile_type);
  s.num(m.pdp_type_valid);
  s.num(m.pdp_type);
  s.num(m.pdp_context_valid);
  s.num(m.pdp_context);
}
template <class Io>
void io(Io& s, wds_create_profile_resp_msg_v01& m) {
  io(s, m.resp);
  io(s, m.profile);
  s.num(m.extended_error_code_valid);
  s.num(m.extended_error_code);
}
template <class Io>
void io(Io& s, wds_modify_profile_settings_req_msg_v01& m) {
  io(s, m.profile);
  s.num(m.apn_name_valid);
  s.text(m.apn_name, sizeof m.apn_name);
  s.num(m.username_valid);
  s.text(m.username, sizeof m.username);
  s.num(m.password_valid);
  s.text(m.password, sizeof m.password);
}
template <class Io>
void io(Io& s, wds_modify_profile_settings_resp_msg_v01& m) {
  io(s, m.resp);
  s.num(m.extended_error_code_valid);
  s.num(m.extended_error_code);
}

// --- by message id ----------------------------------------------------------------------------
// Packs record (of the type that kind/service/message names) into out; bytes written, or -1.
// Unpacks into record (cleared first, record_size bytes); 0, or -1 on a malformed payload.
enum Kind : uint8_t { kRequest = 0, kResponse = 1, kIndication = 2 };
// One row of the table. size is what a caller's buffer must at least hold before either function
// is called, as neither can check it.
struct Codec {
  uint8_t service;  // simlink service id
  uint16_t message;
  Kind kind;
  size_t size;  // sizeof the record
  int (*encode)(const void* record, uint8_t* out, size_t cap);
  int (*decode)(const uint8_t* in, size_t len, void* record);
};
// The codec of a message, or null when this system does not use it.
const Codec* find(uint8_t service, uint16_t message, Kind kind);

}  // namespace qmi_codec
