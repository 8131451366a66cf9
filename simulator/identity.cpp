/*
 * Derives, checks and holds the identities of the simulated unit in one process-wide value.
 * Deriving does not check the other fields or store anything; the caller runs identity_problem()
 * and then set_identity().
 */
#include "simulator/identity.h"

#include <cctype>

namespace sim {
namespace {

Identity g_identity;

bool digits(const std::string& s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    // isdigit is undefined for negative values, hence the cast.
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

bool identity_from_imei(const std::string& imei, Identity* out) {
  if (!digits(imei, 15, 15)) return false;
  out->imei = imei;
  out->iccid = "89860" + imei;
  // For 861234567890123 the IMSI is 460004567890123 and the serial number MG1234567890123.
  out->imsi = "46000" + imei.substr(5);
  out->sn = "MG" + imei.substr(2);
  return true;
}

std::string identity_problem(const Identity& id) {
  if (!digits(id.imei, 15, 15)) return "IMEI must be 15 digits";
  if (!digits(id.iccid, 19, 20)) return "ICCID must be 19 or 20 digits";
  if (!digits(id.imsi, 15, 15)) return "IMSI must be 15 digits";
  if (id.sn.empty() || id.sn.size() > 31) return "serial number must be 1-31 characters";
  for (char c : id.sn) {
    if (c < 0x21 || c > 0x7E || c == '"') return "serial number must be printable, without quotes";
  }
  return "";
}

void set_identity(const Identity& id) { g_identity = id; }
const Identity& identity() { return g_identity; }

}  // namespace sim
