// Stand-in for iot-launcher in the supervisor's tests: each start appends a line to
// <root>/run/fake_starts and does what line N of <root>/run/fake_plan says (the last line
// repeats): "reboot" exits with the reboot status, "crash" dies of SIGSEGV, "fail" exits with 3,
// "clean" exits with 0, "run" waits until it is killed.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os.h"

int main(int argc, char** argv) {
  std::string root;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0) root = argv[i + 1];
  }
  if (root.empty()) return 2;
  std::vector<std::string> plan;
  std::ifstream in(root + "/run/fake_plan");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) plan.push_back(line);
  }
  size_t starts = 0;
  {
    std::ifstream count(root + "/run/fake_starts");
    for (std::string line; std::getline(count, line);) ++starts;
  }
  std::string what = plan.empty() ? "run" : plan[starts < plan.size() ? starts : plan.size() - 1];
  std::ofstream(root + "/run/fake_starts", std::ios::app) << getpid() << " " << what << "\n";
  std::printf("fake launcher start %zu: %s\n", starts + 1, what.c_str());
  std::fflush(stdout);
  if (what == "reboot") return platform::kRebootExitCode;
  if (what == "clean") return 0;
  if (what == "fail") return 3;
  if (what == "crash") {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);  // no core file for a crash on purpose
    raise(SIGSEGV);
  }
  // "run", like the service: deaf to SIGTERM, so only SIGKILL ends it
  signal(SIGTERM, SIG_IGN);
  for (;;) pause();
}
