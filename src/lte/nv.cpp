// Check of the modem's NV items and EFS files at every start: wrong values are written and the
// unit restarts when a change only takes effect after a restart.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "iotsvr.h"
#include "log/log.h"
#include "lte/lte.h"
#include "lte/lte_hooks.h"
#include "platform/os.h"
#include "platform/thread.h"

namespace {

// Reply buffers and the room given to the AT channel (one byte stays for the terminator).
constexpr int kNvReplyBuf = 512;
constexpr int kCgdcontReplyBuf = 688;
constexpr int kAttempts = 4;
constexpr int kWriteAttempts = 3;
constexpr int kStartDelayMs = 5000;
constexpr int kRetryPauseMs = 1000;
constexpr int kWriteSettleMs = 3000;
constexpr int kReadFailPauseMs = 2000;
constexpr int kCgdcontSettleMs = 4000;
// Replies of this many characters or fewer carry no value.
constexpr size_t kNvShortReply = 15;
constexpr size_t kEfsShortReply = 5;

struct NvItem {
  const char* name;  // word of the progress lines
  const char* read_cmd;
  const char* expect;
  const char* write_cmd;
  size_t short_reply;
  int written_result;  // result when the value had to be written
};

constexpr NvItem kGpsLdm = {
    "gps ldm", "at+nvrw=0,5596\r\n", "VRW:\"0000", "at+nvrw=1,5596,\"0000\"\r\n", kNvShortReply, 2};
constexpr NvItem kPsOnly = {
    "PSOnly", "at+nvrw=0,850\r\n", "VRW:\"0001", "at+nvrw=1,850,\"0001\"\r\n", kNvShortReply, 1};
constexpr NvItem kDataQos = {
    "DataQos",      "at+efsrw=0,0,\"/nv/item_files/modem/mmode/ue_usage_setting\"\r\n",
    "EFSRW:01",     "at+efsrw=1,0,\"/nv/item_files/modem/mmode/ue_usage_setting\",\"01\"\r\n",
    kEfsShortReply, 1};
constexpr NvItem kImsEnable = {"IMS_Enable",   "at+efsrw=0,0,\"/nv/item_files/ims/IMS_enable\"\r\n",
                               "EFSRW:00",     "at+efsrw=1,0,\"/nv/item_files/ims/IMS_enable\",\"00\"\r\n",
                               kEfsShortReply, 1};

int read_item(const NvItem& item, char* buf, const char* func) {
  std::memset(buf, 0, kNvReplyBuf);
  if (exec_at(item.read_cmd, buf, kNvReplyBuf - 1) < 2) {
    std::printf("%d/%s failed\n", __LINE__, func);
    return 0;
  }
  if (std::strlen(buf) <= item.short_reply) {
    std::printf("%d/%s[%s]\n", __LINE__, func, buf);
    return 0;
  }
  return 1;
}

int check_item(const NvItem& item, const char* func) {
  char buf[kNvReplyBuf];
  if (read_item(item, buf, func) == 0) return 0;
  if (std::strstr(buf, item.expect) != nullptr) {
    std::printf("%d/%s %s ok .\n", __LINE__, func, item.name);
    return 2;
  }
  std::printf("set NV %s [%s]\n", func, buf);
  for (int i = 1; i <= kWriteAttempts; ++i) {
    char ignored[kNvReplyBuf] = {};
    exec_at(item.write_cmd, ignored, kNvReplyBuf - 1);
    lte_hooks::sleep_ms(kWriteSettleMs);
    if (read_item(item, buf, func) == 0) {
      lte_hooks::sleep_ms(kReadFailPauseMs);
      continue;
    }
    if (std::strstr(buf, item.expect) != nullptr) {
      std::printf("%d/%s %s ok .\n", __LINE__, func, item.name);
      break;
    }
    std::printf("%d/%s reset %s %d .\n", __LINE__, func, item.name, i);
  }
  std::printf("set NV %s \n", func);
  return item.written_result;
}

// --- restart guard ---------------------------------------------------------------------------
// A modem that refuses a change would otherwise restart the unit every few seconds for ever.
int restart_count() {
  char text[16] = {};
  if (read_file2buf(kNvRestartCountPath, text, static_cast<int>(sizeof text) - 1) <= 0) return 0;
  int n = std::atoi(text);
  return n > 0 ? n : 0;
}

void store_restart_count(int n) {
  char text[16];
  int len = std::snprintf(text, sizeof text, "%d", n);
  platform::Path file = platform::path(kNvRestartCountPath);
  if (atomic_write_file(file.c_str(), text, static_cast<size_t>(len), 0644) != 1) {
    mlog(0, "%d/%s cannot write %s\n", __LINE__, __func__, kNvRestartCountPath);
  }
}

// True when the guard lets the unit restart for `items` once more (and counts that restart);
// false, with one line naming what does not stick, when it has restarted for it often enough.
bool restart_allowed(const char* items) {
  int n = restart_count();
  if (n >= kNvMaxRestarts) {
    mlog(0, "%d/%s %s does not stick after %d restarts, unit runs on\n", __LINE__, __func__, items, n);
    return false;
  }
  store_restart_count(n + 1);
  return true;
}

void append_item(char* list, size_t size, const char* item) {
  size_t used = std::strlen(list);
  if (used < size) std::snprintf(list + used, size - used, "%s%s", used > 0 ? "," : "", item);
}

void* nv_thread_main(void*) {
  nv_check_loop();
  return nullptr;
}

// Up to kAttempts checks of one item until one finds it correct; the last result.
int retry(int (*check)(), const char* ok_line) {
  int r = 0;
  for (int i = 0; i < kAttempts; ++i) {
    if (i > 0) lte_hooks::sleep_ms(kRetryPauseMs);
    r = check();
    if (r == 2) {
      std::printf("%s", ok_line);
      return r;
    }
    if (r == 1 && check == check_cgdcont) return r;
  }
  return r;
}

}  // namespace

int check_gps_ldm() { return check_item(kGpsLdm, __func__); }
int check_ps() { return check_item(kPsOnly, __func__); }
int check_data_qos() { return check_item(kDataQos, __func__); }
int disable_ims() { return check_item(kImsEnable, __func__); }

int check_nvburs() {
  char buf[kNvReplyBuf] = {};
  if (exec_at("at+nvburs=2\r\n", buf, kNvReplyBuf - 1) < 2) {
    std::printf("%d/%s failed\n", __LINE__, __func__);
    return 0;
  }
  if (std::strlen(buf) <= kEfsShortReply) {
    std::printf("%d/%s[%s]\n", __LINE__, __func__, buf);
    return 0;
  }
  if (std::strstr(buf, "nvburs: 0") != nullptr) {
    std::printf("%d/%s NV burse ok .\n", __LINE__, __func__);
    return 2;
  }
  std::printf("%s need NV nvburs.\n", __func__);
  std::memset(buf, 0, sizeof buf);
  exec_at("at+nvburs=0\r\n", buf, kNvReplyBuf - 1);
  lte_hooks::sleep_ms(kWriteSettleMs);
  std::printf("set NV nvburs=0 %s \n", buf);
  return 1;
}

int check_cgdcont() {
  char buf[kCgdcontReplyBuf] = {};
  if (exec_at("at+cgdcont?\r\n", buf, kCgdcontReplyBuf - 1) < 2) {
    std::printf("%d/%s failed\n", __LINE__, __func__);
    return 0;
  }
  int dup = at_cgdcont_duplicate(buf);
  if (dup == 0) {
    std::printf("%d/%s check list success\n", __LINE__, __func__);
    return 2;
  }
  char cmd[32];
  std::snprintf(cmd, sizeof cmd, "at+cgdcont=%d\r\n", dup + 1);
  char ignored[kCgdcontReplyBuf] = {};
  exec_at(cmd, ignored, kCgdcontReplyBuf - 1);
  std::printf("%s ----check failed,call [%s]--- \r\n", __func__, cmd);
  lte_hooks::sleep_ms(kCgdcontSettleMs);
  return 1;
}

int nv_check_loop() {
  lte_hooks::sleep_ms(kStartDelayMs);
  // Only a start that verified every item it checks may clear the restart count: a silent modem
  // verifies nothing, and clearing then would let a refused value restart the unit for ever.
  bool all_verified = retry(check_nvburs, " re check_nvburs ok.") == 2;
  char stuck[64] = {};
  int contexts = retry(check_cgdcont, " re check_cgdcont ok.");
  if (contexts == 1) {
    if (restart_allowed("cgdcont")) {
      mlog(0, "%d/%s modify NV cgdcont rebooted.\n", __LINE__, __func__);
      lte_hooks::reboot_delayed();
      return 0;
    }
    // held: the later items may still be corrected without a restart
    append_item(stuck, sizeof stuck, "cgdcont");
  }
  if (contexts != 2) all_verified = false;
  if (check_gps_ldm() != 2) all_verified = false;
  if (get_enable_check_nv() != 1) {
    std::printf("check NV Flag zero, don't need check NV.");
    if (all_verified && restart_count() != 0) store_restart_count(0);
    return 0;
  }
  struct Step {
    int (*check)();
    const char* ok_line;
    const char* item;
  };
  static constexpr Step kSteps[] = {
      {check_ps, " re check_ps ok.", "PSOnly"},
      {check_data_qos, " re check_data_qos ok.", "DataQos"},
      {disable_ims, " re check_ims ok.", "IMS_Enable"},
  };
  bool restart = false;
  for (const Step& s : kSteps) {
    int last = 0;
    for (int i = 0; i < kAttempts; ++i) {
      if (i > 0) lte_hooks::sleep_ms(kRetryPauseMs);
      last = s.check();
      if (last == 1) restart = true;
      if (last == 2) {
        std::printf("%s", s.ok_line);
        break;
      }
    }
    if (last != 2) {
      all_verified = false;
      append_item(stuck, sizeof stuck, s.item);
    }
  }
  if (restart) {
    if (restart_allowed(stuck[0] != '\0' ? stuck : "NV")) {
      std::printf("set NV reboot system.");
      lte_hooks::reboot_delayed();
    }
  } else if (all_verified) {
    std::printf("check  NV success, don't need reboot system.");
    if (restart_count() != 0) store_restart_count(0);
  } else {
    std::printf("check NV incomplete (%s), restart count kept.", stuck[0] != '\0' ? stuck : "unread");
  }
  return 0;
}

int check_default_nv() { return platform::start_thread("nv_check", nv_thread_main); }
