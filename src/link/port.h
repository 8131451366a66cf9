// The serial-port engine under the unit's ports (MCU, bike bus, factory, and the BLE chip's
// DFU line): one descriptor with its write lock, one reader thread that reads what the line has
// into a small buffer and feeds a frame assembler, a queue that hands whole frames to a handler
// thread (a pool of slots or a byte ring), and one request-and-answer exchange at a time. A line
// that does not speak the unit's frames (the DFU line) has the reader hand its bytes to an
// assembler of the owner's (kStream), or is read by its owner's thread (kNone).
//
// A port is created once (port_create) and lives for the process. Its threads are detached and
// named ("<reader>", "<handler>" of the config, visible in `top -H`).
//
// Closing is exclusive: port_close() wakes the reader out of its wait (an eventfd in its poll
// set), waits until no thread of the engine uses the descriptor any more, and only then releases
// it. After port_close() returns, no byte of the line or of any file that later takes the same
// descriptor number is read through this port; a new port on the same device (the MCU boot
// code's, the DFU line's) may open at once and loses nothing to the old reader.
//
// Descriptors are kept at 3 or above, so a host that closed its stdin does not make a port look
// closed; the handle value 0 still means "closed" (port_handle()).
#pragma once

#include <termios.h>

#include <cstdint>

#include "iotsvr.h"
#include "link/frame.h"
#include "platform/clock.h"

// Bytes the reader takes from the line per read (what a 38400-baud line brings in ~5 ms).
inline constexpr int kPortReadChunk = 32;

enum class PortQueue : uint8_t {
  kNone,  // no reader thread: the owner reads with port_read() (the DFU transfer)
  // No frame assembler and no handler thread: the reader hands every chunk it reads to the
  // stream callback (port_set_stream) and calls it with no bytes once the line has been quiet
  // for variant.byte_timeout_ms after a chunk (the MCU boot switching's answers).
  kStream,
  kPool,  // frames are assembled into slots; the handler takes ready slots, lowest first
  kRing,  // whole frames are copied into a byte ring; the handler assembles them again
};

struct PortConfig {
  const char* device;       // unit path, mapped through the platform root ("/dev/ttyHSL2")
  speed_t baud;             // output speed set at open
  AssemblyVariant variant;  // assembler buffer (= pool slot size), length rule, byte time-out
  PortQueue queue;
  int pool_slots;             // kPool: number of slots of variant.buffer bytes
  int ring_bytes;             // kRing: ring size
  int answer_bytes;           // answer buffer of the exchange (0: no exchange)
  const char* reader_thread;  // thread names (cut to 15 characters), also used in log lines
  const char* handler_thread;
  // Frames the reader drops while this holds (the MCU port during an update); may be null.
  bool (*drop_frames)();
  // Logged once each time the reader finds every slot in use and waits; may be null.
  const char* pool_full_log;
};

struct Port;  // engine state, behind port.cpp

// kStream: the bytes of one read (len > 0), or the line's quiet mark (null, 0). Runs on the
// reader thread.
using port_stream = void (*)(const uint8_t* data, int len);

// Builds a port (buffers allocated once, here). Never freed: its threads may outlive any owner.
Port* port_create(const PortConfig& config);

// --- descriptor -----------------------------------------------------------------------------
// Opens the device (raw 8N1 at the config's speed, input flushed); a port already open is closed
// first. 1, or 0 with errno kept when the device cannot be opened.
int port_open(Port* p);
// As port_open, on another device than the config names (a line the host names, such as the
// DFU transfer's); the path must stay valid while the port is open.
int port_open_device(Port* p, const char* unit_path);
// See the head of this file: returns only once no engine thread can read the descriptor.
void port_close(Port* p);
bool port_is_open(Port* p);
// The descriptor while open (always >= 3), 0 while closed.
int port_handle(Port* p);

// Bytes written (waiting for room while the line is full), under the port's write lock; 0 when
// the port is closed or the input is empty.
int port_write(Port* p, const uint8_t* data, int len);
// For ports without a reader (kNone): waits up to timeout_ms for input and reads at most cap
// bytes. The count, 0 on time-out, -1 when the port is (or gets) closed or the line failed.
int port_read(Port* p, uint8_t* buf, int cap, int timeout_ms);
// Waits until every byte written has left (tcdrain), under the write lock. 1, or 0 when the
// port is closed or the drain failed.
int port_drain(Port* p);

// --- threads ----------------------------------------------------------------------------------
// The receive callback the handler thread passes each frame to (may be null: frames dropped).
void port_set_handler(Port* p, frame_handler handler);
// kStream: the callback the reader hands the line's bytes to (may be null: bytes dropped).
void port_set_stream(Port* p, port_stream stream);
// Starts the handler thread (once per port) and the reader. 1, or 0 when a thread cannot start.
int port_start(Port* p);
// Starts the reader unless one runs. 1 when a reader runs afterwards. Called on the reader
// thread after its own stop (a restart from a callback), it takes the stop back.
int port_reader_start(Port* p);
// Ends the reader and returns once it has gone (its last read is over); a following
// port_reader_start() is then the only reader. Called on the reader thread itself (a callback),
// it only asks: the reader ends when the callback returns. port_close() may be called there too.
void port_reader_stop(Port* p);
// True while a reader thread of this port runs.
bool port_reader_running(Port* p);

// --- request and answer ---------------------------------------------------------------------
// How many bytes of the stored answer the caller gets.
using AnswerLength = int (*)(const uint8_t* answer);
// One exchange at a time: marks the exchange pending with `pending`, writes the request through
// `write` (port_write when null), waits up to `wait` for port_exchange_complete() and copies
// answer_len(answer) bytes (at most answer_bytes) to dest. The pending flag is `after` on
// return. The count copied, or 0 (write failed, no answer in time, null input).
int port_exchange(Port* p, const uint8_t* frame, int len, int pending, int after,
                  platform::Steady::duration wait, uint8_t* dest, AnswerLength answer_len,
                  int (*write)(const uint8_t*, int));
// The pending flag: 0 idle, else the value of the waiting (or last) exchange.
int port_exchange_pending(Port* p);
// Stores this frame as the answer and wakes the exchange, when the flag is not 0. 1 when taken.
int port_exchange_complete(Port* p, const uint8_t* frame, int len);

// --- test view ------------------------------------------------------------------------------
// Slots in each state (0 free, 1 filling, 2 ready) of a kPool port.
void port_pool_counts(Port* p, int counts[3]);
