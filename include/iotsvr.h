/*
 * iotsvr.h - the operations libIotSvr.so offers its host process (the launcher).
 *
 * Everything declared here has C linkage and default visibility; everything else in the
 * library is hidden. include/iotsvr.map lists the same names for the linker and must be kept
 * in step (a unit test compares the two with the library's dynamic symbol table).
 *
 * Results follow the service's convention: 1 success, 0 failure, unless a comment says other.
 */
#ifndef IOTSVR_H
#define IOTSVR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IOTSVR_API __attribute__((visibility("default")))

/* Broker settings, packed in this order: host, port, keep-alive, user name, password. */
#pragma pack(push, 1)
typedef struct mqtt_conf {
  char hostip[64];    /* zero-terminated host name or address */
  uint16_t port;      /* TCP port */
  int32_t keepalive;  /* seconds */
  char user_name[32]; /* zero-terminated */
  char user_pass[32]; /* zero-terminated; never logged */
} mqtt_conf;
#pragma pack(pop)

/* One acceleration sample: x, y, z in g; the fourth value carries no reading and is 0. */
typedef struct iot_gsensor_info {
  float x, y, z;
  float t;
} iot_gsensor_info;

/* One rotation-rate sample: x, y, z in radians per second. */
typedef struct iot_gyroscope_info {
  float x, y, z;
} iot_gyroscope_info;

/* GPS fix as the facade reports it; the caller fills the record with 0xFF bytes first (the gap
 * is not written). Padding is explicit so the layout is the same on every target. */
typedef struct iot_gps_info_t {
  int32_t course;     /* course over ground, whole degrees */
  int32_t snr_sum;    /* sum of the four strongest satellites' SNR, dB-Hz */
  uint32_t reserved0; /* 0 */
  float speed;        /* speed over ground, whole km/h */
  float altitude;     /* whole metres, negative below sea level */
  uint32_t pad0;      /* alignment of the doubles, not written */
  double longitude;   /* degrees, west negative */
  double latitude;    /* degrees, south negative */
  uint8_t gap[32];    /* not written */
  uint32_t reserved1; /* 0 */
  uint32_t reserved2; /* 0 */
  int32_t satellites; /* used in the fix; 0 when the GPS is off or fewer than 3 are used */
} iot_gps_info_t;

/* Strong satellites (SNR above 20) of the latest satellite-view report, texts as received. */
typedef struct gps_snr_item_t {
  char prn[16];
  char snr[16];
} gps_snr_item_t;
typedef struct gps_snr_list_t {
  int32_t count;
  gps_snr_item_t item[32];
} gps_snr_list_t;

typedef void (*cloud_msg_handler)(const char* topic, const uint8_t* payload, int len);
typedef int (*frame_handler)(const uint8_t* data, int len);

/* The device operations table: the one seam between the service's logic and its transports.
 * Slot order is part of the ABI. */
typedef struct dev_opencpu_t {
  int (*init)(void);                                                 /* 0 */
  int (*deinit)(void);                                               /* 1 */
  int (*mqtt_connect)(mqtt_conf* conf);                              /* 2 */
  int (*mqtt_disconnect)(void);                                      /* 3 */
  int (*mqtt_pub)(const uint8_t* data, int len);                     /* 4 */
  int (*mqtt_post)(const char* topic, const uint8_t* data, int len); /* 5 */
  int (*mqtt_recv_register)(cloud_msg_handler handler);              /* 6 */
  int (*send_to_bluetooth)(const uint8_t* data, int len);            /* 7 */
  int (*send_to_GD32)(const uint8_t* data, int len);                 /* 8 */
  int (*send_to_ECU)(const uint8_t* data, int len);                  /* 9 */
  int (*bluetooth_recv_register)(frame_handler handler);             /* 10 */
  int (*GD32_recv_register)(frame_handler handler);                  /* 11 */
  int (*ECU_recv_register)(frame_handler handler);                   /* 12 */
  int (*get_gsensor_info)(iot_gsensor_info* out);                    /* 13 */
  int (*get_gyroscope_info)(iot_gyroscope_info* out);                /* 14 */
} dev_opencpu_t;

/* ---- entry --------------------------------------------------------------------------- */

/* Runs the start-up sequence and then the supervision loop; never returns. */
IOTSVR_API void call_iotmain(const char* path);
/* 0 loaded from another path, 1 as /iot/lib/libIotSvr.so, 2 as /iot/lib/libIotSvrEx.so */
IOTSVR_API int get_lib_load_iotsvr_name_type(void);
/* 1 once the start-up sequence has passed its last initialisation step. */
IOTSVR_API extern int init_success;
/* String commands: "execute_start", "force_disconnect_bt", "force_reboot_bt",
 * "app_init_success", "set_imei_<digits>". Anything else (and null) is ignored. */
IOTSVR_API void execute_command(const char* text);

/* ---- device operations table ----------------------------------------------------------- */

/* 1 when stored; 0 when a table is already registered (the first one stays). */
IOTSVR_API int dev_opencpu_register(const dev_opencpu_t* table);
/* Calls the registered table's deinit slot and clears the registration; always 1. */
IOTSVR_API int dev_opencpu_unregister(void);
/* Forwarding functions: 0 without a registered table or slot, else the slot's result. */
IOTSVR_API int dev_opencpu_init(void);
IOTSVR_API int dev_opencpu_deinit(void);
IOTSVR_API int dev_mqtt_connect(mqtt_conf* conf);
IOTSVR_API int dev_mqtt_disconnect(void);
IOTSVR_API int dev_mqtt_pub(const uint8_t* data, int len);
IOTSVR_API int dev_mqtt_post(const char* topic, const uint8_t* data, int len);
IOTSVR_API int dev_mqtt_recv_register(cloud_msg_handler handler);
IOTSVR_API int dev_send_to_bluetooth(const uint8_t* data, int len);
IOTSVR_API int dev_send_to_GD32(const uint8_t* data, int len);
IOTSVR_API int dev_send_to_ECU(const uint8_t* data, int len);
IOTSVR_API int dev_bluetooth_recv_register(frame_handler handler);
IOTSVR_API int dev_GD32_recv_register(frame_handler handler);
IOTSVR_API int dev_ECU_recv_register(frame_handler handler);
IOTSVR_API int dev_get_gsensor_info(iot_gsensor_info* out);
IOTSVR_API int dev_get_gyroscope_info(iot_gyroscope_info* out);

/* ---- configuration (section IotCfg of iot/conf/iot.ini) ---------------------------------- */

/* Broker records: 1 when every key was read; 0 at the first absent key. */
IOTSVR_API int get_mqttinfo(mqtt_conf* conf);
IOTSVR_API int get_test_mqttinfo(mqtt_conf* conf);
IOTSVR_API int get_official_mqttinfo(mqtt_conf* conf);
IOTSVR_API int set_domain_name(const char* host);
IOTSVR_API int set_port_number(int port);
IOTSVR_API int set_user_name(const char* name);
IOTSVR_API int set_user_pass(const char* pass);
IOTSVR_API int set_test_domain_name(const char* host);
IOTSVR_API int set_test_port_number(int port);
IOTSVR_API int set_official_domain_name(const char* host);
IOTSVR_API int set_official_port_number(int port);
/* Seconds between telemetry records. */
IOTSVR_API int get_mqtt_report_interval(void);
IOTSVR_API int set_mqtt_report_interval(int seconds);
IOTSVR_API int get_sensor_level(void);
IOTSVR_API int set_sensor_level(int level);
IOTSVR_API int get_gps_interval(void);
IOTSVR_API int set_gps_interval(int seconds);
IOTSVR_API int get_lowpower_threshold(void);
IOTSVR_API int set_lowpower_threshold(int value);
IOTSVR_API int get_backupbattery_interval(void);
IOTSVR_API int set_backupbattery_interval(int value);
IOTSVR_API int get_sleep_interval(void);
IOTSVR_API int set_sleep_interval(int seconds);
/* Supervision cycles without a data call; values below 300 are stored as 300. */
IOTSVR_API int get_lte_reboot_timeout(void);
IOTSVR_API int set_lte_reboot_timeout(int cycles);
/* Seconds; values outside 2..15 are stored as 5. */
IOTSVR_API int get_bt_auth_timeout(void);
IOTSVR_API int set_bt_auth_timeout(int seconds);
/* 0 or 1; values other than 0 and 1 are stored (and read) as 1. */
IOTSVR_API int get_bleauth(void);
IOTSVR_API int get_bt_auth(void);
IOTSVR_API int set_bt_auth(int on);
IOTSVR_API int get_enable_check_nv(void);
IOTSVR_API int set_enable_check_nv(void);

/* ---- cloud link ------------------------------------------------------------------------ */

/* Replays the stored offline messages of /iot/conf/mqtt_offline.bin on the response topic and
 * deletes the file: 0 when it does not exist, else 0 deleted / -1 not deleted. */
IOTSVR_API int check_offline_mqtt_data(void);
/* Appends "WanIP_OK;" or "WanIP_Failed;", then "MQTT_OK" or "MQTT_Failed" (at most 22
 * characters) to the text already in the buffer. */
IOTSVR_API void check_iot_online(char* text);

/* ---- positioning and motion ------------------------------------------------------------ */

/* Fills the record from the fix; 1 when at least 3 satellites are used, else 0. */
IOTSVR_API int iot_get_gps_info(iot_gps_info_t* info);
/* 1 when the strong-satellite list could be built, else 0. */
IOTSVR_API int iot_get_gps_snr_data(gps_snr_list_t* list);
/* Device 0 is the GPS: on 1 switches it on, anything else off; 1. Other devices: 0. */
IOTSVR_API int iot_onoff_pwr(int device, int on);
/* One IMU sample: 1, or 0 (a failed acceleration read gives a zeroed sample). */
IOTSVR_API int iot_get_gsensor_info(iot_gsensor_info* out);
IOTSVR_API int iot_get_gyroscope_info(iot_gyroscope_info* out);
/* Motion sensitivity level (stored and reported only); both 1. */
IOTSVR_API int iot_set_measure_gsensor(int level);
IOTSVR_API int iot_get_measure_gsensor(int* level);
/* Movement and fall events through the host's event callback ("gsensor" / "motion", "stop",
 * "fall", "normal"), with hold-offs; 1 when the event was sent, 0 when held off. */
IOTSVR_API int post_move_alarm_msg(void);
IOTSVR_API int post_move_alarm_stop_msg(void);
IOTSVR_API int post_fall_alarm_msg(void);
IOTSVR_API int post_fall_alarm_normal_msg(void);

/* ---- device facade ----------------------------------------------------------------------- */

/* The host's two callbacks: BLE payloads for the host, and events ("gsensor", "motion"...). */
typedef struct iot_cb_t {
  void (*bt_msg)(const uint8_t* data, int len);
  void (*event_msg)(const char* name, const char* value);
} iot_cb_t;

/* Device bring-up: GPIOs, motion sensor, serial ports, GPS. 1 success, 0 failure. */
IOTSVR_API int init_iot(void);
/* Stores the callbacks (a second call replaces them); 1. */
IOTSVR_API int init_cb(const iot_cb_t* cb);
/* Version text of a type into out (at least 32 bytes): 1 "ardel_v1.0.0", 2 nothing,
 * 3 "iot_ardel_V1.2.2.1-2023.04.10", 4 and 5 "NA" without terminator, 6 "qx413_main_V1.0.0",
 * 7 to 9 "NA". 1 for types 1 to 9, else 0 and nothing written. */
IOTSVR_API int iot_get_ver(int type, char* out);
/* 1 for the power types 5 and 9, else 0. */
IOTSVR_API int iot_get_onoff_pwr(int type);
/* 1, buffer left unchanged (the unit has no readable BLE MAC here). */
IOTSVR_API int iot_get_bt_mac(uint8_t* out);
/* 0: no battery information through the facade. */
IOTSVR_API int iot_get_battery_info(void);
/* Power-on and power-off reasons: the number in the first 8 bytes of the PMIC's reason file,
 * -1 when it cannot be opened, 0 when nothing could be read. */
IOTSVR_API int check_on_reson(void);
IOTSVR_API int check_off_reson(void);
/* Restarts the unit 2 s later from a detached thread. */
IOTSVR_API void reboot_sys(void);
/* Stops the BLE bridge (its data thread ends, MAC waits end); 1. */
IOTSVR_API int free_iot(void);
/* Passes data (1..200 bytes) to the phone over BLE; 1 when it was written to the MCU. */
IOTSVR_API int sent2bt(const uint8_t* data, int len);

/* ---- bike links ------------------------------------------------------------------------ */

/* MCU watchdog: non-zero switches it on (time-out 60 s) and feeds it twice; 0 switches it off.
 * Always 1. */
IOTSVR_API int iot_ctl_mcu_watchdog(int flag);
/* Feeds the MCU watchdog while it is on; 1. */
IOTSVR_API int qp410_timer(void);
/* Request to the MCU with the caller's pending value; the answer's length is its byte 2.
 * dest holds 256 bytes. Bytes copied, 0 without an answer within 2 s. */
IOTSVR_API int read_bluetooth_data(const uint8_t* frame, int len, int pending, uint8_t* dest);
/* Asks the BLE chip for its version and dumps the answer on the console. */
IOTSVR_API void ping_ble_status(void);
/* Writes bytes to the bike-bus port; bytes written, 0 when it is not open. */
IOTSVR_API int write_data_to_lock(const uint8_t* data, int len);
/* Closes the bike-bus port; 1. */
IOTSVR_API int lock_usart_CloseCom(void);
/* One-way bike-bus commands: battery pack 1 standby time (16 bits), main power output on. */
IOTSVR_API int set_bms_standby_time(int value);
IOTSVR_API int enable_mainpower_out(void);

/* ---- BLE bridge ------------------------------------------------------------------------ */

/* The BLE chip's MAC (6 bytes into out): asks the MCU up to three times, 1 s each, while none is
 * known; 1, or 0 with out zeroed. */
IOTSVR_API int get_bt_mac_info(uint8_t* out);
/* The MCU's answer to the get-MAC command (5E 00 0D 0A 00, six MAC bytes, CRC; at least 11
 * bytes): stores bytes 5 to 10 as the MAC and wakes a waiting get_bt_mac_info. */
IOTSVR_API void handle_bt_mac_info(const uint8_t* frame);
/* 1. */
IOTSVR_API int get_bt_name_info(void);
/* Data from the BLE side for the host's BLE callback (iot_cb_t.bt_msg), handed over by the BLE
 * data thread: 1 taken (or dropped while four wait), 0 when longer than 47 bytes or empty. */
IOTSVR_API int bt_msg_arrived_handle(const uint8_t* data, int len);
/* The same as sent2bt. */
IOTSVR_API int forward_date_lte2bt(const uint8_t* data, int len);

/* ---- BLE chip update ------------------------------------------------------------------- */

/* Updates the BLE chip behind the MCU from a DFU package (a ZIP with manifest.json and the
 * .dat/.bin pairs it names): takes /dev/ttyHSL2 from the MCU link for good (until the service
 * restarts), switches the MCU line to the chip's bootloader (up to 3 tries) and sends the images
 * over the port named by port (relative to /dev/, at most 14 characters, e.g. "ttyHSL2").
 * package is a unit path. Runs in the caller's thread for the whole transfer. 0 success, 1
 * failure, 2 the chip reported another offset or CRC than was sent. */
IOTSVR_API int uart_mcu_update(const char* port, const char* package);

/* ---- low power (the host's to start and to feed) ------------------------------------------ */

/* Starts the low-power manager: the wake-event monitor, the periodic wake timer (every
 * BackupBatteryInterval minutes; none for 0) and the state-machine thread. The service never
 * calls it itself. Result of creating the wake lock: 1, or 0. Call it once. */
IOTSVR_API int init_lpm(void);
/* Low-power state: 0 woken, 1 waiting for MQTT and a GPS fix, 2 asleep, 3 inactive. */
IOTSVR_API int get_lpm_status(void);
/* The host's report of the unit's backup battery, which nothing in the service measures: the
 * unit runs from it when voltage (mV) is not 0 and state is 1; anything else means the main
 * battery. Until the host reports it the manager stays inactive. Always 1. */
IOTSVR_API int iot_set_backup_battery_mode(int voltage, int state);

#ifdef __cplusplus
}
#endif

#endif /* IOTSVR_H */
