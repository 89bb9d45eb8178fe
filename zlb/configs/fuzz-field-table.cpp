// Fuzz target: a record read through a table of every value kind, written
// back and read again. The walk must leave the value as it found it, and a
// written record that is whole must read back to the same text.
#include "zlb/configs/agent.h"
#include "zlb/configs/field-table.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct members {
  int n = 0, c = 0, s = 0, x = 0;
  unsigned u = 0, w = 0;
  bool f = false, g = false, y = false;
  std::string t;
  zlb::tcpip::address a, l, d;
  unsigned short p = 0;
  zlb::tcpip::FQDNAddress h;

  zlb::configs::field_table fields() {
    using namespace zlb::configs;
    return {number('n', n),        count('c', c),      signed_count('s', s), unsigned_number('u', u),
            count('w', w),         flag('f', f),       count_flag('g', g),   address('a', a),
            local_address('l', l), port('m', l),       port('p', p),         host('h', h),
            whole_number('x', x), whole_flag('y', y), whole_address('d', d), text('t', t)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static zlb::configs::agent store("/nonexistent/fuzz", 1, 10, false, false, false);
  const char last_key = data[0] & 1 ? 't' : 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.substr(0, text.find('\0'));
  zlb::configs::element e(store, "fuzz", "");
  e.set(text.c_str());
  const std::string before = e.peek();
  members m;
  zlb::configs::read_fields(e, m.fields(), last_key);
  if (before != e.peek()) std::abort();
  zlb::configs::write_fields(e, m.fields());
  const std::string written = e.peek();
  // A record cut at its end may lose fields; only a whole one must read back.
  if (written.size() >= static_cast<std::size_t>(zlb::configs::element::max_value)) return 0;
  members again;
  zlb::configs::read_fields(e, again.fields(), last_key);
  if (zlb::configs::fields_text(again.fields()) != written) std::abort();
  return 0;
}
