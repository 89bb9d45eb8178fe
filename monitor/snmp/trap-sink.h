// A destination of the agent's notifications and its line in the agent's
// configuration file.
#pragma once

#include <cstdio>
#include <string>

#include "zlb/tcpip/address.h"

namespace zt::qnv::snmp {

class TrapSink {
 public:
  TrapSink(const zlb::tcpip::address& destination, std::string community)
      : destination_(destination), community_(std::move(community)) {}
  virtual ~TrapSink() = default;

  bool Address(const std::string& text) { return destination_.set_address(text); }
  void Port(unsigned port) { destination_.set_port(static_cast<int>(port)); }
  void Community(const std::string& text) { community_ = text; }
  const zlb::tcpip::address& Destination() const { return destination_; }
  const std::string& Community() const { return community_; }

  // "trap2sink HOST [COMMUNITY [PORT]]".
  void WriteToFile(std::FILE* f);

 private:
  zlb::tcpip::address destination_;
  std::string community_;
};

}  // namespace zt::qnv::snmp
