// The programs the tests start: peers (mosquitto, the HTTP peers, chronyd, iot-sim) with their
// output in a log file, and tools run to their end (openssl, minisign); ended by their PID, never
// by name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace iottest {

// Forks and runs argv (argv[0] looked up on PATH) with stdin on /dev/null and stdout and stderr
// appended to log (created 0644 when missing). The child is killed by the kernel should the
// forking thread end first (PR_SET_PDEATHSIG). Its PID, or 0 when it could not be forked.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::string& log);

// True when the child pid has ended (it is reaped then); false while it runs.
bool child_exited(pid_t pid);

// Ends the child by its PID: SIGTERM, up to grace for it to go, then SIGKILL; reaped either way.
// Nothing for pid <= 0 or a child that has ended already.
void end_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

// Runs argv (looked up on PATH) to its end with stdin and stdout on /dev/null, stderr too unless
// keep_stderr; killed by its PID when it has not ended within timeout. True when it exited 0 in
// time.
bool run_quietly(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                 bool keep_stderr = false);

}  // namespace iottest
