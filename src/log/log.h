// The service's loggers and console dump helpers.
//
// Two leveled loggers of one design: the service logger (mlog, lines "IOT-...") and the module
// logger (kesto_log, lines "SDK-..."). Levels: 0 error, 1 debug, 2 trace (3+ accepted, no word).
// A call is written when level <= threshold (unsigned). Destinations: 0 off, 2 the hour file
// /iot/log/YYYYMMDD/HH.log (local time, recomputed per line), anything else standard output.
// The loggers add no line end. Any thread may call any of these; nothing here throws.
#pragma once

#include <cstdarg>
#include <cstdint>

// Version text of the service, printed at start-up and in the crash log header.
inline constexpr const char kIotVersion[] = "QX413.482R.v1.2.2.1.2023.11.21";

// Longest formatted log line (prefix included); longer texts are cut.
inline constexpr int kLogLineMax = 2048;

#define IOT_PRINTF(f, a) __attribute__((format(printf, f, a)))

// --- settings -------------------------------------------------------------------------------
// Service logger: level threshold and destination (at load: 0 and 1, console errors only).
void mLogInit(int level, int type);
// Module logger: level threshold and destination (at load: 0 and 0, off).
void iot_log_init(unsigned level, int type);

// --- loggers --------------------------------------------------------------------------------
// 1 when written; 0 when filtered, off, or the hour file cannot be opened.
int mlog(unsigned level, const char* fmt, ...) IOT_PRINTF(2, 3);
int mlogHex(unsigned level, const void* data, int len);
// Always 0. A line to the hour file is on storage before the call returns (fdatasync of the
// hour file, and of its directories when the file is new; console lines need no flush).
int kesto_log(unsigned level, const char* fmt, ...) IOT_PRINTF(2, 3);
int kesto_logHex(unsigned level, const void* data, int len);

// --- console helpers ------------------------------------------------------------------------
// "MM/DD hh:mm:ss.ms- " + text
int dmsg(const char* fmt, ...) IOT_PRINTF(1, 2);
// "MM/DD hh:mm:ss.ms: " + text
int display_msg(const char* fmt, ...) IOT_PRINTF(1, 2);
int dhex(const char* title, const void* data, int len);
int display_hex(const char* title, const void* data, int len);

// --- crash log /iot/log/iot_seg.txt ----------------------------------------------------------
// Appends the text; with header > 0 first "\n--- VERSION ---\nCTIME --- SECONDS \n".
// Result of closing the file, 0 when it cannot be opened. Not for signal handlers.
int mlog_seg(int header, const char* fmt, ...) IOT_PRINTF(2, 3);

// --- DFU module logger ----------------------------------------------------------------------
void logger_error(const char* fmt, ...) IOT_PRINTF(1, 2);
void logger_info_1(const char* fmt, ...) IOT_PRINTF(1, 2);
void logger_info_2(const char* fmt, ...) IOT_PRINTF(1, 2);
void logger_info_3(const char* fmt, ...) IOT_PRINTF(1, 2);
void logger_set_info_level(int level);
int logger_get_info_level();

// --- modem services layer sink ----------------------------------------------------------------
enum KS_OL_LOG_LEVEL : unsigned {
  KS_OL_LOG_NONE = 0,
  KS_OL_LOG_EMERGENCY = 1,
  KS_OL_LOG_ALERT = 3,
  KS_OL_LOG_CRITICAL = 7,
  KS_OL_LOG_ERROR = 15,
  KS_OL_LOG_WARNING = 31,
  KS_OL_LOG_NOTICE = 63,
  KS_OL_LOG_INFO = 127,
  KS_OL_LOG_DEBUG = 255,
};
using KS_Liblog_CB = void (*)(unsigned level, const char* line);
inline constexpr int kKsLogLineSize = 1025;
void KS_OL_Liblog_Level_Set(unsigned mask, KS_Liblog_CB sink);
void ks_ol_log(unsigned level, const char* file, const char* func, int line, const char* fmt, ...)
    IOT_PRINTF(5, 6);

// --- shared helpers -------------------------------------------------------------------------
// Creates a unit directory path with all missing parents (mode 0777). Result of the last
// creation attempt, or 0 when the path already exists.
int iot_mkdirs(const char* unit_path);
int mkdirs(const char* unit_path);
// "/iot/log/YYYYMMDD" of the local date days_back days (86400 s each) before now; returns buf.
// buf holds at least 64 bytes.
char* iot_get_day_dir(char* buf, int days_back);
char* get_day_dir(char* buf, int days_back);
// "YYYYMMDD" of the same date; buf holds at least 16 bytes.
char* iot_get_day_date(char* buf, int days_back);
