// Fuzz target: the words a page sends to the SMS settings, one per line
// after "wls-3g" "sms", set and then read back on a service of its own.
// Whatever they were, every list number is an optional "+" and digits, and
// no label or keyword holds the records' ";" separator.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "monitor/cellular/wls-3g-web.h"
#include "monitor/cellular/wls-common.h"
#include "monitor/utils.h"
#include "zlb/configs/agent.h"
#include "zlb/web/request-test-support.h"

namespace {

using namespace zt::qnv::WlsCommon::SMS;

// Stands in for everything the service would reach outside itself: reboots, config writes, VPN
// control and mail do nothing, so no input can act on the machine running the fuzzer.
class quiet_host : public host {
 public:
  zt::qnv::rate_limit& sms_limiter() override { return limiter; }
  std::string host_name() override { return "fuzz"; }
  bool temperature(std::string&) override { return false; }
  void iface_status(std::string& text, bool) override { text.clear(); }
  void request_reboot() override {}
  void write_config() override {}
  void vpn_control(int, std::string const&) override {}
  void send_email(std::string const&, std::string const&) override {}
  bool use_australia_sms_prefix() override { return true; }
  // sms_limiter() hands out a reference to this one, so it has to live as long as the service; the
  // host is static for that reason.
  zt::qnv::rate_limit limiter;
};

class fuzz_service : public Service {
 public:
  fuzz_service(zlb::configs::agent& store, host& h) : Service(store, h) {}
  void SetOperatingMode(zt::qnv::WlsCommon::operating_modes) override {}
  void ModuleStatus(std::string&) override {}
  void UpdateAtParserState() override {}
};

// An empty number passes, and so does a lone "+"; "+61" passes, while "6+1" fails at index 1.
bool number_form(std::string const& n) {
  for (std::size_t i = 0; i < n.size(); ++i)
    if (!(n[i] >= '0' && n[i] <= '9') && !(n[i] == '+' && i == 0)) return false;
  return true;
}

// Aborts on the first entry that breaks a rule, which the fuzzer records as a crash. A label of
// exactly 30 bytes is still accepted.
template <typename List>
void check(List& list) {
  for (int i = 0; i < list.size(); ++i) {
    auto* e = list[i];
    if (!number_form(e->number) || e->label.find(';') != std::string::npos || e->label.size() > 30) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* store = new zlb::configs::agent("/etc/config/qnv", 3, 5000, true, false, true);
  static quiet_host outside;
  // Runs on the first input only. Store, host and service then stay for the whole process, so a
  // failure may depend on settings left by earlier inputs.
  static auto* service = [] {
    auto* s = new fuzz_service(*store, outside);
    s->update(false);
    s->update(true);
    // Gives both lists entries to work on, since check() passes over an empty list without testing
    // anything.
    for (int i = 0; i < 3; ++i) s->access_list().add(), s->distribution_list().add();
    return s;
  }();
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words = {"wls-3g", "sms"};
  std::size_t at = 0;
  // At most six lines are used, after the two fixed words. The "<=" lets a trailing newline yield
  // an empty last word: "a\n" gives "a" and "".
  while (words.size() < 8 && at <= input.size()) {
    const std::size_t end = input.find('\n', at);
    // Going through c_str() ends the word at its first NUL, just as a handler reading argv would
    // see it.
    words.push_back(input.substr(at, end == std::string::npos ? std::string::npos : end - at).c_str());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::vector<char const*> argv;
  // These pointers borrow from words, so words must not grow or change from here on.
  for (auto const& w : words) argv.push_back(w.c_str());
  // Runs each prefix of the words, so short argument counts are tried too: three input lines give
  // argc 2, 3, 4 and 5.
  for (int argc = 2; argc <= static_cast<int>(argv.size()); ++argc) {
    zt::qnv::web::testing::answer_request set, get;
    wls_sms_set_handler(set.request(), *service, argc, argv.data());
    wls_sms_get_handler(get.request(), *service, argc, argv.data());
  }
  check(service->access_list());
  check(service->distribution_list());
  for (char const* name : {"reboot", "modeppp", "modecsd", "querystat", "vpnctl"}) {
    // A missing trigger is a failure as well; the pointer is tested before the keyword is read.
    trigger* t = service->get_trigger(name);
    if (t == nullptr || t->keyword.find(';') != std::string::npos || t->keyword.size() > 80) std::abort();
  }
  return 0;
}
