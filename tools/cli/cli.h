// Command-line conventions the PC tools share (iot-sim, iot-cloud): a usage error names the
// tool and points at --help; numbers are whole and within their range, or a usage error.
#pragma once

namespace cli {

inline constexpr int kUsageError = 2;

// "PROG: <message>" and "Try 'PROG --help'." on stderr; returns kUsageError.
__attribute__((format(printf, 2, 3))) int usage_error(const char* prog, const char* fmt, ...);

// A whole decimal number within [lo, hi]; false for anything else ("", "12x", "-1" below lo).
bool parse_number(const char* text, long lo, long hi, long* out);

}  // namespace cli
