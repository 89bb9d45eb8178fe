// Fuzz target: the serial server module's three records, one a line. What
// is read writes back into records that read the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "zlb/serserver/serserver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(bytes), size));
  std::string global, net, ser;
  std::getline(in, global);
  std::getline(in, net);
  std::getline(in, ser);
  namespace ss = zlb::serserver;
  ss::serserver_params p;
  ss::read_global(global.c_str(), p);
  ss::read_net(net.c_str(), p);
  ss::read_ser(ser.c_str(), p);
  ss::serserver_params again;
  ss::read_global(ss::global_text(p).c_str(), again);
  ss::read_net(ss::net_text(p).c_str(), again);
  ss::read_ser(ss::ser_text(p).c_str(), again);
  if (ss::global_text(again) != ss::global_text(p) || ss::net_text(again) != ss::net_text(p) ||
      ss::ser_text(again) != ss::ser_text(p))
    std::abort();
  return 0;
}
