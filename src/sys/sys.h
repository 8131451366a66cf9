// Restart control: the delayed and the immediate restart of the unit. When the kernel refuses a
// restart the modem resets the whole module: that command goes through the AT channel, an
// operation of a higher module that the start-up installs here (sys_links_set).
#pragma once

// What the restart control needs from other modules. An empty slot: the fallback is skipped.
struct SysLinks {
  // Sends an AT command and reads its reply into room bytes; the AT channel's result.
  int (*exec_at)(const char* cmd, char* reply, int room);
};
// The table in force (empty until installed).
SysLinks sys_links();
// Installs a table (copied); null empties it.
void sys_links_set(const SysLinks* links);

// Starts a detached thread that restarts the unit after 5 s. 0 when the thread started.
int reboot_system();
// Restarts the unit at once; returns only when the restart was refused: then the result of the
// modem reset ("at+RESET"), -1 when no AT channel is installed.
int reboot_system_now();
