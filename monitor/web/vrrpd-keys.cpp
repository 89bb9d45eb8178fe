// The "vrrpd" keys of the "services" area: the VRRP router, the link test
// that watches a remote host for it, and one-off reachability tests the
// pages start, follow and cancel. "configure" sets the router and its test
// at once; the services manager runs the daemon accordingly.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "monitor/network/connection-tester.h"
#include "monitor/network/interface-data.h"
#include "monitor/network/interface-manager.h"
#include "monitor/network/services-manager.h"
#include "monitor/web/network-areas.h"
#include "zlb/web/arguments.h"
#include "zlb/web/network-inputs.h"

namespace zt::qnv::web {

namespace {

// Answers the page's reads and writes of the VRRP router. vrrpd_get and vrrpd_set branch on
// argv[2]: plain router values are answered on the spot, while the link test and the one-off tests
// go to helpers that work on the ConnectionTester obtained from the router's service object. The
// helpers read further words at fixed positions, so each checks the word count before it reads
// beyond argv[2]. Refusals made here come back as negative codes. configure is the one path that
// writes router and tester together, and it makes its refusals before the first write.
constexpr char const* GET_NAME = "services_get_handler";
constexpr char const* SET_NAME = "services_set_handler";

constexpr int ABSENT = -1;
constexpr int UNKNOWN_KEY = -11;
// "configure" with a virtual address that is no dotted address.
constexpr int BAD_VIRTUAL_ADDRESS = -21;
constexpr int NO_INTERFACE = -22;
// Besides an unknown word below "keepalives", this code also answers for a poll address that
// valid_poll_address refuses.
constexpr int UNKNOWN_POLL_KEY = -50;
constexpr int NO_POLLER = -100;
// Three leading words and twelve values: argv[3] to argv[14]. The positions in configure depend on
// this count.
constexpr int CONFIGURE_ARGUMENTS = 15;

namespace ct = ConnectionTester;

// Goes through unsigned so that a value in the upper half of 32 bits becomes negative: 4294967295
// comes out as -1.
int signed_number(char const* text) { return static_cast<int>(static_cast<unsigned>(number(text))); }

// The identifier of the registered interface of that label, or -1.
int interface_of_label(interface::manager& registry, const std::string& label) {
  // The lock covers the walk alone. The identifier is a snapshot, and the interface may be gone by
  // the time the caller uses it.
  zlb::os::mutex_guard g(registry.get_lock());
  for (auto& [id, d] : registry.get_data())
    if (d != nullptr && d->label == label) return id;
  return -1;
}

// The router keeps the monitored interface as a label, so "key" has to look the number up again on
// each call. No label answers 0, the same number that configure takes as "none"; a label that no
// registered interface carries any more answers -22.
void monitored_get(services::Vrrpd& v, interface::manager& registry, zlb::web::request& r, int argc,
                   char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return;
  char const* key = argv[3];
  if (is(key, "key")) {
    const std::string label = v.monitored_label();
    if (label.empty()) return r.set_result(0);
    const int id = interface_of_label(registry, label);
    return r.set_result(id >= 0 ? id : NO_INTERFACE);
  }
  if (is(key, "name")) return r.set_result(v.monitored_label(), true);
  if (is(key, "status")) return r.set_result(v.MonitoredInterfaceServiceStatus());
  r.set_result(NO_INTERFACE);
}

void poller_get(ct::ConnectionTester& t, zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 5)) return;
  // Slot 0 is the one configure fills, so these answers describe the poller set there.
  ct::PollerIf* p = t.GetPoller(0);
  if (p == nullptr) return r.set_result(NO_POLLER);
  char const* key = argv[4];
  if (is(key, "protocol")) return r.set_result(static_cast<int>(p->GetProtocol()));
  if (is(key, "address")) return r.set_result(p->RemoteAddress(), true);
  if (is(key, "identity")) return r.set_result(p->Identity(), true);
  if (!is(key, "stats")) return r.set_result(UNKNOWN_POLL_KEY);
  // "stats" needs one word more than the other keys, hence a second count check before argv[5] is
  // read.
  if (!check_argc_min(r, argc, argv, GET_NAME, 6)) return;
  char const* kind = argv[5];
  ct::PollerStatisticType type;
  if (is(kind, "tx-data"))
    type = ct::STAT_POLLS_SENT;
  else if (is(kind, "rx-data"))
    type = ct::STAT_REPLIES_RECEIVED;
  else if (is(kind, "error"))
    type = ct::STAT_ERRORS;
  else
    return r.set_result(UNKNOWN_POLL_KEY);
  // The report is the page's HTML.
  r.set_result(p->Stats().ReportStr(type, true), false);
}

void keepalives_get(ct::ConnectionTester& t, zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return;
  char const* key = argv[3];
  if (is(key, "operating-mode")) return r.set_result(static_cast<int>(t.GetOperation()));
  if (is(key, "poll-period")) return r.set_result(t.PollPeriod());
  if (is(key, "retry")) return r.set_result(t.RetryPeriod());
  if (is(key, "max-fail-count")) return r.set_result(t.Retries());
  if (is(key, "status")) return r.set_result(t.ConnectionStatus());
  // Either kind of pending poll counts: a regular one without its reply yet, or the polling for
  // establishment.
  if (is(key, "data-outstanding")) return r.set_result(t.PollOutstanding() || t.EstablishmentPolling() ? 1 : 0);
  if (is(key, "poller")) return poller_get(t, r, argc, argv);
  if (is(key, "stats")) {
    if (!check_argc_min(r, argc, argv, GET_NAME, 5)) return;
    // The tester itself reports timeouts here; sent, received and error counts are read from the
    // poller, through "poller stats".
    if (!is(argv[4], "poll-timeout")) return r.set_result(UNKNOWN_POLL_KEY);
    return r.set_result(t.Stats().ReportStr(ct::STAT_POLL_TIMEOUTS, true), false);
  }
  r.set_result(UNKNOWN_POLL_KEY);
}

// The two forms place their words differently. "status-enum-str" comes first and its code follows,
// but a test's number stands before the word "status": with argv[3] "7" and argv[4] "status" the
// answer is StatusTest(7).
void poll_test_get(ct::ConnectionTester& t, zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_equal(r, argc, argv, GET_NAME, 5)) return;
  if (is(argv[3], "status-enum-str"))
    return r.set_result(ct::TestStatusStr(static_cast<ct::TestStatus>(signed_number(argv[4]))), false);
  if (!is(argv[4], "status")) return print_unknown_argv_argc(r, argc, argv, GET_NAME);
  r.set_result(static_cast<int>(t.StatusTest(signed_number(argv[3]))));
}

// Steps of "configure": the count, the values (a virtual address that is
// not one: "-21" and nothing changed), the monitored interface
// (unregistered: "-22" and nothing changed), the codes (a rejected one is 0
// and logged), the periods kept with operation 0, then the router and the
// tester's poller.
void configure(services::Vrrpd& v, interface::manager& registry, zlb::web::request& r, int argc,
               char const** argv) {
  if (!check_argc_equal(r, argc, argv, SET_NAME, CONFIGURE_ARGUMENTS)) return;
  ct::ConnectionTester* t = v.tester();
  // Tested before any value is parsed, so without a tester the router's settings stay as they
  // were, too.
  if (t == nullptr) return r.set_result(ABSENT);
  const bool enabled = number(argv[3]) != 0;
  const int id = signed_number(argv[4]);
  const int priority = signed_number(argv[5]);
  const int interval = signed_number(argv[6]);
  // An empty address is none; a slip is refused, never stored as 0.0.0.0.
  zlb::tcpip::address vip;
  if (!page_address(argv[7], vip)) return r.set_result(BAD_VIRTUAL_ADDRESS);
  const int monitored_id = signed_number(argv[8]);
  std::string monitored;
  // Both 0 and IFACE_NONE mean that nothing is monitored; the label then stays empty, which
  // monitored_get reads back as 0.
  if (monitored_id != 0 && monitored_id != interface::IFACE_NONE) {
    // The record belongs to the registry, so its label is copied while the lock is held. The lock
    // is released at the end of this block, before Configure is called.
    zlb::os::mutex_guard g(registry.get_lock());
    interface::data* d = registry.find_interface(static_cast<interface::interfaces>(monitored_id));
    if (d == nullptr) return r.set_result(NO_INTERFACE);
    monitored = d->label;
  }
  // The poller's address reaches a poll's socket and the log: nothing else
  // than an address or a host name.
  char const* poll_address = argv[14];
  // An empty address passes, so a page can configure the router without a host to poll. This is
  // the last refusal: from here on the call runs through to its 0.
  if (*poll_address != '\0' && !valid_poll_address(poll_address)) return r.set_result(UNKNOWN_POLL_KEY);
  ct::Operation op = ct::OPERATION_DISABLED;
  ct::Protocol protocol = ct::PROTOCOL_DISABLED;
  const bool op_ok = ct::ConvertOperation(signed_number(argv[9]), op);
  const bool protocol_ok = ct::ConvertProtocol(signed_number(argv[13]), protocol);
  // A rejected code does not end the call; the other values are still applied.
  if (!op_ok || !protocol_ok) std::cout << "WEB: invalid VRRP parameter(s) specified" << std::endl;
  // With the operation disabled, the words argv[10] to argv[12] are ignored and the tester's
  // present values are handed back to it. Switching the test off therefore does not lose its
  // periods.
  unsigned poll = t->PollPeriod(), retry = t->RetryPeriod(), retries = t->Retries();
  if (op != ct::OPERATION_DISABLED) {
    poll = static_cast<unsigned>(number(argv[10]));
    retry = static_cast<unsigned>(number(argv[11]));
    retries = static_cast<unsigned>(number(argv[12]));
  }
  v.Configure(enabled, id, priority, interval, vip, monitored, op, poll, retry, retries);
  t->SetPoller(0, protocol, poll_address);
  r.set_result(0);
}

void poll_test_set(ct::ConnectionTester& t, zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return;
  if (is(argv[3], "new")) {
    if (!check_argc_equal(r, argc, argv, SET_NAME, 7)) return;
    // Unlike in configure, an empty address gets no exemption here, since a one-off test needs a
    // host to reach.
    if (!valid_poll_address(argv[5])) return r.set_result(UNKNOWN_POLL_KEY);
    ct::Protocol protocol = ct::PROTOCOL_DISABLED;
    ct::ConvertProtocol(signed_number(argv[4]), protocol);
    // The value StartTest returns is the page's answer, unlike the plain 0 of the other changes.
    return r.set_result(t.StartTest(protocol, argv[5], static_cast<unsigned>(number(argv[6]))));
  }
  if (!check_argc_equal(r, argc, argv, SET_NAME, 5)) return;
  if (!is(argv[3], "cancel")) return print_unknown_argv_argc(r, argc, argv, SET_NAME);
  // The answer is 0 whatever number was given; CancelTest's outcome is not reported.
  t.CancelTest(signed_number(argv[4]));
  r.set_result(0);
}

}  // namespace

// The caller must pass at least three words, because argv[2] is read without a count check.
void vrrpd_get(services::manager& m, interface::manager& registry, zlb::web::request& r, int argc,
               char const** argv) {
  services::Vrrpd& v = m.vrrpd();
  char const* key = argv[2];
  if (is(key, "enabled")) return r.set_result(v.enabled() ? 1 : 0);
  if (is(key, "debug")) return r.set_result(v.debug() ? 1 : 0);
  if (is(key, "service-state")) return r.set_result(v.Status());
  if (is(key, "id")) return r.set_result(v.vid());
  if (is(key, "prio")) return r.set_result(v.priority());
  if (is(key, "interval")) return r.set_result(v.interval());
  if (is(key, "virtual-ip")) return r.set_result(v.virtual_address().get_address_str(), true);
  if (is(key, "monitored-interface")) return monitored_get(v, registry, r, argc, argv);
  // The tester is fetched after the key is known to need it. An unknown key thus answers -11 even
  // when there is no tester, and -1 is left to mean that the tester is missing.
  const bool tested = is(key, "keepalives") || is(key, "poll-test");
  if (!tested) return r.set_result(UNKNOWN_KEY);
  ct::ConnectionTester* t = v.tester();
  if (t == nullptr) return r.set_result(ABSENT);
  if (is(key, "keepalives")) return keepalives_get(*t, r, argc, argv);
  poll_test_get(*t, r, argc, argv);
}

// Needs three words like vrrpd_get. "configure" looks for the tester itself, after its count
// check, so it branches off before the lookup here.
void vrrpd_set(services::manager& m, interface::manager& registry, zlb::web::request& r, int argc,
               char const** argv) {
  services::Vrrpd& v = m.vrrpd();
  char const* key = argv[2];
  if (is(key, "debug")) {
    if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return;
    v.set_debug(number(argv[3]) != 0);
    return r.set_result(0);
  }
  if (is(key, "configure")) return configure(v, registry, r, argc, argv);
  if (!is(key, "poll-test")) return r.set_result(UNKNOWN_KEY);
  ct::ConnectionTester* t = v.tester();
  if (t == nullptr) return r.set_result(ABSENT);
  poll_test_set(*t, r, argc, argv);
}

}  // namespace zt::qnv::web
