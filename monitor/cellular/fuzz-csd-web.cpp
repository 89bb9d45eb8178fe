// Fuzz target: the words a page sends to the call pipe's settings, one per
// line after "wls-3g" "csd", set and then read back on a pipe of its own.
// Whatever they were, the mode, authentication and default port stay in
// their ranges, the PPP server's user and password hold nothing that breaks
// pppd's files, and "ppp-pass" answers only whether there is a password.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "monitor/cellular/wls-3g-csd-idle-host.h"
#include "monitor/cellular/wls-3g-web.h"
#include "monitor/service.h"
#include "zlb/configs/agent.h"
#include "zlb/web/request-test-support.h"

// The pipe reaches the arena, whose services' libraries refer to each other:
// the service object brings them all into the link, as in the daemon.
extern void (zt::qnv::service::*fuzz_csd_web_links_service)();
void (zt::qnv::service::*fuzz_csd_web_links_service)() = &zt::qnv::service::request_firewall_reload;

namespace {

bool has_control(std::string const& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zt::qnv::wls_3g;
  static zlb::configs::agent store("/nonexistent/fuzz", 1, 100, false, false, false);
  static zt::qnv::wls_3g::csd::idle_host unit;
  static csd::data_pipe pipe(nullptr, unit, store);
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words = {"wls-3g", "csd"};
  std::size_t at = 0;
  while (words.size() < 7 && at <= input.size()) {
    const std::size_t end = input.find('\n', at);
    words.push_back(input.substr(at, end == std::string::npos ? std::string::npos : end - at).c_str());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::vector<char const*> argv;
  for (auto const& w : words) argv.push_back(w.c_str());
  csd::data const& s = pipe.settings;
  for (int argc = 2; argc <= static_cast<int>(argv.size()); ++argc) {
    zt::qnv::web::testing::answer_request set, get, pass;
    wls_csd_set_handler(set.request(), pipe, argc, argv.data());
    wls_csd_get_handler(get.request(), pipe, argc, argv.data());
    char const* ask[] = {"wls-3g", "csd", "ppp-pass"};
    wls_csd_get_handler(pass.request(), pipe, 3, ask);
    if (pass.result() != (s.password.empty() ? "0" : "1")) std::abort();
  }
  if (s.mode < 0 || s.mode > 3 || s.auth < 0 || s.auth > 2) std::abort();
  if (s.default_port != -1 && s.default_port != csd::data_pipe::ppp_port) std::abort();
  if (s.user.size() > 40 || s.password.size() > 40 || has_control(s.user) || has_control(s.password)) std::abort();
  if (s.user.find_first_of("\"\\;") != std::string::npos) std::abort();
  if (!s.local.is_valid() || !s.remote.is_valid()) std::abort();
  return 0;
}
