// One iot-sim per sandbox root. A second one on the same root would take over the sockets and
// the pty links, and on its exit remove the first one's, leaving a world nobody can control; so
// the first holds an exclusive flock on "<root>/run/iot-sim.lock" (with its PID in the file)
// until it ends, and a second one refuses to start. The lock goes with the process however it
// ends; the file stays (removing it would race with the next holder).
#pragma once

#include <sys/types.h>

namespace sim {

// The lock's descriptor (close-on-exec, so the unit does not inherit it); -1 with *holder set
// to the PID written by the iot-sim that holds it (0 when it wrote none yet), or -1 with
// *holder = -1 and errno set when the file could not be made.
int root_lock(const char* root, pid_t* holder);

}  // namespace sim
