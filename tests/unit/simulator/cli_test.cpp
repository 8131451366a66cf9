// iot-sim's command line as a person meets it: help on stdout, a named error and exit 2 for what
// it cannot take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_root.h"

namespace {

// The built program is run as a child process, and each test checks its exit code and the text on
// one chosen stream. Since the other stream is discarded, a message printed to the wrong place
// makes the text check fail.
const std::string kSim = std::string(IOT_BINARY_DIR) + "/iot-sim";

// Runs iot-sim with args; only what goes to the stream `keep` (1 or 2) is captured.
iottest::ChildResult run(const std::vector<const char*>& args, int keep) {
  return iottest::run_child(
      [&] {
        // Done in the child before the exec: redirected descriptors survive it, and the test
        // process keeps its own streams.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, keep == 1 ? 2 : 1);
        iottest::exec_built_program(kSim.c_str(), args);
      },
      10000);
}

TEST(SimCli, HelpAndVersionGoToStdoutWithExitZero) {
  for (const char* opt : {"--help", "-h"}) {
    auto r = run({opt}, 1);
    EXPECT_EQ(r.exit_code, 0) << opt;
    EXPECT_NE(r.output.find("usage: iot-sim"), std::string::npos) << opt << ": " << r.output;
    EXPECT_NE(r.output.find("--broker-port PORT"), std::string::npos);
  }
  auto v = run({"--version"}, 1);
  EXPECT_EQ(v.exit_code, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(v.output.rfind("iot-sim ", 0), 0u) << v.output;
  auto c = run({"ctl", "--help"}, 1);
  EXPECT_EQ(c.exit_code, 0);
  EXPECT_NE(c.output.find("iot-sim ctl --root DIR"), std::string::npos);
}

TEST(SimCli, BadInputIsAUsageErrorThatSaysWhat) {
  struct Case {
    std::vector<const char*> args;
    const char* says;
  };
  // The port cases sit just outside both ends of the range, 0 and 65536, and 12x shows that digits
  // followed by other text are refused too.
  const Case cases[] = {
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--broker-port", "abc"}, "--broker-port: 'abc' is not a port (1-65535)"},
      {{"--broker-port", "0"}, "--broker-port: '0' is not a port"},
      {{"--broker-port", "65536"}, "--broker-port: '65536' is not a port"},
      {{"--ntp-port", "12x"}, "--ntp-port: '12x' is not a port"},
      {{"--crash-pause-ms", "-5"}, "--crash-pause-ms: '-5' is not a number of milliseconds"},
      {{"--imei", "12345"}, "--imei: '12345' is not an IMEI (15 digits)"},
      {{"--ini", "novalue"}, "--ini: 'novalue' is not KEY=VALUE"},
      {{"--ini", "=1"}, "--ini: '=1' is not KEY=VALUE"},
      {{"--root"}, "option '--root' needs a value"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"ctl", "status"}, "ctl needs --root DIR"},
      {{"ctl", "--root", "/nonexistent"}, "ctl needs a COMMAND"},
  };
  for (const Case& c : cases) {
    auto r = run(c.args, 2);
    // The first argument labels a failure, as all cases share these checks.
    EXPECT_EQ(r.exit_code, 2) << c.args[0] << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args[0] << ": " << r.output;
    EXPECT_NE(r.output.find("Try 'iot-sim --help'."), std::string::npos) << r.output;
  }
}

}  // namespace
