// The system tests' driver of the link pollers, on-demand tests and the
// dial-on-demand manager, run inside a unit's namespaces with its root: the
// daemon's service (its registry and its serial server's loop, started) and
// commands on standard input, one a line, each answered on standard output:
//   icmp N ADDRESS | tcp N ADDRESS   poller N made anew: "poller N IDENTITY"
//   send N                           one poll: "sent N"
//   reply N                          "reply N yes" or "reply N no"
//   stats N                          "stats N SENT REPLIES ERRORS"
//   outstanding N                    a TCP poller's attempts: "outstanding N K"
//   test PROTOCOL ADDRESS SECONDS    an on-demand test: "started test ID"
//   status ID                        "status ID TEXT"
//   settings TEXT | numbers TEXT     the records "diald-Serial 1" and
//                                    "diald-nums-Serial 1", then read
//   dial PORT DEVICE UNIT            the manager started on the device, its
//                                    link the interface record "Serial 1"
//   stop WAIT                        "stopped RESULT after SECONDS s"
//   state                            "state PROCESS DIAL TEXT running R
//                                    backoff B result LAST"
//   events                           the registry's check, then "event
//                                    LABEL LETTERS" for each, then "events done"
//   uptime                           "uptime SECONDS"
//   quit
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "monitor/network/connection-tester.h"
#include "monitor/network/diald-manager.h"
#include "monitor/network/icmp-poller.h"
#include "monitor/network/tcp-poller.h"
#include "monitor/serial/serial-ppp.h"
#include "monitor/service.h"
#include "zlb/os/time.h"

namespace ct = zt::qnv::ConnectionTester;
namespace zd = zt::qnv::diald;

int main() {
  zt::qnv::service service("/web");
  zt::qnv::arena& arena = service.get_arena();
  arena.serial.start();
  zlb::async::core& loop = arena.serial.get_controller().get_core();
  bool quiet = false;
  ct::ConnectionTester tester(arena, quiet, "test", "test-poll", nullptr, 1);
  std::map<int, ct::PollerIf*> pollers;
  // The unit's first serial port owns "Serial 1" (its manager, records and
  // interface) where the product has PPP; a manager of its own otherwise.
  zt::qnv::serial::ppp::endpoint* endpoint = arena.serial.get_ppp_endpoint(0);
  std::unique_ptr<zd::manager> own;
  if (!endpoint) own = std::make_unique<zd::manager>(arena, "Serial 1");
  zd::manager& dial = endpoint ? endpoint->get_dialer() : *own;
  zt::qnv::ppp::password_entry credentials;
  credentials.client = "unit";
  credentials.server = "peer";
  zt::qnv::interface::data* link = nullptr;

  std::cout << "link test unit running" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    int n = 0;
    if (word == "icmp" || word == "tcp") {
      std::string address;
      in >> n >> address;
      ct::DeletePoller(pollers[n], loop);
      pollers[n] = ct::NewPoller(word == "icmp" ? ct::PROTOCOL_ICMP : ct::PROTOCOL_TCP, arena.factory_config, loop,
                                 address);
      std::cout << "poller " << n << " " << pollers[n]->Identity() << std::endl;
    } else if (word == "send" && in >> n && pollers[n]) {
      pollers[n]->SendData();
      std::cout << "sent " << n << std::endl;
    } else if (word == "reply" && in >> n && pollers[n]) {
      std::cout << "reply " << n << (pollers[n]->HasNewReply() ? " yes" : " no") << std::endl;
    } else if (word == "stats" && in >> n && pollers[n]) {
      const ct::PollerStatistics& s = pollers[n]->Stats();
      std::cout << "stats " << n << " " << s.Value(ct::STAT_POLLS_SENT) << " " << s.Value(ct::STAT_REPLIES_RECEIVED)
                << " " << s.Value(ct::STAT_ERRORS) << std::endl;
    } else if (word == "outstanding" && in >> n && pollers[n]) {
      auto* tcp = dynamic_cast<ct::TCPPoller*>(pollers[n]);
      std::cout << "outstanding " << n << " " << (tcp ? tcp->Outstanding() : 0) << std::endl;
    } else if (word == "test") {
      std::string protocol, address;
      unsigned seconds = 0;
      in >> protocol >> address >> seconds;
      int id = tester.StartTest(protocol == "icmp" ? ct::PROTOCOL_ICMP : ct::PROTOCOL_TCP, address, seconds);
      std::cout << "started test " << id << std::endl;
    } else if (word == "status" && in >> n) {
      std::cout << "status " << n << " " << ct::TestStatusStr(tester.StatusTest(n)) << std::endl;
    } else if (word == "settings" || word == "numbers") {
      std::string text;
      std::getline(in >> std::ws, text);
      arena.store.get(word == "settings" ? "diald-Serial 1" : "diald-nums-Serial 1")->set(text.c_str());
      dial.update();
      std::cout << "read " << word << std::endl;
    } else if (word == "dial") {
      int port = -1, unit = 0;
      std::string device;
      in >> port >> device >> unit;
      if (link == nullptr && endpoint) {
        link = endpoint->get_interface();
      } else if (link == nullptr) {
        link = arena.interfaces.register_interface(zt::qnv::interface::IFACE_SERIAL_PPP, "Serial 1", "none",
                                                   zt::qnv::interface::CLASS_DIAL, false);
        dial.register_interface(*link);
        loop.insert_client(dial);
      }
      zd::ppp_config ppp;
      ppp.credentials = &credentials;
      ppp.unit = unit;
      ppp.local = zlb::tcpip::address("10.64.64.64");
      ppp.remote = zlb::tcpip::address("10.112.112.112");
      dial.start(port, device.c_str(), ppp);
      std::cout << "dialling " << device << std::endl;
    } else if (word == "stop") {
      int wait = 0;
      in >> wait;
      unsigned long began = zlb::os::uptime();
      bool result = dial.stop(wait != 0);
      std::cout << "stopped " << result << " after " << zlb::os::uptime() - began << " s" << std::endl;
    } else if (word == "state") {
      std::cout << "state " << dial.get_process_state() << " " << dial.get_dial_state() << " "
                << zd::diald_state_description(dial.get_dial_state()) << " running " << dial.is_running()
                << " backoff " << dial.in_backoff() << " result " << dial.get_last_result() << std::endl;
    } else if (word == "events") {
      arena.interfaces.check();
      std::list<zt::qnv::interface::event_record> events;
      arena.interfaces.pop_events(events);
      for (auto& e : events)
        std::cout << "event " << e.iface->label << " " << zt::qnv::interface::event_letters(e.events) << std::endl;
      std::cout << "events done" << std::endl;
    } else if (word == "uptime") {
      std::cout << "uptime " << zlb::os::uptime() << std::endl;
    } else if (word == "quit") {
      break;
    } else if (!word.empty()) {
      std::cout << "unknown command" << std::endl;
    }
  }
  dial.stop(false);
  if (!endpoint) loop.remove_client(dial);
  for (auto& p : pollers) ct::DeletePoller(p.second, loop);
  return 0;
}
