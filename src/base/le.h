// Little-endian fields of the unit's records (cloud frames, update blocks and images, DFU
// requests, bike-state payloads, the platform socket's messages): the one reader and writer of
// them. Each reads or writes exactly its width at p; the caller has checked that the record
// holds the field (a frame's payload_len, a response's length), as every parser of outside bytes
// does before it reads. A parser that takes fields one after another from outside bytes uses
// the cursors below instead: LeReader and LeWriter take (or put) a field only when all of its
// bytes fit in what remains; otherwise the call returns false, takes nothing, and the cursor
// stays failed (ok() false) so that a chain of reads can be checked once at its end. Shifts
// only: no cast of the buffer, no alignment or host byte-order assumption, the same on ARMv7
// and the PC; constexpr, so frames built at compile time use them too.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
constexpr uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// Unsigned value of 1 to 4 bytes (a wider width reads 4).
constexpr uint32_t get_le(const uint8_t* p, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width && i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

class LeReader {
 public:
  LeReader(const uint8_t* data, size_t len) : data_(data), len_(data != nullptr ? len : 0) {}

  size_t remaining() const { return len_ - pos_; }
  size_t offset() const { return pos_; }
  bool ok() const { return ok_; }

  bool u8(uint8_t* v) {
    if (!fits(1)) return false;
    *v = data_[pos_++];
    return true;
  }
  bool u16(uint16_t* v) {
    if (!fits(2)) return false;
    *v = get_le16(data_ + pos_);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t* v) {
    if (!fits(4)) return false;
    *v = get_le32(data_ + pos_);
    pos_ += 4;
    return true;
  }
  // Two's complement fields, as the frames carry signed values.
  bool i16(int16_t* v) {
    uint16_t u = 0;
    if (!u16(&u)) return false;
    *v = static_cast<int16_t>(u);
    return true;
  }
  bool i32(int32_t* v) {
    uint32_t u = 0;
    if (!u32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
  }
  // n bytes as they stand.
  bool bytes(uint8_t* out, size_t n) {
    if (!fits(n)) return false;
    for (size_t i = 0; i < n; ++i) out[i] = data_[pos_ + i];
    pos_ += n;
    return true;
  }
  bool skip(size_t n) {
    if (!fits(n)) return false;
    pos_ += n;
    return true;
  }

 private:
  // Compared as remaining() so that no sum can wrap, whatever size_t's width.
  bool fits(size_t n) {
    if (ok_ && n <= len_ - pos_) return true;
    ok_ = false;
    return false;
  }
  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class LeWriter {
 public:
  LeWriter(uint8_t* buf, size_t cap) : buf_(buf), cap_(buf != nullptr ? cap : 0) {}

  size_t size() const { return pos_; }  // bytes written
  size_t remaining() const { return cap_ - pos_; }
  bool ok() const { return ok_; }

  bool u8(uint8_t v) {
    if (!fits(1)) return false;
    buf_[pos_++] = v;
    return true;
  }
  bool u16(uint16_t v) {
    if (!fits(2)) return false;
    put_le16(buf_ + pos_, v);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t v) {
    if (!fits(4)) return false;
    put_le32(buf_ + pos_, v);
    pos_ += 4;
    return true;
  }
  bool i16(int16_t v) { return u16(static_cast<uint16_t>(v)); }
  bool i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  bool bytes(const uint8_t* in, size_t n) {
    if (!fits(n)) return false;
    for (size_t i = 0; i < n; ++i) buf_[pos_ + i] = in[i];
    pos_ += n;
    return true;
  }

 private:
  bool fits(size_t n) {
    if (ok_ && n <= cap_ - pos_) return true;
    ok_ = false;
    return false;
  }
  uint8_t* buf_;
  size_t cap_;
  size_t pos_ = 0;
  bool ok_ = true;
};
