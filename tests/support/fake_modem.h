// The modem's QMI services and data calls in-process, behind the substitutes' transport seam
// (modem_link::set_transport_for_test): requests are packed and unpacked by the real codecs, and
// events reach the layer on the substitutes' delivery thread as they would from the simulator.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace iottest {

struct FakeProfile {
  bool exists = true;
  int context = 0;
  std::string apn = "cmnet";
  std::string user = "olduser";
  std::string pass = "oldpass";
};

struct FakeModemState {
  std::string imei = "861234567890123";
  std::vector<uint8_t> ef_iccid{0x98, 0x68, 0x00, 0x21, 0x43, 0x65, 0x87, 0x09, 0x21, 0x43};
  std::vector<uint8_t> ef_imsi{0x08, 0x49, 0x06, 0x10, 0x32, 0x54, 0x76, 0x98, 0x10};  // 460012345678901
  bool sim_ok = true;
  int reg = 1;
  int mcc = 460;
  int mnc = 11;
  bool pcs = false;
  bool lte = true;
  uint8_t plmn[3] = {0x64, 0xF0, 0x11};
  int tac = 0x2A3B;
  int cell = 0x01F2;
  int rsrp = -95;
  FakeProfile profiles[9];
  bool start_ok = true;
  std::string ifname = "rmnet_data0";
  uint8_t iface[4] = {10, 64, 12, 7};
  uint8_t dns1[4] = {211, 136, 17, 107};
  uint8_t dns2[4] = {211, 136, 20, 203};
  // what the layer asked
  std::vector<std::pair<int, int>> requests;  // (simlink service, message)
  int starts = 0;
  int stops = 0;
  // A data-service event the modem reports while it still answers a start or stop request (the
  // platform's event thread can be faster than the requester): 0 for none.
  int event_in_start = 0;
  int event_in_stop = 0;
  std::string call_apn, call_user;
};

class FakeModem {
 public:
  FakeModem();  // installs itself as the transport and resets the modem layer
  ~FakeModem();
  FakeModem(const FakeModem&) = delete;
  FakeModem& operator=(const FakeModem&) = delete;

  // The state under its lock.
  template <class F>
  auto with(F f) {
    std::lock_guard<std::mutex> l(lock_);
    return f(state_);
  }
  int count(int service, int message);
  // Indications as the modem sends them; each call waits until the layer has handled it.
  void registration(int state);
  void service_down(int service);
  void call_event(int event);  // to every handle the layer holds (DSI_EVT_*)

  static FakeModem* instance();
  std::mutex lock_;
  FakeModemState state_;
};

}  // namespace iottest
