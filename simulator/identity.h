// The simulated unit's identities: its modem's IMEI, the SIM's ICCID and IMSI and the module's
// serial number. Many units run side by side on one machine (one iot-sim each, one sandbox each);
// each needs its own IMEI, which is also its MQTT client id and its topics, and the other
// identities follow from it unless they are given.
#pragma once

#include <string>

namespace sim {

struct Identity {
  std::string imei = "861234567890123";
  std::string iccid = "89860012345678901234";
  std::string imsi = "460001234567890";
  std::string sn = "MG2307150012345";
};

// The identities of a unit with this IMEI (15 digits): ICCID "89860" + IMEI, IMSI "46000" + the
// IMEI's last 10 digits (the home network of the default APN row), serial number "MG" + the
// IMEI's last 13 digits. False (out untouched) when the IMEI is not 15 digits.
bool identity_from_imei(const std::string& imei, Identity* out);

// Checks a given identity's form: IMEI 15 digits, ICCID 19-20 digits, IMSI 15 digits (it
// chooses the APN), serial number 1-31 printable characters without quotes. Empty when valid,
// else what is wrong.
std::string identity_problem(const Identity& id);

// The identity the modem model answers with; iot-sim sets it from its options before the models
// start.
void set_identity(const Identity& id);
const Identity& identity();

}  // namespace sim
