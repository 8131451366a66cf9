// Update orders, self-update, library push, selection trial and system backup.
#include "update/ota.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/le.h"
#include "base/modes.h"
#include "config/config.h"
#include "link/frame.h"
#include "link/mcu.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/forever.h"
#include "platform/os.h"
#include "platform/thread.h"
#include "sys/sys.h"
#include "update/boot.h"
#include "update/crc.h"
#include "update/http.h"
#include "update/intel_hex.h"
#include "update/trial.h"
#include "update/verify.h"

namespace {

constexpr size_t kOffVersion = 0;
constexpr size_t kOffMessageId = 4;
constexpr size_t kOffOrderTarget = 8;  // TargetAddress of an order
constexpr size_t kOffDataLen = 9;
constexpr size_t kOffAddress = 11;
constexpr size_t kLibNameCompare = sizeof kLibFile - 1;  // 21
constexpr int kImeiMin = 10;
constexpr auto kAttemptPause = std::chrono::seconds(1);
// All attempts of one order together: at most this many times one download's deadline.
constexpr int kOtaOrderBudget = 5;
constexpr auto kConfirmAfter = std::chrono::minutes(1);

// The push frame: sub-command at frame byte 7, then total length (8..11), block length (12..13),
// the block from byte 14.
constexpr int kPushOffSub = kOffPayload;
constexpr int kPushOffTotal = 8;
constexpr int kPushOffBlockLen = 12;
constexpr int kPushOffBlock = 14;

// Indexed by literal numbers in run_order: 0 and 1 for the motor controller, 2 for the display, 3
// for the GD32 board. Reordering the entries would send an image to the wrong device.
const char* const kImageFile[] = {"/iot/conf/K20.hex", "/iot/conf/PX40.hex", "/iot/conf/TQ35_CAN.hex",
                                  "/iot/conf/GD32.hex"};

std::mutex g_links_mutex;
// The wiring's table (empty before it installs one) and the one in force (a test's in tests).
OtaLinks g_installed{};
OtaLinks g_links{};

// received doubles as the write offset of the next block; total is the length announced by the
// latest data block. An image is installed only when the two agree.
struct firmware_info_t {
  uint32_t received;
  uint32_t total;
  uint8_t data[kPushBufferSize];
};
// One push at a time, on the bike-bus handler thread.
firmware_info_t g_push;

// The file this library was loaded from (machine path), as call_iotmain was given it.
std::mutex g_load_mutex;
// One library install at a time: a push ending while a cloud order downloads would share the
// inactive file's temporary file, and rename the other's unverified bytes into place. Taken
// without waiting; the second install is refused.
std::mutex g_lib_install_mutex;
// A library on trial is confirmed only once it has reached the cloud: one that runs but never
// gets its session would otherwise become permanent, and the unit would be out of reach of the
// order that could mend it. Until then the launcher counts its starts and goes back.
Forever<std::mutex> g_confirm_mutex;  // the confirm thread may wait on these at exit
Forever<std::condition_variable> g_confirm_cv;
bool g_cloud_reached = false;
// Written by ota_start_confirm before it starts the confirm thread, which then only reads it.
char g_load_path[platform::kMaxPath];

// The running library as a unit path; empty when unknown.
void running_library(char* out, size_t size) {
  std::lock_guard<std::mutex> g(g_load_mutex);
  std::snprintf(out, size, "%s", g_load_path[0] != '\0' ? platform::strip_root(g_load_path) : "");
}

// The library on trial and its way back, when a self-update waits for its confirmation: a
// trial file whose `previous` is not the selection.
bool pending_trial(char* selection, size_t sel_size, LibTrial* t) {
  if (!lib_trial_read(platform::path(kLibTrialPath).c_str(), t)) return false;
  if (get_so_libiot(selection, static_cast<int>(sel_size)) <= 0) return false;
  return std::strcmp(selection, t->previous) != 0;
}

// A service update while a trial is pending would have to overwrite either the library on trial
// or its way back: it waits for the confirmation. True (logged) when refused.
bool refused_during_trial(const char* what) {
  char sel[kTrialPathMax] = {};
  LibTrial t;
  if (!pending_trial(sel, sizeof sel, &t)) return false;
  mlog(0, "%d/%s %s refused while %s is on trial (way back %s)\n", __LINE__, __func__, what, sel, t.previous);
  return true;
}

// Where a library or a device image is written before it replaces its file.
bool temp_beside(const char* unit_path, char* out, size_t size) {
  return std::snprintf(out, size, "%s%s", unit_path, kLibTempSuffix) < static_cast<int>(size);
}

// Hands out a copy, so the linked functions run without the mutex held. A device update or a
// delivery wait may take long and must not block ota_set_cloud_links. An order keeps the table it
// copied at its start, even if the links change meanwhile.
OtaLinks links() {
  std::lock_guard<std::mutex> g(g_links_mutex);
  return g_links;
}

// What an order updates. It decides the number of attempts, the file downloaded to and the step
// that follows the download; only kMotor reads the extra mcu_id byte.
enum class Kind { kService, kMotor, kDisplay, kGd32 };

// The selector's first 21 characters against the first library file: a different selection
// means the first file is free.
bool selector_names_first(bool* readable) {
  // The buffer is larger than the 21 characters compared and starts zeroed. *readable is reported
  // separately because false alone cannot tell "another library is selected" from "no selector".
  char sel[80] = {};
  *readable = get_so_libiot(sel, sizeof sel) > 0;
  return *readable && std::strncmp(sel, kLibFile, kLibNameCompare) == 0;
}

// Swaps from both ends towards the middle; with n of 0 or 1 the loop does not run.
void reverse(uint8_t* p, int n) {
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    const uint8_t t = p[i];
    p[i] = p[j];
    p[j] = t;
  }
}

UpdateTarget target_of(Kind kind) {
  switch (kind) {
    case Kind::kService:
      return UpdateTarget::kService;
    case Kind::kMotor:
      return UpdateTarget::kMotor;
    case Kind::kDisplay:
      return UpdateTarget::kDisplay;
    case Kind::kGd32:
      break;
  }
  return UpdateTarget::kGd32;
}

// The signature beside a downloaded image, at the image's address with ".minisig", into
// kOtaSigFile. Only with an update key: without one no signature is asked for.
bool fetch_signature(const char* host, uint16_t port, const char* path) {
  ::unlink(platform::path(kOtaSigFile).c_str());
  MinisignKey key;
  if (ota_update_key(&key) == 0) return false;
  char sig_path[kUrlPathSize];
  if (std::snprintf(sig_path, sizeof sig_path, "%s%s", path, kSigSuffix) >=
      static_cast<int>(sizeof sig_path)) {
    mlog(0, "%d/%s signature address too long\n", __LINE__, __func__);
    return false;
  }
  if (http_get_file(host, port, sig_path, kOtaSigFile, 1, kMinisignFileMax) != 1) {
    mlog(0, "%d/%s no signature at %s\n", __LINE__, __func__, sig_path);
    return false;
  }
  return true;
}

// A downloaded image (in file) against its signature, before it goes to a flash or a slot. A
// refused image is removed, so that nothing can flash or select it later.
bool verify_download(Kind kind, const char* file, const char* host, uint16_t port, const char* path,
                     UpdateCheck* check) {
  const char* sig = fetch_signature(host, port, path) ? kOtaSigFile : nullptr;
  const char* why = "";
  const int ok = kind == Kind::kService ? ota_verify_file(file, sig, check, &why)
                                        : update_check_file(target_of(kind), file, sig, check, &why);
  if (sig != nullptr) ::unlink(platform::path(sig).c_str());
  if (ok == 1) return true;
  std::printf("%s refused: %s \r\n", file, why);
  mlog(0, "%d/%s %s image %s refused: %s\n", __LINE__, __func__, update_target_name(target_of(kind)), file,
       why);
  ::unlink(platform::path(file).c_str());
  return false;
}

// After a successful install the signed version becomes the target's floor.
void installed(Kind kind, const UpdateCheck& check) {
  if (!update_installed(target_of(kind), check)) {
    mlog(0, "%d/%s %s version %u installed but not recorded\n", __LINE__, __func__,
         update_target_name(target_of(kind)), check.version);
  }
}

// The downloaded library, complete in tmp beside its file: verified, put in place by rename,
// then selected. 1 selected; otherwise tmp is gone and the file is as it was.
int install_downloaded(const char* tmp, const char* file, const char* host, uint16_t port, const char* path) {
  UpdateCheck check;
  if (!verify_download(Kind::kService, tmp, host, port, path, &check)) return 0;
  if (!replace_file_atomic(platform::path(tmp).c_str(), platform::path(file).c_str())) {
    mlog(0, "%d/%s %s not replaced, errno %d\n", __LINE__, __func__, file, errno);
    return 0;
  }
  if (ota_select_library(file) != 1) return 0;
  installed(Kind::kService, check);
  return 1;
}

HexImage image_of(Kind kind, int mcu_id) {
  switch (kind) {
    case Kind::kMotor:
      return mcu_id == 1 ? kHexPx40 : kHexK20;
    case Kind::kGd32:
      return kHexGd32;
    default:
      return kHexDisplay;
  }
}

// A downloaded device image, complete in tmp beside its file, is taken only when it loads as a
// whole image (ended by its end record, data inside the window), so an HTML page or a cut file
// never replaces the last good one nor reaches the device.
bool device_image_whole(HexImage image, const char* tmp) {
  HexLoadReport r;
  if (hex_check_file(image, platform::path(tmp).c_str(), &r) == 1) return true;
  mlog(0, "%d/%s %s image refused: %s\n", __LINE__, __func__, hex_image_params(image).name, r.reason);
  return false;
}

// The checked device image replaces its file (the task loads it from there).
bool device_image_in_place(const char* tmp, const char* file) {
  if (replace_file_atomic(platform::path(tmp).c_str(), platform::path(file).c_str())) return true;
  mlog(0, "%d/%s %s not replaced, errno %d\n", __LINE__, __func__, file, errno);
  ::unlink(platform::path(tmp).c_str());
  return false;
}

int run_order(Kind kind, const char* id, const uint8_t* frame, int len) {
  if (frame == nullptr || len < static_cast<int>(kOffAddress)) return 0;
  std::printf("IoTVersion =%x \r\n", get_le32(frame + kOffVersion));
  std::printf("TargetAddress =%d \r\n", frame[kOffOrderTarget]);
  const int n = get_le16(frame + kOffDataLen);
  std::printf("dataValidLength =%d \r\n", n);
  if (n == 0) {
    std::printf(" ## body_len = 0 \r");
    return 0;
  }
  const OtaLinks l = links();
  // only the bytes the frame really holds
  const int avail = len - static_cast<int>(kOffAddress);
  const int take = n < avail ? n : avail;
  uint8_t body[kOtaBodySize] = {};
  const int copied = take < kOtaBodySize ? take : kOtaBodySize;
  std::memcpy(body, frame + kOffAddress, static_cast<size_t>(copied));
  reverse(body, copied);
  char url[kOtaAddressMax + 1] = {};
  const bool url_fits = copied <= kOtaAddressMax;  // a longer address is refused, not cut
  if (url_fits) std::memcpy(url, body, static_cast<size_t>(copied));
  std::printf("url_Info = %s \r\n", url);
  if (!url_fits) mlog(0, "%d/%s address of %d characters refused\n", __LINE__, __func__, copied);
  int mcu_id = 0;
  if (kind == Kind::kMotor) {
    const size_t at = kOffAddress + static_cast<size_t>(n);
    mcu_id = at < static_cast<size_t>(len) ? frame[at] : 0;
    std::printf("mcu_id[0] = %d \r\n", mcu_id);
  }

  // the service's own update waits while a trial is pending: it answers 0 without a download
  const bool refused = kind == Kind::kService && refused_during_trial("update order");
  std::unique_lock<std::mutex> install(g_lib_install_mutex, std::defer_lock);
  const bool busy = kind == Kind::kService && !refused && !install.try_lock();
  if (busy) mlog(0, "%d/%s update order refused: another library install is under way\n", __LINE__, __func__);
  // every attempt together within five times one download's deadline (its length once known):
  // a server that trickles cannot hold the receive thread, and so every command, for ever
  const auto order_start = platform::steady_now();
  uint32_t longest = 0;
  auto order_deadline = order_start + kOtaOrderBudget * http_download_wait(0);
  const int attempts = refused || busy          ? 0
                       : kind == Kind::kService ? kOtaServiceAttempts
                                                : kOtaDeviceAttempts;
  char temp[platform::kMaxPath] = {};
  char imei[32] = {};
  char host[kUrlHostSize] = {};
  char path[kUrlPathSize] = {};
  uint16_t port = 0;
  const char* file = nullptr;
  bool downloaded = false;
  for (int a = 0; a < attempts && !downloaded; ++a) {
    std::memset(imei, 0, sizeof imei);
    if (l.get_imei == nullptr || l.get_imei(imei) < kImeiMin || std::strlen(imei) < kImeiMin) continue;
    std::memset(host, 0, sizeof host);
    std::memset(path, 0, sizeof path);
    if (!url_fits || get_url_info(url, host, &port, path) != 1) continue;
    std::printf("port: %d\r\n", port);
    std::printf("hostip: %s\r\n", host);
    std::printf("querybuf: %s\r\n", path);
    switch (kind) {
      case Kind::kService:
        file = ota_inactive_library(false);
        break;
      case Kind::kMotor:
        file = mcu_id == 1 ? kImageFile[1] : kImageFile[0];
        break;
      case Kind::kDisplay:
        file = kImageFile[2];
        break;
      case Kind::kGd32:
        file = kImageFile[3];
        break;
    }
    // every image lands beside its file and replaces it only once complete (a library: and
    // verified; a device image: and whole), so a failed download leaves the old file as it was
    if (file == nullptr || !temp_beside(file, temp, sizeof temp)) break;
    if (platform::steady_now() >= order_deadline) {
      mlog(0, "%d/%s order passed its deadline after %d attempts\n", __LINE__, __func__, a);
      break;
    }
    HttpGetOptions opt;
    opt.max_length = kind == Kind::kService ? static_cast<uint32_t>(get_ota_library_max())
                                            : static_cast<uint32_t>(hex_file_bound(image_of(kind, mcu_id)));
    opt.deadline = order_deadline;
    uint32_t seen = 0;
    opt.length_seen = &seen;
    int got = http_get_opts(host, port, path, temp, opt);
    if (seen > longest) {
      longest = seen;
      order_deadline = order_start + kOtaOrderBudget * http_download_wait(longest);
    }
    if (got == 1 && kind != Kind::kService && !device_image_whole(image_of(kind, mcu_id), temp)) got = 0;
    if (got == 1) {
      downloaded = true;
    } else {
      ::unlink(platform::path(temp).c_str());
      std::printf("## http_get failed \r");
      platform::sleep_for(kAttemptPause);
    }
  }

  int result = 0;
  UpdateCheck check;
  if (!downloaded) {
    if (kind == Kind::kMotor || kind == Kind::kDisplay) std::printf("## ready_to_upgrade \r");
  } else if (kind != Kind::kService &&
             (!verify_download(kind, temp, host, port, path, &check) || !device_image_in_place(temp, file))) {
    result = 0;  // refused before the device or its last good file is touched
  } else {
    switch (kind) {
      case Kind::kService:
        result = install_downloaded(temp, file, host, port, path);
        break;
      case Kind::kMotor:
        std::printf("## ready_to_upgrade \r");
        result = handle_ota_motor_task(mcu_id);
        std::printf("ota_motor_end = %d \r\n", result);
        break;
      case Kind::kDisplay:
        std::printf("## ready_to_upgrade \r");
        std::printf("## ret \r");
        result = handle_ota_diaplay_task();
        std::printf("ota_display_end = %d \r\n", result);
        break;
      case Kind::kGd32:
        result = handle_ota_gd_task();
        std::printf("ota_gd_end = %d \r\n", result);
        break;
    }
    if (kind != Kind::kService && result == 1) installed(kind, check);
  }

  uint8_t resp[kOtaRespLen] = {};
  int resp_len = 0;
  build_ota_response(frame, static_cast<uint8_t>(result == 1 ? 1 : 0), resp, &resp_len);
  std::printf("hex_len = %d\r\n", resp_len * 2);
  std::printf(" id: %s \r\n", id != nullptr ? id : "");
  const int sent = l.respond != nullptr ? l.respond(id, resp, resp_len) : 0;
  if (kind == Kind::kService && result == 1) {
    set_systerm_backup(1);
    std::printf("ready to restart \r");
    // the cloud learns the outcome only if the response leaves before the restart
    if (sent == 1 && (l.wait_delivery == nullptr || l.wait_delivery(kOtaDeliveryWaitMs) != 1)) {
      mlog(0, "%d/%s response not confirmed before restart\n", __LINE__, __func__);
    }
    if (l.restart_now != nullptr) l.restart_now();
  }
  return 0;
}

// Sends a two-byte payload, the status and a zero, back through the port the request came from.
// The port range is tested before send_port is indexed; with no frame or an empty slot the answer
// is dropped with a log line.
void push_answer(int port, const uint8_t* req, int len, uint8_t status) {
  const uint8_t payload[2] = {status, 0x00};
  uint8_t out[kFrameOverhead + 2];
  const int n = frame_build_reply(req, len, payload, 2, out, sizeof out);
  const OtaLinks l = links();
  if (n <= 0 || port < 0 || port > 2 || l.send_port[port] == nullptr) {
    mlog(0, "%d/%s no answer port %d\n", __LINE__, __func__, port);
    return;
  }
  l.send_port[port](out, n);
}

// A pushed image signed for the unit ends, before its checksum, with the .minisig file as minisign
// wrote it and that file's length (16 bits, little-endian). On finding one, *len shrinks to the
// library and sig points into the image. A block is recognised by its shape whether or not a key
// is provisioned, so a signed image installs on a unit without a key as well.
bool push_split_signature(const uint8_t* img, size_t* len, const char** sig, size_t* sig_len) {
  constexpr char kSigStart[] = "untrusted comment: ";
  if (*len < 2) return false;
  const size_t n = get_le16(img + *len - 2);
  if (n < sizeof kSigStart - 1 || n > kMinisignFileMax || n > *len - 2) return false;
  const uint8_t* block = img + *len - 2 - n;
  if (std::memcmp(block, kSigStart, sizeof kSigStart - 1) != 0) return false;
  *sig = reinterpret_cast<const char*>(block);
  *sig_len = n;
  *len -= 2 + n;
  return true;
}

uint8_t push_install() {
  if (refused_during_trial("library push")) return kPushStatusFailed;
  const std::unique_lock<std::mutex> install(g_lib_install_mutex, std::try_to_lock);
  if (!install.owns_lock()) {
    mlog(0, "%d/%s library push refused: another library install is under way\n", __LINE__, __func__);
    return kPushStatusFailed;
  }
  const uint32_t total = g_push.total;
  std::printf("## total_len =%d \r\n", static_cast<int>(total));
  if (total < 4 || total > kPushBufferSize || g_push.received != total) {
    mlog(0, "%d/%s image incomplete: %u of %u bytes\n", __LINE__, __func__, g_push.received, total);
    return kPushStatusFailed;
  }
  const uint32_t read_crc = get_le32(g_push.data + total - 4);
  std::printf("## ReadCRC =%x \r\n", read_crc);
  const uint32_t crc = CRCCCITT8bit(g_push.data, static_cast<int>(total - 4), 0xFFFFFFFFu, 0);
  std::printf("## FirmWareCRC =%x \r\n", crc);
  if (crc != read_crc) {
    std::printf("\r\n ## FirmWareCRC check failed \r");
    return kPushStatusFailed;
  }
  std::printf("\r\n ## FirmWareCRC OK \r");
  size_t lib_len = total - 4;
  const char* sig = nullptr;
  size_t sig_len = 0;
  if (!push_split_signature(g_push.data, &lib_len, &sig, &sig_len)) {
    MinisignKey key;
    if (ota_update_key(&key) != 0)
      mlog(0, "%d/%s pushed library carries no signature block\n", __LINE__, __func__);
  }
  const char* why = "";
  UpdateCheck check;
  if (ota_verify_image(g_push.data, lib_len, sig, sig_len, &check, &why) != 1) {
    mlog(0, "%d/%s pushed library refused: %s\n", __LINE__, __func__, why);
    return kPushStatusFailed;
  }
  const char* file = ota_inactive_library(true);
  if (file == nullptr) return kPushStatusFailed;
  std::printf("save_file -> %s\r\n", file);
  // written beside the file and renamed over it: a failed write leaves the old library whole
  if (atomic_write_file(platform::path(file).c_str(), g_push.data, lib_len, kLibFileMode) != 1) {
    mlog(0, "%d/%s cannot write %s\n", __LINE__, __func__, file);
    return kPushStatusFailed;
  }
  if (ota_select_library(file) != 1) return kPushStatusFailed;
  installed(Kind::kService, check);
  return kPushStatusOk;
}

// Removes everything below dir (not dir itself), never following a symbolic link.
void remove_below(int dirfd) {
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    ::close(dirfd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    // Without following links, a symbolic link to a directory is not seen as a directory: the link
    // itself is unlinked and its target left alone.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW repeats the rule at opening time, in case the entry became a link after
      // fstatat. The directory is emptied first, since AT_REMOVEDIR removes only an empty one.
      const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) remove_below(sub);
      ::unlinkat(::dirfd(d), e->d_name, AT_REMOVEDIR);
    } else {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

// line is just for the log and is cut at 511 characters; the command itself receives the untouched
// argv, which must end with a null entry.
void run(const char* const argv[]) {
  char line[512] = {};
  for (int i = 0; argv[i] != nullptr; ++i) {
    std::strncat(line, i == 0 ? "" : " ", sizeof line - std::strlen(line) - 1);
    std::strncat(line, argv[i], sizeof line - std::strlen(line) - 1);
  }
  std::printf("%s\n", line);
  platform::run_command(argv);
}

void* confirm_thread(void*) {
  platform::sleep_for(kConfirmAfter);
  LibTrial t;
  if (!lib_trial_read(platform::path(kLibTrialPath).c_str(), &t)) return nullptr;  // nothing on trial
  {
    std::unique_lock<std::mutex> lk(*g_confirm_mutex);
    if (!g_cloud_reached) mlog(1, "%d/%s trial waits for the cloud session\n", __LINE__, __func__);
    g_confirm_cv->wait(lk, [] { return g_cloud_reached; });
  }
  char path[platform::kMaxPath];
  {
    std::lock_guard<std::mutex> g(g_load_mutex);
    std::snprintf(path, sizeof path, "%s", g_load_path);
  }
  ota_confirm_library(path);
  return nullptr;
}

}  // namespace

// --- links ---------------------------------------------------------------------------------------

OtaLinks ota_links() { return links(); }

void ota_links_set(const OtaLinks* l) {
  std::lock_guard<std::mutex> g(g_links_mutex);
  g_installed = l != nullptr ? *l : OtaLinks{};
  g_links = g_installed;
}

void ota_links_set_for_test(const OtaLinks* l) {
  std::lock_guard<std::mutex> g(g_links_mutex);
  g_links = l != nullptr ? *l : g_installed;
}

// --- orders --------------------------------------------------------------------------------------

void build_ota_response(const uint8_t* req, uint8_t result, uint8_t* out, int* out_len) {
  // Reads bytes 4 to 8 of req and writes 11 bytes to out. With a null req or out nothing is
  // written, *out_len included.
  if (req == nullptr || out == nullptr) return;
  out[0] = 0x01;
  out[1] = 0x02;
  out[2] = 0x03;
  out[3] = 0x05;
  // The MessageId is echoed byte for byte, so its byte order does not matter here.
  std::memcpy(out + kOffMessageId, req + kOffMessageId, 4);
  out[8] = req[kOffOrderTarget];
  out[9] = result;
  out[10] = 0;
  if (out_len != nullptr) *out_len = kOtaRespLen;
}

int handle_openCPU_ota_task(const char* id, const uint8_t* frame, int len) {
  return run_order(Kind::kService, id, frame, len);
}
int handle_MC_ota_task(const char* id, const uint8_t* frame, int len) {
  return run_order(Kind::kMotor, id, frame, len);
}
int handle_Display_ota_task(const char* id, const uint8_t* frame, int len) {
  return run_order(Kind::kDisplay, id, frame, len);
}
int handle_GD32_ota_task(const char* id, const uint8_t* frame, int len) {
  return run_order(Kind::kGd32, id, frame, len);
}

int iot_ota_task_handle(const char* id, const uint8_t* frame, int len) {
  // Nine bytes are enough to read the target; run_order asks for 11, so an order of 9 or 10 bytes
  // is dispatched but gets no response.
  if (frame == nullptr || len <= static_cast<int>(kOffOrderTarget)) return 0;
  // OTA mode spans the whole order, downloads and device update included, as the handlers run on
  // this thread. It is cleared below for every target, unless a successful self-update restarts
  // first.
  set_ota_mode(1);
  switch (frame[kOffOrderTarget]) {
    case kOtaTargetMotor:
      std::printf(" ## OTA_MC \r");
      handle_MC_ota_task(id, frame, len);
      break;
    case kOtaTargetDisplay:
      std::printf(" ## OTA_Display \r");
      handle_Display_ota_task(id, frame, len);
      break;
    case kOtaTargetService:
      std::printf(" ## OTA_OPENCPU \r");
      handle_openCPU_ota_task(id, frame, len);
      break;
    case kOtaTargetBle:
      std::printf(" ## OTA_BLE \r");
      break;
    case kOtaTargetGd32:
      std::printf(" ## OTA_GD32 \r");
      handle_GD32_ota_task(id, frame, len);
      break;
    default:
      break;  // no such target: no response
  }
  set_ota_mode(0);
  return 0;
}

// --- selection -----------------------------------------------------------------------------------

const char* ota_inactive_library(bool push_path) {
  bool readable = false;
  const bool first = selector_names_first(&readable);
  const bool use_first = push_path ? readable && !first : !first;
  if (!push_path && !readable) std::printf("get_so_libiot()=0  \r");
  // never the library running now, nor a library on trial or its way back
  char running[kTrialPathMax] = {};
  running_library(running, sizeof running);
  char on_trial[kTrialPathMax] = {};
  LibTrial t;
  const bool trial = pending_trial(on_trial, sizeof on_trial, &t);
  const char* way_back = trial ? t.previous : "";
  if (!trial) on_trial[0] = '\0';
  auto taken = [&](const char* f) {
    return std::strcmp(f, running) == 0 || std::strcmp(f, on_trial) == 0 || std::strcmp(f, way_back) == 0;
  };
  const char* file = use_first ? kLibFile : kLibExFile;
  if (taken(file)) file = use_first ? kLibExFile : kLibFile;
  if (taken(file)) {
    mlog(0, "%d/%s no free library file (running %s, on trial %s, way back %s)\n", __LINE__, __func__,
         running, on_trial, way_back);
    return nullptr;
  }
  std::printf(file == kLibFile ? "savefile is libIotSvr.so \r" : "savefile is libIotSvrEx.so \r");
  return file;
}

int ota_select_library(const char* unit_path) {
  if (unit_path == nullptr) return 0;
  char current[kTrialPathMax] = {};
  if (get_so_libiot(current, sizeof current) <= 0) std::snprintf(current, sizeof current, "%s", kLibFile);
  LibTrial t;
  // the way back is the library running now, which is known to start; it differs from the
  // selection only when the launcher had to fall back from a selection that did not load
  running_library(t.previous, sizeof t.previous);
  if (t.previous[0] != '/') std::memcpy(t.previous, current, sizeof t.previous);
  t.starts = 0;
  // the trial first: a power cut between the two writes leaves a trial naming the selection,
  // which marks nothing
  if (std::strcmp(t.previous, unit_path) != 0 && !lib_trial_write(platform::path(kLibTrialPath).c_str(), t)) {
    mlog(0, "%d/%s cannot mark the trial\n", __LINE__, __func__);
    return 0;
  }
  if (set_so_libiot(unit_path) != 1) {
    lib_trial_clear(platform::path(kLibTrialPath).c_str());
    return 0;
  }
  mlog(1, "%d/%s %s selected, on trial (previous %s)\n", __LINE__, __func__, unit_path, t.previous);
  return 1;
}

// Removes the trial only when the library that is running is also the one selected. A library
// loaded from another path must not confirm a selection it knows nothing about.
int ota_confirm_library(const char* load_path) {
  LibTrial t;
  const platform::Path trial = platform::path(kLibTrialPath);
  if (!lib_trial_read(trial.c_str(), &t)) return 0;
  char sel[80] = {};
  // The load path may carry the platform root, the selector does not, so the root is stripped
  // before comparing. A null path becomes an empty string, which matches no readable selector.
  const char* running = load_path != nullptr ? platform::strip_root(load_path) : "";
  if (get_so_libiot(sel, sizeof sel) <= 0 || std::strcmp(sel, running) != 0) return 0;
  if (!lib_trial_clear(trial.c_str())) return 0;
  mlog(1, "%d/%s %s confirmed\n", __LINE__, __func__, sel);
  return 1;
}

void ota_set_load_path(const char* load_path) {
  std::lock_guard<std::mutex> g(g_load_mutex);
  std::snprintf(g_load_path, sizeof g_load_path, "%s", load_path != nullptr ? load_path : "");
}

void ota_cloud_reached() {
  {
    std::lock_guard<std::mutex> lk(*g_confirm_mutex);
    if (g_cloud_reached) return;
    g_cloud_reached = true;
  }
  g_confirm_cv->notify_all();
}

void ota_start_confirm(const char* load_path) {
  ota_set_load_path(load_path);
  if (platform::start_thread("iot_confirm", confirm_thread) != 0) {
    mlog(0, "%d/%s confirm thread not started\n", __LINE__, __func__);
  }
}

// --- push ----------------------------------------------------------------------------------------

uint32_t ota_push_received() { return g_push.received; }

int handle_opencpu_upgrade_task(int port, const uint8_t* frame, int len) {
  if (frame == nullptr || len < kFrameOverhead + 1) return 0;
  const int payload_len = get_le16(frame + kOffPayloadLen);
  if (payload_len < 1 || kOffPayload + payload_len + 3 > len) return 0;
  const int payload_end = kOffPayload + payload_len;
  switch (frame[kPushOffSub]) {
    case kPushStart:
      if (refused_during_trial("library push")) {
        push_answer(port, frame, len, kPushStatusFailed);
        break;
      }
      std::memset(&g_push, 0, sizeof g_push);
      set_ota_mode(1);
      push_answer(port, frame, len, kPushStatusStarted);
      break;
    case kPushData: {
      if (payload_end < kPushOffBlock) return 0;
      const uint32_t total = get_le32(frame + kPushOffTotal);
      const uint16_t block = get_le16(frame + kPushOffBlockLen);
      if (kPushOffBlock + block > payload_end) return 0;  // the block must lie in the payload
      g_push.total = total;
      if (g_push.received + block > kPushBufferSize) {
        mlog(0, "%d/%s block beyond the push buffer refused\n", __LINE__, __func__);
        push_answer(port, frame, len, kPushStatusFailed);
        return 0;
      }
      std::memcpy(g_push.data + g_push.received, frame + kPushOffBlock, block);
      g_push.received += block;
      std::printf("## firmware_info_len =%d \r\n", static_cast<int>(g_push.received));
      if (g_push.received % kPushAnswerStep == 0) push_answer(port, frame, len, kPushStatusOk);
      break;
    }
    case kPushEnd: {
      const uint8_t status = push_install();
      g_push.received = 0;
      push_answer(port, frame, len, status);
      break;
    }
    case kPushRestart:
      set_systerm_backup(1);
      std::printf("ready to restart \r");
      if (links().restart_later != nullptr) links().restart_later();
      push_answer(port, frame, len, kPushStatusRestart);
      break;
    default:
      break;
  }
  return 0;
}

// --- system backup -------------------------------------------------------------------------------

int ota_opencpu_recovery_handle() {
  // the log files, removed by the service itself (the loggers reopen their hour file per line)
  const int logs =
      ::open(platform::path("/iot/log").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // remove_below closes logs itself.
  if (logs >= 0) remove_below(logs);
  const platform::Path sdcard = platform::path("/sdcard/");
  const platform::Path sdcard_mnt = platform::path("/sdcard");
  const platform::Path volume = platform::path("/dev/ubi0_0");
  const platform::Path fs_image = platform::path("/run/fs.ubifs");
  const platform::Path ubi_image = platform::path("/run/runsysfs.ubi");
  const platform::Path ubi_cfg = platform::path("/run/ubinize.cfg");
  const platform::Path mtd = platform::path("/dev/mtd16");
  {
    // Clears whatever is mounted there, so that the root volume can be mounted on /sdcard and read
    // as an ordinary tree.
    const char* const a[] = {"umount", sdcard.c_str(), nullptr};
    run(a);
    const char* const b[] = {"mount", "-t", "ubifs", volume.c_str(), sdcard_mnt.c_str(), nullptr};
    run(b);
  }
  struct stat st {};
  // Seeing the service binary shows that the root volume is really mounted. Without this test an
  // empty mount point could be packed and written over the backup.
  if (::stat(platform::path("/sdcard/iot/bin/iotSvr").c_str(), &st) != 0) {
    std::printf("%d/%s recover remount fs failed.\r\n", __LINE__, __func__);
    return 0;
  }
  ::unlink(fs_image.c_str());
  {
    // The -e value follows from the flash geometry: a 131072-byte erase block less two 2048-byte
    // pages for the UBI headers leaves 126976 bytes. It must agree with the page and block sizes
    // given to ubinize below. -c caps the file system at 2146 such blocks.
    const char* const a[] = {"mkfs.ubifs", "-r", sdcard.c_str(), "-o", fs_image.c_str(), "-m", "2048", "-e",
                             "126976",     "-c", "2146",         "-F", nullptr};
    run(a);
  }
  const int size = ::stat(fs_image.c_str(), &st) == 0 ? static_cast<int>(st.st_size) : 0;
  std::printf(" fsfile_size=%d\r\n", size);
  // The backup partition takes a UBI image: one dynamic volume holding the UBIFS image, made
  // with the flash's geometry (128 KiB physical erase blocks, 2048-byte pages and sub-pages).
  char cfg[600];
  // No volume size is given: autoresize lets UBI grow the volume over the free space when the
  // partition is first attached.
  const int cfg_len =
      std::snprintf(cfg, sizeof cfg,
                    "[rootfs]\nmode=ubi\nimage=%s\nvol_id=0\nvol_type=dynamic\nvol_name=rootfs\n"
                    "vol_flags=autoresize\n",
                    fs_image.c_str());
  // The length test rejects a cut configuration. ubiformat runs only inside this branch, so
  // without a configuration the backup partition is not touched.
  if (cfg_len > 0 && cfg_len < static_cast<int>(sizeof cfg) &&
      trial_write_atomic(ubi_cfg.c_str(), cfg, static_cast<size_t>(cfg_len))) {
    const char* const a[] = {"ubinize", "-o",   ubi_image.c_str(), "-m",   "2048", "-p", "128KiB",
                             "-s",      "2048", ubi_cfg.c_str(),   nullptr};
    run(a);
    const char* const b[] = {"ubiformat", mtd.c_str(), "-f", ubi_image.c_str(), "-y", nullptr};
    run(b);
  } else {
    mlog(0, "%d/%s ubinize configuration not written\n", __LINE__, __func__);
  }
  ::unlink(fs_image.c_str());
  ::unlink(ubi_image.c_str());
  ::unlink(ubi_cfg.c_str());
  {
    const char* const a[] = {"umount", sdcard.c_str(), nullptr};
    run(a);
  }
  std::printf("%d/%s recover sys_bak success.\r\n", __LINE__, __func__);
  return 2;
}

void init_ota_update() {
  // a library download or push cut by a power loss left its temporary file: nothing runs now
  // that could still be writing it
  for (const char* lib : {kLibFile, kLibExFile}) {
    char temp[platform::kMaxPath];
    if (temp_beside(lib, temp, sizeof temp) && ::unlink(platform::path(temp).c_str()) == 0) {
      mlog(1, "%d/%s %s of an unfinished update removed\n", __LINE__, __func__, temp);
    }
  }
}
