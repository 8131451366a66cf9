// What the LTE module needs from modules above it, as a table of operations that the start-up
// installs (core/wiring.cpp): the cloud session is torn down before a redial, the IMEI read at
// bring-up goes to the service's string commands. An empty slot is skipped.
#pragma once

struct LteLinks {
  void (*free_mqtt)();                        // drops the MQTT client before the data call is restarted
  void (*execute_command)(const char* text);  // the service's string commands ("set_imei_<digits>")
};

// The table in force (empty until installed).
LteLinks lte_links();
// Installs a table (copied); null empties it.
void lte_links_set(const LteLinks* links);
