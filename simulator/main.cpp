// iot-sim: the unit's world on a PC.
//
//   iot-sim [options]                      lay out the sandbox, make the ports, serve the platform
//                                          and control sockets, run the models, supervise the unit
//   iot-sim ctl --root DIR COMMAND [ARG..] one control request; prints the reply's body
//
// See simulator/README.md.
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "simulator/control.h"
#include "simulator/ctl_client.h"
#include "simulator/dir_watch.h"
#include "simulator/identity.h"
#include "simulator/loop.h"
#include "simulator/model.h"
#include "simulator/platform_server.h"
#include "simulator/ports.h"
#include "simulator/sandbox.h"
#include "simulator/supervisor.h"

namespace {

constexpr const char kUsage[] =
    "usage: iot-sim [--root DIR] [--keep] [--launcher PATH] [--lib PATH | --no-lib] [--both-libs]\n"
    "               [--broker-host HOST] [--broker-port PORT] [--no-pacing] [--crash-pause-ms N] "
    "[--no-unit] [--lpm]\n"
    "               [--ntp-port PORT] [--imei N [--iccid N] [--imsi N] [--sn TEXT]] [--ini KEY=VALUE]...\n"
    "       iot-sim ctl --root DIR COMMAND [ARG...]   (iot-sim ctl --root DIR help)\n"
    "\n"
    "  --root DIR          the sandbox (made when missing, never removed); default: a fresh\n"
    "                      directory under /tmp, removed at the end unless --keep\n"
    "  --launcher PATH     program run as the unit with --root DIR (default: iot-launcher beside iot-sim)\n"
    "  --lib PATH          library installed as /iot/lib/libIotSvr.so (default: libIotSvr.so beside\n"
    "                      iot-sim, when there); --both-libs also as libIotSvrEx.so\n"
    "  --broker-host/-port the broker the sample iot.ini points at (default 127.0.0.1:1883)\n"
    "  --no-pacing         ports move bytes at memory speed (ctl: pacing on|off)\n"
    "  --ini KEY=VALUE     one more IotCfg line in the sample iot.ini (repeatable; a new sandbox only)\n"
    "  --crash-pause-ms N  first pause before restarting a crashed unit (doubles per crash in a row)\n"
    "  --no-unit           the world only: nothing is started (a test plays the unit)\n"
    "  --lpm               the unit's host starts its low-power manager (iot-launcher --lpm)\n"
    "  --imei N            the unit's IMEI (15 digits; its MQTT client id and topics); the ICCID,\n"
    "                      IMSI and serial number follow from it unless given (--iccid, --imsi, --sn)\n"
    "  --ntp-port PORT     the time responder's loopback port (default: the one the sandbox's\n"
    "                      iot.ini names, else a free one)\n";

char g_exe_dir[PATH_MAX];
char g_root[PATH_MAX];
// Set once mkdtemp has made the root, so the removal at the end cannot touch a directory given
// with --root.
bool g_temp_root = false;

// Only stores a flag and writes to the eventfd, both allowed in a signal handler; the cleanup
// itself runs in main after loop_run() returns.
void on_signal(int) { sim::loop_quit(); }

void exe_dir() {
  ssize_t n = ::readlink("/proc/self/exe", g_exe_dir, sizeof g_exe_dir - 1);
  // readlink does not terminate its result, so one byte was held back for this.
  g_exe_dir[n > 0 ? n : 0] = '\0';
  if (char* slash = std::strrchr(g_exe_dir, '/')) *slash = '\0';
}

// Callback for nftw: a non-zero result from remove ends the walk.
int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

// Takes --root from any position and joins the other words with single blanks, so "--root /tmp/x
// port-read P 0" sends "port-read P 0" to /tmp/x. Exit status: 0 for an ok reply, 1 for an err
// reply, 2 for wrong usage or no answer.
int run_ctl(int argc, char** argv) {
  std::string root;
  std::string request;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else {
      if (!request.empty()) request += ' ';
      request += argv[i];
    }
  }
  if (root.empty() || request.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string body;
  int rc = simctl::call(root, request, &body);
  if (rc == simctl::kUnreachable) {
    std::fprintf(stderr, "iot-sim ctl: no iot-sim answers on %s/run/sim.sock\n", root.c_str());
    return 2;
  }
  // Error text goes to stderr, so a script that captures stdout gets results only.
  std::fwrite(body.data(), 1, body.size(), rc == simctl::kOk ? stdout : stderr);
  if (rc != simctl::kOk) std::fputc('\n', stderr);
  return rc == simctl::kOk ? 0 : 1;
}

// One timer ticks the models, armed before every poll for the earliest time a model asked for.
int g_tick_timer = 0;
// Means something only while g_tick_timer is not 0.
sim::Clock::time_point g_tick_at{};

void on_tick(void*) {
  // The timer is one-shot and its id is now spent. Without the reset arm_tick() would take it for
  // an armed timer and arm no new one.
  g_tick_timer = 0;
  auto now = sim::Clock::now();
  // Ticks every model that has a tick function, not just the one whose time came, so a tick must
  // cope with having nothing due.
  for (size_t i = 0; i < sim::model_count(); ++i) {
    if (sim::model_at(i)->tick != nullptr) sim::model_at(i)->tick(now);
  }
}

// Runs before each poll and keeps at most one tick timer, set to the earliest time asked for. A
// model without due() is ticked at the kModelTick interval, and kMaxTickGap bounds the wait even
// when every due time is further off.
void arm_tick(void*) {
  auto now = sim::Clock::now();
  sim::Clock::time_point next = now + sim::kMaxTickGap;
  bool any = false;
  for (size_t i = 0; i < sim::model_count(); ++i) {
    const sim::Model* m = sim::model_at(i);
    if (m->tick == nullptr) continue;
    any = true;
    sim::Clock::time_point t = m->due != nullptr ? m->due() : now + sim::kModelTick;
    if (t < next) next = t;
  }
  if (!any) return;
  // A due time already past becomes now, so the timer fires in the coming pass.
  if (next < now) next = now;
  if (g_tick_timer != 0) {
    // If the armed tick is at 50 ms and the new need is 80 ms, it stays; at 20 ms it is cancelled
    // and armed anew.
    if (g_tick_at <= next) return;  // an earlier tick is armed; it finds what is due then
    sim::loop_timer_cancel(g_tick_timer);
  }
  g_tick_at = next;
  g_tick_timer = sim::loop_timer_at(next, on_tick, nullptr);
  if (g_tick_timer < 0) g_tick_timer = 0;  // table full: the next pass tries again
}

void on_unit_started(int count) {
  for (size_t i = 0; i < sim::model_count(); ++i) {
    if (sim::model_at(i)->unit_started != nullptr) sim::model_at(i)->unit_started(count);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before any setup, so a control request makes no sandbox and opens no ports.
  if (argc > 1 && std::strcmp(argv[1], "ctl") == 0) return run_ctl(argc - 2, argv + 2);

  exe_dir();
  std::string launcher = std::string(g_exe_dir) + "/iot-launcher";
  std::string lib = std::string(g_exe_dir) + "/libIotSvr.so";
  bool lib_given = false;
  bool no_lib = false;
  const char* root_arg = nullptr;
  bool keep = false;
  bool unit = true;
  sim::SandboxOptions sandbox;
  sim::SupervisorOptions sup;
  bool pacing = true;
  uint16_t ntp_port = 0;
  sim::Identity id;
  std::string iccid_arg, imsi_arg, sn_arg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A value option given last without its value matches no branch below and ends in the usage
    // text.
    bool has = i + 1 < argc;
    if (a == "--root" && has) {
      root_arg = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--launcher" && has) {
      launcher = argv[++i];
    } else if (a == "--lib" && has) {
      lib = argv[++i];
      lib_given = true;
    } else if (a == "--no-lib") {
      no_lib = true;
    } else if (a == "--both-libs") {
      sandbox.both_library_names = true;
    } else if (a == "--broker-host" && has) {
      sandbox.broker_host = argv[++i];
    } else if (a == "--broker-port" && has) {
      long v = std::strtol(argv[++i], nullptr, 10);
      if (v <= 0 || v > 65535) {
        std::fprintf(stderr, "iot-sim: bad broker port\n");
        return 2;
      }
      sandbox.broker_port = static_cast<uint16_t>(v);
    } else if (a == "--no-pacing") {
      pacing = false;
    } else if (a == "--crash-pause-ms" && has) {
      long v = std::strtol(argv[++i], nullptr, 10);
      // Zero, negative and non-numeric values all become 1 ms.
      sup.crash_pause = std::chrono::milliseconds(v > 0 ? v : 1);
    } else if (a == "--no-unit") {
      unit = false;
    } else if (a == "--ini" && has) {
      const char* line = argv[++i];
      if (std::strchr(line, '=') == nullptr || sim::sandbox_ini_add(line) != 0) {
        std::fprintf(stderr, "iot-sim: --ini takes KEY=VALUE\n");
        return 2;
      }
    } else if (a == "--lpm") {
      sup.lpm = true;
    } else if (a == "--imei" && has) {
      // Overwrites all four identities, which is why --iccid, --imsi and --sn are kept aside until
      // parsing is done.
      if (!sim::identity_from_imei(argv[++i], &id)) {
        std::fprintf(stderr, "iot-sim: --imei takes 15 digits\n");
        return 2;
      }
    } else if (a == "--iccid" && has) {
      iccid_arg = argv[++i];
    } else if (a == "--imsi" && has) {
      imsi_arg = argv[++i];
    } else if (a == "--sn" && has) {
      sn_arg = argv[++i];
    } else if (a == "--ntp-port" && has) {
      long v = std::strtol(argv[++i], nullptr, 10);
      if (v <= 0 || v > 65535) {
        std::fprintf(stderr, "iot-sim: bad ntp port\n");
        return 2;
      }
      ntp_port = static_cast<uint16_t>(v);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  // Laid over the derived values after the loop, so "--sn X --imei N" and "--imei N --sn X" give
  // the same identity.
  if (!iccid_arg.empty()) id.iccid = iccid_arg;
  if (!imsi_arg.empty()) id.imsi = imsi_arg;
  if (!sn_arg.empty()) id.sn = sn_arg;
  // Checks the merged result, since the separate options were taken as plain text.
  std::string problem = sim::identity_problem(id);
  if (!problem.empty()) {
    std::fprintf(stderr, "iot-sim: %s\n", problem.c_str());
    return 2;
  }
  sim::set_identity(id);

  if (root_arg != nullptr) {
    // An existing directory is fine, and mkdir makes only the last component: the parent must be
    // there.
    if (::mkdir(root_arg, 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "iot-sim: cannot make %s: %s\n", root_arg, std::strerror(errno));
      return 1;
    }
    // Makes the root absolute and free of symbolic links, so paths built from it hold whatever the
    // working directory is.
    if (::realpath(root_arg, g_root) == nullptr) {
      std::fprintf(stderr, "iot-sim: no root %s\n", root_arg);
      return 1;
    }
  } else {
    std::snprintf(g_root, sizeof g_root, "/tmp/iot-sim.XXXXXX");
    // mkdtemp replaces the X characters in g_root itself, so the buffer then holds the real path.
    if (::mkdtemp(g_root) == nullptr) {
      std::perror("iot-sim: mkdtemp");
      return 1;
    }
    g_temp_root = true;
  }

  // A library named with --lib is passed on without a check, the default one only when it is
  // readable, and --no-lib overrules both. The option holds a pointer into lib, so lib must not
  // change from here on.
  if (!no_lib && (lib_given || ::access(lib.c_str(), R_OK) == 0)) sandbox.library = lib.c_str();
  sandbox.root = g_root;
  sim::set_world_root(g_root);
  sim::World world{g_root, pacing, ntp_port};
  // Sockets the unit's configuration names are opened first: iot.ini is written with the layout.
  for (size_t i = 0; i < sim::model_count(); ++i) {
    const sim::Model* m = sim::model_at(i);
    if (m->prepare != nullptr && !m->prepare(world)) {
      std::fprintf(stderr, "iot-sim: model %s could not prepare\n", m->name);
      return 1;
    }
  }
  if (sim::sandbox_layout(sandbox) != 0) return 1;

  // The flags stay zero. A signal that interrupts poll gives EINTR, and loop_run() then goes round
  // and sees the quit flag.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Line buffering gets the "ready" line out at once even when stdout is a pipe, where it would
  // otherwise sit in a full buffer.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // Stays 1 until loop_run() ends well, so each jump to out reports failure. These variables are
  // declared ahead of the first goto because C++ forbids jumping past an initialisation.
  int rc = 1;
  std::string platform_sock = std::string(g_root) + simlink::kSocketUnitPath;
  size_t started_models = 0;
  // loop_init() comes first because it empties the watch and timer tables, and would drop anything
  // registered earlier. The chain stops at the first failure.
  if (sim::loop_init() != 0 || sim::ports_open(g_root, pacing) != 0 ||
      sim::platform_start(platform_sock.c_str()) != 0 || sim::control_start(g_root) != 0) {
    std::fprintf(stderr, "iot-sim: cannot set up the world under %s: %s\n", g_root, std::strerror(errno));
    goto out;
  }
  // Counts the models that got through this step. If the second of three fails, the count is 1 and
  // only the first is stopped below.
  for (; started_models < sim::model_count(); ++started_models) {
    const sim::Model* m = sim::model_at(started_models);
    if (m->start != nullptr && !m->start(world)) {
      std::fprintf(stderr, "iot-sim: model %s did not start\n", m->name);
      goto out;
    }
  }
  // Model ticks depend on this hook; without it no tick timer is ever armed.
  sim::loop_set_before_poll(arm_tick, nullptr);
  std::printf("iot-sim: ready, root %s, pacing %s, %zu models\n", g_root, pacing ? "on" : "off",
              sim::model_count());
  if (unit) {
    sup.launcher = launcher.c_str();
    // launcher and g_root outlive the loop, so the pointers stored here stay valid while the unit
    // is supervised.
    sup.root = g_root;
    sup.started = on_unit_started;
    if (sim::supervisor_start(sup) != 0) goto out;
  }
  rc = sim::loop_run() == 0 ? 0 : 1;
  std::printf("iot-sim: ending\n");

out:
  // Both the normal end and failed starts come through here, so the calls below also run for parts
  // that never started. The unit goes first, while the models and sockets it uses are still up,
  // and the loop goes last.
  sim::supervisor_shutdown();
  // Stops in reverse order of starting. The test comes before the decrement takes effect, so a
  // count of 3 visits 2, 1, 0 and a count of 0 visits nothing, without the unsigned index wrapping
  // in the body.
  for (size_t i = started_models; i-- > 0;) {
    if (sim::model_at(i)->stop != nullptr) sim::model_at(i)->stop();
  }
  sim::dir_watch_close();
  sim::control_stop();
  sim::platform_stop();
  sim::ports_close();
  sim::loop_shutdown();
  // FTW_DEPTH visits the contents before their directory, which remove can delete only when empty.
  // FTW_PHYS does not follow symbolic links, so a link's target outside the sandbox is left alone.
  if (g_temp_root && !keep) {
    ::nftw(g_root, rm_entry, 16, FTW_DEPTH | FTW_PHYS);
  } else {
    std::printf("iot-sim: sandbox kept at %s\n", g_root);
  }
  return rc;
}
