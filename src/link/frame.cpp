#include "link/frame.h"

#include <cstring>

#include "base/bytes.h"
#include "base/crc.h"
#include "base/le.h"
#include "log/log.h"

int check_ardel_msg_valid(const uint8_t* frame, int len) {
  if (frame == nullptr || len < kMinFrame) return 0;
  if (frame[0] != kFrameStart) {
    display_msg("%d/%s start byte %02x error\n", __LINE__, __func__, frame[0]);
    return 0;
  }
  if (frame[len - 1] != kFrameEnd) {
    display_msg("%d/%s end byte %02x error\n", __LINE__, __func__, frame[len - 1]);
    return 0;
  }
  if (crc16_ccitt(frame + 1, len - 4) != get_le16(frame + len - 3)) {
    display_hex("check_ardel_msg_valid crc_error ", frame, len);
    return 0;
  }
  return 1;
}

bool frame_reseal(uint8_t* frame, int len) {
  if (frame == nullptr || len < kMinFrame) return false;
  put_le16(frame + len - 3, crc16_ccitt(frame + 1, len - 4));
  return true;
}

// --- assembly -------------------------------------------------------------------------------

void assembler_init(FrameAssembler* a, uint8_t* buf, int cap, LengthRule rule) {
  a->buf = buf;
  a->cap = cap;
  a->rule = rule;
  a->pos = 0;
  a->expected = 0;
  a->last = 0;
}

void assembler_reset(FrameAssembler* a) {
  a->pos = 0;
  // The buffer and last are left alone, so a frame just completed can still be read after the
  // reset.
  a->expected = 0;
}

FeedResult assembler_feed(FrameAssembler* a, uint8_t byte) {
  if (a->pos == 0) {
    if (byte != kFrameStart) return FeedResult::kMore;
    a->expected = 0;
  }
  // The buffer holds at least a header; expected never exceeds cap (checked below).
  if (a->pos >= a->cap) {
    // Reached only when cap is too small for the length field, since a larger expected length is
    // refused further down.
    assembler_reset(a);
    return FeedResult::kOversize;
  }
  a->buf[a->pos++] = byte;
  if (a->expected == 0) {
    // The low-byte rule can decide after 6 bytes, the word rule after 7. A payload length of 2
    // then gives an expected length of 12. With 10 bytes of overhead, the frame cannot be complete
    // yet at this point.
    int need = a->rule == LengthRule::kLowByte ? kOffPayloadLen + 1 : kOffPayloadLen + 2;
    if (a->pos < need) return FeedResult::kMore;
    int n = a->rule == LengthRule::kLowByte ? a->buf[kOffPayloadLen] : frame_payload_len(a->buf);
    a->expected = n + kFrameOverhead;
    if (a->expected > a->cap) {
      // A frame that cannot fit is dropped whole: the assembler goes back to hunting for a
      // start byte rather than storing past its buffer.
      assembler_reset(a);
      return FeedResult::kOversize;
    }
  }
  if (a->pos < a->expected) return FeedResult::kMore;
  // Saved first, because the reset clears pos. The next start byte overwrites the buffer, so the
  // reader must take the frame before feeding on.
  a->last = a->pos;
  assembler_reset(a);
  return check_ardel_msg_valid(a->buf, a->last) == 1 ? FeedResult::kFrame : FeedResult::kInvalid;
}

// --- builders -------------------------------------------------------------------------------

namespace {
int seal(uint8_t* out, int payload_len, uint8_t end) {
  int len = payload_len + kFrameOverhead;
  out[len - 1] = end;
  frame_reseal(out, len);
  return len;
}
bool fits(int payload_len, int cap) {
  // The largest payload is 245 bytes, however big cap is, as 245 + 10 reaches kMaxBuiltFrame.
  return payload_len >= 0 && payload_len + kFrameOverhead <= cap &&
         payload_len + kFrameOverhead <= kMaxBuiltFrame;
}
}  // namespace

int frame_build(uint8_t* out, int cap, uint8_t target, uint8_t source, uint16_t msg_id,
                const uint8_t* payload, int payload_len) {
  if (out == nullptr || !fits(payload_len, cap) || (payload_len > 0 && payload == nullptr)) return 0;
  out[0] = kFrameStart;
  out[kOffTarget] = target;
  out[kOffSource] = source;
  put_le16(out + kOffMsgId, msg_id);
  put_le16(out + kOffPayloadLen, static_cast<uint16_t>(payload_len));
  if (payload_len > 0) std::memcpy(out + kOffPayload, payload, static_cast<size_t>(payload_len));
  return seal(out, payload_len, kFrameEnd);
}

int frame_from_template(const RequestTemplate& t, const uint8_t* payload, int payload_len, uint8_t* out,
                        int cap) {
  int n = frame_payload_len(t.b);
  // The payload must have exactly the length in the record: length 2 takes two bytes and yields a
  // 12-byte frame, length 0 accepts a null payload.
  if (out == nullptr || payload_len != n || !fits(n, cap) || (n > 0 && payload == nullptr)) return 0;
  std::memcpy(out, t.b, kOffPayload);
  if (n > 0) std::memcpy(out + kOffPayload, payload, static_cast<size_t>(n));
  return seal(out, n, t.b[kFrameOverhead - 1]);
}

int frame_build_reply(const uint8_t* req, int req_len, const uint8_t* payload, int payload_len, uint8_t* out,
                      int cap) {
  if (req == nullptr || req_len < kMinFrame) return 0;
  int len = frame_build(out, cap, req[kOffSource], req[kOffTarget], frame_msg_id(req), payload, payload_len);
  // The start byte lies outside the CRC, so it can be replaced after sealing.
  if (len > 0) out[0] = req[0];
  return len;
}

int frame_build_relay(const uint8_t* req, int req_len, uint8_t device, uint8_t* out, int cap) {
  if (req == nullptr || req_len < kMinFrame) return 0;
  // Because the requester stays the source, a device that swaps the addresses in its reply answers
  // the requester, not this unit.
  int len = frame_build(out, cap, device, req[kOffSource], frame_msg_id(req), nullptr, 0);
  if (len > 0) out[0] = req[0];
  return len;
}

bool frame_readdress(uint8_t* frame, int len, uint8_t target, uint8_t source, uint16_t msg_id) {
  if (frame == nullptr || len < kMinFrame) return false;
  frame[kOffTarget] = target;
  frame[kOffSource] = source;
  put_le16(frame + kOffMsgId, msg_id);
  return frame_reseal(frame, len);
}

int ble_package_build(const uint8_t* frame, int len, uint8_t* out, int cap) {
  if (frame == nullptr || out == nullptr || len <= 0 || len > kMaxBuiltFrame ||
      len + kBlePackageOverhead > cap) {
    return 0;
  }
  out[0] = 0x41;  // 'A'
  out[1] = 0x54;  // 'T'
  out[2] = 0x3E;  // '>'
  out[3] = 0x00;
  out[4] = 0x05;
  // A 12-byte frame gives 12 here, CR and LF at offsets 18 and 19, and a packet of 20 bytes.
  out[5] = static_cast<uint8_t>(len);
  std::memcpy(out + 6, frame, static_cast<size_t>(len));
  out[6 + len] = 0x0D;
  out[7 + len] = 0x0A;
  return len + kBlePackageOverhead;
}

int mcu_cmd_build(uint8_t command, const uint8_t* data, int len, uint8_t* out, int cap) {
  int total = len + kMcuCmdOverhead;
  if (out == nullptr || len < 0 || len > kMaxMcuPassData || total > cap || (len > 0 && data == nullptr))
    return 0;
  out[0] = kMcuCmdStart;
  out[1] = 0x00;
  // The length byte counts the whole frame, CRC included: 3 data bytes give 9, with the CRC taken
  // over bytes 0 to 6 and stored at 7 and 8.
  out[2] = static_cast<uint8_t>(total);
  out[3] = command;
  if (len > 0) std::memcpy(out + 4, data, static_cast<size_t>(len));
  uint16_t crc = m_htons(crc16_ibm(out, total - 2));
  // m_htons gave the big-endian order; store its bytes as they lie in memory (little-endian host)
  out[total - 2] = static_cast<uint8_t>(crc & 0xFF);
  out[total - 1] = static_cast<uint8_t>(crc >> 8);
  return total;
}
