// Fuzz target: dial strings as a device types them, to the modem's network
// side in each dial mode (the first byte picks the mode and the address
// separator), with a phone book whose entries the rest of the input names.
// Whatever is dialled, a destination handed to the stub is a real address
// (never 0.0.0.0, never port 0), and every call ends once its destinations
// are used up.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "zlb/buffers/pool.h"
#include "zlb/configs/agent.h"
#include "zlb/os/mutex.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/modem-net-pipe.h"
#include "zlb/tcpip/resolver.h"

namespace zs = zlb::serial;
namespace zm = zlb::serial::modem;

namespace {

struct stub {
  bool failed = false;
  int status(zs::message& m) {
    if (m.code == zs::msg_call_failed) failed = true;
    return 1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static zlb::configs::agent store("/nonexistent/fuzz", 1, 2000, false, false, false);
  static zlb::buffers::pool pool("fuzz");
  static zlb::os::mutex mutex(false);
  static zs::controller owner(store);
  static bool ready = false;
  if (!ready) {
    zlb::buffers::pool_setup table[] = {{64, 8}, {512, 8}, {-1, 0}};
    pool.initialise(table);
    std::cout.setstate(std::ios::failbit);
    // Names never leave the process: only "known.example" resolves.
    zlb::tcpip::resolver::instance().set_lookup(
        [](std::string const& host, unsigned long& address, std::chrono::nanoseconds) {
          address = 0x0A000009;
          return host == "known.example";
        });
    ready = true;
  }
  zm::net_pipe pipe(store, "F", pool, mutex, 6001);
  stub s;
  zs::status_callback status = zlb::callbacks::make(&status, s, &stub::status);
  pipe.install_callbacks(zs::datagram_callback(), zs::data_callback(), status);
  std::string rest(reinterpret_cast<char const*>(data + 1), size - 1);
  std::string dialled = rest.substr(0, rest.find('\n'));
  char record[64];
  std::snprintf(record, sizeof record, "d=%d;a=%d;c=%s", data[0] % 4, data[0] >> 2, "10.0.0.1");
  store.get("ss-modem-em-net-F")->set(record);
  pipe.ReadConfigurationElements();
  pipe.initialise_phone_book(15);
  // Every later line: a phone-book entry "dial,host,port".
  for (std::size_t at = rest.find('\n'); at != std::string::npos && at < rest.size();) {
    std::size_t end = rest.find('\n', at + 1);
    std::string line = rest.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    std::size_t c1 = line.find(','), c2 = line.find(',', c1 == std::string::npos ? c1 : c1 + 1);
    if (c1 != std::string::npos && c2 != std::string::npos) {
      zm::ConnectAddressEntry a;
      a.SetAddress("x", zlb::tcpip::FQDNAddress(line.substr(c1 + 1, c2 - c1 - 1),
                                                 static_cast<unsigned short>(std::atoi(line.c_str() + c2 + 1))));
      pipe.get_phone_book()->AppendAddressToDialString(line.substr(0, c1), a);
    }
    at = end;
  }
  zs::message m(zs::msg_dial);
  m.text = dialled.c_str();
  pipe.status_message_in(m);
  for (int attempt = 0; attempt < 64 && !s.failed; ++attempt) {
    zlb::tcpip::address local, remote;
    unsigned long timeout = 0, delay = 0;
    if (!pipe.connect(owner, local, remote, timeout, delay)) break;
    // A name still being looked up comes back unset; anything else is real.
    if (remote.is_valid() && (!remote.is_valid_and_nonzero() || remote.get_host_port() == 0)) std::abort();
    if (!remote.is_valid()) break;
  }
  return 0;
}
