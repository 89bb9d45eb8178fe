// Fuzz target: the status pass's two readers over one input, the IKE
// daemon's listing line by line and an up/down file. A line the reader
// takes names a connection without quotes and says which SA is up.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "monitor/vpn/ipsec-manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    zt::qnv::ipsec::StatusLine parsed;
    if (!zt::qnv::ipsec::ParseStatusLine(line, parsed)) continue;
    if (parsed.name.empty() || parsed.name.find('"') != std::string::npos) std::abort();
    if (!parsed.phase1 && !parsed.phase2) std::abort();
  }
  zlb::tcpip::address me, source;
  zt::qnv::ipsec::ParseUpDownFile(text, me, source);
  return 0;
}
