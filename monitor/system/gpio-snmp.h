// The digital inputs' and outputs' tables of the product MIB: label, state,
// toggles and time closed per point. Only column 3 of the outputs is
// writable, with 1 (closed) or 0 (open); a write is held as the point's pending state and becomes its
// wanted state at the commit, which the "gpio " thread applies at its next
// poll. Values are held in the handler until the library copies them, so
// only the agent's one thread calls these.
#pragma once

#include <cstdint>
#include <string>

#include "monitor/system/gpio-service.h"
#include "zlb/snmp/mib.h"

namespace zt::qnv::gpio::snmp {

class inputs_table_handler : public zlb::snmp::mib::table_handler {
 public:
  explicit inputs_table_handler(gpio::service& s) : inputs_table_handler(s, input) {}
  bool get_column(unsigned row, unsigned column, unsigned char& type, unsigned char const*& data,
                  unsigned& length) override;

 protected:
  inputs_table_handler(gpio::service& s, point_types type);
  gpio::service& service_;
  const point_types type_;

 private:
  std::string label_;
  std::uint32_t value_ = 0;
};

class outputs_table_handler : public inputs_table_handler {
 public:
  explicit outputs_table_handler(gpio::service& s) : inputs_table_handler(s, output) {}
  // Column 3 only, and only its two states: 1 closed, 0 open.
  int mib_check(unsigned row, unsigned column, void const* data, unsigned length) override;
  bool mib_set(unsigned row, unsigned column, void const* data, unsigned length) override;
  bool mib_commit(unsigned row, unsigned column) override;
  bool mib_undo() override { return true; }
};

}  // namespace zt::qnv::gpio::snmp
