// The modem: its QMI services (identity, SIM, registration, serving cell, 3GPP profiles) and data
// calls on the platform socket, and its AT interpreter on the smd7 pty, with an NV store that
// outlives restarts of the unit.
//
// Scenarios ("iot-sim ctl model modem ..."):
//   reg home|roaming|searching|denied|none   registration (indicated at once)
//   sim present|absent|slow MS               SIM card; slow answers UIM requests after MS
//   imsi DIGITS | iccid DIGITS | imei DIGITS identities
//   mnc3 0|1                                 MNC with the PCS digit
//   drop                                     the network drops the data call
//   connect-delay MS                         start of a call to CONNECTED
//   at on|silent                             AT interpreter answers or stays silent
//   echo 0|1                                 AT echo
//   nv ITEM VALUE | efs PATH VALUE           NV item / EFS file value
//   stick 0|1                                writes of NV items and EFS files take effect
//   cgdcont-dup N                            PDP context N listed twice
//   profile N CTX                            3GPP profile N holds PDP context CTX
//   down dms|uim|nas|wds                     the QMI service goes down (until "up" or a unit restart)
//   up dms|uim|nas|wds                       the QMI service serves again (new clients only)
//   status                                   key=value lines
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/le.h"
#include "platform/dsi_netctrl.h"
#include "platform/modem_link.h"
#include "platform/qmi_codec.h"
#include "platform/simlink.h"
#include "simulator/identity.h"
#include "simulator/model.h"
#include "simulator/platform_server.h"
#include "simulator/ports.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kAtReplyDelay{30};  // the answer reaches the unit as a read of its own
constexpr milliseconds kRegRepeat{3000};   // serving-system indications are sent unasked
// Time from AT+CFUN=1 to the radio being on. The OK goes out long before that, after
// kAtReplyDelay.
constexpr milliseconds kRadioOnDelay{1500};
// Longest command line kept. Further bytes are dropped until the next '\n', which ends the line
// even when there is no room to store it.
constexpr size_t kAtLine = 256;
// Profiles are numbered 1 to kProfiles, so the array has one element more and index 0 is not used.
constexpr int kProfiles = 8;

// One 3GPP profile. The defaults describe a profile that exists, so all of them are there at
// start; deleting one has to clear exists itself.
struct Profile {
  bool exists = true;
  int context = 0;
  std::string apn = "cmnet";
  std::string user;
  std::string pass;
};

// The state of one data call handle. used means the unit holds the handle, connecting that a start
// is pending until due, connected that the call is up; due counts only while connecting is set.
struct Call {
  bool used = false;
  int profile = 1;
  std::string apn;
  std::string user;
  bool connected = false;
  bool connecting = false;
  Clock::time_point due{};
};

// A UIM request waiting for its answer. It owns a copy of the payload because it is decoded in
// tick(), long after serve_uim() has returned.
struct Deferred {
  sim::PlatformRequest req;
  std::vector<uint8_t> payload;
  Clock::time_point due;
};

// The whole state of the modem, shared by the QMI handlers, the AT interpreter and the scenario
// commands. What one of them changes, the others see on their next request: AT+CFUN=0, for
// instance, makes NAS report no registration.
struct Modem {
  // identity and SIM
  std::string imei = "861234567890123";
  std::string iccid = "89860012345678901234";
  std::string imsi = "460001234567890";
  std::string sn = "MG2307150012345";
  bool sim_present = true;
  int sim_delay_ms = 0;
  // network
  int reg = 1;  // QMI registration state (5 roaming)
  // Off after AT+CFUN=0. reg keeps its value meanwhile, so the scenario's registration is back
  // once the radio is on again.
  bool radio = true;
  bool mnc3 = false;
  int mcc = 460;
  int mnc = 0;
  int rsrp = -95;
  int csq = 23;
  // Holds a meaningful time only while radio_coming is set.
  Clock::time_point radio_on_due{};
  bool radio_coming = false;
  // Starts at the clock's epoch, so the first tick with a client connected sends an indication
  // without waiting for kRegRepeat.
  Clock::time_point next_reg_ind{};
  // data
  Profile profiles[kProfiles + 1];
  // Indexed by the handle given to the unit, from 1 to kDsiMaxHandles; slot 0 is never handed out.
  Call calls[kDsiMaxHandles + 1];
  int connect_delay_ms = 300;
  int starts = 0;
  int stops = 0;
  int drops = 0;
  // AT
  bool at_on = true;
  bool echo = true;
  bool stick = true;
  std::string line;
  // Answers not yet sent, each with the time it is due.
  std::vector<std::pair<Clock::time_point, std::string>> at_out;
  int at_commands = 0;
  // NV store
  std::string nv5596 = "0000";
  std::string nv850 = "0001";
  std::string qos = "01";
  std::string ims = "00";
  int nvburs = 0;
  // The PDP contexts that at+cgdcont? lists, in this order and possibly with duplicates. The list
  // is separate from Profile::context: deleting a context here leaves the profiles as they are.
  std::vector<int> contexts{1, 2, 3};
  // Counts accepted AT writes, also those that stick 0 keeps from taking effect.
  int nv_writes = 0;
  std::vector<Deferred> deferred;
  // Indexed by service number, not by position in kQmiServices.
  bool down[simlink::kServiceCount] = {};
};
Modem m;

// The two paths efs_file() knows. They are compared whole and with case, so the quoted path in
// at+efsrw must match exactly.
const char* const kQosPath = "/nv/item_files/modem/mmode/ue_usage_setting";
const char* const kImsPath = "/nv/item_files/ims/IMS_enable";

// Service needs the radio, a SIM and a registration state of 1 (home) or 5 (roaming). With reg 1
// and the SIM absent this is false, though m.reg still says 1.
bool registered() { return m.radio && m.sim_present && (m.reg == 1 || m.reg == 5); }

// --- QMI helpers -------------------------------------------------------------------------------
template <class T>
bool decode(const uint8_t* p, size_t len, T* out) {
  // Zeroed first, so that a field the reader does not fill, such as the valid flag of an optional
  // one, reads as 0 and not as leftover stack content.
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  qmi_codec::Reader r{p, len};
  qmi_codec::io(r, *out);
  return r.ok();
}

// Encodes msg into out, which must have room for kMaxPayload bytes. *len is set only on success. A
// QMI error inside the message still returns kResultOk here: the request was served, and its
// refusal travels in the response.
template <class T>
int32_t answer(T& msg, uint8_t* out, size_t* len) {
  qmi_codec::Writer w{out, simlink::kMaxPayload};
  qmi_codec::io(w, msg);
  if (!w.ok()) return simlink::kResultBadRequest;
  *len = w.size();
  return simlink::kResultOk;
}

// Marks the response itself as failed. The caller still passes it to answer(), so that the unit
// gets a full QMI response carrying the error.
void fail(qmi_response_type_v01& r, qmi_error_type_v01 e) {
  r.result = QMI_RESULT_FAILURE_V01;
  r.error = e;
}

// Cuts s to cap - 1 characters and terminates it, so a long scenario value cannot run past the
// message field.
void copy(char* dst, size_t cap, const std::string& s) { std::snprintf(dst, cap, "%s", s.c_str()); }

// The BCD digit of c. Any other character gives 0xF, the filler nibble.
uint8_t nib(char c) { return static_cast<uint8_t>(c >= '0' && c <= '9' ? c - '0' : 0xF); }

// Sends the registration to the unit now and moves the next unasked indication to kRegRepeat from
// here, so an indication caused by a change also restarts the period.
void indicate_reg() {
  nas_serving_system_ind_msg_v01 ind{};
  // Without radio or SIM the state sent is 0, whatever the scenario chose. The states that are not
  // service, such as 2 (searching), are passed on unchanged.
  ind.serving_system.registration_state =
      static_cast<nas_registration_state_enum_type_v01>(m.radio && m.sim_present ? m.reg : 0);
  uint8_t buf[512];
  qmi_codec::Writer w{buf, sizeof buf};
  qmi_codec::io(w, ind);
  sim::platform_indicate(simlink::kServiceNas, QMI_NAS_SERVING_SYSTEM_IND_V01, buf, w.size());
  m.next_reg_ind = Clock::now() + kRegRepeat;
}

// The event record is 17 bytes: the handle in bytes 0 to 3 and the event in 4 to 7, both
// little-endian, with the rest left zero.
void dsi_event(int handle, dsi_net_evt_t evt) {
  uint8_t p[17] = {};
  put_le32(p, static_cast<uint32_t>(handle));
  put_le32(p + 4, static_cast<uint32_t>(evt));
  sim::platform_indicate(simlink::kServiceDsi, dsi_wire::kEvent, p, sizeof p);
}

// Ends the calls that are up or still connecting and tells the unit of each one. The handles stay
// used, so the unit can start a call again on the same handle; idle handles get no event.
void drop_calls() {
  for (int h = 1; h <= kDsiMaxHandles; ++h) {
    Call& c = m.calls[h];
    if (c.used && (c.connected || c.connecting)) {
      c.connected = c.connecting = false;
      dsi_event(h, DSI_EVT_NET_NO_NET);
      ++m.drops;
    }
  }
}

// Calls are dropped before the registration is indicated, so their end is raised first. A change
// from home to roaming keeps them, as both states give service.
void set_reg(int state) {
  m.reg = state;
  if (!registered()) drop_calls();
  indicate_reg();
}

// --- services -------------------------------------------------------------------------------
int32_t serve_dms(const sim::PlatformRequest& req, const uint8_t*, size_t, uint8_t* out, size_t* len, void*) {
  if (req.message != QMI_DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01) return simlink::kResultUnknownMessage;
  dms_get_device_serial_numbers_resp_msg_v01 r{};
  // Only the IMEI is marked valid; the other serial numbers of the response stay absent.
  r.imei_valid = 1;
  copy(r.imei, sizeof r.imei, m.imei);
  return answer(r, out, len);
}

// The ICCID as the card file holds it: two digits a byte, the first one in the low nibble.
// "898600" gives 98 68 00. With an odd number of digits the last high nibble is the filler 0xF.
std::vector<uint8_t> ef_iccid() {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < m.iccid.size(); i += 2) {
    uint8_t lo = nib(m.iccid[i]);
    uint8_t hi = i + 1 < m.iccid.size() ? nib(m.iccid[i + 1]) : 0xF;
    b.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return b;
}

// The IMSI as the card file holds it: a length byte, a byte with the first digit and the parity,
// then swapped digit pairs. "460001234567890" gives 08 49 06 00 21 43 65 87 09.
std::vector<uint8_t> ef_imsi() {
  std::vector<uint8_t> b{0};
  const std::string& s = m.imsi;
  // The first digit goes into the high nibble. The low nibble is 9 for an odd number of digits and
  // 1 for an even one, so 15 digits starting with 4 give 0x49. An empty IMSI gives 0xF1.
  b.push_back(static_cast<uint8_t>((s.empty() ? 0xF : nib(s[0])) << 4 | (s.size() % 2 == 1 ? 0x9 : 0x1)));
  for (size_t i = 1; i < s.size(); i += 2) {
    uint8_t lo = nib(s[i]);
    uint8_t hi = i + 1 < s.size() ? nib(s[i + 1]) : 0xF;
    b.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // The length does not count its own byte, and is known only now that all digits are in.
  b[0] = static_cast<uint8_t>(b.size() - 1);
  return b;
}

// Reads a SIM file from the state at the moment of answering. It serves both the direct path and
// tick(), so a card removed while a slow request waits makes that request fail as not ready.
int32_t uim_answer(const uint8_t* p, size_t n, uint8_t* out, size_t* len) {
  uim_read_transparent_req_msg_v01 q;
  if (!decode(p, n, &q)) return simlink::kResultBadRequest;
  uim_read_transparent_resp_msg_v01 r{};
  std::vector<uint8_t> content;
  if (!m.sim_present) {
    fail(r.resp, QMI_ERR_DEVICE_NOT_READY_V01);
  } else if (q.file_id.file_id == 0x2FE2) {
    content = ef_iccid();
  } else if (q.file_id.file_id == 0x6F07) {
    content = ef_imsi();
  } else {
    fail(r.resp, QMI_ERR_SIM_FILE_NOT_FOUND_V01);
  }
  // r starts zeroed, which is the success value, so content is filled in only when no branch above
  // called fail().
  if (r.resp.result == QMI_RESULT_SUCCESS_V01) {
    r.read_result_valid = 1;
    r.read_result.content_len = static_cast<uint32_t>(content.size());
    std::memcpy(r.read_result.content, content.data(), content.size());
  }
  return answer(r, out, len);
}

int32_t serve_uim(const sim::PlatformRequest& req, const uint8_t* p, size_t n, uint8_t* out, size_t* len,
                  void*) {
  if (req.message != QMI_UIM_READ_TRANSPARENT_REQ_V01) return simlink::kResultUnknownMessage;
  // A slow SIM: the request is queued and tick() answers it when due. It is not decoded until
  // then, so even a malformed one is refused only after the delay.
  if (m.sim_delay_ms > 0) {
    m.deferred.push_back(
        Deferred{req, std::vector<uint8_t>(p, p + n), Clock::now() + milliseconds(m.sim_delay_ms)});
    return sim::kAnswerLater;
  }
  return uim_answer(p, n, out, len);
}

int32_t serve_nas(const sim::PlatformRequest& req, const uint8_t*, size_t, uint8_t* out, size_t* len, void*) {
  switch (req.message) {
    case QMI_NAS_GET_SERVING_SYSTEM_REQ_V01: {
      nas_get_serving_system_resp_msg_v01 r{};
      bool reg = registered();
      r.serving_system.registration_state =
          static_cast<nas_registration_state_enum_type_v01>(m.radio && m.sim_present ? m.reg : 0);
      // The network is named only while registered; searching or denied reports the bare state
      // without a PLMN.
      if (reg) {
        r.current_plmn_valid = 1;
        r.current_plmn.mobile_country_code = static_cast<uint16_t>(m.mcc);
        r.current_plmn.mobile_network_code = static_cast<uint16_t>(m.mnc);
        copy(r.current_plmn.network_description, sizeof r.current_plmn.network_description, "China Mobile");
        r.mnc_includes_pcs_digit_valid = 1;
        r.mnc_includes_pcs_digit.mnc_includes_pcs_digit = m.mnc3 ? 1 : 0;
      }
      return answer(r, out, len);
    }
    case QMI_NAS_GET_SIGNAL_STRENGTH_REQ_V01: {
      nas_get_signal_strength_resp_msg_v01 r{};
      r.signal_strength.sig_strength = registered() ? -70 : -125;
      r.error_rate_valid = 1;
      r.error_rate_len = 1;
      // RSRP is left out without service, while the signal strength is still reported, at a very
      // low level.
      r.lte_rsrp_valid = registered() ? 1 : 0;
      r.lte_rsrp = static_cast<int16_t>(registered() ? m.rsrp : 0);
      return answer(r, out, len);
    }
    case QMI_NAS_GET_CELL_LOCATION_INFO_REQ_V01: {
      nas_get_cell_location_info_resp_msg_v01 r{};
      if (registered()) {
        char mcc[8];
        char mnc[8];
        // The remainder keeps the code to three digits, and the padding makes sure each index read
        // below holds a digit.
        std::snprintf(mcc, sizeof mcc, "%03d", m.mcc % 1000);
        std::snprintf(mnc, sizeof mnc, m.mnc3 ? "%03d" : "%02d", m.mnc % 1000);
        r.lte_intra_valid = 1;
        // The PLMN is packed as swapped BCD: MCC digits 2 and 1, then MNC digit 3 and MCC digit 3,
        // then MNC digits 2 and 1. 460 with the two-digit MNC 00 gives 64 F0 00, F standing for
        // the missing third digit; with mnc3 set it gives 64 00 00.
        r.lte_intra.plmn[0] = static_cast<uint8_t>(nib(mcc[1]) << 4 | nib(mcc[0]));
        r.lte_intra.plmn[1] = static_cast<uint8_t>((m.mnc3 ? nib(mnc[2]) : 0xF) << 4 | nib(mcc[2]));
        r.lte_intra.plmn[2] = static_cast<uint8_t>(nib(mnc[1]) << 4 | nib(mnc[0]));
        r.lte_intra.tac = 0x2A3B;
        r.lte_intra.serving_cell_id = 0x01F2;
        r.lte_intra.global_cell_id = 0x0B5E01F2;
      }
      return answer(r, out, len);
    }
    default:
      return simlink::kResultUnknownMessage;
  }
}

int32_t serve_wds(const sim::PlatformRequest& req, const uint8_t* p, size_t n, uint8_t* out, size_t* len,
                  void*) {
  // Must be tested before m.profiles[i] is read, since the index comes from the unit. The checks
  // below rely on || stopping at the first true operand.
  auto valid = [](int i) { return i >= 1 && i <= kProfiles; };
  switch (req.message) {
    case QMI_WDS_GET_PROFILE_SETTINGS_REQ_V01: {
      wds_get_profile_settings_req_msg_v01 q;
      if (!decode(p, n, &q)) return simlink::kResultBadRequest;
      wds_get_profile_settings_resp_msg_v01 r{};
      int i = q.profile.profile_index;
      if (!valid(i) || !m.profiles[i].exists) {
        fail(r.resp, QMI_ERR_INVALID_PROFILE_V01);
      } else {
        const Profile& pr = m.profiles[i];
        r.pdp_context_valid = 1;
        r.pdp_context = static_cast<uint8_t>(pr.context);
        r.apn_name_valid = r.username_valid = r.password_valid = 1;
        copy(r.apn_name, sizeof r.apn_name, pr.apn);
        copy(r.username, sizeof r.username, pr.user);
        copy(r.password, sizeof r.password, pr.pass);
      }
      return answer(r, out, len);
    }
    case QMI_WDS_DELETE_PROFILE_REQ_V01: {
      wds_delete_profile_req_msg_v01 q;
      if (!decode(p, n, &q)) return simlink::kResultBadRequest;
      wds_delete_profile_resp_msg_v01 r{};
      int i = q.profile.profile_index;
      if (!valid(i) || !m.profiles[i].exists) {
        fail(r.resp, QMI_ERR_INVALID_PROFILE_V01);
      } else {
        // Back to the defaults first, so nothing of the old APN, user or password is left in the
        // slot; the defaults say exists, hence the next line.
        m.profiles[i] = Profile{};
        m.profiles[i].exists = false;
      }
      return answer(r, out, len);
    }
    case QMI_WDS_CREATE_PROFILE_REQ_V01: {
      wds_create_profile_req_msg_v01 q;
      if (!decode(p, n, &q)) return simlink::kResultBadRequest;
      wds_create_profile_resp_msg_v01 r{};
      // Takes the lowest free number. All profiles exist at start, so creating one succeeds only
      // after a delete: with profile 3 deleted, the new one is 3 again.
      int i = 1;
      while (i <= kProfiles && m.profiles[i].exists) ++i;
      if (i > kProfiles) {
        fail(r.resp, QMI_ERR_INTERNAL_V01);
      } else {
        m.profiles[i] = Profile{};
        // Without a context in the request the profile takes its own number as context. The APN
        // begins as the default and changes only through the modify request.
        m.profiles[i].context = q.pdp_context_valid != 0 ? q.pdp_context : i;
        r.profile = wds_profile_identifier_type_v01{WDS_PROFILE_TYPE_3GPP_V01, static_cast<uint8_t>(i)};
      }
      return answer(r, out, len);
    }
    case QMI_WDS_MODIFY_PROFILE_SETTINGS_REQ_V01: {
      wds_modify_profile_settings_req_msg_v01 q;
      if (!decode(p, n, &q)) return simlink::kResultBadRequest;
      wds_modify_profile_settings_resp_msg_v01 r{};
      int i = q.profile.profile_index;
      if (!valid(i) || !m.profiles[i].exists) {
        fail(r.resp, QMI_ERR_INVALID_PROFILE_V01);
      } else {
        // Only fields marked valid are changed. A valid but empty one clears the setting.
        if (q.apn_name_valid != 0) m.profiles[i].apn = q.apn_name;
        if (q.username_valid != 0) m.profiles[i].user = q.username;
        if (q.password_valid != 0) m.profiles[i].pass = q.password;
      }
      return answer(r, out, len);
    }
    default:
      return simlink::kResultUnknownMessage;
  }
}

void put_addr(uint8_t* w, const uint8_t ip[4]) {
  w[0] = 1;
  w[1] = AF_INET;
  w[2] = 0;
  std::memset(w + 3, 0, 16);
  std::memcpy(w + 3, ip, 4);
}

int32_t serve_dsi(const sim::PlatformRequest& req, const uint8_t* p, size_t n, uint8_t* out, size_t* len,
                  void*) {
  // Handled ahead of the rest because it is the one request that carries no handle. The lowest
  // unused slot is reset and given out, and it stays taken until unit_started() clears it; with
  // none left the result is 1.
  if (req.message == dsi_wire::kGetHandle) {
    for (int h = 1; h <= kDsiMaxHandles; ++h) {
      if (!m.calls[h].used) {
        m.calls[h] = Call{};
        m.calls[h].used = true;
        put_le32(out, static_cast<uint32_t>(h));
        *len = 4;
        return simlink::kResultOk;
      }
    }
    return 1;
  }
  // The other requests begin with a little-endian handle. It is checked against the range and the
  // used flag before it serves as an index.
  if (n < 4) return simlink::kResultBadRequest;
  uint32_t h = get_le32(p);
  if (h < 1 || h > kDsiMaxHandles || !m.calls[h].used) return 1;
  Call& c = m.calls[h];
  switch (req.message) {
    case dsi_wire::kSetParam: {
      // Fixed part of 14 bytes: handle, parameter id and number of four bytes each, then a
      // two-byte text length. The text follows without a terminator.
      if (n < 14) return simlink::kResultBadRequest;
      int id = static_cast<int>(get_le32(p + 4));
      int num = static_cast<int>(get_le32(p + 8));
      size_t tl = get_le16(p + 12);
      // n is at least 14 here, so the subtraction cannot wrap; the text must lie wholly within the
      // payload.
      if (tl > n - 14) return simlink::kResultBadRequest;
      std::string text(reinterpret_cast<const char*>(p + 14), tl);
      // Ids other than these three are accepted without effect.
      if (id == DSI_CALL_INFO_UMTS_PROFILE_IDX) c.profile = num;
      if (id == DSI_CALL_INFO_APN_NAME) c.apn = text;
      if (id == DSI_CALL_INFO_USERNAME) c.user = text;
      return simlink::kResultOk;
    }
    // Returns at once; the outcome comes as an event from tick() after the connect delay.
    // Registration is judged then and not here, so a start without service also succeeds at first.
    case dsi_wire::kStartCall:
      ++m.starts;
      c.connecting = true;
      c.due = Clock::now() + milliseconds(m.connect_delay_ms);
      return simlink::kResultOk;
    case dsi_wire::kStopCall:
      ++m.stops;
      c.connecting = false;
      c.connected = false;
      // Sent even if no call was up, so the unit gets its event for each stop. This does not count
      // as a drop.
      dsi_event(static_cast<int>(h), DSI_EVT_NET_NO_NET);
      return simlink::kResultOk;
    case dsi_wire::kDeviceName: {
      if (!c.connected) return 1;
      const char name[] = "rmnet_data0";
      // A two-byte little-endian length, then the name without its NUL: 11 characters, so 13 bytes
      // in all.
      out[0] = sizeof name - 1;
      out[1] = 0;
      std::memcpy(out + 2, name, sizeof name - 1);
      *len = 2 + sizeof name - 1;
      return simlink::kResultOk;
    }
    case dsi_wire::kIpAddr: {
      if (!c.connected) return 1;
      static constexpr uint8_t kIface[4] = {10, 64, 12, 7};
      static constexpr uint8_t kGateway[4] = {10, 64, 12, 1};
      static constexpr uint8_t kDns1[4] = {211, 136, 17, 107};
      static constexpr uint8_t kDns2[4] = {211, 136, 20, 203};
      // A little-endian count of 1, then one record of four addresses in fixed order: interface,
      // gateway, first and second DNS server.
      out[0] = 1;
      out[1] = out[2] = out[3] = 0;
      uint8_t* r = out + 4;
      put_addr(r, kIface);
      put_addr(r + dsi_wire::kAddrWire, kGateway);
      put_addr(r + 2 * dsi_wire::kAddrWire, kDns1);
      put_addr(r + 3 * dsi_wire::kAddrWire, kDns2);
      *len = 4 + dsi_wire::kRecordWire;
      return simlink::kResultOk;
    }
    default:
      return simlink::kResultUnknownMessage;
  }
}

// --- AT interpreter --------------------------------------------------------------------------------
std::string field_after(const std::string& cmd, size_t from) {
  // The field ends at a comma, a quote or the line end, or at the end of the string. For
  // "at+nvrw=0,5596" and from 10 it is "5596". from must not exceed the length of cmd; the prefix
  // tests of the callers see to that.
  size_t end = cmd.find_first_of(",\"\r\n", from);
  return cmd.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The first quoted text after position from.
std::string quoted(const std::string& cmd, size_t from) {
  // If from is npos the search finds nothing and the result is empty, which the EFS write below
  // relies on when the value is missing.
  size_t a = cmd.find('"', from);
  if (a == std::string::npos) return "";
  size_t b = cmd.find('"', a + 1);
  return b == std::string::npos ? "" : cmd.substr(a + 1, b - a - 1);
}

// Points into the modem's state, so that AT commands and scenarios read and write the same value;
// null for an item the model does not hold.
std::string* nv_item(const std::string& item) {
  if (item == "5596") return &m.nv5596;
  if (item == "850") return &m.nv850;
  return nullptr;
}

std::string* efs_file(const std::string& path) {
  if (path == kQosPath) return &m.qos;
  if (path == kImsPath) return &m.ims;
  return nullptr;
}

// Carries out one command and returns its answer. The effects take place at once and only the text
// is delayed by the caller. Commands are matched by prefix and with case, so the spelling must be
// as below; anything else gets ERROR.
std::string at_reply(const std::string& cmd) {
  const std::string ok = "\r\nOK\r\n";
  const std::string err = "\r\nERROR\r\n";
  // 99 is the AT value for an unknown signal, given without service.
  if (cmd.rfind("AT+CSQ", 0) == 0) {
    return "\r\n+CSQ: " + std::to_string(registered() ? m.csq : 99) + ",99\r\n" + ok;
  }
  if (cmd.rfind("AT+CFUN=0", 0) == 0) {
    m.radio = false;
    // Cancels a radio start that is still pending; otherwise tick() would turn the radio on again
    // after this command.
    m.radio_coming = false;
    drop_calls();
    indicate_reg();
    return ok;
  }
  if (cmd.rfind("AT+CFUN=1", 0) == 0) {
    // A repeated AT+CFUN=1 does not push the pending start further away, and does nothing if the
    // radio is on.
    if (!m.radio && !m.radio_coming) {
      m.radio_coming = true;
      m.radio_on_due = Clock::now() + kRadioOnDelay;
    }
    return ok;
  }
  if (cmd.rfind("AT+LCTSN", 0) == 0) return "\r\n+LCTSN:\"" + m.sn + "\"\r\n" + ok;
  if (cmd.rfind("AT+CPIN?", 0) == 0)
    return m.sim_present ? "\r\n+CPIN: READY\r\n" + ok : "\r\n+CME ERROR: 10\r\n";
  if (cmd.rfind("AT+PSRAT", 0) == 0)
    return registered() ? "\r\n+PSRAT:FDD LTE\r\n" + ok : "\r\n+PSRAT:NONE\r\n" + ok;
  if (cmd.rfind("AT+RESET", 0) == 0 || cmd.rfind("at+RESET", 0) == 0) {
    drop_calls();
    return ok;
  }
  if (cmd.rfind("at+nvburs=2", 0) == 0) return "\r\nnvburs: " + std::to_string(m.nvburs) + "\r\n" + ok;
  if (cmd.rfind("at+nvburs=0", 0) == 0) {
    m.nvburs = 0;
    return ok;
  }
  if (cmd.rfind("at+cgdcont?", 0) == 0) {
    std::string r = "\r\n";
    for (int c : m.contexts) {
      // The APN is that of the profile whose number equals the context. A context outside 1 to
      // kProfiles, which cgdcont-dup can add, is listed with an empty APN.
      r += "+CGDCONT: " + std::to_string(c) + ",\"IP\",\"" +
           (c >= 1 && c <= kProfiles ? m.profiles[c].apn : "") + "\",\"0.0.0.0\",0,0,0,0\r\n";
    }
    return r + ok;
  }
  if (cmd.rfind("at+cgdcont=", 0) == 0) {
    // The number begins after the 11 characters of the prefix. Only the first match is removed, so
    // a context listed twice needs two commands: 1,2,2,3 becomes 1,2,3 after at+cgdcont=2. An
    // unknown number also gets OK.
    int n = std::atoi(cmd.c_str() + 11);
    for (size_t i = 0; i < m.contexts.size(); ++i) {
      if (m.contexts[i] == n) {
        m.contexts.erase(m.contexts.begin() + static_cast<long>(i));
        break;
      }
    }
    return ok;
  }
  if (cmd.rfind("at+nvrw=0,", 0) == 0) {
    std::string* v = nv_item(field_after(cmd, 10));
    return v != nullptr ? "\r\n$NVRW:\"" + *v + "\"\r\n" + ok : err;
  }
  if (cmd.rfind("at+nvrw=1,", 0) == 0) {
    std::string* v = nv_item(field_after(cmd, 10));
    if (v == nullptr) return err;
    ++m.nv_writes;
    // With stick 0 the write is still counted and answered with OK; only reading the item back
    // shows that it did not take effect.
    if (m.stick) *v = quoted(cmd, 10);
    return ok;
  }
  if (cmd.rfind("at+efsrw=0,0,", 0) == 0) {
    std::string* v = efs_file(quoted(cmd, 12));
    return v != nullptr ? "\r\n$EFSRW:" + *v + "\r\n" + ok : err;
  }
  if (cmd.rfind("at+efsrw=1,0,", 0) == 0) {
    std::string path = quoted(cmd, 12);
    std::string* v = efs_file(path);
    if (v == nullptr) return err;
    ++m.nv_writes;
    // find(path) plus its size is the closing quote of the path, so the search starts just behind
    // it and lands on the opening quote of the value. Searching from the path itself would take
    // the wrong pair of quotes.
    size_t after = cmd.find('"', cmd.find(path) + path.size() + 1);
    if (m.stick) *v = quoted(cmd, after);
    return ok;
  }
  return err;
}

// Gathers bytes into lines, since a command may arrive split over several reads or several may
// come in one. State is kept in m.line between calls; '\n' ends a command and stays part of it.
void on_at_bytes(int, const uint8_t* data, size_t len, void*) {
  for (size_t i = 0; i < len; ++i) {
    char ch = static_cast<char>(data[i]);
    if (m.line.size() < kAtLine) m.line.push_back(ch);
    if (ch != '\n') continue;
    std::string cmd = m.line;
    m.line.clear();
    // Only command lines are interpreted; other bytes on the channel are dropped as a modem does.
    if (cmd.size() < 2 || !((cmd[0] == 'A' || cmd[0] == 'a') && (cmd[1] == 'T' || cmd[1] == 't'))) continue;
    // Counted before the silent check, so the status shows that the unit tried even when it got no
    // answer.
    ++m.at_commands;
    // A silent interpreter also does not carry the command out: at_reply() is never reached.
    if (!m.at_on) continue;
    // The echo leaves at once, ahead of the answer, which waits in at_out for tick().
    if (m.echo) sim::port_send(sim::kPortSmd7, cmd.data(), cmd.size());
    m.at_out.emplace_back(Clock::now() + kAtReplyDelay, at_reply(cmd));
  }
}

// --- model -------------------------------------------------------------------------------------
// The QMI services a scenario can take down, by their names in "down"/"up".
struct QmiService {
  const char* name;
  uint8_t service;
  sim::ServiceFn serve;
};
// DSI is not in this table, so a scenario cannot take it down.
const QmiService kQmiServices[] = {{"dms", simlink::kServiceDms, serve_dms},
                                   {"uim", simlink::kServiceUim, serve_uim},
                                   {"nas", simlink::kServiceNas, serve_nas},
                                   {"wds", simlink::kServiceWds, serve_wds}};

// Serves the service again (after "down"); the unit's clients of it stay lost until it makes new
// ones, as on the module, where a restarted service means new clients.
void service_up(const QmiService& s) {
  m.down[s.service] = false;
  sim::platform_register(s.service, s.serve, nullptr);
}

bool start(const sim::World&) {
  const sim::Identity& id = sim::identity();
  m.imei = id.imei;
  m.iccid = id.iccid;
  m.imsi = id.imsi;
  m.sn = id.sn;
  // Each profile starts with the context of its own number; the default of 0 would match none of
  // the listed contexts.
  for (int i = 1; i <= kProfiles; ++i) m.profiles[i].context = i;
  for (const QmiService& s : kQmiServices) service_up(s);
  sim::platform_register(simlink::kServiceDsi, serve_dsi, nullptr);
  return sim::port_listen(sim::kPortSmd7, on_at_bytes, nullptr) == 0;
}

// The earliest moment at which tick() has work. Every timer that tick() looks at must be
// considered here, or its work could come late.
Clock::time_point due() {
  Clock::time_point t = sim::kNotDue;
  for (const auto& a : m.at_out) t = std::min(t, a.first);
  for (const Deferred& d : m.deferred) t = std::min(t, d.due);
  if (m.radio_coming) t = std::min(t, m.radio_on_due);
  for (int h = 1; h <= kDsiMaxHandles; ++h) {
    const Call& c = m.calls[h];
    if (c.used && c.connecting) t = std::min(t, c.due);
  }
  // The repeat counts only with a client connected, the same condition as in tick(), so a modem
  // nobody listens to causes no wake-ups.
  if (sim::platform_client_count() > 0) t = std::min(t, m.next_reg_ind);
  return t;
}

void tick(Clock::time_point now) {
  for (size_t i = 0; i < m.at_out.size();) {
    if (m.at_out[i].first <= now) {
      // A reference into at_out, valid only until the erase below. After erasing, i stays put
      // because the next element has moved into its place.
      const std::string& r = m.at_out[i].second;
      sim::port_send(sim::kPortSmd7, r.data(), r.size());
      m.at_out.erase(m.at_out.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  for (size_t i = 0; i < m.deferred.size();) {
    if (m.deferred[i].due <= now) {
      uint8_t out[simlink::kMaxPayload];
      size_t len = 0;
      int32_t rc = uim_answer(m.deferred[i].payload.data(), m.deferred[i].payload.size(), out, &len);
      sim::platform_answer(m.deferred[i].req, rc, out, len);
      m.deferred.erase(m.deferred.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  // Done before the calls are looked at, so a call due in the same tick already finds the radio
  // on.
  if (m.radio_coming && m.radio_on_due <= now) {
    m.radio_coming = false;
    m.radio = true;
    indicate_reg();
  }
  for (int h = 1; h <= kDsiMaxHandles; ++h) {
    Call& c = m.calls[h];
    if (!c.used || !c.connecting || c.due > now) continue;
    c.connecting = false;
    // Service is judged at the end of the delay. A call started with the radio off and a 300 ms
    // delay fails, even though the radio would return 1500 ms after AT+CFUN=1.
    if (registered()) {
      c.connected = true;
      dsi_event(h, DSI_EVT_NET_IS_CONN);
    } else {
      dsi_event(h, DSI_EVT_NET_NO_NET);
    }
  }
  if (now >= m.next_reg_ind && sim::platform_client_count() > 0) indicate_reg();
}

void unit_started(int) {
  // The unit's handles and calls end with it; the modem, its SIM and its NV stay.
  for (Call& c : m.calls) c = Call{};
  // Answers still waiting belong to the unit that has ended; the new one must not receive them,
  // nor have its first command joined to half a line of the old one.
  m.at_out.clear();
  m.deferred.clear();
  m.line.clear();
  // A restarted unit comes up with a modem whose services run again.
  for (const QmiService& s : kQmiServices) {
    if (m.down[s.service]) service_up(s);
  }
}

// A scenario that is understood replies and returns from its branch. An unknown word or a refused
// argument falls out of the chain to the usage text and -1.
int control(int argc, char** argv, char* out, size_t cap, size_t* len) {
  auto reply = [&](const std::string& s) {
    *len = static_cast<size_t>(std::snprintf(out, cap, "%s", s.c_str()));
    // snprintf returns the length it wanted to write, so a cut reply is brought back to what out
    // really holds.
    if (*len >= cap) *len = cap > 0 ? cap - 1 : 0;
  };
  std::string cmd = argc > 0 ? argv[0] : "";
  std::string a = argc > 1 ? argv[1] : "";
  std::string b = argc > 2 ? argv[2] : "";
  if (cmd == "reg") {
    static const struct {
      const char* name;
      int state;
    } kStates[] = {{"none", 0}, {"home", 1}, {"searching", 2}, {"denied", 3}, {"roaming", 5}};
    for (const auto& s : kStates) {
      if (a == s.name) {
        set_reg(s.state);
        reply("ok\n");
        return 0;
      }
    }
  } else if (cmd == "sim" && (a == "present" || a == "absent" || a == "slow")) {
    // slow also puts the card in. present and absent clear the delay for new requests, while those
    // already queued keep their due time.
    m.sim_present = a != "absent";
    m.sim_delay_ms = a == "slow" ? std::atoi(b.c_str()) : 0;
    if (!m.sim_present) drop_calls();
    indicate_reg();
    reply("ok\n");
    return 0;
  } else if ((cmd == "imsi" || cmd == "iccid" || cmd == "imei") && !a.empty()) {
    (cmd == "imsi" ? m.imsi : cmd == "iccid" ? m.iccid : m.imei) = a;
    reply("ok\n");
    return 0;
  } else if (cmd == "mnc3") {
    m.mnc3 = a == "1";
    reply("ok\n");
    return 0;
  } else if (cmd == "drop") {
    drop_calls();
    reply("ok\n");
    return 0;
  } else if (cmd == "connect-delay") {
    // Applies to calls started from now on; a pending one keeps its due time.
    m.connect_delay_ms = std::atoi(a.c_str());
    reply("ok\n");
    return 0;
  } else if (cmd == "at") {
    m.at_on = a != "silent";
    reply("ok\n");
    return 0;
  } else if (cmd == "echo") {
    m.echo = a == "1";
    reply("ok\n");
    return 0;
  } else if (cmd == "nv" && nv_item(a) != nullptr) {
    *nv_item(a) = b;
    reply("ok\n");
    return 0;
  } else if (cmd == "efs" && efs_file(a) != nullptr) {
    *efs_file(a) = b;
    reply("ok\n");
    return 0;
  } else if (cmd == "stick") {
    // Governs AT writes only. The nv and efs scenarios above set the value regardless, and do not
    // count in nv_writes.
    m.stick = a != "0";
    reply("ok\n");
    return 0;
  } else if (cmd == "cgdcont-dup") {
    int n = std::atoi(a.c_str());
    // Inserts at index n, which in the initial list 1,2,3 is just behind context n: for 2 the list
    // becomes 1,2,2,3. A number outside the list's size goes to the front.
    m.contexts.insert(m.contexts.begin() + (n >= 1 && n <= static_cast<int>(m.contexts.size()) ? n : 0), n);
    reply("ok\n");
    return 0;
  } else if (cmd == "profile") {
    int i = std::atoi(a.c_str());
    if (i >= 1 && i <= kProfiles) {
      // Brings a deleted profile back as well, with the default APN left by the delete.
      m.profiles[i].exists = true;
      m.profiles[i].context = std::atoi(b.c_str());
      reply("ok\n");
      return 0;
    }
  } else if (cmd == "down" || cmd == "up") {
    for (const QmiService& s : kQmiServices) {
      if (a != s.name) continue;
      if (cmd == "up") {
        service_up(s);
      } else if (!m.down[s.service]) {
        m.down[s.service] = true;
        sim::platform_indicate(s.service, modem_link::kIndServiceDown, nullptr, 0);
        sim::platform_register(s.service, nullptr, nullptr);
      }
      reply("ok\n");
      return 0;
    }
  } else if (cmd == "status") {
    std::string down;
    for (const QmiService& q : kQmiServices) {
      if (m.down[q.service]) down += std::string(down.empty() ? "" : ",") + q.name;
    }
    int connected = 0;
    for (const Call& c : m.calls) connected += c.used && c.connected ? 1 : 0;
    std::string s =
        "reg=" + std::to_string(m.reg) + "\nradio=" + std::to_string(m.radio ? 1 : 0) +
        "\nsim=" + std::to_string(m.sim_present ? 1 : 0) + "\nconnected=" + std::to_string(connected) +
        "\nstarts=" + std::to_string(m.starts) + "\nstops=" + std::to_string(m.stops) +
        "\ndrops=" + std::to_string(m.drops) + "\napn=" + m.profiles[1].apn +
        "\nprofile3=" + std::to_string(m.profiles[3].context) + "\nnv850=" + m.nv850 + "\nims=" + m.ims +
        "\ncontexts=" + std::to_string(m.contexts.size()) + "\nnv_writes=" + std::to_string(m.nv_writes) +
        "\nat_commands=" + std::to_string(m.at_commands) + "\ndown=" + down + "\n";
    reply(s);
    return 0;
  }
  reply(
      "usage: "
      "reg|sim|imsi|iccid|imei|mnc3|drop|connect-delay|at|echo|nv|efs|stick|cgdcont-dup|profile|down|up|"
      "status\n");
  // Reached by unknown commands and by known ones whose argument did not fit, such as a profile
  // number outside 1 to kProfiles.
  return -1;
}

void stop() {
  // Takes back all five handlers that start() registered, DSI included; for a service that is
  // already down this changes nothing in m.down.
  for (uint8_t s : {simlink::kServiceDms, simlink::kServiceUim, simlink::kServiceNas, simlink::kServiceWds,
                    simlink::kServiceDsi}) {
    sim::platform_register(s, nullptr, nullptr);
  }
}

const sim::Model kModem = {"modem", start, tick, unit_started, control, stop, nullptr, due};

}  // namespace

SIM_MODEL(kModem)
