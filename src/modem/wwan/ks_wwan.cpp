// The WWAN data call: one record per profile, driven through the data-service interface, with
// the call's status tracked from the platform's events and reported to one handler.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "modem/qmi/ks_qmi.h"
#include "platform/dsi_netctrl.h"

namespace {

struct ks_qos_info_t {
  uint32_t flow_id;
};

// One profile's call. The record's address is given to the platform as the event callback's user
// data, so records must stay in place, which the static array ensures.
struct ks_dsi_call_info_t {
  // Null means the profile has not been prepared; ks_dsi_srvc_hndl_init fills it on first use.
  std::atomic<dsi_hndl_t> handle{nullptr};
  char tech[16];
  char family[16];
  int profile;
  std::atomic<E_KS_WWAN_CALL_STATUS_T> call_status{E_KS_WWAN_CALL_STATUS_IDLE};
  std::mutex mutex;
  std::condition_variable cond;
  ks_qos_info_t qos_info;
};

struct ks_dsi_init_flag_t {
  std::atomic<bool> flag{false};
};

// Handler and context change under one lock, so an event cannot pair a new handler with an old
// context.
struct ks_call_status_cb_t {
  std::mutex lock;
  KS_WWAN_ConnectionStateHandlerFunc_t callback = nullptr;
  void* contextPtr = nullptr;
};

ks_dsi_call_info_t dsi_net_hndl[kKsMaxProfiles];
ks_dsi_init_flag_t ks_dsi_init_flag;
ks_call_status_cb_t ks_call_status_cb_func;
std::mutex g_prepare_lock;  // two threads preparing one profile's handle at once

bool ks_get_dsi_init_flag() { return ks_dsi_init_flag.flag.load(); }

bool profile_ok(int id) {
  if (id < 1 || id > kKsMaxProfiles) {
    KS_LOG(KS_OL_LOG_ERROR, "profileId is invalid, must between 1-8.");
    return false;
  }
  return true;
}

// Profiles count from 1 and the array from 0, so profile 1 is element 0. The caller must have
// checked the range, since nothing is checked here.
ks_dsi_call_info_t& rec(int id) { return dsi_net_hndl[id - 1]; }

// The change is made under the mutex so that a thread waiting on the condition cannot miss it
// between its test and its wait. The notification follows the unlock, so a woken thread does not
// run straight into a held mutex.
void set_status(ks_dsi_call_info_t& r, E_KS_WWAN_CALL_STATUS_T s) {
  {
    std::lock_guard<std::mutex> l(r.mutex);
    r.call_status = s;
  }
  r.cond.notify_all();
}

// Sets a request's transitional state; the state it replaced.
E_KS_WWAN_CALL_STATUS_T enter_transition(ks_dsi_call_info_t& r, E_KS_WWAN_CALL_STATUS_T s) {
  std::lock_guard<std::mutex> l(r.mutex);
  return r.call_status.exchange(s);
}

// A refused request gives the old state back, unless an event has moved it meanwhile.
void leave_transition(ks_dsi_call_info_t& r, E_KS_WWAN_CALL_STATUS_T s, E_KS_WWAN_CALL_STATUS_T before) {
  std::lock_guard<std::mutex> l(r.mutex);
  // Swaps only if the state is still the one the request set. If a start set CONNECTING and an
  // event then made it IDLE, the exchange fails and IDLE stays. The value a failed exchange writes
  // back lands in the local copy s and is dropped.
  r.call_status.compare_exchange_strong(s, before);
}

// The platform's structure takes a non-const pointer, hence the cast. Text parameters use the
// pointer and numeric ones pass null with the number; the result is not reported to the caller.
void set_param(dsi_hndl_t h, dsi_call_info_enum_t id, const char* text, int num) {
  dsi_call_param_value_t v{const_cast<char*>(text), num};
  dsi_set_data_call_param(h, id, &v);
}

// The event number is the index, so the order of the names matters. The table covers 0 to 13;
// other numbers, negative ones included, give the unknown name.
const char* event_name(int evt) {
  static constexpr const char* kNames[] = {
      "DSI_EVT_INVALID",           "DSI_EVT_NET_IS_CONN",
      "DSI_EVT_NET_NO_NET",        "DSI_EVT_PHYSLINK_DOWN_STATE",
      "DSI_EVT_PHYSLINK_UP_STATE", "DSI_EVT_NET_RECONFIGURED",
      "DSI_EVT_QOS_STATUS_IND",    "DSI_EVT_NET_NEWADDR",
      "DSI_EVT_NET_DELADDR",       "DSI_EVT_NET_PARTIAL_CONN",
      "DSI_EVT_NET_HANDOFF",       "DSI_EVT_WDS_CONNECTED",
      "DSI_EVT_NET_NEWMTU",        "DSI_EVT_NET_RECONNECT",
  };
  return evt >= 0 && evt < static_cast<int>(sizeof kNames / sizeof kNames[0]) ? kNames[evt]
                                                                              : "DSI_EVT_UNKNOWN";
}

}  // namespace

// Data-service event, on the platform's thread: "NET_IS_CONN" after a start, "NET_NO_NET" when
// the network drops or a stop completes; both are reported to the handler.
void ks_dsi_net_ev_cb(dsi_hndl_t hndl, void* user_data, dsi_net_evt_t evt, dsi_evt_payload_t* payload) {
  int e = static_cast<int>(evt);
  if (e < 1 || e > 19) return;
  auto* r = static_cast<ks_dsi_call_info_t*>(user_data);
  char suffix[64] = "";
  // The record is updated before the handler runs further down, so a handler that asks for the
  // call state sees the new one.
  if (evt == DSI_EVT_NET_IS_CONN && r != nullptr) set_status(*r, E_KS_WWAN_CALL_STATUS_CONNECTED);
  if (evt == DSI_EVT_NET_NO_NET && r != nullptr) set_status(*r, E_KS_WWAN_CALL_STATUS_IDLE);
  if (evt == DSI_EVT_QOS_STATUS_IND && payload != nullptr && r != nullptr) {
    switch (payload->qos_info.status_evt) {
      case DSI_QOS_ACTIVATED_EV:
        // The flow id is remembered from activation, because the suspended message prints the
        // stored id and not one from its own payload. The release sets it back to 0.
        r->qos_info.flow_id = payload->qos_info.flow_id;
        std::snprintf(suffix, sizeof suffix, " ACTIVATED - QOS Flow ID [0x%lx]",
                      static_cast<unsigned long>(r->qos_info.flow_id));
        break;
      case DSI_QOS_SUSPENDED_EV:
        std::snprintf(suffix, sizeof suffix, " SUSPENDED - QOS Flow ID [0x%lx]",
                      static_cast<unsigned long>(r->qos_info.flow_id));
        break;
      case DSI_QOS_GONE_EV:
        r->qos_info.flow_id = 0;
        std::snprintf(suffix, sizeof suffix, " RELEASED");
        break;
      default: {
        int s = static_cast<int>(payload->qos_info.status_evt);
        // These statuses are accepted without a suffix; other unlisted ones are logged and end the
        // callback here.
        if (s != 4 && s != 5 && s != 6 && s != 16 && s != 17) {
          KS_LOG(KS_OL_LOG_ERROR, "Received unsupported event [%d]", s);
          return;
        }
      }
    }
  }
  // These events are neither printed nor reported. The status updates above have already run by
  // this point, so filtering here does not affect them.
  if (e == 9 || e == 12 || e >= 14) return;
  std::printf("<<< callback received event [%s]%s\r\n", event_name(e), suffix);
  if (evt != DSI_EVT_NET_IS_CONN && evt != DSI_EVT_NET_NO_NET) return;
  KS_WWAN_ConnectionStateHandlerFunc_t cb = nullptr;
  void* ctx = nullptr;
  {
    // The pair is copied under the lock and called after it is released, because a handler that
    // registers another handler would otherwise deadlock on this non-recursive mutex. A replaced
    // handler may therefore still be called once with its old context, which has to outlive such a
    // call.
    std::lock_guard<std::mutex> l(ks_call_status_cb_func.lock);
    cb = ks_call_status_cb_func.callback;
    ctx = ks_call_status_cb_func.contextPtr;
  }
  if (cb == nullptr) return;
  for (int id = 1; id <= kKsMaxProfiles; ++id) {
    // The profile number reported is found by comparing handles, so it depends on the handle
    // having been stored in the record. The status is read afresh for the handler.
    if (rec(id).handle.load() == hndl) {
      cb(id, rec(id).call_status.load(), ctx);
      return;
    }
  }
  KS_LOG(KS_OL_LOG_ERROR, "profileIdx not match.");
}

// Prepares a profile once. The lock is held throughout, so a second thread waits and then finds
// the handle set instead of requesting another. The modem's profiles are put in order first,
// because the handle is then bound to one by its index.
int ks_dsi_srvc_hndl_init(int profile_id) {
  std::lock_guard<std::mutex> l(g_prepare_lock);
  ks_dsi_call_info_t& r = rec(profile_id);
  if (r.handle.load() != nullptr) return 0;
  if (ks_qmi_wds_profile_init() != 0) return -1;
  dsi_hndl_t h = dsi_get_data_srvc_hndl(ks_dsi_net_ev_cb, &r);
  if (h == nullptr) {
    KS_LOG(KS_OL_LOG_ERROR, "get data srvc hndl failed.");
    return -1;
  }
  r.call_status = E_KS_WWAN_CALL_STATUS_IDLE;
  std::snprintf(r.tech, sizeof r.tech, "AUTOMATIC");
  set_param(h, DSI_CALL_INFO_TECH_PREF, nullptr, 0);
  // KS_WWAN_GetIPAddr reads this text to decide how many addresses to ask for; it must agree with
  // the IP version set on the handle.
  std::snprintf(r.family, sizeof r.family, "IP");
  set_param(h, DSI_CALL_INFO_IP_VERSION, nullptr, 4);
  r.profile = profile_id;
  set_param(h, DSI_CALL_INFO_UMTS_PROFILE_IDX, nullptr, profile_id);
  // Stored last, so a non-null handle means that the parameters above have been applied. A failure
  // earlier leaves it null and the next call tries again.
  r.handle = h;
  return 0;
}

int ks_get_wwan_call_state(int profile_id) {
  // An out-of-range number gives 0 without a log line, unlike the check in profile_ok.
  if (profile_id < 1 || profile_id > kKsMaxProfiles) return 0;
  ks_dsi_call_info_t& r = rec(profile_id);
  std::lock_guard<std::mutex> l(r.mutex);
  return r.call_status.load();
}

namespace {
// The checks shared by the operations that prepare the profile's handle.
bool ready(int profile_id) {
  // The order matters: the range check protects the array access, and the flag check keeps a
  // handle from being requested before dsi_init has succeeded. The first successful call for a
  // profile also creates its handle.
  if (!profile_ok(profile_id)) return false;
  if (!ks_get_dsi_init_flag()) {
    KS_LOG(KS_OL_LOG_ERROR, "need exec KS_WWAN_Initialize previous.");
    return false;
  }
  if (ks_dsi_srvc_hndl_init(profile_id) != 0) {
    KS_LOG(KS_OL_LOG_ERROR, "dsi_srvc_hndl_init failed.");
    return false;
  }
  return true;
}
}  // namespace

// Works once until ks_wwan_reset; a second call returns -1 and leaves the records alone. They are
// cleared before dsi_init, so no old handle survives into the new session.
int KS_WWAN_Initialize() {
  if (ks_dsi_init_flag.flag.load()) {
    KS_LOG(KS_OL_LOG_ERROR, "KS_WWAN_Initialize has been initialized!");
    return -1;
  }
  for (ks_dsi_call_info_t& r : dsi_net_hndl) {
    r.handle = nullptr;
    r.tech[0] = r.family[0] = '\0';
    r.profile = 0;
    r.call_status = E_KS_WWAN_CALL_STATUS_IDLE;
    r.qos_info.flow_id = 0;
  }
  int rc = dsi_init(DSI_MODE_GENERAL);
  if (rc != DSI_SUCCESS) {
    KS_LOG(KS_OL_LOG_ERROR, "dsi_init failed, result:%d.", rc);
    return -1;
  }
  // Raised only after dsi_init succeeded, so a failed initialisation can be repeated.
  ks_dsi_init_flag.flag = true;
  return 0;
}

// Needs no prior initialisation. One handler serves the whole module: a new one replaces the last,
// and null turns reporting off.
int KS_WWAN_AddConnStateEventHandler(KS_WWAN_ConnectionStateHandlerFunc_t handler, void* context) {
  std::lock_guard<std::mutex> l(ks_call_status_cb_func.lock);
  ks_call_status_cb_func.callback = handler;
  ks_call_status_cb_func.contextPtr = context;
  return 0;
}

int KS_WWAN_GetAPN(int profile_id, char* apn, size_t apn_len, char* user, size_t user_len, char* password,
                   size_t password_len) {
  // Arguments are checked before ready(), which may create a handle and send requests to the
  // modem.
  if (!profile_ok(profile_id)) return -1;
  if (apn == nullptr || user == nullptr || password == nullptr) {
    KS_LOG(KS_OL_LOG_ERROR, "parameter is invalid, apn is null.");
    return -1;
  }
  if (!ready(profile_id)) return -1;
  return ks_qmi_wds_get_apn(profile_id, apn, apn_len, user, user_len, password, password_len);
}

int KS_WWAN_SetAPN(int profile_id, const char* apn, const char* user, const char* password) {
  if (!profile_ok(profile_id)) return -1;
  if (apn == nullptr) {
    KS_LOG(KS_OL_LOG_ERROR, "parameter is invalid, apn is null.");
    return -1;
  }
  if (user != nullptr && password == nullptr) {
    KS_LOG(KS_OL_LOG_ERROR, "parameter is invalid, password is null.");
    return -1;
  }
  if (!ready(profile_id)) return -1;
  dsi_hndl_t h = rec(profile_id).handle.load();
  // The APN goes to two places: first to the data-service handle, then to the modem's profile
  // through ks_qmi_wds_set_apn. A failure on the way returns at once, and the parameters already
  // set on the handle are not rolled back.
  dsi_call_param_value_t v{const_cast<char*>(apn), static_cast<int>(std::strlen(apn))};
  if (dsi_set_data_call_param(h, DSI_CALL_INFO_APN_NAME, &v) != DSI_SUCCESS) return -1;
  if (user != nullptr) {
    dsi_call_param_value_t u{const_cast<char*>(user), static_cast<int>(std::strlen(user))};
    if (dsi_set_data_call_param(h, DSI_CALL_INFO_USERNAME, &u) != DSI_SUCCESS) return -1;
  }
  if (password != nullptr) {
    dsi_call_param_value_t p{const_cast<char*>(password), static_cast<int>(std::strlen(password))};
    if (dsi_set_data_call_param(h, DSI_CALL_INFO_PASSWORD, &p) != DSI_SUCCESS) return -1;
  }
  return ks_qmi_wds_set_apn(profile_id, apn, user, password);
}

// A return of 0 means the request was accepted, not that the call is up: the state is CONNECTING
// until an event moves it to CONNECTED or IDLE. Only CONNECTED is refused here.
int KS_WWAN_StartDataCall(int profile_id) {
  if (!ready(profile_id)) return -1;
  ks_dsi_call_info_t& r = rec(profile_id);
  if (r.call_status.load() == E_KS_WWAN_CALL_STATUS_CONNECTED) {
    KS_LOG(KS_OL_LOG_ERROR, "profileId:%d has been connected.", profile_id);
    return -1;
  }
  // The transitional state goes first: the platform's event for this request may be handled
  // before the request returns, and must not be overwritten by it.
  E_KS_WWAN_CALL_STATUS_T before = enter_transition(r, E_KS_WWAN_CALL_STATUS_CONNECTING);
  int rc = dsi_start_data_call(r.handle.load());
  if (rc < 0) {
    leave_transition(r, E_KS_WWAN_CALL_STATUS_CONNECTING, before);
    KS_LOG(KS_OL_LOG_ERROR, "dsi_start_data_call failed.result:%d", rc);
    return -1;
  }
  return 0;
}

// There is no state check, so a stop is passed on for an idle profile as well. The state becomes
// IDLE when the NO_NET event arrives, not when this returns; a refused stop puts the earlier state
// back.
int KS_WWAN_StopDataCall(int profile_id) {
  if (!ready(profile_id)) return -1;
  ks_dsi_call_info_t& r = rec(profile_id);
  E_KS_WWAN_CALL_STATUS_T before = enter_transition(r, E_KS_WWAN_CALL_STATUS_DISCONNECTING);
  if (dsi_stop_data_call(r.handle.load()) < 0) {
    leave_transition(r, E_KS_WWAN_CALL_STATUS_DISCONNECTING, before);
    KS_LOG(KS_OL_LOG_ERROR, "dsi_stop_data_call failed.");
    return -1;
  }
  return 0;
}

int KS_WWAN_GetDeviceName(int profile_id, char* name, size_t len) {
  if (!profile_ok(profile_id) || name == nullptr) return -1;
  // This query does not go through ready(), so it creates no handle. A profile that was never
  // prepared is IDLE and is turned away by the state check below.
  if (!ks_get_dsi_init_flag()) return -1;
  if (ks_get_wwan_call_state(profile_id) != E_KS_WWAN_CALL_STATUS_CONNECTED) {
    KS_LOG(KS_OL_LOG_ERROR, "get deviceNamefailed, APN:%d not connected.", profile_id);
    return -1;
  }
  return dsi_get_device_name(rec(profile_id).handle.load(), name, static_cast<int>(len));
}

int KS_WWAN_GetIPAddr(int profile_id, KS_wwan_ip_addr_t* addr) {
  // Cleared before the other checks, so after any failure a caller that passed a structure finds
  // both families marked absent.
  if (addr != nullptr) addr->v4_valid = addr->v6_valid = 0;
  if (!profile_ok(profile_id) || addr == nullptr || !ks_get_dsi_init_flag()) return -1;
  if (ks_get_wwan_call_state(profile_id) != E_KS_WWAN_CALL_STATUS_CONNECTED) return -1;
  ks_dsi_call_info_t& r = rec(profile_id);
  dsi_addr_info_t info[2];
  // Zeroed so that an entry the platform leaves unfilled has address family 0, matches neither
  // branch below and is skipped.
  std::memset(info, 0, sizeof info);
  // Preparation stores "IP", which asks for one entry; two are requested only for "IPV4V6".
  int count = std::strcmp(r.family, "IPV4V6") == 0 ? 2 : 1;
  if (dsi_get_ip_addr(r.handle.load(), info, count) != DSI_SUCCESS) return -1;
  for (int i = 0; i < count; ++i) {
    KS_wwan_ip_info_t* dst = nullptr;
    // The slot follows the family found in the entry, not its position, so a single IPv6 entry
    // fills v6 and leaves v4_valid at 0.
    if (info[i].iface_addr_s.addr.ss_family == AF_INET) {
      dst = &addr->v4;
      addr->v4_valid = 1;
    } else if (info[i].iface_addr_s.addr.ss_family == AF_INET6) {
      dst = &addr->v6;
      addr->v6_valid = 1;
    }
    if (dst == nullptr) continue;
    dst->iface_addr_s = info[i].iface_addr_s.addr;
    dst->gtwy_addr_s = info[i].gtwy_addr_s.addr;
    dst->dnsp_addr_s = info[i].dnsp_addr_s.addr;
    dst->dnss_addr_s = info[i].dnss_addr_s.addr;
  }
  return 0;
}

void ks_wwan_reset() {
  // Lowered first so that calls checking the flag are refused while the records are cleared. The
  // texts and profile numbers stay until the next KS_WWAN_Initialize clears them.
  ks_dsi_init_flag.flag = false;
  for (ks_dsi_call_info_t& r : dsi_net_hndl) {
    r.handle = nullptr;
    r.call_status = E_KS_WWAN_CALL_STATUS_IDLE;
  }
  KS_WWAN_AddConnStateEventHandler(nullptr, nullptr);
  dsi_reset_for_test();
}
