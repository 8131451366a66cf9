// The simulator as the unit sees it: sandbox, ports, supervisor, control interface, and the
// harness itself.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/simlink.h"
#include "simulator/ctl_client.h"
#include "simulator/sandbox.h"
#include "support/files.h"
#include "support/temp_root.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using iottest::count_of;
using iottest::slurp;

// Callback for nftw. A non-zero return ends the walk, and remove() takes a directory only when it
// is empty, so the walk has to visit children first.
int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return remove(p); }

// gtest builds a new fixture for each test, so every test has a World of its own and starts it
// with the options it needs.
class Sim : public ::testing::Test {
 protected:
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the world's logs can still be fetched
    // here.
    if (HasFailure()) std::cerr << world.logs_tail();
  }
  iotsys::World world;
};

// Every byte value, CR, LF, XON/XOFF and DEL among them: a cooked or echoing line would change them.
std::string test_frame(size_t n) {
  std::string f(n, '\0');
  // 7 has no common factor with 256, so any 256 consecutive bytes hold each value once. The frame
  // begins 3, 10 (LF), 17 (XON).
  for (size_t i = 0; i < n; ++i) f[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return f;
}

// The settings the unit's ports use: raw 8N1, VMIN 0 / VTIME 50, the line speed as output speed.
void unit_termios(int fd, speed_t speed) {
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  // VTIME counts tenths of a second: with VMIN 0 a read returns as soon as a byte is there, or
  // with nothing after 5 s.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 50;
  cfsetospeed(&t, speed);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  // Drops input received before the raw settings applied, which the old line settings may have
  // altered.
  tcflush(fd, TCIFLUSH);
}

// Collects until n bytes are there or the time is up. The result can be shorter than n after a
// time-out, or longer when the last read brings extra bytes, so callers compare the whole string.
std::string read_n(int fd, size_t n, std::chrono::milliseconds timeout) {
  std::string got;
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (got.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or is interrupted goes round again, and the deadline check above ends
    // the loop.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t r = read(fd, buf, sizeof buf);
    if (r > 0) got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

TEST_F(Sim, SandboxHoldsWhatTheUnitExpects) {
  iotsys::SimOptions opt;
  opt.unit = false;
  opt.both_libs = true;
  ASSERT_TRUE(world.start(opt)) << world.error();

  struct stat st {};
  for (const char* const* d = sim::kSandboxDirs; *d != nullptr; ++d) {
    EXPECT_EQ(stat(world.path(*d).c_str(), &st), 0) << *d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << *d;
  }
  size_t nodes = 0;
  for (const sim::SandboxNode* n = sim::kSandboxNodes; n->path != nullptr; ++n, ++nodes) {
    // the IMU model rewrites its value files in place, padded to a fixed width
    std::string v = slurp(world.path(n->path));
    if (std::string(n->value).find_last_not_of(" \n") == std::strlen(n->value) - 1) {
      v.erase(v.find_last_not_of(" \n") + 1);
    }
    EXPECT_EQ(v, n->value) << n->path;
  }
  EXPECT_GE(nodes, 20u);
  for (const char* node : {"/sys/class/gpio/gpio4/value", "/sys/class/gpio/gpio7/direction",
                           "/sys/devices/virtual/input/input0/name", "/sys/power/autosleep",
                           "/sys/devices/virtual/android_usb/android0/enable"}) {
    EXPECT_EQ(access(world.path(node).c_str(), R_OK | W_OK), 0) << node;
  }

  ASSERT_EQ(stat(world.path("/iot/conf/iot.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the broker password
  std::string ini = slurp(world.path("/iot/conf/iot.ini"));
  EXPECT_NE(ini.find("[IotCfg]\n"), std::string::npos);
  for (const char* key : {"MqttHost", "MqttPort", "MqttPing", "MqttUserName", "MqttUserPass", "MqttTestHost",
                          "MqttTestPort", "MqttOfficialHost", "MqttOfficialPort", "ReportingInterval",
                          "SensorLevel", "GPSInterval", "LowPowerThreshold", "BackupBatteryInterval",
                          "SleepInterval", "LteTimeout", "BTAuthTimeout", "BleAuth", "checknv"}) {
    EXPECT_NE(ini.find(std::string("\n") + key + "="), std::string::npos) << key;
  }
  EXPECT_NE(ini.find("\nMqttHost=127.0.0.1\n"), std::string::npos);
  EXPECT_NE(ini.find("\nMqttPort=" + std::to_string(world.broker_port()) + "\n"), std::string::npos);
  EXPECT_EQ(slurp(world.path("/iot/conf/libiot.ini")), "/iot/lib/libIotSvr.so");

  std::string built = slurp(std::string(IOT_BINARY_DIR) + "/libIotSvr.so");
  ASSERT_FALSE(built.empty());
  EXPECT_TRUE(slurp(world.path("/iot/lib/libIotSvr.so")) == built);
  EXPECT_TRUE(slurp(world.path("/iot/lib/libIotSvrEx.so")) == built);

  for (const char* dev : {"/dev/ttyHSL1", "/dev/ttyHSL2", "/dev/ttyHSL3", "/dev/smd7"}) {
    ASSERT_EQ(lstat(world.path(dev).c_str(), &st), 0) << dev;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << dev;
    int fd = open(world.path(dev).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << dev;
    EXPECT_EQ(isatty(fd), 1) << dev;
    close(fd);
  }
  for (const char* sock : {"/run/platform.sock", "/run/sim.sock"}) {
    EXPECT_EQ(stat(world.path(sock).c_str(), &st), 0) << sock;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << sock;
  }
  EXPECT_EQ(stat(world.path("/tmp/wakemsgid_fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // iot-sim ends: its links and sockets go, the sandbox it was given stays
  world.stop();
  for (const char* gone : {"/dev/ttyHSL1", "/dev/smd7", "/run/platform.sock", "/run/sim.sock"}) {
    EXPECT_NE(lstat(world.path(gone).c_str(), &st), 0) << gone;
  }
  EXPECT_EQ(slurp(world.path("/iot/conf/iot.ini")), ini);
}

// Sends one frame in each direction over each port, checking that the bytes arrive unchanged and,
// on the UARTs, no faster than the line speed allows.
TEST_F(Sim, PortsCarryBytesBothWaysAtTheLineSpeed) {
  iotsys::SimOptions opt;
  opt.unit = false;
  opt.broker = false;
  ASSERT_TRUE(world.start(opt)) << world.error();
  struct Case {
    const char* port;
    bool uart;  // the unit sets the line up; smd7 is opened as it is
    speed_t speed;
    unsigned baud;
  };
  const Case cases[] = {
      {"ttyHSL1", true, B38400, 38400},
      {"ttyHSL2", true, B38400, 38400},
      {"ttyHSL3", true, B115200, 115200},
      {"smd7", false, B0, 0},
  };
  const size_t kFrame = 2065;  // the longest frame the unit sends
  const std::string frame = test_frame(kFrame);
  // the bike's devices broadcast and answer by themselves: quiet them so only the test's bytes pass
  int quiet = -1;
  world.ctl("model gd32 bus silent", &quiet);
  ASSERT_EQ(quiet, simctl::kOk);
  world.ctl("model mcu silent", &quiet);
  ASSERT_EQ(quiet, simctl::kOk);
  std::this_thread::sleep_for(200ms);  // a frame already on its way leaves the line first
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    int fd = open(world.path(std::string("/dev/") + c.port).c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    if (c.uart) {
      unit_termios(fd, c.speed);
      // The space after the number makes the match exact: "baud=38400 " does not match a longer
      // number that begins with the same digits.
      EXPECT_NE(world.ctl("ports").find(std::string(c.port) + " baud=" + std::to_string(c.baud) + " "),
                std::string::npos);
    }
    // the line time of the frame; a paced port cannot be faster, whatever the machine
    auto line_time = std::chrono::microseconds(c.uart ? kFrame * 10 * 1000000ULL / c.baud : 0);

    // A byte takes 10 bits on the line (start, 8 data, stop), so 2065 bytes need about 538 ms at
    // 38400 baud and 179 ms at 115200. For smd7 the line time is 0, which also avoids dividing by
    // its zero baud.
    auto t0 = Clock::now();
    ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    uint64_t end = 0;
    ASSERT_TRUE(world.wait_for_port_bytes(c.port, frame, 0, 20s, &end));
    // The search began at offset 0, so an end equal to the frame length means nothing came before
    // the frame.
    EXPECT_EQ(end, kFrame);
    // Half the line time leaves room for buffering and timer slack, yet still fails if the bytes
    // pass unpaced.
    EXPECT_GE(Clock::now() - t0, line_time / 2);

    t0 = Clock::now();
    int rc = -1;
    // The frame contains spaces and line breaks, so it travels as hex, a single word of the text
    // request. The clock starts before the request because bytes may arrive before its reply does.
    world.ctl(std::string("port-write ") + c.port + " " + simctl::to_hex(frame), &rc);
    ASSERT_EQ(rc, simctl::kOk);
    std::string got = read_n(fd, kFrame, 20s);
    EXPECT_GE(Clock::now() - t0, line_time / 2);
    EXPECT_TRUE(got == frame) << got.size() << " bytes";
    close(fd);
  }
}

// Covers both ways to set pacing, the start option and the control request, then passes 3000 bytes
// each way. Only the content is checked, not how fast it went.
TEST_F(Sim, PacingCanBeSwitchedOff) {
  iotsys::SimOptions opt;
  opt.unit = false;
  opt.broker = false;
  opt.pacing = false;
  ASSERT_TRUE(world.start(opt)) << world.error();
  EXPECT_EQ(world.status()["pacing"], "0");
  EXPECT_EQ(world.ctl("pacing on"), "on\n");
  EXPECT_EQ(world.status()["pacing"], "1");
  EXPECT_EQ(world.ctl("pacing off"), "off\n");
  EXPECT_EQ(world.status()["pacing"], "0");

  int fd = open(world.path("/dev/ttyHSL2").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  unit_termios(fd, B38400);
  const std::string frame = test_frame(3000);
  ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  EXPECT_TRUE(world.wait_for_port_bytes("ttyHSL2", frame, 0, 30s));
  int rc = -1;
  world.ctl("port-write ttyHSL2 " + simctl::to_hex(frame), &rc);
  ASSERT_EQ(rc, simctl::kOk);
  EXPECT_TRUE(read_n(fd, frame.size(), 30s) == frame);
  close(fd);
}

TEST_F(Sim, SupervisorRestartsAfterRebootAndCrashNotAfterCleanExit) {
  iotsys::SimOptions opt;
  opt.broker = false;
  opt.launcher = iotsys::fake_launcher_program();
  opt.crash_pause_ms = 10;
  opt.files["/run/fake_plan"] = "reboot\ncrash\nfail\nclean\n";
  ASSERT_TRUE(world.start(opt)) << world.error();
  ASSERT_TRUE(world.wait_for_status("clean_exits", "1", 20s));
  auto st = world.status();
  EXPECT_EQ(st["starts"], "4");
  EXPECT_EQ(st["reboots"], "1");
  EXPECT_EQ(st["crashes"], "2");  // the signal and the failing status
  EXPECT_EQ(st["last_status"], "0");
  EXPECT_EQ(st["unit_running"], "0");
  EXPECT_EQ(st["supervising"], "0");
  EXPECT_EQ(st["restart_in_ms"], "-1");  // and no restart is pending
  std::string starts = slurp(world.path("/run/fake_starts"));
  EXPECT_EQ(count_of(starts, "\n"), 4u);
  // the unit's console goes to the sandbox
  std::string console = slurp(world.path("/run/console.log"));
  for (const char* line : {"start 1: reboot", "start 2: crash", "start 3: fail", "start 4: clean"}) {
    EXPECT_NE(console.find(line), std::string::npos) << line;
  }
}

TEST_F(Sim, ControlInterfaceRoundTrip) {
  iotsys::SimOptions opt;
  opt.broker = false;
  opt.launcher = iotsys::fake_launcher_program();
  opt.crash_pause_ms = 10;
  ASSERT_TRUE(world.start(opt)) << world.error();
  ASSERT_TRUE(world.wait_for_status("unit_running", "1", 30s));

  int rc = -1;
  EXPECT_EQ(world.ctl("file-write /run/free_space " + simctl::to_hex("12345"), &rc), "5\n");
  EXPECT_EQ(rc, simctl::kOk);
  EXPECT_EQ(slurp(world.path("/run/free_space")), "12345");
  EXPECT_EQ(world.ctl("file-read /run/free_space", &rc), "12345");
  EXPECT_EQ(rc, simctl::kOk);
  EXPECT_NE(world.ctl("files /iot/conf").find(" /iot/conf/iot.ini\n"), std::string::npos);

  std::ofstream(world.path("/run/commands.log"), std::ios::app) << "route add default dev rmnet0\nip link\n";
  EXPECT_EQ(world.ctl("commands"), "route add default dev rmnet0\nip link\n");
  EXPECT_EQ(world.ctl("commands 1"), "ip link\n");

  for (const char* bad : {"file-read /../etc/passwd", "file-read iot/conf/iot.ini", "file-read /dev/ttyHSL1",
                          "file-read /iot/conf/none", "file-write /a/../../x 00", "port-read ttyS0",
                          "port-write ttyHSL1 ABC", "port-write ttyHSL1 zz", "pacing maybe", "unit dance",
                          "indicate 99 1", "model nosuch", "launch", ""}) {
    SCOPED_TRACE(bad);
    world.ctl(bad, &rc);
    EXPECT_EQ(rc, simctl::kErrReply);
  }

  // a crash on order is restarted; a stop is not, and needs SIGKILL (the unit ignores SIGTERM)
  std::string first = world.status()["unit_pid"];
  EXPECT_EQ(world.ctl("unit kill", &rc), "kill\n");
  ASSERT_TRUE(world.wait_for_status("starts", "2", 30s));
  EXPECT_EQ(world.status()["crashes"], "1");
  ASSERT_TRUE(world.wait_for_status("unit_running", "1", 30s));
  EXPECT_NE(world.status()["unit_pid"], first);
  world.ctl("unit stop", &rc);
  EXPECT_EQ(rc, simctl::kOk);
  ASSERT_TRUE(world.wait_for_status("unit_running", "0", 30s));
  EXPECT_EQ(world.status()["supervising"], "0");
  EXPECT_EQ(world.status()["crashes"], "1");
  world.ctl("unit start", &rc);
  EXPECT_EQ(rc, simctl::kOk);
  EXPECT_TRUE(world.wait_for_status("starts", "3", 30s));

  // an indication ordered through the control interface reaches a platform-socket client
  struct Got {
    std::mutex mu;
    std::condition_variable cv;
    std::string payload;
    uint16_t id = 0;
  } got;
  simlink::on_indication(
      simlink::kServiceDsi,
      [](uint8_t, uint16_t ind, const uint8_t* p, size_t len, void* ctx) {
        auto* g = static_cast<Got*>(ctx);
        std::lock_guard<std::mutex> lk(g->mu);
        g->payload.assign(reinterpret_cast<const char*>(p), len);
        g->id = ind;
        g->cv.notify_all();
      },
      &got);
  ASSERT_EQ(simlink::connect(world.path("/run/platform.sock").c_str()), 0);
  ASSERT_TRUE(world.wait_for_status("platform_clients", "1", 20s));
  EXPECT_EQ(world.ctl("indicate 5 513 A1B2C3", &rc), "1\n");
  {
    std::unique_lock<std::mutex> lk(got.mu);
    EXPECT_TRUE(got.cv.wait_for(lk, 5s, [&] { return !got.payload.empty(); }));
    EXPECT_EQ(got.payload, "\xA1\xB2\xC3");
    EXPECT_EQ(got.id, 513);
  }
  simlink::disconnect();
  simlink::on_indication(simlink::kServiceDsi, nullptr, nullptr);

  // quit ends iot-sim, and the unit with it
  pid_t unit = static_cast<pid_t>(std::atoi(world.status()["unit_pid"].c_str()));
  EXPECT_EQ(world.ctl("quit", &rc), "bye\n");
  int status = 0;
  EXPECT_TRUE(
      world.wait_until([&] { return waitpid(world.sim_pid(), &status, WNOHANG) == world.sim_pid(); }, 30s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(world.wait_until([&] { return iotsys::process_gone(unit); }, 20s));
}

TEST_F(Sim, UnitStartsInTheSandbox) {
  ASSERT_TRUE(world.start()) << world.error();
  EXPECT_TRUE(
      world.wait_for_text("/run/console.log", "Runing lib:" + world.root() + "/iot/lib/libIotSvr.so", 30s));
  EXPECT_TRUE(world.wait_for_text("/run/commands.log", "oom_adj", 30s));
  auto st = world.status();
  EXPECT_EQ(st["unit_running"], "1");
  EXPECT_EQ(st["starts"], "1");
  EXPECT_EQ(st["crashes"], "0");
}

// Descriptors of a process whose link text contains what ("anon_inode:inotify", a path).
int fds_of(pid_t pid, const std::string& what) {
  int n = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    char link[512];
    ssize_t k = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
    if (k <= 0) continue;
    link[k] = '\0';
    n += std::strstr(link, what.c_str()) != nullptr ? 1 : 0;
  }
  closedir(d);
  return n;
}

// inotify instances are counted per user, so a fleet of simulated units stops at the user's
// limit divided by the instances each holds: one for iot-sim's models and the launcher's BLE
// update watch together. A request is still taken when it is written.
TEST_F(Sim, AUnitHoldsOneInotifyInstanceAndStillTakesBleUpdateRequests) {
  ASSERT_TRUE(world.start()) << world.error();
  ASSERT_TRUE(world.wait_for_text("/run/commands.log", "oom_adj", 30s));
  pid_t unit = static_cast<pid_t>(std::atoi(world.status()["unit_pid"].c_str()));
  ASSERT_GT(unit, 0);
  // the launcher's watch is up once it holds its inotify instance or the wake-up pipe
  ASSERT_TRUE(world.wait_until(
      [&] { return fds_of(unit, "anon_inode:inotify") + fds_of(unit, "/run/ble_update.wake") > 0; }, 10s));
  EXPECT_EQ(fds_of(world.sim_pid(), "anon_inode:inotify"), 1) << "iot-sim's models share one";
  EXPECT_EQ(fds_of(unit, "anon_inode:inotify"), 0) << "the launcher's watch rides on iot-sim's";

  // a request renamed into place (as `iot-sim ctl ble-update` writes it, or by hand) is taken
  { std::ofstream(world.path("/run/ble_update.tmp")) << "ttyHSL2 /iot/conf/no-such-package.zip\n"; }
  ASSERT_EQ(::rename(world.path("/run/ble_update.tmp").c_str(), world.path("/run/ble_update").c_str()), 0);
  // taken: removed and answered ("running ..." and soon after the update's "result=N")
  EXPECT_TRUE(world.wait_for_file("/run/ble_update.result", 10s));
  EXPECT_TRUE(
      world.wait_until([&] { return ::access(world.path("/run/ble_update").c_str(), F_OK) != 0; }, 10s));
}

TEST_F(Sim, HarnessWaitsForMqttMessages) {
  iotsys::SimOptions opt;
  opt.unit = false;
  ASSERT_TRUE(world.start(opt)) << world.error();
  ASSERT_TRUE(world.subscribe("iotsys/#"));
  // The subscription has to exist first, as a broker does not pass an ordinary message on to later
  // subscribers.
  ASSERT_TRUE(world.publish("iotsys/ping", "hello"));
  EXPECT_TRUE(world.wait_for_mqtt("iotsys/ping hello", 30s));
  // Nothing publishes this text, so the wait must report failure; otherwise a passing wait would
  // prove nothing.
  EXPECT_FALSE(world.wait_for_mqtt("iotsys/ping never", 100ms));
}

// --- the harness leaves no process behind ----------------------------------------------------------
// These run only in a child process started by HarnessLeavesNoProcessBehind.

void write_pids(const iotsys::World& w) {
  const char* file = std::getenv("IOT_HARNESS_PIDS");
  // Without the variable nothing is recorded, so the self-checks can also be run by hand.
  if (file == nullptr) return;
  std::ofstream out(file, std::ios::app);
  for (pid_t p : w.pids()) out << p << "\n";
  // The directories go to a second file that is kept across the cases, so the parent can remove
  // what a dying child leaves.
  std::ofstream(std::string(file) + ".dirs", std::ios::app) << w.dir() << "\n";
}

// Brings up the broker, iot-sim, a subscriber and the unit, so that each kind of process is there
// to be left behind.
void start_full(iotsys::World& w) {
  iotsys::SimOptions opt;
  opt.launcher = iotsys::fake_launcher_program();  // deaf to SIGTERM, as the service
  ASSERT_TRUE(w.start(opt)) << w.error();
  ASSERT_TRUE(w.subscribe("iotsys/#"));
  ASSERT_TRUE(w.wait_for_status("unit_running", "1", 30s));
  w.status();  // records the unit's PID
}

TEST_F(Sim, DISABLED_SelfCheckPasses) {
  start_full(world);
  write_pids(world);
}

TEST_F(Sim, DISABLED_SelfCheckFails) {
  start_full(world);
  write_pids(world);
  ADD_FAILURE() << "failing on purpose";
}

TEST_F(Sim, DISABLED_SelfCheckDies) {
  start_full(world);
  write_pids(world);
  std::_Exit(3);  // no teardown at all: the kernel ends what the harness started
}

TEST(Harness, LeavesNoProcessBehind) {
  const std::string leak_dir = iottest::make_temp_dir("iotleak");
  ASSERT_FALSE(leak_dir.empty());
  const char* dir = leak_dir.c_str();
  std::string pids = std::string(dir) + "/pids";
  struct Case {
    const char* filter;
    bool passes;
  };
  const Case cases[] = {
      {"Sim.DISABLED_SelfCheckPasses", true},
      {"Sim.DISABLED_SelfCheckFails", false},
      {"Sim.DISABLED_SelfCheckDies", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::remove(pids.c_str());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("IOT_HARNESS_PIDS", pids.c_str(), 1);
      int out = open((std::string(dir) + "/child.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      std::string filter = std::string("--gtest_filter=") + c.filter;
      execl("/proc/self/exe", "system_tests", filter.c_str(), "--gtest_also_run_disabled_tests",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) == 0, c.passes) << slurp(std::string(dir) + "/child.log");
    std::ifstream in(pids);
    std::vector<pid_t> seen;
    for (pid_t p = 0; in >> p;) seen.push_back(p);
    EXPECT_GE(seen.size(), 4u);  // broker, iot-sim, mosquitto_sub, the unit
    iotsys::World waiter;        // only for its wait
    for (pid_t p : seen) {
      // the kernel may take a moment to deliver the death signals of a child that died
      EXPECT_TRUE(waiter.wait_until([&] { return iotsys::process_gone(p); }, 20s))
          << "pid " << p << " still runs";
    }
  }
  // the child that died could not remove its files
  std::ifstream dirs(pids + ".dirs");
  for (std::string d; std::getline(dirs, d);) {
    if (d.rfind(iottest::temp_base() + "/iotsys.", 0) == 0)
      nftw(d.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  std::remove((pids + ".dirs").c_str());
  std::remove(pids.c_str());
  std::remove((std::string(dir) + "/child.log").c_str());
  rmdir(dir);
}

// A second iot-sim on a root in use refuses, names the first one, and leaves its world whole.
TEST_F(Sim, ASecondIotSimOnTheRootRefusesAndTheFirstStaysControllable) {
  iotsys::SimOptions opt;
  opt.unit = false;
  opt.broker = false;
  ASSERT_TRUE(world.start(opt)) << world.error();
  const std::string prog = iotsys::sim_program();
  const std::string root = world.root();
  // should it start after all, it is killed by its PID once it says it is ready
  auto second = iottest::run_child(
      [&] {
        iottest::exec_built_program(prog.c_str(), {"--root", root.c_str(), "--no-unit"});
      },
      20000, [](const std::string& out) { return out.find("iot-sim: ready") != std::string::npos; });
  EXPECT_EQ(second.signal, 0) << second.output;
  EXPECT_EQ(second.exit_code, 1) << second.output;
  EXPECT_NE(second.output.find("in use by iot-sim PID " + std::to_string(world.sim_pid())), std::string::npos)
      << second.output;
  // the first one's sockets and links are still there and it still answers
  struct stat st {};
  for (const char* kept : {"/dev/ttyHSL1", "/dev/smd7", "/run/platform.sock", "/run/sim.sock"}) {
    EXPECT_EQ(lstat(world.path(kept).c_str(), &st), 0) << kept;
  }
  int rc = -1;
  world.ctl("status", &rc);
  EXPECT_EQ(rc, simctl::kOk);
  world.ctl("model gd32 bus silent", &rc);
  EXPECT_EQ(rc, simctl::kOk);
}

// The control interface tells a person what exists and what is wrong with a request.
TEST_F(Sim, ModelControlsListTheModelsAndNameWhatIsWrong) {
  iotsys::SimOptions opt;
  opt.unit = false;
  opt.broker = false;
  ASSERT_TRUE(world.start(opt)) << world.error();
  int rc = -1;
  const std::string models = world.ctl("model", &rc);
  EXPECT_EQ(rc, simctl::kOk) << models;
  for (const char* m : {"gd32\n", "gnss\n", "mcu\n", "modem\n"})
    EXPECT_NE(models.find(m), std::string::npos) << models;
  const std::string unknown = world.ctl("model nosuch", &rc);
  EXPECT_EQ(rc, simctl::kErrReply);
  EXPECT_NE(unknown.find("no model nosuch"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("gnss"), std::string::npos) << "the models follow: " << unknown;

  struct Case {
    const char* request;
    const char* says;
  };
  const Case cases[] = {
      {"model gd32 pack 1 soc 150", "pack 1 soc: '150' is not a number from 0 to 100"},
      {"model gd32 pack 4 soc 50", "pack: '4' is not a number from 1 to 3"},
      {"model gd32 ride 99", "ride speed (km/h): '99' is not a number from 0 to 60"},
      {"model gd32 stall 0", "stall (ms): '0' is not a number from 1 to 60000"},
      {"model gnss route 400 51.5,-4.1", "route speed: '400' is not a number of km/h from 0 to below 300"},
      {"model gnss route 20 91,0", "'91,0' is not LAT,LON (latitude -90 to 90"},
  };
  for (const Case& c : cases) {
    const std::string reply = world.ctl(c.request, &rc);
    EXPECT_EQ(rc, simctl::kErrReply) << c.request;
    EXPECT_NE(reply.find(c.says), std::string::npos) << c.request << ": " << reply;
  }

  // a replay file must be an NMEA log; a log with one damaged sentence still is one
  const std::string text = world.dir() + "/not-nmea.txt", log = world.dir() + "/route.nmea";
  std::ofstream(text) << "root:x:0:0:root:/root:/bin/bash\n";
  std::ofstream(log) << "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
                        "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*00\r\n";
  const std::string refused = world.ctl("model gnss replay " + text, &rc);
  EXPECT_EQ(rc, simctl::kErrReply);
  EXPECT_NE(refused.find("is not an NMEA log: line 1 is not a sentence"), std::string::npos) << refused;
  const std::string empty = world.ctl("model gnss replay /dev/null", &rc);
  EXPECT_EQ(rc, simctl::kErrReply);
  EXPECT_NE(empty.find("no sentence in it"), std::string::npos) << empty;
  const std::string taken = world.ctl("model gnss replay " + log, &rc);
  EXPECT_EQ(rc, simctl::kOk) << taken;
  std::remove(text.c_str());
  std::remove(log.c_str());
}

}  // namespace
