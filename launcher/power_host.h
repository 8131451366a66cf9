// The launcher's part in low power: the service's low-power manager runs only when its host
// starts it, and only the host knows whether the unit runs from its backup battery.
#pragma once

// Starts a detached thread that, once the library's start-up has finished (init_success), calls
// its init_lpm, and every second passes the backup-battery report of <root>/run/backup_battery
// ("<millivolts> <state>", state 1: running from it; absent: main battery) to
// iot_set_backup_battery_mode whenever it changes. On the unit the platform's battery report
// takes the file's place. False when the library lacks the operations or the thread cannot start.
bool start_power_host(void* lib, const char* root);
