// "serCtlGet" and "serCtlSet" (as a writer) with the argument vectors any
// page could send, on a two-port controller whose port 0 has every built-in
// handler. The input's first byte picks the function; the rest is the words,
// separated by newlines.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zlb/serial/testing/serial-testing.h"
#include "zlb/tcpip/testing/peers.h"
#include "zlb/web/request-test-support.h"
#include "zlb/web/serial/controller.h"

namespace {

struct unit {
  unit() {
    // Listeners the words name and addresses they look up stay on the
    // fuzzer's own loopback.
    if (!zlb::tcpip::testing::private_loopback()) std::abort();
    for (int f : {1, 2, 3, 4, 5}) rig.c->initialise_function("S0", f);
    rig.set_function(0, 1);
    rig.set_function(1, zlb::serial::testing::MOCK_FUNCTION);
    rig.start();
  }
  zlb::serial::testing::serial_rig rig{2, true};
  zlb::web::serial::controller pages{*rig.c};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static unit* u = new unit();
  if (size == 0 || size > 512) return 0;
  std::vector<std::string> words(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == '\n') words.emplace_back();
    else words.back() += static_cast<char>(data[i]);
  }
  if (size == 1) words.clear();
  std::vector<char const*> argv;
  for (auto const& w : words) argv.push_back(w.c_str());
  zt::qnv::web::testing::answer_request r;
  if (data[0] & 1) u->pages.set_keys(r.request(), static_cast<int>(argv.size()), argv.data());
  else u->pages.control_get_handler(r.request(), static_cast<int>(argv.size()), argv.data());
  return 0;
}
