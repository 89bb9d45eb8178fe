// The agent's configuration file written from registry texts of any bytes:
// every item stays on one line and no line but the system texts' starts
// with a keyword the texts chose.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "monitor/snmp/service.h"
#include "platform/testing/temp-root.h"

namespace zs = zt::qnv::snmp;
namespace v3 = zt::qnv::snmp::v3auth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zt::platform::testing::temp_root root;
  static zs::Service service(zs::Identity{"Unit", "1.3.6.1.4.1.99911.1.5"});
  // The input is up to five texts separated by NUL bytes.
  std::string texts[5];
  unsigned n = 0;
  for (size_t i = 0; i < size && n < 5; ++i) {
    if (data[i] == 0)
      ++n;
    else
      texts[n] += static_cast<char>(data[i]);
  }
  service.Contact(texts[0]);
  service.Location(texts[1]);
  service.V12cEnabled(true);
  unsigned cid = service.AddCommunity(texts[2], true);
  service.PublicCommunity(cid);
  unsigned uid = service.AddUser(texts[3], false, v3::AUTH_NONE, "", v3::PRIV_NONE, "");
  bool sink = service.AddTrapSink(zlb::tcpip::address("192.0.2.1:162"), texts[4]);
  service.WriteSNMPConfigFiles();

  std::string text = root.read("/etc/config/snmpd-settings.conf");
  std::istringstream in(text);
  unsigned lines = 0;
  for (std::string line; std::getline(in, line);) {
    ++lines;
    if (line.find('\r') != std::string::npos) std::abort();
  }
  // Five system lines, two empty ones, four of the view, the access entry
  // that grants nothing, and one for each item the registry took.
  unsigned expected = 12 + (cid != 0) + (uid != 0) + (sink ? 1 : 0);
  if (lines != expected) std::abort();

  if (cid != 0) service.DeleteCommunityByCID(cid);
  if (uid != 0) service.DeleteUserByUID(uid);
  if (sink) service.RemoveTrapSink(0);
  return 0;
}
