// A pty pair standing for a serial line: the service opens the slave through <root>/dev/<name>
// (a symbolic link), the test plays the device on the master.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace iottest {

// Writes all n bytes to a non-blocking descriptor (a pty master), waiting for room as needed.
void write_all(int fd, const uint8_t* data, size_t n);

class PtyPair {
 public:
  PtyPair();  // raw master, both ends non-blocking
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int master() const { return master_; }
  const std::string& slave_path() const { return slave_path_; }
  // Links <root_dir><unit_path> (e.g. "/dev/ttyHSL1") to the slave; the parent is created.
  void link_as(const std::string& root_dir, const std::string& unit_path) const;

  void write(const std::vector<uint8_t>& bytes) const { write_all(master_, bytes.data(), bytes.size()); }
  // Bytes written to the master that the slave side has not read yet.
  int unread_by_slave() const;
  // Whatever arrives on the master within timeout_ms (returns early after quiet_ms of silence
  // once something has arrived).
  std::vector<uint8_t> read_for(int timeout_ms, int quiet_ms = 50) const;

 private:
  int master_ = -1;
  int slave_keep_ = -1;  // held open so the line never hangs up between the service's opens
  std::string slave_path_;
};

}  // namespace iottest
