// Creation of the QMI clients on first use, and their loss when a service goes down.
#include <atomic>
#include <chrono>

#include "modem/qmi/ks_qmi.h"
#include "platform/clock.h"

// The clients; null = none. The initialised flags stay set after a service went down, so a
// lost client is never created again: every later request of that service fails.
std::atomic<qmi_client_type> qmi_dms_svc_client{nullptr};
// Atomic because a service-down callback can empty a client while a request is fetching it.
std::atomic<qmi_client_type> uim_qmi_service_client{nullptr};
std::atomic<qmi_client_type> nas_qmi_service_client{nullptr};
std::atomic<qmi_client_type> wds_qmi_service_client{nullptr};
// A flag is set only after a successful creation, so a failed one leaves it false and the next
// call tries again. Flag set with a null client means the service was lost.
std::atomic<bool> qmi_dms_init_flag{false};
std::atomic<bool> qmi_uim_init_flag{false};
std::atomic<bool> qmi_nas_init_flag{false};
std::atomic<bool> qmi_wds_init_flag{false};

// Defined by the NAS part: the serving-system indication handler.
void unsolicited_system_change_ind(qmi_client_type handle, unsigned int msg_id, void* ind_buf,
                                   unsigned int ind_buf_len, void* ind_cb_data);

namespace {

constexpr uint32_t kInitTimeout = 4;
constexpr int kRetryPauseMs = 1000;
constexpr int kDmsAttempts = 3;

// Replacement for the real pause; null selects platform::sleep_ms.
std::atomic<void (*)(int)> g_sleep{nullptr};
// Slot 0 belongs to DMS, 1 to UIM, 2 to NAS and 3 to WDS. The handles are kept so that a retry or
// a reset can release them.
std::atomic<qmi_client_type> g_notifiers[4] = {};
qmi_client_os_params g_os_params{};

// What create needs to know about one service. The client and flag are references, so create
// writes straight to the globals above.
struct Service {
  const char* tag;
  std::atomic<qmi_client_type>& client;
  std::atomic<bool>& flag;
  qmi_idl_service_object_type (*object)(int32_t, int32_t, int32_t);
  int32_t minor;
  qmi_client_ind_cb ind_cb;
  qmi_client_error_cb err_cb;
  int notifier_slot;
};

// The exchange hands the handle to one caller only, so this and ks_qmi_reset_clients cannot both
// release it. The service's flag is left set on purpose: create and ks_qmi_dms_client_init then
// refuse a new client.
void drop(const char* tag, std::atomic<qmi_client_type>& client) {
  qmi_client_type h = client.exchange(nullptr);
  if (h != nullptr) qmi_client_release(h);
  KS_LOG(KS_OL_LOG_ERROR, "QMI %s service is down.", tag);
}

// UIM, NAS and WDS: a notifier first, then two attempts 1 s apart (and 1 s after the second
// failure); the error callback must be registered or the client is given back.
int create(const Service& s) {
  if (s.flag.load()) return s.client.load() != nullptr ? 0 : -1;
  qmi_idl_service_object_type obj = s.object(1, s.minor, 6);
  if (obj == nullptr) KS_LOG(KS_OL_LOG_ERROR, "[%s] qmi %s_qmi_client_service_object is null.", s.tag, s.tag);
  // An earlier call that failed after making its notifier left it in the slot. It is released here
  // so that repeated failures do not pile up notifiers.
  qmi_client_type old = g_notifiers[s.notifier_slot].exchange(nullptr);
  if (old != nullptr) qmi_client_release(old);
  qmi_client_type notifier = nullptr;
  // Without a notifier no client is attempted, unlike DMS, where the notifier is optional.
  if (qmi_client_notifier_init(obj, &g_os_params, &notifier) != QMI_NO_ERR) {
    KS_LOG(KS_OL_LOG_ERROR, "[%s] notifier init failed.", s.tag);
    return -1;
  }
  g_notifiers[s.notifier_slot] = notifier;
  qmi_client_type h = nullptr;
  qmi_client_error_type rc = QMI_INTERNAL_ERR;
  for (int i = 0; i < 2; ++i) {
    rc = qmi_client_init_instance(obj, QMI_CLIENT_INSTANCE_ANY, s.ind_cb, nullptr, &g_os_params, kInitTimeout,
                                  &h);
    if (rc == QMI_NO_ERR) break;
    ks_qmi_sleep_ms(kRetryPauseMs);
  }
  if (rc != QMI_NO_ERR) {
    KS_LOG(KS_OL_LOG_ERROR, "[%s] client init failed:%d.", s.tag, rc);
    return -1;
  }
  // Without this callback a service going down would go unnoticed and its dead handle would stay
  // in use, so the client is released. The flag is still false, and a later call starts over.
  if (qmi_client_register_error_cb(h, s.err_cb, nullptr) != QMI_NO_ERR) {
    qmi_client_release(h);
    s.client = nullptr;
    return -1;
  }
  // The client is stored before the flag. In the other order a second caller could see the flag
  // set with a null client and take the service for lost.
  s.client = h;
  s.flag = true;
  return 0;
}

}  // namespace

// These callbacks are registered with a null context, so each service has its own function to tell
// which client to drop.
void dms_sys_down_evt_handlers(qmi_client_type, qmi_client_error_type, void*) {
  drop("dms", qmi_dms_svc_client);
}
void uim_sys_down_evt_handlers(qmi_client_type, qmi_client_error_type, void*) {
  drop("uim", uim_qmi_service_client);
}
void nas_sys_down_evt_handlers(qmi_client_type, qmi_client_error_type, void*) {
  drop("nas", nas_qmi_service_client);
}
void wds_sys_down_evt_handlers(qmi_client_type, qmi_client_error_type, void*) {
  drop("wds", wds_qmi_service_client);
}

// Only logs. A returning service does not clear the initialised flag, so its client is not created
// again.
void dms_sys_up_handler(qmi_client_type, qmi_idl_service_object_type, qmi_client_notify_event_type event,
                        void*) {
  switch (event) {
    case QMI_CLIENT_SERVICE_COUNT_INC:
      KS_LOG(KS_OL_LOG_INFO, "QMI dms service is back up.");
      break;
    case QMI_CLIENT_SERVICE_COUNT_DEC:
      KS_LOG(KS_OL_LOG_INFO, "QMI dms service is down.");
      break;
    default:
      KS_LOG(KS_OL_LOG_INFO, "Recvd unsupported event from QCCI notifier.");
  }
}

// The pointer is loaded once, so the test and the call agree even if the hook changes between
// them.
void ks_qmi_sleep_ms(int ms) {
  void (*fn)(int) = g_sleep.load();
  if (fn != nullptr) {
    fn(ms);
  } else {
    platform::sleep_ms(ms);
  }
}

// DMS: up to three attempts with a pause before each retry; then the error callback and a
// notifier for the service's up and down notices.
int ks_qmi_dms_client_init() {
  if (qmi_dms_init_flag.load()) return qmi_dms_svc_client.load() != nullptr ? 0 : -1;
  qmi_idl_service_object_type obj = dms_get_service_object_internal_v01(1, 57, 6);
  qmi_client_type h = nullptr;
  qmi_client_error_type rc = QMI_INTERNAL_ERR;
  for (int i = 0; i < kDmsAttempts; ++i) {
    // The pause comes before a retry only: three failures sleep twice, 2 seconds in all, and the
    // last failure returns at once.
    if (i > 0) ks_qmi_sleep_ms(kRetryPauseMs);
    rc = qmi_client_init_instance(obj, QMI_CLIENT_INSTANCE_ANY, nullptr, nullptr, &g_os_params, kInitTimeout,
                                  &h);
    if (rc == QMI_NO_ERR) break;
  }
  if (rc != QMI_NO_ERR) {
    KS_LOG(KS_OL_LOG_ERROR, "[DMS] client init failed:%d.", rc);
    return -1;
  }
  qmi_client_register_error_cb(h, dms_sys_down_evt_handlers, nullptr);
  qmi_client_type notifier = nullptr;
  // A failure here does not fail the creation; only the up and down log lines are lost.
  if (qmi_client_notifier_init(obj, &g_os_params, &notifier) == QMI_NO_ERR) {
    g_notifiers[0] = notifier;
    qmi_client_register_notify_cb(notifier, dms_sys_up_handler, nullptr);
  }
  // Client before flag, for the same reason as in create.
  qmi_dms_svc_client = h;
  qmi_dms_init_flag = true;
  return 0;
}

int ks_qmi_uim_client_init() {
  // Static, so the description is built once; its references stay valid because they name globals.
  // The null indication callback means UIM indications are not handled.
  static const Service s{"uim",
                         uim_qmi_service_client,
                         qmi_uim_init_flag,
                         uim_get_service_object_internal_v01,
                         54,
                         nullptr,
                         uim_sys_down_evt_handlers,
                         1};
  return create(s);
}
int ks_qmi_nas_client_init() {
  // The only service here with an indication callback: registration changes reach the NAS part
  // through it.
  static const Service s{
      "nas", nas_qmi_service_client,        qmi_nas_init_flag,         nas_get_service_object_internal_v01,
      158,   unsolicited_system_change_ind, nas_sys_down_evt_handlers, 2};
  return create(s);
}
int ks_qmi_wds_client_init() {
  static const Service s{"wds",
                         wds_qmi_service_client,
                         qmi_wds_init_flag,
                         wds_get_service_object_internal_v01,
                         110,
                         nullptr,
                         wds_sys_down_evt_handlers,
                         3};
  return create(s);
}

// The getters can return null even after a successful init call, if the service goes down in
// between.
qmi_client_type get_qmi_dms_svc_client() { return qmi_dms_svc_client.load(); }
qmi_client_type get_qmi_uim_svc_client() { return uim_qmi_service_client.load(); }
qmi_client_type get_qmi_nas_svc_client() { return nas_qmi_service_client.load(); }
qmi_client_type get_qmi_wds_svc_client() { return wds_qmi_service_client.load(); }

void ks_qmi_reset_clients() {
  for (auto* c :
       {&qmi_dms_svc_client, &uim_qmi_service_client, &nas_qmi_service_client, &wds_qmi_service_client}) {
    qmi_client_type h = c->exchange(nullptr);
    if (h != nullptr) qmi_client_release(h);
  }
  for (auto& n : g_notifiers) {
    qmi_client_type h = n.exchange(nullptr);
    if (h != nullptr) qmi_client_release(h);
  }
  // Unlike drop, a reset clears the flags too. With the flags still set and the clients gone, each
  // init call would return -1 for good.
  qmi_dms_init_flag = qmi_uim_init_flag = qmi_nas_init_flag = qmi_wds_init_flag = false;
}

void ks_modem_reset_for_test(void (*sleep_ms)(int)) {
  g_sleep = sleep_ms;
  ks_wwan_reset();
  ks_qmi_reset_clients();
  ks_qmi_dms_reset();
  ks_qmi_nas_reset();
  ks_qmi_wds_reset();
}
