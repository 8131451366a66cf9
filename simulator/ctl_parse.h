// Parsing of control requests (simulator/control.h): words, hex bytes, numbers, unit paths. The
// request line comes from outside iot-sim, so these are bounded and fuzzed (fuzz_sim_control).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// Splits line in place at blanks (space, tab, CR) into at most max words; argv[n] is null.
// Returns n. Words beyond max are left out.
int ctl_split(char* line, char** argv, int max);

// Hex text (two digits per byte, either case) to at most cap bytes; the byte count, or -1 when the
// text is not whole bytes of hex digits or does not fit.
long ctl_from_hex(const char* hex, uint8_t* out, size_t cap);

// Unsigned decimal or 0x-hex number, the whole word; false otherwise (also for a sign).
bool ctl_parse_u64(const char* s, uint64_t* v);

// A unit path that stays inside the root: absolute, at most kCtlMaxUnitPath characters, no "..",
// "." or empty component (a single "/" is the root itself).
inline constexpr size_t kCtlMaxUnitPath = 256;
bool ctl_unit_path_ok(const char* p);

}  // namespace sim
