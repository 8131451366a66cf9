#include "support/minisign.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/child.h"
#include "support/files.h"

namespace iottest {
namespace {

// Runs minisign with args, stdin and stdout on /dev/null; true when it exited 0 in time.
bool run(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"minisign"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_quietly(argv, std::chrono::seconds(20), /*keep_stderr=*/true);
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
