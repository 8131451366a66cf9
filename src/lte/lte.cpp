// Bring-up of the data call: identities, APN selection by IMSI, the call on profile 1, and the
// default route and DNS servers when it connects.
#include "lte/lte.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/config.h"
#include "log/log.h"
#include "lte/links.h"
#include "lte/lte_hooks.h"
#include "lte/lte_state.h"
#include "modem/ks_modem.h"
#include "platform/os.h"

using namespace lte_state;

namespace {

constexpr int kProfile = 1;
// Large enough for the longest name in the table, "internet.lte.cxn" with 16 characters, and its
// terminator.
constexpr int kApnBuf = 20;
constexpr int kIfNameBuf = 32;
constexpr int kAddrText = 16;  // "255.255.255.255"
constexpr int kSnReplyBuf = 128;
// Smaller than kSnReplyBuf, so the last zeroed bytes of the reply stay untouched and terminate it.
constexpr int kSnReplyRoom = 124;
constexpr int kIdentityAttempts = 3;
constexpr int kImsiPauseMs = 1000;
constexpr int kSnPauseMs = 100;
constexpr const char kResolvConf[] = "/etc/resolv.conf";
constexpr int kMaxLinkHops = 8;
// Published by the CDMA carrier for its APNs; kept as setting defaults (kCdmaUserKey/PassKey).
constexpr const char kCdmaUserDefault[] = "ctnet@mycdma.cn";
constexpr const char kCdmaPassDefault[] = "vnet.mobi";
constexpr int kCredBuf = 32;

struct apn_item {
  const char* prefix;
  const char* apn;
  bool cdma_login;  // the carrier's published login, from the settings
};

// The first matching row wins. The prefixes are distinct and all five digits long, so their order
// is free; a longer prefix would have to stand before a shorter one that it begins with.
constexpr apn_item kApnTable[] = {
    {"46000", "cmnet", false},
    {"46001", "3gnet", false},
    {"46002", "cmnet", false},
    {"46003", "ctnet", true},
    {"46004", "cmiot", false},
    {"46005", "ctlte", true},
    {"46006", "3gnet", false},
    {"46007", "cmnet", false},
    {"46008", "cmnet", false},
    {"46011", "CTNET", true},
    {"46012", "ctnet", true},
    {"46013", "CTNET", true},
    {"23450", "hologram", false},
    {"24042", "internet.lte.cxn", false},
    {"20801", "orange.m2m.spec", false},
    {"46009", "3gnet", false},
};

// Guards modem_info, so that get_modem_info cannot copy a serial number while load_sn_info is
// replacing it.
std::mutex g_info_lock;
modem_info_t modem_info{};

void print_apn(const char* what) {
  char apn[kApnBuf] = {};
  char user[kApnBuf] = {};
  char pass[kApnBuf] = {};
  int r = KS_WWAN_GetAPN(kProfile, apn, sizeof apn, user, sizeof user, pass, sizeof pass);
  std::printf("%s KS_WWAN_GetAPN ret=%d, apn=%s, user=%s\n", what, r, apn, user);
}

// Dotted quad of the IPv4 address a modem record holds at byte kKsAddrOffset.
void format_v4(const sockaddr_storage& s, char* out, size_t size) {
  const auto* b = reinterpret_cast<const uint8_t*>(&s) + kKsAddrOffset;
  std::snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// An interface name as the kernel accepts it and as no command could misread it.
bool ifname_ok(const char* name) {
  // Linux allows 16 bytes for an interface name, terminator included.
  constexpr size_t kIfNameMax = 15;
  size_t n = std::strlen(name);
  // a leading '-' would be read by the command as an option
  if (n == 0 || n > kIfNameMax || name[0] == '-') return false;
  for (size_t i = 0; i < n; ++i) {
    // isalnum is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (std::isalnum(c) == 0 && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

// len must be the length of text, so that the one extra byte copied is its terminator; dest needs
// len + 1 bytes. Returning len lets the getters return this call directly.
int copy_out(char* dest, const char* text, int len) {
  std::memcpy(dest, text, static_cast<size_t>(len) + 1);
  return len;
}

}  // namespace

// An IMSI that begins with 46011 gives 9, the index init_lte then uses in kApnTable.
int lte_apn_row(const char* imsi) {
  if (imsi == nullptr) return -1;
  for (int i = 0; i < static_cast<int>(sizeof kApnTable / sizeof kApnTable[0]); ++i) {
    const char* p = kApnTable[i].prefix;
    if (std::strncmp(imsi, p, std::strlen(p)) == 0) return i;
  }
  return -1;
}

// A text of 10 or fewer characters counts as no identity, so callers see either 0 or a length from
// 11 to 19.
int get_imei(char* dest) {
  char buf[kImeiBufSize] = {};
  if (dest == nullptr || KS_DEV_GetImei(buf, sizeof buf) != 0) return 0;
  int n = static_cast<int>(::strnlen(buf, sizeof buf - 1));
  return n > 10 ? copy_out(dest, buf, n) : 0;
}

int get_iccid(char* dest) {
  char buf[kIccidBufSize] = {};
  if (dest == nullptr || KS_SIM_GetICCID(buf, sizeof buf) != 0) return 0;
  int n = static_cast<int>(::strnlen(buf, sizeof buf - 1));
  return n > 10 && n < 30 ? copy_out(dest, buf, n) : 0;
}

int get_imsi(char* dest) {
  if (dest == nullptr) return 0;
  for (int i = 0; i < kIdentityAttempts; ++i) {
    // The pause stands before the second and third read only, so a complete failure costs two
    // pauses and none after the last read.
    if (i > 0) lte_hooks::sleep_ms(kImsiPauseMs);
    char buf[kImsiBufSize] = {};
    if (KS_SIM_GetIMSI(buf, sizeof buf) != 0) continue;
    int n = static_cast<int>(::strnlen(buf, sizeof buf - 1));
    if (n > 10) return copy_out(dest, buf, n);
  }
  return 0;
}

int get_sn(char* dest) {
  if (dest == nullptr) return 0;
  for (int i = 0; i < kIdentityAttempts; ++i) {
    if (i > 0) lte_hooks::sleep_ms(kSnPauseMs);
    // Cleared for each attempt, so that the parser cannot find remains of an earlier reply.
    char reply[kSnReplyBuf] = {};
    exec_at("AT+LCTSN=0,5\r\n", reply, kSnReplyRoom);
    char sn[kSnBufSize] = {};
    int n = at_parse_lctsn(reply, sn, sizeof sn);
    if (n > 0) {
      std::printf("%s\n", sn);
      return copy_out(dest, sn, n);
    }
  }
  return 0;
}

void load_imei() {
  for (int i = 0; i < kIdentityAttempts; ++i) {
    char imei[kImeiBufSize] = {};
    if (get_imei(imei) > 5) {
      char cmd[16 + kImeiBufSize];
      std::snprintf(cmd, sizeof cmd, "set_imei_%s", imei);
      const LteLinks l = lte_links();
      if (l.execute_command != nullptr) l.execute_command(cmd);
      return;
    }
  }
}

int load_sn_info() {
  char iccid[kIccidBufSize] = {};
  char sn[kSnBufSize] = {};
  char imei[kImeiBufSize] = {};
  // The longest line is 31 + 31 + 19 characters of identities, 17 of MAC, 4 semicolons and the
  // terminator: 103 of 108 bytes.
  char line[kIccidBufSize + kSnBufSize + kImeiBufSize + 24] = {};
  if (get_iccid(iccid) <= 5) iccid[0] = '\0';
  if (get_sn(sn) > 5) {
    // The whole zero-filled buffer is copied, so no tail of a longer, earlier serial number
    // survives. After a failed read the previous serial number stays in modem_info.
    std::lock_guard<std::mutex> l(g_info_lock);
    std::memcpy(modem_info.sn, sn, sizeof modem_info.sn);
  } else {
    // get_sn may have copied a text of 1 to 5 characters, which must not reach the line.
    sn[0] = '\0';
  }
  if (get_imei(imei) <= 5) imei[0] = '\0';
  // The device facade supplies no BLE MAC yet: the field shows all zeros.
  const uint8_t mac[6] = {};
  // An identity that could not be read leaves its field empty but keeps its semicolon, so the
  // later fields hold their positions.
  std::snprintf(line, sizeof line, "%s;%s;%s;%02X:%02X:%02X:%02X:%02X:%02X;", iccid, sn, imei, mac[0], mac[1],
                mac[2], mac[3], mac[4], mac[5]);
  return rewrite_buf2file(kSnListPath, line) > 0 ? 1 : 0;
}

int get_modem_info(modem_info_t* info) {
  if (info == nullptr) return 0;
  std::lock_guard<std::mutex> l(g_info_lock);
  *info = modem_info;
  return 0;
}

int get_lte_cellinfo(int* mcc, int* mnc, int* cell_id, int* lac, int* rssi) {
  ks_cellinfo_s_type c{};
  if (KS_NW_GetCurrCellInfo(&c) != 0) return 0;
  // The codes arrive as text and lose leading zeros as numbers: "460" gives 460, "00" gives 0. A
  // null output is skipped.
  if (mcc != nullptr) *mcc = std::atoi(c.mcc);
  if (mnc != nullptr) *mnc = std::atoi(c.mnc);
  if (cell_id != nullptr) *cell_id = c.cell_id;
  if (lac != nullptr) *lac = c.lac_id;
  if (rssi != nullptr) *rssi = c.csq_rssi;
  return 1;
}

int init_lte_common() {
  // The state is cleared before the handler is installed; the other way round, a registration
  // reported at once could be wiped out and its dial lost.
  invalid_count = 0;
  reg_cs_ok = 0;
  return KS_NW_AddRegStateEventHandler(RegStateHandlerFunc);
}

// Runs again on every redial, so each step has to bear repetition. The result only tells that the
// call was requested; whether it connects is reported later to ks_wwan_connstate_cb_func.
int init_lte() {
  load_imei();
  char imsi[kImsiBufSize] = {};
  int n = get_imsi(imsi);
  // get_imsi returns 0 or more than 10, so this catches just the failed read, before the data call
  // layer is touched.
  if (n < 5) {
    std::printf("%d/%s --get_imsi:%d/%s failed\n", __LINE__, __func__, n, imsi);
    return 0;
  }
  std::printf("%d/%s --KS_WWAN_Initialize:%d\n", __LINE__, __func__, KS_WWAN_Initialize());
  print_apn("before");
  int row = lte_apn_row(imsi);
  // For an IMSI outside the table the APN already set on the profile stays in force.
  if (row >= 0) {
    const apn_item& it = kApnTable[row];
    // Rows without a login pass empty texts, so the APN is set with no user or password; for the
    // others a value in the settings takes precedence over the default.
    char user[kCredBuf] = "";
    char pass[kCredBuf] = "";
    if (it.cdma_login) {
      iniGetString(kIniSection, kCdmaUserKey, user, sizeof user, kCdmaUserDefault);
      iniGetString(kIniSection, kCdmaPassKey, pass, sizeof pass, kCdmaPassDefault);
    }
    int r = KS_WWAN_SetAPN(kProfile, it.apn, user, pass);
    std::printf("KS_WWAN_SetAPN ret=%d, %s apn=%s, user=%s\n", r, it.prefix, it.apn, user);
  }
  print_apn("after");
  // Registered before the call is started, so that an early change to connected is not missed.
  KS_WWAN_AddConnStateEventHandler(ks_wwan_connstate_cb_func, nullptr);
  std::printf("KS_WWAN_StartDataCall ret=%d!\n", KS_WWAN_StartDataCall(kProfile));
  return 1;
}

int release_lte() {
  KS_WWAN_StopDataCall(kProfile);
  // Cleared here without waiting for the state handler, so the supervision counts the call as down
  // from now on.
  gLte_Status = 0;
  mlog(1, "%d/%s --\n", __LINE__, __func__);
  return 1;
}

int get_lte_data_status() { return gLte_Status.load(); }
// From here on check_lte_network starts its count again beyond 600.
void set_dial_mqtt_success() { lte_dial_success = 1; }

namespace {

// The file /etc/resolv.conf stands for: embedded roots often keep /etc read-only and link
// resolv.conf into a writable directory, so a rename over the link would turn it into a regular
// file (the resolver keeps reading the old servers through the link's target) or fail outright.
// Absolute link targets are unit paths (mapped through the root); a chain is followed up to
// kMaxLinkHops. False when the chain does not end or a name does not fit.
bool resolv_conf_target(char* out, size_t size) {
  platform::Path p = platform::path(kResolvConf);
  if (p.c_str()[0] == '\0' || std::snprintf(out, size, "%s", p.c_str()) >= static_cast<int>(size))
    return false;
  // Each pass resolves one link, and the final file needs a pass of its own: with 8 passes a chain
  // of 7 links succeeds, while one of 8, or a loop, ends in false.
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) return true;  // a file, or not there yet
    char link[platform::kMaxPath];
    ssize_t n = ::readlink(out, link, sizeof link - 1);
    // readlink cuts a long target silently, so a result that fills the room is taken as cut and
    // refused. It also writes no terminator, hence the next line.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link - 1) return false;
    link[n] = '\0';
    // A separate buffer, because out is still read while the new path is built and snprintf must
    // not overlap its input.
    char next[platform::kMaxPath];
    if (link[0] == '/') {
      if (!platform::map_path(link, next, sizeof next)) return false;
    } else {
      // A relative target counts from the directory of the link: "/etc/resolv.conf" pointing to
      // "../run/resolv.conf" keeps the 5 characters "/etc/" and gives "/etc/../run/resolv.conf".
      const char* slash = std::strrchr(out, '/');
      int dir_len = slash == nullptr ? 0 : static_cast<int>(slash - out + 1);
      if (std::snprintf(next, sizeof next, "%.*s%s", dir_len, out, link) >= static_cast<int>(sizeof next))
        return false;
    }
    std::snprintf(out, size, "%s", next);
  }
  return false;
}

// In place, for a target whose directory takes no temporary file: the resolver may read a short
// file for a moment, which beats keeping the servers of the last call.
bool write_in_place(const char* file, const char* text, size_t len) {
  int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  // write may take only part of the text or be interrupted by a signal; the loop goes on from the
  // bytes already written.
  while (done < len) {
    ssize_t w = ::write(fd, text + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  bool ok = done == len && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Tries the atomic replacement first, since it never shows readers a half-written file, and falls
// back to writing in place only when that fails.
void write_resolv_conf(const char* text, size_t len) {
  char file[platform::kMaxPath];
  if (!resolv_conf_target(file, sizeof file)) {
    mlog(0, "%d/%s %s: link chain unreadable or too long\n", __LINE__, __func__, kResolvConf);
    return;
  }
  if (atomic_write_file(file, text, len, 0644) == 1) return;
  if (write_in_place(file, text, len)) {
    mlog(0, "%d/%s %s written in place\n", __LINE__, __func__, platform::strip_root(file));
    return;
  }
  mlog(0, "%d/%s cannot write %s, errno %d\n", __LINE__, __func__, platform::strip_root(file), errno);
}

}  // namespace

void setup_wwan_iproute() {
  mlog(1, "%d/%s entry ...\n", __LINE__, __func__);
  char name[kIfNameBuf] = {};
  int r = KS_WWAN_GetDeviceName(kProfile, name, sizeof name);
  mlog(1, "KS_WWAN_GetDeviceName ret = %d, name=%s\n", r, name);
  KS_wwan_ip_addr_t addr{};
  r = KS_WWAN_GetIPAddr(kProfile, &addr);
  mlog(1, "KS_WWAN_GetIPAddr ret = %d\n", r);
  // Deletes a default route only if this function added one before, so a first connection leaves a
  // foreign route alone. An old route left in place would make the later add fail.
  if (route_flag.load() != 0) {
    const char* del[] = {"ip", "route", "del", "default", nullptr};
    platform::run_command(del);
  }
  // Without an IPv4 address neither a route nor servers can be set; resolv.conf keeps its content.
  if (addr.v4_valid != 1) return;
  char ip[kAddrText];
  format_v4(addr.v4.iface_addr_s, ip, sizeof ip);
  mlog(1, "Interface IPV4 address =%s\n", ip);
  if (ifname_ok(name)) {
    const char* add[] = {"ip", "route", "add", "default", "via", ip, "dev", name, nullptr};
    platform::run_command(add);
    route_flag = 1;
  } else {
    // Only the route is skipped; the DNS servers below are still written.
    mlog(0, "%d/%s interface name refused, no route\n", __LINE__, __func__);
  }
  char dns1[kAddrText];
  char dns2[kAddrText];
  format_v4(addr.v4.dnsp_addr_s, dns1, sizeof dns1);
  mlog(1, "Primary DNS address  =%s\n", dns1);
  format_v4(addr.v4.dnss_addr_s, dns2, sizeof dns2);
  mlog(1, "Secondary DNS address=%s\n\n", dns2);
  // Room for two lines of 13 + 16 bytes, 58 in all; the longest text takes 54 and a terminator, so
  // len is the full length and never a cut one.
  char text[2 * (sizeof "nameserver \n" + kAddrText)];
  int len = std::snprintf(text, sizeof text, "nameserver %s\nnameserver %s\n", dns1, dns2);
  write_resolv_conf(text, static_cast<size_t>(len));
}

void ks_wwan_connstate_cb_func(int profile, E_KS_WWAN_CALL_STATUS_T status, void*) {
  switch (status) {
    case E_KS_WWAN_CALL_STATUS_IDLE:
      gLte_Status = 0;
      mlog(0, "APPS IDLE wwan\n");
      break;
    case E_KS_WWAN_CALL_STATUS_CONNECTING:
      mlog(0, "APPS connecting wwan...\n");
      break;
    case E_KS_WWAN_CALL_STATUS_CONNECTED:
      // Set before the route commands run, so that a supervision cycle in the meantime sees the
      // call as up and does not redial.
      gLte_Status = 1;
      setup_wwan_iproute();
      // Replaces a dial request still pending as 1; otherwise the next loss of the call would
      // trigger an immediate redial for an old registration.
      reg_cs_ok = 3;
      mlog(0, "APPS connect wwan done\n");
      break;
    case E_KS_WWAN_CALL_STATUS_DISCONNECTING:
      gLte_Status = 0;
      mlog(0, "APPS disconnect wwan\n");
      break;
    default:
      mlog(0, "APPS connect wwan unkonwn evt\n");
  }
  mlog(1, "######### APN%d status:%d !  ######\n", profile, static_cast<int>(status));
}
