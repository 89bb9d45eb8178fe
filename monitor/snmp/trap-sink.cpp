// The trap sink's line.
#include "monitor/snmp/trap-sink.h"

#include "monitor/snmp/v3auth.h"

namespace zt::qnv::snmp {

// Writes the sink as one "trap2sink" line, with host and community passed through OneLine first.
// The port can only follow a community, so without one it is left out, as is port 0.
void TrapSink::WriteToFile(std::FILE* f) {
  std::string host = v3auth::OneLine(destination_.get_address_str());
  std::string community = v3auth::OneLine(community_);
  unsigned port = destination_.get_host_port();
  if (community.empty())
    std::fprintf(f, "trap2sink %s\n", host.c_str());
  else if (port != 0)
    std::fprintf(f, "trap2sink %s %s %u\n", host.c_str(), community.c_str(), port);
  else
    std::fprintf(f, "trap2sink %s %s\n", host.c_str(), community.c_str());
}

}  // namespace zt::qnv::snmp
