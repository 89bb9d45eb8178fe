// The digital-I/O tables' cells and the outputs' writes.
#include "monitor/system/gpio-snmp.h"

#include <limits>

#include "zlb/snmp/templates.h"

namespace zt::qnv::gpio::snmp {

// Serves the cells of a table with columns 2 to 5 for either inputs or outputs, and accepts writes
// to an output's state in column 3. The row count is taken once at construction, so the service
// must have its points by then. A write is checked, parked in the point's pending flag and copied
// to its closed flag on commit, where the polling thread finds it.
inputs_table_handler::inputs_table_handler(gpio::service& s, point_types type)
    : zlb::snmp::mib::table_handler(2, 5, static_cast<unsigned>(s.get_count(type))), service_(s), type_(type) {}

bool inputs_table_handler::get_column(unsigned row, unsigned column, unsigned char& type,
                                      unsigned char const*& data, unsigned& length) {
  if (column < 2 || column > 5 || row > static_cast<unsigned>(std::numeric_limits<int>::max())) return false;
  point* p = service_.get_point(type_, static_cast<int>(row));
  if (p == nullptr) return false;
  // The caller receives a pointer into this handler, not a copy, so the cell must be used before
  // the next call overwrites value_ or label_.
  data = reinterpret_cast<unsigned char const*>(&value_);
  length = sizeof value_;
  switch (column) {
    case 2:
      label_ = p->label();
      type = ASN_OCTET_STR;
      data = reinterpret_cast<unsigned char const*>(label_.data());
      length = static_cast<unsigned>(label_.size());
      return true;
    case 3:
      type = ASN_INTEGER;
      value_ = p->closed.load() ? 1 : 0;
      return true;
    case 4:
      type = ASN_COUNTER;
      value_ = p->toggles.load();
      return true;
    default: {
      // Tenths of a second as hundredths, held at the 32-bit limit.
      type = ASN_TIMETICKS;
      // Multiplied in 64 bits so the limit can be tested: 429496730 tenths give 4294967300, which
      // is held at 4294967295.
      const unsigned long long ticks = 10ULL * p->closed_time.load();
      value_ = ticks > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                  : static_cast<std::uint32_t>(ticks);
      return true;
    }
  }
}

// The row is not looked at here; set and commit refuse a missing point themselves.
int outputs_table_handler::mib_check(unsigned, unsigned column, void const* data, unsigned length) {
  if (column != 3) return SNMP_ERR_NOTWRITABLE;
  std::int32_t value = 0;
  if (!zlb::snmp::mib::library_integer(data, length, value) || (value != 0 && value != 1))
    return SNMP_ERR_WRONGVALUE;
  return SNMP_ERR_NOERROR;
}

bool outputs_table_handler::mib_set(unsigned row, unsigned column, void const* data, unsigned length) {
  if (column != 3 || row > static_cast<unsigned>(std::numeric_limits<int>::max())) return false;
  point* p = service_.get_point(type_, static_cast<int>(row));
  std::int32_t value = 0;
  if (p == nullptr || !zlb::snmp::mib::library_integer(data, length, value) || (value != 0 && value != 1))
    return false;
  // The output does not move yet, since the polling thread reads closed and not pending.
  p->pending.store(value == 1);
  return true;
}

// Takes whatever pending last held, so a successful mib_set for the same row must come first.
bool outputs_table_handler::mib_commit(unsigned row, unsigned column) {
  if (column != 3 || row > static_cast<unsigned>(std::numeric_limits<int>::max())) return false;
  point* p = service_.get_point(type_, static_cast<int>(row));
  if (p == nullptr) return false;
  p->closed.store(p->pending.load());
  return true;
}

}  // namespace zt::qnv::gpio::snmp
