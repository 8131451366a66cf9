// iot-sim: the unit's world on a PC.
//
//   iot-sim [options]                      lay out the sandbox, make the ports, serve the platform
//                                          and control sockets, run the models, supervise the unit
//   iot-sim ctl --root DIR COMMAND [ARG..] one control request; prints the reply's body
//
// See simulator/README.md.
#include <ftw.h>
#include <getopt.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/cli.h"
#include "simulator/capture.h"
#include "simulator/control.h"
#include "simulator/ctl_client.h"
#include "simulator/dir_watch.h"
#include "simulator/identity.h"
#include "simulator/loop.h"
#include "simulator/model.h"
#include "simulator/platform_server.h"
#include "simulator/ports.h"
#include "simulator/root_lock.h"
#include "simulator/sandbox.h"
#include "simulator/supervisor.h"

namespace {

// Printed by both main() and run_ctl(). The ranges quoted here are repeated in main()'s option
// switch and in its messages, so a changed limit has to be changed in each place.
constexpr const char kUsage[] =
    "usage: iot-sim [OPTION]...                 the world and the unit under it\n"
    "       iot-sim ctl --root DIR COMMAND [ARG]...   one control request (iot-sim ctl --root DIR help)\n"
    "\n"
    "  --root DIR          the sandbox (made when missing, never removed); default: a fresh\n"
    "                      directory under /tmp, removed at the end unless --keep. One iot-sim\n"
    "                      per root: a second one refuses and names the first one's PID\n"
    "  --keep              keep the fresh sandbox at the end\n"
    "  --launcher PATH     program run as the unit with --root DIR (default: iot-launcher beside iot-sim)\n"
    "  --lib PATH          library installed as /iot/lib/libIotSvr.so (default: libIotSvr.so beside\n"
    "                      iot-sim, when there); --no-lib installs none; --both-libs also as libIotSvrEx.so\n"
    "  --broker-host HOST  the broker the sample iot.ini points at (default 127.0.0.1)\n"
    "  --broker-port PORT  its port, 1-65535 (default 1883)\n"
    "  --no-pacing         ports move bytes at memory speed (ctl: pacing on|off)\n"
    "  --ini KEY=VALUE     a line under [IotCfg] of the sample iot.ini, replacing the sample's own\n"
    "                      value of KEY (repeatable; a new sandbox only)\n"
    "  --crash-pause-ms N  first pause before restarting a crashed unit, 1-3600000 (doubles per\n"
    "                      crash in a row; default 1000)\n"
    "  --no-unit           the world only: nothing is started (a test plays the unit)\n"
    "  --lpm               the unit's host starts its low-power manager (iot-launcher --lpm)\n"
    "  --imei N            the unit's IMEI (15 digits; its MQTT client id and topics); the ICCID,\n"
    "                      IMSI and serial number follow from it unless given (--iccid, --imsi, --sn)\n"
    "  --ntp-port PORT     the time responder's loopback port, 1-65535 (default: the one the\n"
    "                      sandbox's iot.ini names, else a free one)\n"
    "  --capture FILE      every byte on every port as pcapng (an interface per port, a packet per\n"
    "                      read or write); tshark -X lua_script:tools/wireshark/iotsvr.lua -r FILE\n"
    "  -h, --help          this text\n"
    "  --version           the version\n"
    "\n"
    "Exit status: 0 after a clean end (Ctrl-C, SIGTERM, ctl quit), 1 when the world could not be\n"
    "set up or the root is in use, 2 for a usage error.\n";

// A usage error: what was wrong, a pointer to the help, exit status 2.

char g_exe_dir[PATH_MAX];
// Filled once in main(), by realpath() or mkdtemp(). World and the later setup calls are given
// this buffer, so it must stay unchanged until the process ends.
char g_root[PATH_MAX];
// True only once mkdtemp() has made the directory. It guards the recursive removal, so a directory
// given with --root is not deleted.
bool g_temp_root = false;

// Does no cleanup itself: loop_quit() is the one call the loop allows from here. loop_run() then
// returns and main() takes the world down in its normal order.
void on_signal(int) { sim::loop_quit(); }

// Leaves the directory of the running program in g_exe_dir, for the default launcher and library
// paths. readlink() writes no terminator, hence the byte held back and the explicit one; when it
// fails the string is empty.
void exe_dir() {
  ssize_t n = ::readlink("/proc/self/exe", g_exe_dir, sizeof g_exe_dir - 1);
  g_exe_dir[n > 0 ? n : 0] = '\0';
  if (char* slash = std::strrchr(g_exe_dir, '/')) *slash = '\0';
}

// Callback for nftw(), which must be called with FTW_DEPTH so that a directory is empty when its
// turn comes, and with FTW_PHYS so that links are removed and not followed. A failed remove()
// returns non-zero, which ends the walk.
int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

// Client side of "iot-sim ctl"; argv starts at the first word after "ctl". Words other than --root
// and its value are joined with single blanks into one request line, so "model gnss fix" arrives
// the same whether given as one argument or three. Returns 0 for an ok reply, 1 for an error reply
// and 2 for a usage error or when nobody answers.
int run_ctl(int argc, char** argv) {
  std::string root;
  std::string request;
  for (int i = 0; i < argc; ++i) {
    // Only before the first command word: after it, --help and -h are passed on as part of the
    // request. --root is taken at either place.
    if (request.empty() && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--root") == 0) {
      if (i + 1 >= argc) return cli::usage_error("iot-sim", "option '--root' needs a value");
      root = argv[++i];
    } else {
      if (!request.empty()) request += ' ';
      request += argv[i];
    }
  }
  if (root.empty()) return cli::usage_error("iot-sim", "ctl needs --root DIR");
  if (request.empty())
    return cli::usage_error("iot-sim", "ctl needs a COMMAND (iot-sim ctl --root DIR help lists them)");
  std::string body;
  int rc = simctl::call(root, request, &body);
  if (rc == simctl::kUnreachable) {
    std::fprintf(stderr, "iot-sim ctl: no iot-sim answers on %s/run/sim.sock\n", root.c_str());
    return 2;
  }
  // Written by length, not as a C string, so a zero byte in the body does not cut it. An error
  // body goes to stderr, which keeps stdout clear for scripts that read the reply.
  std::fwrite(body.data(), 1, body.size(), rc == simctl::kOk ? stdout : stderr);
  if (rc != simctl::kOk) std::fputc('\n', stderr);
  return rc == simctl::kOk ? 0 : 1;
}

// One timer ticks the models, armed before every poll for the earliest time a model asked for.
int g_tick_timer = 0;
// When the armed timer fires; means something only while g_tick_timer is not 0.
sim::Clock::time_point g_tick_at{};

// The timer is one-shot, so its id is cleared first. Left set, arm_tick() would see an old
// g_tick_at, take it for an earlier armed tick and not arm another. Each model with a tick is
// called with the same now, whether or not it was the one that was due.
void on_tick(void*) {
  g_tick_timer = 0;
  auto now = sim::Clock::now();
  for (size_t i = 0; i < sim::model_count(); ++i) {
    if (sim::model_at(i)->tick != nullptr) sim::model_at(i)->tick(now);
  }
}

// Picks the earliest of the models' due times and makes sure the timer fires no later. Starting
// from kMaxTickGap caps the wait: if each model answers kNotDue, the tick still comes after 1000
// ms, while one model without due() brings it down to 10 ms.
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
  // A due time already past means at once; the timer is never set before now.
  if (next < now) next = now;
  // With a timer armed for 4 ms ahead and next at 10 ms, the armed one stays; with one armed for
  // 900 ms ahead, it is cancelled and replaced. Keeping the earlier one avoids a cancel and a new
  // timer on each pass of the loop.
  if (g_tick_timer != 0) {
    if (g_tick_at <= next) return;  // an earlier tick is armed; it finds what is due then
    sim::loop_timer_cancel(g_tick_timer);
  }
  g_tick_at = next;
  g_tick_timer = sim::loop_timer_at(next, on_tick, nullptr);
  if (g_tick_timer < 0) g_tick_timer = 0;  // table full: the next pass tries again
}

// Given to the supervisor as its start callback; passes the count on to the models in their table
// order.
void on_unit_started(int count) {
  for (size_t i = 0; i < sim::model_count(); ++i) {
    if (sim::model_at(i)->unit_started != nullptr) sim::model_at(i)->unit_started(count);
  }
}

}  // namespace

// Parses the options, fixes the identity and the root, takes the lock, then builds the world in a
// strict order: prepare, layout, capture, loop, ports, sockets, models, unit. Once the loop is
// being set up, failures go to out, which undoes the same things in about the reverse order.
// Earlier failures return directly.
int main(int argc, char** argv) {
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
  // Held apart from id because --imei rewrites the whole identity: this way "--sn X --imei N" and
  // "--imei N --sn X" give the same result.
  std::string iccid_arg, imsi_arg, sn_arg;
  const char* capture_path = nullptr;
  // Starts at 1000, above any character code, so that these values cannot collide with 'h', ':' or
  // '?' from getopt_long().
  enum : int {
    kRoot = 1000,
    kKeep,
    kLauncher,
    kLib,
    kNoLib,
    kBothLibs,
    kBrokerHost,
    kBrokerPort,
    kNoPacing,
    kCrashPause,
    kNoUnit,
    kIni,
    kLpm,
    kImei,
    kIccid,
    kImsi,
    kSn,
    kNtpPort,
    kCapture,
    kVersion,
  };
  static const option kOptions[] = {
      {"root", required_argument, nullptr, kRoot},
      {"keep", no_argument, nullptr, kKeep},
      {"launcher", required_argument, nullptr, kLauncher},
      {"lib", required_argument, nullptr, kLib},
      {"no-lib", no_argument, nullptr, kNoLib},
      {"both-libs", no_argument, nullptr, kBothLibs},
      {"broker-host", required_argument, nullptr, kBrokerHost},
      {"broker-port", required_argument, nullptr, kBrokerPort},
      {"no-pacing", no_argument, nullptr, kNoPacing},
      {"crash-pause-ms", required_argument, nullptr, kCrashPause},
      {"no-unit", no_argument, nullptr, kNoUnit},
      {"ini", required_argument, nullptr, kIni},
      {"lpm", no_argument, nullptr, kLpm},
      {"imei", required_argument, nullptr, kImei},
      {"iccid", required_argument, nullptr, kIccid},
      {"imsi", required_argument, nullptr, kImsi},
      {"sn", required_argument, nullptr, kSn},
      {"ntp-port", required_argument, nullptr, kNtpPort},
      {"capture", required_argument, nullptr, kCapture},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // our own messages, which name the option
  for (;;) {
    // The leading ':' makes a missing value come back as ':' and not '?', so the two mistakes get
    // different messages. getopt_long() also accepts unambiguous prefixes, so a new option can
    // make a short form such as --cap stop working.
    const int c = getopt_long(argc, argv, ":h", kOptions, nullptr);
    if (c == -1) break;
    long v = 0;
    switch (c) {
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case kVersion:
        std::printf("iot-sim %s\n", IOT_PROJECT_VERSION);
        return 0;
      case kRoot:
        root_arg = optarg;
        break;
      case kKeep:
        keep = true;
        break;
      case kLauncher:
        launcher = optarg;
        break;
      case kLib:
        lib = optarg;
        lib_given = true;
        break;
      case kNoLib:
        no_lib = true;
        break;
      case kBothLibs:
        sandbox.both_library_names = true;
        break;
      case kBrokerHost:
        if (*optarg == '\0') return cli::usage_error("iot-sim", "--broker-host: empty host");
        sandbox.broker_host = optarg;
        break;
      case kBrokerPort:
        if (!cli::parse_number(optarg, 1, 65535, &v))
          return cli::usage_error("iot-sim", "--broker-port: '%s' is not a port (1-65535)", optarg);
        // The range check above makes this cast lossless.
        sandbox.broker_port = static_cast<uint16_t>(v);
        break;
      case kNoPacing:
        pacing = false;
        break;
      case kCrashPause:
        if (!cli::parse_number(optarg, 1, 3600000, &v))
          return cli::usage_error(
              "iot-sim", "--crash-pause-ms: '%s' is not a number of milliseconds (1-3600000)", optarg);
        sup.crash_pause = std::chrono::milliseconds(v);
        break;
      case kNoUnit:
        unit = false;
        break;
      case kIni: {
        // Looks for the first '=', so a value may hold more of them: "A=b=c" passes. "=b" is
        // refused for its empty key, while "A=" is let through with an empty value.
        const char* eq = std::strchr(optarg, '=');
        if (eq == nullptr || eq == optarg)
          return cli::usage_error("iot-sim", "--ini: '%s' is not KEY=VALUE", optarg);
        if (sim::sandbox_ini_add(optarg) != 0)
          return cli::usage_error("iot-sim", "--ini: '%s' has a line break, or the settings are too long",
                                  optarg);
        break;
      }
      case kLpm:
        sup.lpm = true;
        break;
      case kImei:
        if (!sim::identity_from_imei(optarg, &id))
          return cli::usage_error("iot-sim", "--imei: '%s' is not an IMEI (15 digits)", optarg);
        break;
      case kIccid:
        iccid_arg = optarg;
        break;
      case kImsi:
        imsi_arg = optarg;
        break;
      case kSn:
        sn_arg = optarg;
        break;
      case kNtpPort:
        if (!cli::parse_number(optarg, 1, 65535, &v))
          return cli::usage_error("iot-sim", "--ntp-port: '%s' is not a port (1-65535)", optarg);
        ntp_port = static_cast<uint16_t>(v);
        break;
      case kCapture:
        if (*optarg == '\0') return cli::usage_error("iot-sim", "--capture: empty file name");
        capture_path = optarg;
        break;
      case ':':
        return cli::usage_error("iot-sim", "option '%s' needs a value", argv[optind - 1]);
      default:
        return cli::usage_error("iot-sim", "unknown option '%s'", argv[optind - 1]);
    }
  }
  if (optind < argc) return cli::usage_error("iot-sim", "unexpected argument '%s'", argv[optind]);

  // Applied after the whole command line is read, over the values derived from --imei or the
  // defaults. An empty argument counts as not given.
  if (!iccid_arg.empty()) id.iccid = iccid_arg;
  if (!imsi_arg.empty()) id.imsi = imsi_arg;
  if (!sn_arg.empty()) id.sn = sn_arg;
  std::string problem = sim::identity_problem(id);
  if (!problem.empty()) {
    std::fprintf(stderr, "iot-sim: %s\n", problem.c_str());
    return 2;
  }
  sim::set_identity(id);

  if (root_arg != nullptr) {
    // Makes only the last component, so the parent must exist. EEXIST is accepted: a root is meant
    // to be used again.
    if (::mkdir(root_arg, 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "iot-sim: cannot make %s: %s\n", root_arg, std::strerror(errno));
      return 1;
    }
    // Makes the path absolute, as World::root requires; PATH_MAX is the size realpath() may fill.
    if (::realpath(root_arg, g_root) == nullptr) {
      std::fprintf(stderr, "iot-sim: no root %s\n", root_arg);
      return 1;
    }
  } else {
    // mkdtemp() replaces the X's in place, so g_root then holds the real name.
    std::snprintf(g_root, sizeof g_root, "/tmp/iot-sim.XXXXXX");
    if (::mkdtemp(g_root) == nullptr) {
      std::perror("iot-sim: mkdtemp");
      return 1;
    }
    g_temp_root = true;
  }

  // Before anything under the root is touched: a second iot-sim here would take the first one's
  // sockets and links over.
  pid_t holder = 0;
  if (sim::root_lock(g_root, &holder) < 0) {
    // A holder of 0 or more means that another iot-sim has the root; a negative one means that the
    // lock itself failed, and errno says why.
    if (holder >= 0) {
      std::fprintf(stderr, "iot-sim: %s is in use by iot-sim PID %ld; end it or pick another --root\n",
                   g_root, static_cast<long>(holder));
    } else {
      std::fprintf(stderr, "iot-sim: cannot lock %s/run/iot-sim.lock: %s\n", g_root, std::strerror(errno));
    }
    return 1;
  }

  // A path given with --lib is passed on unchecked, so a mistake in it is not silently ignored
  // here; the default is used only when it can be read. --no-lib wins over both.
  if (!no_lib && (lib_given || ::access(lib.c_str(), R_OK) == 0)) sandbox.library = lib.c_str();
  sandbox.root = g_root;
  sim::set_world_root(g_root);
  sim::World world{g_root, pacing, ntp_port};
  // Sockets the unit's configuration names are opened first: iot.ini is written with the layout.
  for (size_t i = 0; i < sim::model_count(); ++i) {
    // Runs before loop_init(), which resets the loop's tables: a watch or timer set in prepare
    // would be lost, so those belong in start.
    const sim::Model* m = sim::model_at(i);
    if (m->prepare != nullptr && !m->prepare(world)) {
      std::fprintf(stderr, "iot-sim: model %s could not prepare\n", m->name);
      return 1;
    }
  }
  if (sim::sandbox_layout(sandbox) != 0) return 1;

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // A stdout that is a pipe would be fully buffered; by lines, a program waiting for the "ready"
  // line sees it at once.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // Stays 1 on each path to out except a loop that ended well.
  int rc = 1;
  // Opened before the ports, so the unit's first byte is in the file.
  if (capture_path != nullptr && sim::capture_open(capture_path) != 0) {
    std::fprintf(stderr, "iot-sim: cannot write the capture %s: %s\n", capture_path, std::strerror(errno));
    // Cleans up here instead of jumping to out: C++ forbids a goto past the initialisation of
    // platform_sock below.
    if (g_temp_root && !keep) ::nftw(g_root, rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 1;
  }
  std::string platform_sock = std::string(g_root) + simlink::kSocketUnitPath;
  // Counts the models to stop at out. It is declared before the first goto because a jump may not
  // cross its initialisation.
  size_t started_models = 0;
  // The order matters and || stops at the first failure: loop_init() resets the tables, so it must
  // come before anything that registers a watch.
  if (sim::loop_init() != 0 || sim::ports_open(g_root, pacing) != 0 ||
      sim::platform_start(platform_sock.c_str()) != 0 || sim::control_start(g_root) != 0) {
    std::fprintf(stderr, "iot-sim: cannot set up the world under %s: %s\n", g_root, std::strerror(errno));
    goto out;
  }
  for (; started_models < sim::model_count(); ++started_models) {
    const sim::Model* m = sim::model_at(started_models);
    // On failure started_models is not advanced, so this model's stop is not called: a start that
    // returns false has to release what it took. If the third model fails, the second and then the
    // first are stopped.
    if (m->start != nullptr && !m->start(world)) {
      std::fprintf(stderr, "iot-sim: model %s did not start\n", m->name);
      goto out;
    }
  }
  sim::loop_set_before_poll(arm_tick, nullptr);
  std::printf("iot-sim: ready, root %s, pacing %s, %zu models\n", g_root, pacing ? "on" : "off",
              sim::model_count());
  // Last, so that the ports, sockets and models are in place before the unit looks for them.
  if (unit) {
    sup.launcher = launcher.c_str();
    sup.root = g_root;
    sup.started = on_unit_started;
    if (sim::supervisor_start(sup) != 0) goto out;
  }
  rc = sim::loop_run() == 0 ? 0 : 1;
  std::printf("iot-sim: ending\n");

out:
  // Also reached when the supervisor was never started. It comes first because a model's stop may
  // count on the unit being gone.
  sim::supervisor_shutdown();
  for (size_t i = started_models; i-- > 0;) {
    if (sim::model_at(i)->stop != nullptr) sim::model_at(i)->stop();
  }
  // Must precede loop_shutdown(), as it takes its descriptor off the loop.
  sim::dir_watch_close();
  sim::control_stop();
  sim::platform_stop();
  sim::ports_close();
  // After the ports are closed, and the count is read before the capture is.
  if (sim::capture_on()) {
    std::printf("iot-sim: capture %s: %llu packets\n", capture_path,
                static_cast<unsigned long long>(sim::capture_packets()));
    sim::capture_close();
  }
  sim::loop_shutdown();
  if (g_temp_root && !keep) {
    ::nftw(g_root, rm_entry, 16, FTW_DEPTH | FTW_PHYS);
  } else {
    std::printf("iot-sim: sandbox kept at %s\n", g_root);
  }
  return rc;
}
