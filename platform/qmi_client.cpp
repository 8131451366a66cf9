// The QMI client substitute: clients in a fixed pool, requests packed by the message codecs.
#include "platform/qmi_client.h"

#include <cstring>
#include <mutex>

#include "platform/modem_link.h"
#include "platform/qmi_codec.h"
#include "platform/simlink.h"

// Keeps up to kQmiMaxClients clients in one static pool and turns calls on them into requests over
// modem_link. A service object from the getters goes into create, which fills a free slot, hands
// out its address as the handle and subscribes on_indication to the slot's service. A synchronous
// request finds its two codecs by service and message id, encodes, waits and decodes into the
// caller's record. Indications come the other way, through on_indication to the callbacks stored
// in the slots. g_lock guards the pool and the object table and is dropped before a request or a
// callback runs.
struct qmi_idl_service_object {
  uint8_t service;  // simlink service id
  int32_t major;
  int32_t minor;
  int32_t tool;
};

// One pool slot. While in_use is false the other fields are leftovers of the last client. create
// fills the slot by position, so a change to the field order has to be made there too.
struct qmi_client_struct {
  bool in_use;
  bool notifier;
  uint8_t service;
  qmi_idl_service_object_type object;
  qmi_client_ind_cb ind_cb;
  void* ind_data;
  qmi_client_error_cb err_cb;
  void* err_data;
  qmi_client_notify_cb notify_cb;
  void* notify_data;
};

namespace {

std::mutex g_lock;
qmi_client_struct g_clients[kQmiMaxClients];
// The getters address this table by fixed index, so the order has to stay DMS, UIM, NAS, WDS.
qmi_idl_service_object g_objects[] = {
    {simlink::kServiceDms, 0, 0, 0},
    {simlink::kServiceUim, 0, 0, 0},
    {simlink::kServiceNas, 0, 0, 0},
    {simlink::kServiceWds, 0, 0, 0},
};

// Two calls for one service return the same pointer, and the versions of the later call replace
// the earlier ones.
qmi_idl_service_object_type object(int index, int32_t major, int32_t minor, int32_t tool) {
  std::lock_guard<std::mutex> l(g_lock);
  g_objects[index].major = major;
  g_objects[index].minor = minor;
  g_objects[index].tool = tool;
  return &g_objects[index];
}

// Call with g_lock held. The range test comes before in_use, so a pointer outside the pool is
// refused without being read.
bool valid_locked(qmi_client_type h) {
  return h != nullptr && h >= g_clients && h < g_clients + kQmiMaxClients && h->in_use;
}

// Runs on the delivery thread. The callbacks are copied out first: an error callback releases
// its client, which takes the lock again.
void on_indication(uint8_t service, uint16_t indication, const uint8_t* payload, size_t len) {
  // Pairs the address of the real slot, which callbacks need as their handle, with a copy of its
  // fields that can be read without the lock.
  struct Call {
    qmi_client_type h;
    qmi_client_struct c;
  };
  Call calls[kQmiMaxClients];
  int n = 0;
  {
    std::lock_guard<std::mutex> l(g_lock);
    for (qmi_client_struct& c : g_clients) {
      if (c.in_use && c.service == service) calls[n++] = Call{&c, c};
    }
  }
  static uint8_t copy[modem_link::kMaxIndication];  // delivery thread only
  for (int i = 0; i < n; ++i) {
    const qmi_client_struct& c = calls[i].c;
    // The service-down notice ends in this branch and is not passed to ind_cb. A client with both
    // callbacks gets the error first, then the count change.
    if (indication == modem_link::kIndServiceDown) {
      if (c.err_cb != nullptr) c.err_cb(calls[i].h, QMI_SERVICE_ERR, c.err_data);
      if (c.notify_cb != nullptr)
        c.notify_cb(calls[i].h, c.object, QMI_CLIENT_SERVICE_COUNT_DEC, c.notify_data);
    } else if (c.ind_cb != nullptr && !c.notifier && len <= sizeof copy) {
      // Copied anew for each client: ind_cb gets a writable buffer, and what one client changes
      // must not show up in the next one's data. A payload longer than the buffer is not
      // delivered.
      std::memcpy(copy, payload, len);
      c.ind_cb(calls[i].h, indication, copy, static_cast<unsigned>(len), c.ind_data);
    }
  }
}

// Shared by normal clients and notifiers. Once the arguments pass, *out is null on every failure.
qmi_client_error_type create(qmi_idl_service_object_type obj, bool notifier, qmi_client_ind_cb ind_cb,
                             void* ind_data, qmi_client_type* out) {
  if (obj == nullptr || out == nullptr) return QMI_INVALID_ARG_ERR;
  *out = nullptr;
  if (!modem_link::available()) return QMI_INTERNAL_ERR;
  std::lock_guard<std::mutex> l(g_lock);
  for (qmi_client_struct& c : g_clients) {
    if (c.in_use) continue;
    // Replaces the whole slot, so the error and notify callbacks of an earlier client do not carry
    // over.
    c = qmi_client_struct{true,     notifier, obj->service, obj,     ind_cb,
                          ind_data, nullptr,  nullptr,      nullptr, nullptr};
    *out = &c;
    // g_lock is still held, so an indication arriving on the delivery thread waits until the slot
    // is complete. The lock is not recursive: on_indication must not be called from inside
    // subscribe.
    modem_link::subscribe(obj->service, on_indication);
    return QMI_NO_ERR;
  }
  // The pool is full: with 16 clients in use, the 17th request ends here.
  return QMI_INTERNAL_ERR;
}

}  // namespace

qmi_idl_service_object_type dms_get_service_object_internal_v01(int32_t major, int32_t minor, int32_t tool) {
  return object(0, major, minor, tool);
}
qmi_idl_service_object_type uim_get_service_object_internal_v01(int32_t major, int32_t minor, int32_t tool) {
  return object(1, major, minor, tool);
}
qmi_idl_service_object_type nas_get_service_object_internal_v01(int32_t major, int32_t minor, int32_t tool) {
  return object(2, major, minor, tool);
}
qmi_idl_service_object_type wds_get_service_object_internal_v01(int32_t major, int32_t minor, int32_t tool) {
  return object(3, major, minor, tool);
}

qmi_client_error_type qmi_client_init_instance(qmi_idl_service_object_type service_obj, uint32_t,
                                               qmi_client_ind_cb ind_cb, void* ind_cb_data,
                                               qmi_client_os_params*, uint32_t,
                                               qmi_client_type* user_handle) {
  // The instance id, the OS parameters and the timeout have no effect.
  return create(service_obj, false, ind_cb, ind_cb_data, user_handle);
}

qmi_client_error_type qmi_client_notifier_init(qmi_idl_service_object_type service_obj, qmi_client_os_params*,
                                               qmi_client_type* user_handle) {
  return create(service_obj, true, nullptr, nullptr, user_handle);
}

qmi_client_error_type qmi_client_send_msg_sync(qmi_client_type user_handle, unsigned int msg_id,
                                               void* req_c_struct, unsigned int req_c_struct_len,
                                               void* resp_c_struct, unsigned int resp_c_struct_len,
                                               unsigned int timeout_msecs) {
  uint8_t service = 0;
  {
    // The lock covers only this lookup. Holding it while waiting for the modem would stall the
    // other client calls and the indications.
    std::lock_guard<std::mutex> l(g_lock);
    if (!valid_locked(user_handle) || user_handle->notifier) return QMI_INVALID_ARG_ERR;
    service = user_handle->service;
  }
  const qmi_codec::Codec* req = qmi_codec::find(service, static_cast<uint16_t>(msg_id), qmi_codec::kRequest);
  const qmi_codec::Codec* resp =
      qmi_codec::find(service, static_cast<uint16_t>(msg_id), qmi_codec::kResponse);
  // The sizes have to be checked before the codecs run: decode clears and fills resp->size bytes
  // and is not told how long the caller's buffer is.
  if (req == nullptr || resp == nullptr || req_c_struct == nullptr || resp_c_struct == nullptr ||
      req_c_struct_len < req->size || resp_c_struct_len < resp->size) {
    return QMI_INVALID_ARG_ERR;
  }
  // Thread-local: requests of several threads run at once, each with its own buffers.
  thread_local uint8_t out[simlink::kMaxPayload];
  thread_local uint8_t in[simlink::kMaxPayload];
  int n = req->encode(req_c_struct, out, sizeof out);
  if (n < 0) return QMI_INVALID_ARG_ERR;
  int32_t result = 0;
  size_t got = 0;
  int r = modem_link::request(service, static_cast<uint16_t>(msg_id), out, static_cast<size_t>(n), &result,
                              in, sizeof in, &got, std::chrono::milliseconds(timeout_msecs));
  if (r == simlink::kErrTimeout) return QMI_TIMEOUT_ERR;
  if (r != 0 || result != 0) return QMI_INTERNAL_ERR;
  // Success means that the exchange and the decoding worked. The modem's own verdict is in the
  // record's resp field, which the caller still has to check.
  if (resp->decode(in, got, resp_c_struct) != 0) return QMI_INTERNAL_ERR;
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_message_decode(qmi_client_type user_handle,
                                                qmi_idl_type_of_message_type req_resp_ind,
                                                unsigned int message_id, const void* p_src,
                                                unsigned int src_length, void* p_dst,
                                                unsigned int dst_length) {
  uint8_t service = 0;
  {
    std::lock_guard<std::mutex> l(g_lock);
    if (!valid_locked(user_handle)) return QMI_INVALID_ARG_ERR;
    service = user_handle->service;
  }
  qmi_codec::Kind kind = req_resp_ind == QMI_IDL_INDICATION ? qmi_codec::kIndication
                         : req_resp_ind == QMI_IDL_RESPONSE ? qmi_codec::kResponse
                                                            : qmi_codec::kRequest;
  const qmi_codec::Codec* c = qmi_codec::find(service, static_cast<uint16_t>(message_id), kind);
  // A null source is accepted with length 0: a request without fields decodes from nothing, while
  // other messages then fail in the Reader.
  if (c == nullptr || p_dst == nullptr || dst_length < c->size || (p_src == nullptr && src_length > 0)) {
    return QMI_INVALID_ARG_ERR;
  }
  return c->decode(static_cast<const uint8_t*>(p_src), src_length, p_dst) == 0 ? QMI_NO_ERR
                                                                               : QMI_INTERNAL_ERR;
}

qmi_client_error_type qmi_client_register_error_cb(qmi_client_type user_handle, qmi_client_error_cb err_cb,
                                                   void* err_cb_data) {
  std::lock_guard<std::mutex> l(g_lock);
  if (!valid_locked(user_handle)) return QMI_INVALID_ARG_ERR;
  user_handle->err_cb = err_cb;
  user_handle->err_data = err_cb_data;
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_register_notify_cb(qmi_client_type user_handle,
                                                    qmi_client_notify_cb notify_cb, void* notify_cb_data) {
  std::lock_guard<std::mutex> l(g_lock);
  // Notifiers only; an error callback, in contrast, can be set on either sort of client.
  if (!valid_locked(user_handle) || !user_handle->notifier) return QMI_INVALID_ARG_ERR;
  user_handle->notify_cb = notify_cb;
  user_handle->notify_data = notify_cb_data;
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_release(qmi_client_type user_handle) {
  std::lock_guard<std::mutex> l(g_lock);
  if (!valid_locked(user_handle)) return QMI_INVALID_ARG_ERR;
  // Freeing the slot is enough to stop later deliveries, since on_indication skips slots not in
  // use. The subscription to the service stays.
  user_handle->in_use = false;
  return QMI_NO_ERR;
}
