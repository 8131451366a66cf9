// Test fixtures: a temporary unit root and a child process whose output the test reads.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace iottest {

// A fresh directory standing for the unit's "/": the platform root points at it and the working
// directory is changed into it (the configuration file is opened relative to it). Removed with
// everything in it on destruction.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& dir() const { return dir_; }
  // Machine path of a unit path ("/iot/conf/iot.ini" -> "<dir>/iot/conf/iot.ini").
  std::string path(const std::string& unit_path) const;
  void write(const std::string& unit_path, const std::string& content, unsigned mode = 0644) const;
  std::string read(const std::string& unit_path) const;
  bool exists(const std::string& unit_path) const;
  void mkdir(const std::string& unit_path) const;

 private:
  std::string dir_;
  std::string old_cwd_;
};

// Result of a child process run by run_child.
struct ChildResult {
  int exit_code = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;      // the signal that ended it, 0 when it exited
  std::string output;  // what it wrote to stdout and stderr
};

// Runs fn in a forked child (stdout and stderr captured). The child ends when fn returns (status
// 0), calls exit, or after timeout_ms, when it is killed by its PID. A child that is still
// running at the deadline is reported with signal SIGKILL.
ChildResult run_child(const std::function<void()>& fn, int timeout_ms);
// The same for a child that is not meant to end: it is killed as soon as its output so far
// satisfies enough (or at the deadline), and reported with signal SIGKILL.
ChildResult run_child(const std::function<void()>& fn, int timeout_ms,
                      const std::function<bool(const std::string&)>& enough);

// Replaces this process with the program built here at path, with its arguments (argv[0] is
// path). A cross build's program is started through the emulator the test itself runs under;
// _exit(127) when it cannot be started.
[[noreturn]] void exec_built_program(const char* path, const std::vector<const char*>& args);

// Reads everything from fd until EOF or deadline.
std::string read_all(int fd, int timeout_ms);

}  // namespace iottest
