// The modem emulator's, phone book's, framers' and DNP3 gateway's keys with
// the argument vectors any page could send, on records and a book of their
// own. The input's first byte picks the function; the rest is the words,
// separated by newlines. The book's export goes to a root of the fuzzer's own.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zlb/web/request-test-support.h"
#include "zlb/web/serial/framer-keys.h"
#include "zlb/web/serial/modem-keys.h"
#include "zlb/web/serial/net-keys.h"

namespace {

namespace zm = zlb::serial::modem;
namespace zf = zlb::serial::filter;
namespace zws = zlb::web::serial;

struct records {
  records() {
    net.book = &book;
  }
  zlb::configs::agent store{"/etc/config/qnv", 3, 5000, true, false, false};
  zm::data emulator{store, "S0"};
  zm::net_data net;
  zm::phone_book book{store, "ss-modem-em-net-S0", 15};
  zf::basic_framer_data basic;
  zf::modbus::data modbus;
  zlb::serial::dnp3::data dnp3;
};

records* make_records() {
  static char root[] = "/tmp/fuzz-serial-records-XXXXXX";
  if (::mkdtemp(root) == nullptr) std::abort();
  ::setenv("ZT_ROOT", root, 1);
  return new records();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static records* rec = make_records();
  if (size == 0 || size > 512) return 0;
  std::vector<std::string> words(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == '\n') words.emplace_back();
    else words.back() += static_cast<char>(data[i]);
  }
  if (size == 1) words.clear();
  std::vector<char const*> argv;
  for (auto const& w : words) argv.push_back(w.c_str());
  const int argc = static_cast<int>(argv.size());
  char const** v = argv.data();
  zt::qnv::web::testing::answer_request r;
  auto& q = r.request();
  switch (data[0] % 10) {
    case 0: zws::modem_emul_serial_get(q, argc, v, rec->emulator); break;
    case 1: zws::modem_emul_serial_set(q, argc, v, rec->emulator); break;
    case 2: zws::modem_emul_net_get(q, argc, v, rec->net); break;
    case 3: zws::modem_emul_net_set(q, argc, v, rec->net); break;
    case 4: zws::basic_framer_get(q, argc, v, rec->basic); break;
    case 5: zws::basic_framer_set(q, argc, v, rec->basic); break;
    case 6: zws::modbus_framer_get(q, argc, v, rec->modbus); break;
    case 7: zws::modbus_framer_set(q, argc, v, rec->modbus); break;
    case 8: zws::dnp3_gateway_get(q, argc, v, rec->dnp3); break;
    default: zws::dnp3_gateway_set(q, argc, v, rec->dnp3); break;
  }
  return 0;
}
