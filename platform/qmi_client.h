// Our QMI client interface: the calls of the modem platform's QMI client library that the modem
// services layer uses, with their results, over the platform socket. A client belongs to one
// service; indications and the service-down notice reach its callbacks on the delivery thread
// (platform/modem_link.h).
#pragma once

#include <cstdint>

#include "platform/qmi_msgs.h"

struct qmi_client_struct;
struct qmi_idl_service_object;
using qmi_client_type = qmi_client_struct*;
using qmi_idl_service_object_type = const qmi_idl_service_object*;
using qmi_client_error_type = int;

inline constexpr qmi_client_error_type QMI_NO_ERR = 0;
inline constexpr qmi_client_error_type QMI_INTERNAL_ERR = -1;
inline constexpr qmi_client_error_type QMI_SERVICE_ERR = -2;
inline constexpr qmi_client_error_type QMI_TIMEOUT_ERR = -3;
inline constexpr qmi_client_error_type QMI_INVALID_ARG_ERR = -4;
inline constexpr uint32_t QMI_CLIENT_INSTANCE_ANY = 0xFFFF;
// Clients of all services that may exist at once.
inline constexpr int kQmiMaxClients = 16;

enum qmi_idl_type_of_message_type { QMI_IDL_REQUEST = 0, QMI_IDL_RESPONSE = 1, QMI_IDL_INDICATION = 2 };
enum qmi_client_notify_event_type { QMI_CLIENT_SERVICE_COUNT_INC = 0, QMI_CLIENT_SERVICE_COUNT_DEC = 1 };

struct qmi_client_os_params {
  int unused;
};

using qmi_client_ind_cb = void (*)(qmi_client_type user_handle, unsigned int msg_id, void* ind_buf,
                                   unsigned int ind_buf_len, void* ind_cb_data);
using qmi_client_error_cb = void (*)(qmi_client_type user_handle, qmi_client_error_type error,
                                     void* err_cb_data);
using qmi_client_notify_cb = void (*)(qmi_client_type user_handle, qmi_idl_service_object_type service_obj,
                                      qmi_client_notify_event_type service_event, void* notify_cb_data);

// Service objects (IDL major, minor, tool versions are recorded, not checked).
qmi_idl_service_object_type dms_get_service_object_internal_v01(int32_t major, int32_t minor, int32_t tool);
qmi_idl_service_object_type uim_get_service_object_internal_v01(int32_t major, int32_t minor, int32_t tool);
qmi_idl_service_object_type nas_get_service_object_internal_v01(int32_t major, int32_t minor, int32_t tool);
qmi_idl_service_object_type wds_get_service_object_internal_v01(int32_t major, int32_t minor, int32_t tool);

qmi_client_error_type qmi_client_init_instance(qmi_idl_service_object_type service_obj, uint32_t instance_id,
                                               qmi_client_ind_cb ind_cb, void* ind_cb_data,
                                               qmi_client_os_params* os_params, uint32_t timeout,
                                               qmi_client_type* user_handle);
// req and resp are the records of msg_id (qmi_msgs.h); resp is cleared and filled.
qmi_client_error_type qmi_client_send_msg_sync(qmi_client_type user_handle, unsigned int msg_id,
                                               void* req_c_struct, unsigned int req_c_struct_len,
                                               void* resp_c_struct, unsigned int resp_c_struct_len,
                                               unsigned int timeout_msecs);
qmi_client_error_type qmi_client_message_decode(qmi_client_type user_handle,
                                                qmi_idl_type_of_message_type req_resp_ind,
                                                unsigned int message_id, const void* p_src,
                                                unsigned int src_length, void* p_dst,
                                                unsigned int dst_length);
qmi_client_error_type qmi_client_register_error_cb(qmi_client_type user_handle, qmi_client_error_cb err_cb,
                                                   void* err_cb_data);
qmi_client_error_type qmi_client_notifier_init(qmi_idl_service_object_type service_obj,
                                               qmi_client_os_params* os_params, qmi_client_type* user_handle);
qmi_client_error_type qmi_client_register_notify_cb(qmi_client_type user_handle,
                                                    qmi_client_notify_cb notify_cb, void* notify_cb_data);
qmi_client_error_type qmi_client_release(qmi_client_type user_handle);
