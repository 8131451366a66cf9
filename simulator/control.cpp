/*
 * Runs text commands from clients of a Unix stream socket inside iot-sim's loop. on_listen gives a
 * client a slot, on_conn collects its bytes, serve cuts out one line, answer runs the command and
 * flush sends the reply, going on at POLLOUT when the socket is full. The scratch buffers g_body
 * and g_bytes are shared by all clients; this works because a command runs to its end and its
 * reply is copied into the connection before the next one starts. control_start has to come first,
 * as it sets the root that unit paths are joined to and marks the slots free.
 */
#include "simulator/control.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "simulator/ctl_parse.h"
#include "simulator/loop.h"
#include "simulator/model.h"
#include "simulator/platform_server.h"
#include "simulator/ports.h"
#include "simulator/supervisor.h"

namespace sim {
namespace {

constexpr size_t kPathMax = 600;
constexpr size_t kReplyHead = 32;  // "ok <n>\n"

struct Conn {
  int fd;  // -1: free
  char rx[kCtlMaxRequest + 1];
  size_t rx_fill;
  // Room for the status line and the largest body together, so answer can copy a full reply
  // without a check. tx_fill above 0 means a reply is still going out.
  char tx[kReplyHead + kCtlMaxReply];
  size_t tx_off;
  size_t tx_fill;
};

struct Reply {
  char* buf;
  size_t cap;
  size_t len;
  // Set when out or out_bytes had to cut the text; walk_entry ends the directory walk on it.
  bool full;
};

using CommandFn = int (*)(int argc, char** argv, Reply* r);
struct Command {
  const char* name;
  const char* usage;
  CommandFn fn;
};

Conn g_conns[kCtlMaxClients];
int g_listen_fd = -1;
char g_root[512];
char g_sock[kPathMax];
char g_body[kCtlMaxReply];
// Holds decoded hex, port bytes or file content for the command being run. Reads are capped at
// kCtlMaxRead (32768), well inside its 131072 bytes.
uint8_t g_bytes[kCtlMaxReply];

void out(Reply* r, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void out(Reply* r, const char* fmt, ...) {
  if (r->len >= r->cap) {
    r->full = true;
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(r->buf + r->len, r->cap - r->len, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) >= r->cap - r->len) {
    r->len = r->cap;
    r->full = true;
  } else {
    r->len += static_cast<size_t>(n);
  }
}

void out_bytes(Reply* r, const void* data, size_t n) {
  // len never exceeds cap, so the subtraction cannot wrap; what does not fit is cut off and marked
  // in full.
  if (n > r->cap - r->len) {
    n = r->cap - r->len;
    r->full = true;
  }
  std::memcpy(r->buf + r->len, data, n);
  r->len += n;
}

// Writes two digits per byte and stops before a pair that would not fit, so no byte is shown by
// half. The largest port-read needs 65536 digits, half of the body buffer.
void out_hex(Reply* r, const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n && r->len + 2 <= r->cap; ++i) {
    r->buf[r->len++] = kDigits[data[i] >> 4];
    r->buf[r->len++] = kDigits[data[i] & 0x0F];
  }
}

// Turns a unit path into a path on this machine by putting the root in front. snprintf returns the
// length it wanted, so a result that was cut gives false instead of a path to some other file.
bool machine(const char* unit_path, char* outp, size_t size) {
  int n = std::snprintf(outp, size, "%s%s", g_root, unit_path);
  return n > 0 && static_cast<size_t>(n) < size;
}

// Returns kPortCount for a missing or unknown name, with the error text already in the reply, so
// callers only have to return -1.
int port_arg(const char* name, Reply* r) {
  int p = name != nullptr ? port_by_name(name) : kPortCount;
  if (p == kPortCount) out(r, "unknown port %s (ttyHSL1 ttyHSL2 ttyHSL3 smd7)", name != nullptr ? name : "");
  return p;
}

// --- commands -------------------------------------------------------------------------------------

int cmd_help(int, char**, Reply* r);

// Apart from the composition of its values, the format is a contract: simctl::parse_kv reads these
// lines back as a map, so keep one key=value pair per line.
int cmd_status(int, char**, Reply* r) {
  SupervisorState s = supervisor_state();
  out(r, "root=%s\n", g_root);
  out(r, "unit_pid=%d\nunit_running=%d\nstarts=%d\nreboots=%d\ncrashes=%d\nclean_exits=%d\nlast_status=%d\n",
      static_cast<int>(s.pid), s.pid != 0 ? 1 : 0, s.starts, s.reboots, s.crashes, s.clean_exits,
      s.last_status);
  out(r, "supervising=%d\nrestart_in_ms=%lld\n", s.enabled ? 1 : 0, static_cast<long long>(s.restart_in_ms));
  out(r, "pacing=%d\nplatform_clients=%d\nplatform_requests=%" PRIu64 "\n", ports_pacing() ? 1 : 0,
      platform_client_count(), platform_request_count());
  out(r, "models=");
  for (size_t i = 0; i < model_count(); ++i) out(r, "%s%s", i > 0 ? "," : "", model_at(i)->name);
  out(r, "\n");
  return 0;
}

int cmd_ports(int, char**, Reply* r) {
  for (int p = 0; p < kPortCount; ++p) {
    PortCounters c = port_counters(p);
    out(r, "%s baud=%u from_unit=%" PRIu64 " to_unit=%" PRIu64 " frames=%" PRIu64 "\n", port_name(p),
        port_baud(p), c.from_unit, c.to_unit, c.frames);
  }
  return 0;
}

int cmd_port_read(int argc, char** argv, Reply* r) {
  int p = port_arg(argc > 1 ? argv[1] : nullptr, r);
  if (p == kPortCount) return -1;
  uint64_t from = 0;
  uint64_t max = kCtlMaxRead;
  if ((argc > 2 && !ctl_parse_u64(argv[2], &from)) || (argc > 3 && !ctl_parse_u64(argv[3], &max))) {
    out(r, "usage: port-read PORT [OFFSET [MAX]]");
    return -1;
  }
  if (max > kCtlMaxRead) max = kCtlMaxRead;
  uint64_t start = 0;
  size_t n = port_capture(p, from, g_bytes, static_cast<size_t>(max), &start);
  // START is where the returned bytes really begin, as port_capture reports it, and END is the
  // OFFSET to ask for next: 3 bytes from 100 on give "100 103 " and six digits.
  out(r, "%" PRIu64 " %" PRIu64 " ", start, start + n);
  out_hex(r, g_bytes, n);
  out(r, "\n");
  return 0;
}

int cmd_port_write(int argc, char** argv, Reply* r) {
  int p = port_arg(argc > 1 ? argv[1] : nullptr, r);
  if (p == kPortCount) return -1;
  long n = argc > 2 ? ctl_from_hex(argv[2], g_bytes, sizeof g_bytes) : -1;
  if (n < 0) {
    out(r, "usage: port-write PORT HEXBYTES");
    return -1;
  }
  size_t taken = port_send(p, g_bytes, static_cast<size_t>(n));
  out(r, "%zu\n", taken);
  // When the port took fewer bytes than given, the reply is an error whose body is the number
  // taken.
  return taken == static_cast<size_t>(n) ? 0 : -1;
}

int cmd_pacing(int argc, char** argv, Reply* r) {
  if (argc > 1 && std::strcmp(argv[1], "on") == 0) {
    ports_set_pacing(true);
  } else if (argc > 1 && std::strcmp(argv[1], "off") == 0) {
    ports_set_pacing(false);
  } else if (argc > 1) {
    out(r, "usage: pacing [on|off]");
    return -1;
  }
  out(r, "%s\n", ports_pacing() ? "on" : "off");
  return 0;
}

// Reads a regular file of the root into g_bytes; -1 with a message otherwise.
long read_unit_file(const char* unit_path, uint64_t offset, Reply* r) {
  char p[kPathMax];
  if (!ctl_unit_path_ok(unit_path) || !machine(unit_path, p, sizeof p)) {
    out(r, "bad unit path %s", unit_path != nullptr ? unit_path : "");
    return -1;
  }
  // never block on a pty or a fifo under /dev or /tmp
  int fd = ::open(p, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  // The type is checked on the open descriptor, so it is the type of the very file that gets read,
  // even if the path is replaced meanwhile. O_NOFOLLOW has already refused a symbolic link as the
  // last path component.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out(r, "no regular file %s", unit_path);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // One call returns at most kCtlMaxRead bytes: a file of 40000 bytes comes as 32768 from offset 0
  // and 7232 from offset 32768. At or past the end the count is 0, which makes an empty reply and
  // no error.
  ssize_t n = ::pread(fd, g_bytes, kCtlMaxRead, static_cast<off_t>(offset));
  ::close(fd);
  if (n < 0) {
    out(r, "cannot read %s: %s", unit_path, std::strerror(errno));
    return -1;
  }
  return n;
}

int cmd_file_read(int argc, char** argv, Reply* r) {
  uint64_t offset = 0;
  if (argc < 2 || (argc > 2 && !ctl_parse_u64(argv[2], &offset))) {
    out(r, "usage: file-read UNITPATH [OFFSET]");
    return -1;
  }
  long n = read_unit_file(argv[1], offset, r);
  if (n < 0) return -1;
  out_bytes(r, g_bytes, static_cast<size_t>(n));
  return 0;
}

int cmd_file_write(int argc, char** argv, Reply* r) {
  char p[kPathMax];
  char tmp[kPathMax + 8];
  if (argc < 2 || !ctl_unit_path_ok(argv[1]) || !machine(argv[1], p, sizeof p)) {
    out(r, "usage: file-write UNITPATH [HEXBYTES]");
    return -1;
  }
  // Without HEXBYTES the file becomes empty. A request line holds at most 16384 bytes and each
  // content byte takes two digits, so one command writes less than 8192 bytes.
  long n = argc > 2 ? ctl_from_hex(argv[2], g_bytes, sizeof g_bytes) : 0;
  if (n < 0) {
    out(r, "bad hex");
    return -1;
  }
  // a reader in the unit sees the old or the new content, never half of it
  std::snprintf(tmp, sizeof tmp, "%s.ctl", p);
  // The temporary file lies beside the target because rename can only replace a file in one step
  // within the same file system.
  int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && ::write(fd, g_bytes, static_cast<size_t>(n)) == n;
  // close stands first in the condition so that it also runs after a failed write and the
  // descriptor is not leaked. Its own failure counts as a failed write too.
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp, p) != 0) {
    ::unlink(tmp);
    out(r, "cannot write %s: %s", argv[1], std::strerror(errno));
    return -1;
  }
  out(r, "%ld\n", n);
  return 0;
}

// "ble-update PORT PACKAGE": the request file the launcher watches (launcher/ble_update.h),
// replaced in one rename; "ble-update" alone: the result file.
int cmd_ble_update(int argc, char** argv, Reply* r) {
  char p[kPathMax];
  // With no arguments the command only reads the result file; until that file exists, the reply is
  // the error from read_unit_file.
  if (argc == 1) {
    long n = read_unit_file("/run/ble_update.result", 0, r);
    if (n < 0) return -1;
    out_bytes(r, g_bytes, static_cast<size_t>(n));
    return 0;
  }
  if (argc != 3 || std::strlen(argv[1]) > 14 || std::strchr(argv[1], '/') != nullptr ||
      !ctl_unit_path_ok(argv[2]) || !machine("/run/ble_update", p, sizeof p)) {
    out(r, "usage: ble-update [PORT UNITPATH]");
    return -1;
  }
  char tmp[kPathMax + 8];
  std::snprintf(tmp, sizeof tmp, "%s.ctl", p);
  char line[400];
  int len = std::snprintf(line, sizeof line, "%s %s\n", argv[1], argv[2]);
  int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // len is the length snprintf wanted, so 400 or more means the line was cut. Such a request is
  // not written, and the rename below is skipped, so the launcher never sees a shortened path.
  bool ok = fd >= 0 && len > 0 && len < static_cast<int>(sizeof line) &&
            ::write(fd, line, static_cast<size_t>(len)) == len;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp, p) != 0) {
    ::unlink(tmp);
    out(r, "cannot write the request: %s", std::strerror(errno));
    return -1;
  }
  out(r, "requested\n");
  return 0;
}

int cmd_commands(int argc, char** argv, Reply* r) {
  uint64_t from = 0;
  if (argc > 1 && !ctl_parse_u64(argv[1], &from)) {
    out(r, "usage: commands [FROM_LINE]");
    return -1;
  }
  long n = read_unit_file("/run/commands.log", 0, r);
  if (n < 0) return -1;
  uint64_t line = 0;
  for (long i = 0; i < n; ++i) {
    // Lines count from 0, and the counter moves on only after the line end is copied, so each line
    // keeps its own: FROM_LINE 2 leaves out the first two lines.
    if (line >= from) out_bytes(r, &g_bytes[i], 1);
    if (g_bytes[i] == '\n') ++line;
  }
  return 0;
}

// nftw passes no context to its callback, so the reply travels through this pointer; cmd_files
// sets it before each walk.
Reply* g_walk_reply = nullptr;
// Adds one regular file to the listing. Skipping the length of g_root turns the machine path back
// into a unit path: with root /tmp/r, /tmp/r/run/x is listed as /run/x. A non-zero return ends the
// walk, here once the reply is full.
int walk_entry(const char* p, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F && S_ISREG(st->st_mode)) {
    out(g_walk_reply, "%lld %s\n", static_cast<long long>(st->st_size), p + std::strlen(g_root));
  }
  return g_walk_reply->full ? 1 : 0;
}

int cmd_files(int argc, char** argv, Reply* r) {
  const char* dir = argc > 1 ? argv[1] : "/";
  char p[kPathMax];
  if (!ctl_unit_path_ok(dir) || !machine(dir, p, sizeof p)) {
    out(r, "usage: files [UNITDIR]");
    return -1;
  }
  size_t len = std::strlen(p);
  // The default "/" makes p the root plus a slash; the slash is cut so that the walk starts from
  // the plain directory name. FTW_PHYS below keeps the walk from following symbolic links out of
  // the root.
  if (len > 1 && p[len - 1] == '/') p[len - 1] = '\0';
  g_walk_reply = r;
  ::nftw(p, walk_entry, 16, FTW_PHYS);
  return 0;
}

int cmd_unit(int argc, char** argv, Reply* r) {
  const char* what = argc > 1 ? argv[1] : "";
  // Stays -1 for an unknown or missing word, so that case and a refused action end in the same
  // usage error.
  int rc = -1;
  if (std::strcmp(what, "kill") == 0) rc = supervisor_kill();
  if (std::strcmp(what, "stop") == 0) rc = supervisor_stop();
  if (std::strcmp(what, "start") == 0) rc = supervisor_resume();
  if (rc != 0) {
    out(r, "usage: unit kill|stop|start (kill needs a running unit)");
    return -1;
  }
  out(r, "%s\n", what);
  return 0;
}

int cmd_indicate(int argc, char** argv, Reply* r) {
  uint64_t service = 0;
  uint64_t id = 0;
  long n = argc > 3 ? ctl_from_hex(argv[3], g_bytes, simlink::kMaxPayload) : 0;
  // The ranges are checked before the casts below, which would otherwise wrap: an ID of 65536
  // would become 0. The payload is limited by the size given to ctl_from_hex.
  if (argc < 3 || !ctl_parse_u64(argv[1], &service) || !ctl_parse_u64(argv[2], &id) ||
      service >= simlink::kServiceCount || id > 0xFFFF || n < 0) {
    out(r, "usage: indicate SERVICE INDICATION [HEXBYTES]");
    return -1;
  }
  int clients = platform_indicate(static_cast<uint8_t>(service), static_cast<uint16_t>(id), g_bytes,
                                  static_cast<size_t>(n));
  out(r, "%d\n", clients);
  return 0;
}

// The models with a control, one per line.
void list_models(Reply* r) {
  for (size_t i = 0; i < model_count(); ++i) {
    if (model_at(i)->control != nullptr) out(r, "%s\n", model_at(i)->name);
  }
}

int cmd_model(int argc, char** argv, Reply* r) {
  if (argc < 2) {
    list_models(r);
    return 0;
  }
  const Model* m = model_find(argv[1]);
  if (m == nullptr || m->control == nullptr) {
    out(r, "no model %s with a control; the models:\n", argv[1]);
    list_models(r);
    return -1;
  }
  size_t len = 0;
  // The model sees only its own words, without "model NAME", and writes straight into the free
  // part of the reply. The length it reports is then limited to that space, so r->len stays within
  // the buffer whatever a model returns.
  int rc = m->control(argc - 2, argv + 2, r->buf + r->len, r->cap - r->len, &len);
  r->len += len < r->cap - r->len ? len : r->cap - r->len;
  return rc == 0 ? 0 : -1;
}

int cmd_quit(int, char**, Reply* r) {
  out(r, "bye\n");
  // The reply is sent by answer after this function returns, so the command has to return normally
  // here.
  loop_quit();
  return 0;
}

// answer looks commands up by name and cmd_help prints the usage texts as they stand. cmd_help is
// declared further up and defined below, because the table names it and it reads the table.
constexpr Command kCommands[] = {
    {"help", "help", cmd_help},
    {"status", "status                          unit, supervisor, pacing, platform socket, models",
     cmd_status},
    {"ports", "ports                           per port: baud, bytes each way, frames", cmd_ports},
    {"port-read", "port-read PORT [OFFSET [MAX]]   bytes the unit wrote: 'START END HEX'", cmd_port_read},
    {"port-write", "port-write PORT HEX             send bytes to the unit as the device", cmd_port_write},
    {"pacing", "pacing [on|off]", cmd_pacing},
    {"commands", "commands [FROM_LINE]            system commands the unit ran", cmd_commands},
    {"file-read", "file-read UNITPATH [OFFSET]     a file under the root", cmd_file_read},
    {"file-write", "file-write UNITPATH [HEX]       replace a file under the root", cmd_file_write},
    {"files", "files [UNITDIR]                 'SIZE PATH' of every file", cmd_files},
    {"unit", "unit kill|stop|start            crash, stop or start the unit", cmd_unit},
    {"indicate", "indicate SERVICE ID [HEX]       platform-socket indication to the unit", cmd_indicate},
    {"model", "model [NAME ARG...]             a device model's own commands; alone: the models", cmd_model},
    {"ble-update", "ble-update [PORT UNITPATH]      start the BLE chip update in the unit / its result",
     cmd_ble_update},
    {"quit", "quit                            end iot-sim", cmd_quit},
};

int cmd_help(int, char**, Reply* r) {
  for (const Command& c : kCommands) out(r, "%s\n", c.usage);
  return 0;
}

void flush(Conn& c);

// Closes a client and frees its slot. The descriptor is unwatched before it is closed, since the
// system may hand the same number to the next client. fd -1 also ends the loop in serve, and a
// second call does nothing.
void drop(Conn& c) {
  if (c.fd < 0) return;
  loop_unwatch(c.fd);
  ::close(c.fd);
  c.fd = -1;
}

void answer(Conn& c, char* line) {
  char* argv[kCtlMaxArgs + 1];
  int argc = ctl_split(line, argv, static_cast<int>(kCtlMaxArgs));
  Reply r{g_body, sizeof g_body, 0, false};
  int rc = -1;
  if (argc == 0) {
    out(&r, "empty request");
  } else {
    const Command* cmd = nullptr;
    for (const Command& k : kCommands) {
      if (std::strcmp(k.name, argv[0]) == 0) cmd = &k;
    }
    if (cmd != nullptr) {
      rc = cmd->fn(argc, argv, &r);
    } else {
      out(&r, "unknown command %s (try help)", argv[0]);
    }
  }
  // The status line carries the exact body size, because the body may itself contain line ends:
  // "bye\n" is sent as "ok 4\n" plus 4 bytes, 9 in all.
  int h = std::snprintf(c.tx, kReplyHead, "%s %zu\n", rc == 0 ? "ok" : "err", r.len);
  std::memcpy(c.tx + h, r.buf, r.len);
  c.tx_off = 0;
  c.tx_fill = static_cast<size_t>(h) + r.len;
  flush(c);
}

// Answers the complete lines received, one at a time: the next only when the reply is out.
void serve(Conn& c) {
  while (c.fd >= 0 && c.tx_fill == 0) {
    char* nl = static_cast<char*>(std::memchr(c.rx, '\n', c.rx_fill));
    if (nl == nullptr) {
      // A full buffer without a line end can never become a complete request. The client gets one
      // attempt at an error, whose body is the 16 bytes announced, and is dropped whether or not
      // it was sent.
      if (c.rx_fill >= kCtlMaxRequest) {
        static constexpr char kTooLong[] = "err 16\nrequest too long";
        ssize_t w = ::send(c.fd, kTooLong, sizeof kTooLong - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)w;
        drop(c);
      }
      return;
    }
    *nl = '\0';
    size_t used = static_cast<size_t>(nl - c.rx) + 1;
    answer(c, c.rx);
    // The bytes of later requests move to the front only after the command has run, because its
    // line is still in rx until then. If answer dropped the client, this is harmless and the loop
    // ends.
    std::memmove(c.rx, c.rx + used, c.rx_fill - used);
    c.rx_fill -= used;
  }
}

// Sends as much of the reply as the socket takes without blocking the loop. While a rest remains,
// only POLLOUT is watched, so a client that does not read its replies cannot queue more requests
// here; once all is out, it goes back to POLLIN.
void flush(Conn& c) {
  while (c.tx_off < c.tx_fill) {
    ssize_t w = ::send(c.fd, c.tx + c.tx_off, c.tx_fill - c.tx_off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (w <= 0) {
      drop(c);
      return;
    }
    c.tx_off += static_cast<size_t>(w);
  }
  if (c.tx_off == c.tx_fill) c.tx_off = c.tx_fill = 0;
  loop_set_events(c.fd, static_cast<short>(c.tx_fill > 0 ? POLLOUT : POLLIN));
}

void on_conn(int, short revents, void* ctx) {
  Conn& c = *static_cast<Conn*>(ctx);
  if (revents & POLLOUT) {
    flush(c);
    // Requests that arrived together with the answered one are already in rx and cause no new
    // POLLIN, so they have to be served here or they would wait for further input.
    serve(c);
    return;
  }
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    // While POLLIN is watched there is room in rx, because serve drops a client that fills it
    // without a line end. A result of 0 therefore means that the client closed its side.
    ssize_t n = ::read(c.fd, c.rx + c.rx_fill, kCtlMaxRequest - c.rx_fill);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      drop(c);
      return;
    }
    c.rx_fill += static_cast<size_t>(n);
    serve(c);
  }
}

void on_listen(int fd, short, void*) {
  int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (cfd < 0) return;
  // Takes the first free slot and clears what the last client left in it. With all 8 slots in use,
  // the loop runs out and the new connection is closed without a reply.
  for (Conn& c : g_conns) {
    if (c.fd < 0) {
      c.fd = cfd;
      c.rx_fill = c.tx_off = c.tx_fill = 0;
      if (loop_watch(cfd, POLLIN, on_conn, &c) != 0) drop(c);
      return;
    }
  }
  ::close(cfd);
}

}  // namespace

int control_start(const char* root) {
  std::snprintf(g_root, sizeof g_root, "%s", root);
  // Static storage starts at 0, which is a valid descriptor; without this no slot would look free,
  // and drop would close descriptor 0.
  for (Conn& c : g_conns) c.fd = -1;
  int n = std::snprintf(g_sock, sizeof g_sock, "%s%s", root, kCtlSocketUnitPath);
  // sun_path has 108 bytes on Linux including the terminator, and the socket's own part takes 13,
  // so the root may have up to 94 characters. This also rules out a root that was cut when copied
  // to g_root.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(sockaddr_un::sun_path)) {
    std::fprintf(stderr, "iot-sim: root path too long for a socket: %s\n", root);
    return -1;
  }
  g_listen_fd = loop_listen_unix(g_sock, on_listen);
  return g_listen_fd >= 0 ? 0 : -1;
}

void control_stop() {
  // Replies not yet fully sent are lost here.
  for (Conn& c : g_conns) drop(c);
  loop_unlisten_unix(g_listen_fd, g_sock);
  g_listen_fd = -1;
}

}  // namespace sim
