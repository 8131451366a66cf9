// LTE connectivity: the AT command channel to the modem, bring-up of the data call with its
// route and DNS servers, the network supervision that redials and cycles the radio, and the
// check of the modem's NV/EFS configuration items.
//
// Results follow the service's convention (1 success, 0 failure) unless a comment says other.
// The status flags are atomics read by any thread; readers tolerate a value one supervision
// cycle old.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modem/ks_modem.h"

// --- AT command channel ---------------------------------------------------------------------
// The modem's AT interpreter; opened for every exchange and closed after it.
inline constexpr const char kAtDevice[] = "/dev/smd7";
// Wait for data per read, in milliseconds.
inline constexpr int kAtWaitMs = 2000;

// Sends cmd (complete, with its final "\r\n") and collects the reply into reply[0..size). The
// caller clears the buffer and gives size <= buffer size - 1, so the reply stays terminated.
// Exchanges of all threads are serialised. The exchange ends at the first read that is not the
// command's echo (its text without the last three characters), after kAtWaitMs without data, or
// when size bytes are held. Result: the last read's return value; the bytes written when nothing
// was read; 0 when cmd or reply is null or the device cannot be opened.
int exec_at(const char* cmd, char* reply, int size);
// The same exchange without the lock and with wait_s seconds per read.
int exec_at_timeout(const char* cmd, char* reply, int size, int wait_s);

// --- AT reply readers (replies are terminated texts of at most a few hundred bytes) -------------
// "+CSQ: <rssi>,<ber>" anywhere in reply: 1 and both numbers, else 0 (outputs untouched).
int at_parse_csq(const char* reply, int* rssi, int* ber);
// The module serial number of a "+LCTSN:" reply: the text from the ninth character counted from
// "+LCTSN:" up to the next double quote, at most kSnMaxChars; copied cut to out_size - 1 and
// terminated. Length copied, or 0 when absent or without the closing quote in range.
inline constexpr int kSnMaxChars = 32;
int at_parse_lctsn(const char* reply, char* out, int out_size);
// PDP context list of "at+cgdcont?": 0 when contexts 1.. are each listed once up to the first
// missing one, else the number N of the first context listed twice.
int at_cgdcont_duplicate(const char* reply);
// Radio technology of an "AT+PSRAT" reply: 3 LTE family, 2 WCDMA family, 1 2G/CDMA, 0 none.
int at_psrat_standard(const char* reply);

// --- bring-up and data call -----------------------------------------------------------------
// Sizes of the identity buffers the getters fill (destinations hold at least this much).
inline constexpr int kImeiBufSize = 20;
inline constexpr int kIccidBufSize = 32;
inline constexpr int kImsiBufSize = 20;
inline constexpr int kSnBufSize = 32;

// The factory protocol's view of the modem: serial number (terminated) and three status bytes.
struct modem_info_t {
  char sn[kSnBufSize];
  uint8_t status[3];
};

// Identity list written by load_sn_info: "ICCID;SN;IMEI;MAC;".
inline constexpr const char kSnListPath[] = "/iot/conf/sn_list.txt";

// Configuration keys (section IotCfg) of the login the CDMA carrier publishes for its APNs; the
// APN table's rows of that carrier use them. Never logged.
inline constexpr const char kCdmaUserKey[] = "CdmaApnUser";
inline constexpr const char kCdmaPassKey[] = "CdmaApnPass";

// Installs the registration watch and clears the supervision state; result of the watch
// installation (0 installed, -1 not).
int init_lte_common();
// Reads the identities, selects the APN and starts the data call on profile 1: 1 when the call
// was requested, 0 without an IMSI.
int init_lte();
// Stops the data call on profile 1; 1.
int release_lte();
// 1 while the data call is connected.
int get_lte_data_status();
// Marks the first successful MQTT subscription (never cleared).
void set_dial_mqtt_success();

// Identity getters: length, or 0 with the destination untouched.
int get_imei(char* dest);   // kImeiBufSize
int get_iccid(char* dest);  // kIccidBufSize
int get_imsi(char* dest);   // kImsiBufSize; up to 3 reads 1 s apart
int get_sn(char* dest);     // kSnBufSize, cleared by the caller; up to 3 AT reads
void load_imei();
// Writes kSnListPath; 1 when written.
int load_sn_info();
// Copies the serial number and status bytes into info; 0.
int get_modem_info(modem_info_t* info);
// Current LTE cell: 1 and the five values, 0 on failure.
int get_lte_cellinfo(int* mcc, int* mnc, int* cell_id, int* lac, int* rssi);

// Row of the APN table whose MCC-MNC prefix begins imsi, or -1.
int lte_apn_row(const char* imsi);
// Default route and resolv.conf for the connected call on profile 1.
void setup_wwan_iproute();
// The data-call state handler, on the modem layer's event thread.
void ks_wwan_connstate_cb_func(int profile, E_KS_WWAN_CALL_STATUS_T status, void* ctx);

// --- network supervision --------------------------------------------------------------------
// Registration change (QMI registration state): 1 or 5 asks for a dial, anything else releases.
void RegStateHandlerFunc(int state);
// One supervision cycle (from the one-second loop).
void check_lte_network();
// Flight mode through AT+CFUN: 0 when the modem answered OK, -1 otherwise.
int network_set_airplane_on();
int network_set_airplane_off();
// Power manager's radio switch: non-zero wakes the radio, 0 releases the call and sleeps it.
int lte_connect_ctl(int flag);
// Up to three AT+CSQ readings; the value stored.
int load_csq();
// One AT+CSQ reading into the stored value (dest receives it too when not null); 0.
int get_csq(uint8_t* dest);
// Copies the last signal quality into dest and returns dest.
uint8_t* get_lte_csq(uint8_t* dest);
// Diagnostics: 1 SIM ready / 1 modem reset OK / 0-3 radio technology.
int check_modem();
int lte_restart();
int get_standard();
// Starts a thread that checks the SIM answers and reboots the unit when it does not.
int wakeup_check_sim_online();

// --- NV/EFS configuration check -------------------------------------------------------------
// Consecutive restarts ordered by the check without a start that found everything correct.
inline constexpr const char kNvRestartCountPath[] = "/iot/conf/nv_restarts";
// After this many such restarts the check stops restarting the unit.
inline constexpr int kNvMaxRestarts = 3;

// Starts the check thread once; 0 when started.
int check_default_nv();
// The check thread's body; 0.
int nv_check_loop();
// Item checks: 2 correct, 1 written, 0 no usable reply (check_gps_ldm: 2 once read).
int check_nvburs();
int check_cgdcont();
int check_gps_ldm();
int check_ps();
int check_data_qos();
int disable_ims();
