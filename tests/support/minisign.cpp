#include "support/minisign.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/files.h"

namespace iottest {
namespace {

// Runs minisign with args, stdin and stdout on /dev/null; true when it exited 0 in time.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("minisign"));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execvp("minisign", argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string MinisignPair::pub_text() const { return slurp(pub); }

bool minisign_keygen(const std::string& dir, MinisignPair* out) {
  out->pub = dir + "/update.pub";
  out->sec = dir + "/update.key";
  ::unlink(out->pub.c_str());
  ::unlink(out->sec.c_str());
  return run({"-G", "-W", "-p", out->pub, "-s", out->sec});
}

std::string minisign_sign(const MinisignPair& k, const std::string& file, const std::string& comment,
                          bool legacy) {
  const std::string sig = file + ".minisig";
  ::unlink(sig.c_str());
  std::vector<std::string> args = {"-S", "-W", "-s", k.sec, "-m", file, "-x", sig, "-t", comment};
  if (legacy) args.insert(args.begin() + 1, "-l");
  if (!run(args)) return "";
  return slurp(sig);
}

}  // namespace iottest
