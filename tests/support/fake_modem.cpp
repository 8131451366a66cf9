/*
 * Plays the modem's services underneath modem_link. The constructor installs transport(), which
 * logs each request and has serve() answer it from the state, encoded by qmi_codec or laid out by
 * hand for the DSI messages. As transport() is a plain function, it finds its modem through a
 * global pointer, so one FakeModem can be in use at a time. Indications travel the other way: they
 * are injected into modem_link and drained before the call returns.
 */
#include "support/fake_modem.h"

#include <cstring>

#include "base/le.h"
#include "modem/ks_modem.h"
#include "platform/dsi_netctrl.h"
#include "platform/modem_link.h"
#include "platform/qmi_codec.h"
#include "platform/simlink.h"

namespace iottest {
namespace {

FakeModem* g_modem = nullptr;
// Handles are numbered from 1 without gaps, which lets call_event reach them all by counting up to
// this value.
int g_handles = 0;

// The message is zeroed first, so optional fields the request leaves out read as not valid.
template <class T>
bool unpack(const void* p, size_t len, T* out) {
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  qmi_codec::Reader r{static_cast<const uint8_t*>(p), len};
  qmi_codec::io(r, *out);
  return r.ok();
}

// An answer that does not fit into cap is reported as a transport error, not as a failure of the
// service.
template <class T>
int pack(T& msg, void* answer, size_t cap, size_t* len) {
  qmi_codec::Writer w{static_cast<uint8_t*>(answer), cap};
  qmi_codec::io(w, msg);
  *len = w.size();
  return w.ok() ? 0 : simlink::kErrTruncated;
}

// Marks a refusal inside the answer: the message itself still arrives, and the transport returns
// 0.
void fail(qmi_response_type_v01& r) {
  r.result = QMI_RESULT_FAILURE_V01;
  r.error = QMI_ERR_INTERNAL_V01;
}

void addr(uint8_t* w, const uint8_t ip[4]) {
  w[0] = 1;
  w[1] = AF_INET;
  w[2] = 0;
  std::memset(w + 3, 0, 16);
  std::memcpy(w + 3, ip, 4);
}

// Runs with the modem's lock held. The return value tells whether the exchange worked, *result
// what the service made of it, so a refused call start returns 0 with *result 1.
int serve(FakeModemState& s, uint8_t service, uint16_t msg, const void* p, size_t n, int32_t* result,
          void* ans, size_t cap, size_t* len) {
  *result = 0;
  *len = 0;
  auto* out = static_cast<uint8_t*>(ans);
  const auto* in = static_cast<const uint8_t*>(p);
  if (service == simlink::kServiceDms) {
    dms_get_device_serial_numbers_resp_msg_v01 r{};
    std::snprintf(r.imei, sizeof r.imei, "%s", s.imei.c_str());
    return pack(r, ans, cap, len);
  }
  if (service == simlink::kServiceUim) {
    uim_read_transparent_req_msg_v01 q;
    unpack(p, n, &q);
    uim_read_transparent_resp_msg_v01 r{};
    // 0x2FE2 is the standard file id of the ICCID; a read of any other file gets the IMSI bytes.
    const std::vector<uint8_t>& c = q.file_id.file_id == 0x2FE2 ? s.ef_iccid : s.ef_imsi;
    if (!s.sim_ok) {
      fail(r.resp);
    } else {
      r.read_result_valid = 1;
      r.read_result.content_len = static_cast<uint32_t>(c.size());
      std::memcpy(r.read_result.content, c.data(), c.size());
    }
    return pack(r, ans, cap, len);
  }
  if (service == simlink::kServiceNas) {
    if (msg == QMI_NAS_GET_SERVING_SYSTEM_REQ_V01) {
      nas_get_serving_system_resp_msg_v01 r{};
      r.serving_system.registration_state = static_cast<nas_registration_state_enum_type_v01>(s.reg);
      r.current_plmn.mobile_country_code = static_cast<uint16_t>(s.mcc);
      r.current_plmn.mobile_network_code = static_cast<uint16_t>(s.mnc);
      std::snprintf(r.current_plmn.network_description, sizeof r.current_plmn.network_description,
                    "China Telecom");
      // Tells a three-digit network code from a two-digit one, since the number 11 alone could be
      // 11 or 011.
      r.mnc_includes_pcs_digit.mnc_includes_pcs_digit = s.pcs ? 1 : 0;
      return pack(r, ans, cap, len);
    }
    if (msg == QMI_NAS_GET_SIGNAL_STRENGTH_REQ_V01) {
      nas_get_signal_strength_resp_msg_v01 r{};
      r.lte_rsrp = static_cast<int16_t>(s.rsrp);
      r.signal_strength.sig_strength = -70;
      return pack(r, ans, cap, len);
    }
    // Every other NAS message is answered as a cell location request.
    nas_get_cell_location_info_resp_msg_v01 r{};
    r.lte_intra_valid = s.lte ? 1 : 0;
    std::memcpy(r.lte_intra.plmn, s.plmn, 3);
    r.lte_intra.tac = static_cast<uint16_t>(s.tac);
    r.lte_intra.serving_cell_id = static_cast<uint16_t>(s.cell);
    return pack(r, ans, cap, len);
  }
  if (service == simlink::kServiceWds) {
    switch (msg) {
      case QMI_WDS_GET_PROFILE_SETTINGS_REQ_V01: {
        wds_get_profile_settings_req_msg_v01 q;
        unpack(p, n, &q);
        wds_get_profile_settings_resp_msg_v01 r{};
        // The remainder keeps any index inside slots 0 to 8: index 10 lands on slot 1.
        FakeProfile& pr = s.profiles[q.profile.profile_index % 9];
        if (!pr.exists) {
          fail(r.resp);
        } else {
          r.pdp_context = static_cast<uint8_t>(pr.context);
          std::snprintf(r.apn_name, sizeof r.apn_name, "%s", pr.apn.c_str());
          std::snprintf(r.username, sizeof r.username, "%s", pr.user.c_str());
          std::snprintf(r.password, sizeof r.password, "%s", pr.pass.c_str());
        }
        return pack(r, ans, cap, len);
      }
      case QMI_WDS_DELETE_PROFILE_REQ_V01: {
        wds_delete_profile_req_msg_v01 q;
        unpack(p, n, &q);
        s.profiles[q.profile.profile_index % 9].exists = false;
        wds_delete_profile_resp_msg_v01 r{};
        return pack(r, ans, cap, len);
      }
      case QMI_WDS_CREATE_PROFILE_REQ_V01: {
        wds_create_profile_req_msg_v01 q;
        unpack(p, n, &q);
        // Takes the lowest free index from 1 up: with 1 and 2 in use the answer is 3. With 1 to 8
        // all in use it is 9, stored in slot 0, where 9 % 9 finds it again.
        int i = 1;
        while (i < 9 && s.profiles[i].exists) ++i;
        s.profiles[i % 9] = FakeProfile{};
        // Only the context is taken from the request; names and password come with a later modify.
        s.profiles[i % 9].context = q.pdp_context;
        wds_create_profile_resp_msg_v01 r{};
        r.profile.profile_index = static_cast<uint8_t>(i);
        return pack(r, ans, cap, len);
      }
      // Any other WDS message counts as a modify, which changes just the fields marked valid and
      // keeps the rest.
      default: {
        wds_modify_profile_settings_req_msg_v01 q;
        unpack(p, n, &q);
        FakeProfile& pr = s.profiles[q.profile.profile_index % 9];
        if (q.apn_name_valid) pr.apn = q.apn_name;
        if (q.username_valid) pr.user = q.username;
        if (q.password_valid) pr.pass = q.password;
        wds_modify_profile_settings_resp_msg_v01 r{};
        return pack(r, ans, cap, len);
      }
    }
  }
  if (service == simlink::kServiceDsi) {
    switch (msg) {
      case dsi_wire::kGetHandle: {
        uint32_t h = static_cast<uint32_t>(++g_handles);
        std::memcpy(out, &h, 4);
        *len = 4;
        return 0;
      }
      case dsi_wire::kSetParam: {
        // The parameter id is at byte 4, the text's length at bytes 12 and 13, low byte first, and
        // the text from byte 14: 05 00 means five characters. Parameters other than these two are
        // accepted and dropped.
        int id = static_cast<int>(get_le32(in + 4));
        std::string text(reinterpret_cast<const char*>(in + 14), static_cast<size_t>(in[12] | in[13] << 8));
        if (id == DSI_CALL_INFO_APN_NAME) s.call_apn = text;
        if (id == DSI_CALL_INFO_USERNAME) s.call_user = text;
        return 0;
      }
      case dsi_wire::kStartCall:
        ++s.starts;
        *result = s.start_ok ? 0 : 1;
        return 0;
      case dsi_wire::kStopCall:
        ++s.stops;
        return 0;
      case dsi_wire::kDeviceName:
        // The name follows a two-byte length and has no terminator: a four-letter name makes a
        // six-byte answer. Only the low length byte is filled, so names must stay below 256
        // characters.
        out[0] = static_cast<uint8_t>(s.ifname.size());
        out[1] = 0;
        std::memcpy(out + 2, s.ifname.data(), s.ifname.size());
        *len = 2 + s.ifname.size();
        return 0;
      // Remaining DSI messages get one address record after a four-byte head: interface, gateway
      // and the two DNS servers, kAddrWire bytes apart. The gateway is fixed.
      default: {
        std::memset(out, 0, 4 + dsi_wire::kRecordWire);
        out[0] = 1;
        uint8_t* r = out + 4;
        static constexpr uint8_t kGw[4] = {10, 64, 12, 1};
        addr(r, s.iface);
        addr(r + dsi_wire::kAddrWire, kGw);
        addr(r + 2 * dsi_wire::kAddrWire, s.dns1);
        addr(r + 3 * dsi_wire::kAddrWire, s.dns2);
        *len = 4 + dsi_wire::kRecordWire;
        return 0;
      }
    }
  }
  *result = simlink::kResultUnknownService;
  return 0;
}

int transport(uint8_t service, uint16_t message, const void* payload, size_t len, int32_t* result,
              void* answer, size_t cap, size_t* answer_len, std::chrono::milliseconds) {
  FakeModem* m = g_modem;
  if (m == nullptr) return simlink::kErrNotConnected;
  // The event is picked up under the lock but raised after its release, because a handler that
  // sends a request of its own comes back here and needs the lock.
  int event = 0;
  int r = 0;
  {
    std::lock_guard<std::mutex> l(m->lock_);
    // Logged before it is served, so count() includes refused requests too.
    m->state_.requests.emplace_back(service, message);
    r = serve(m->state_, service, message, payload, len, result, answer, cap, answer_len);
    if (service == simlink::kServiceDsi && message == dsi_wire::kStartCall) event = m->state_.event_in_start;
    if (service == simlink::kServiceDsi && message == dsi_wire::kStopCall) event = m->state_.event_in_stop;
  }
  // handled by the layer before the requester sees its answer
  if (event != 0) m->call_event(event);
  return r;
}

void no_sleep(int) {}

}  // namespace

FakeModem::FakeModem() {
  for (int i = 1; i < 9; ++i) state_.profiles[i].context = i;
  g_handles = 0;
  // Set before the transport goes in, which turns requests away while this is null.
  g_modem = this;
  modem_link::set_transport_for_test(transport);
  ks_modem_reset_for_test(no_sleep);
}

FakeModem::~FakeModem() {
  // Work still queued is finished while the state exists; the pointer is cleared last, after the
  // transport has been taken out.
  modem_link::drain();
  ks_modem_reset_for_test(nullptr);
  modem_link::set_transport_for_test(nullptr);
  g_modem = nullptr;
}

FakeModem* FakeModem::instance() { return g_modem; }

int FakeModem::count(int service, int message) {
  std::lock_guard<std::mutex> l(lock_);
  int n = 0;
  for (auto& r : state_.requests) n += r.first == service && r.second == message ? 1 : 0;
  return n;
}

// Sends just the indication: state_.reg stays as it was, so a later serving-system query still
// answers the old value unless the test changes that too.
void FakeModem::registration(int state) {
  nas_serving_system_ind_msg_v01 ind{};
  ind.serving_system.registration_state = static_cast<nas_registration_state_enum_type_v01>(state);
  uint8_t buf[512];
  qmi_codec::Writer w{buf, sizeof buf};
  qmi_codec::io(w, ind);
  modem_link::inject(simlink::kServiceNas, QMI_NAS_SERVING_SYSTEM_IND_V01, buf, w.size());
  modem_link::drain();
}

void FakeModem::service_down(int service) {
  modem_link::inject(static_cast<uint8_t>(service), modem_link::kIndServiceDown, nullptr, 0);
  modem_link::drain();
}

// Raises the event on every handle given out, stopped calls included. Handle 2 with event 5 is
// sent as 02 00 00 00 05 and twelve zeros; one drain then covers them all.
void FakeModem::call_event(int event) {
  for (int h = 1; h <= g_handles; ++h) {
    uint8_t p[17] = {};
    p[0] = static_cast<uint8_t>(h);
    p[4] = static_cast<uint8_t>(event);
    modem_link::inject(simlink::kServiceDsi, dsi_wire::kEvent, p, sizeof p);
  }
  modem_link::drain();
}

}  // namespace iottest
