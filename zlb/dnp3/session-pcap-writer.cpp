// Writes captures of masters' sessions with the outstation, every frame as
// the stack sent or took it, one file per session in DIRECTORY: class0,
// events (read and confirm), unsolicited (retries, then the confirm),
// select-operate, freeze and class-assignment. The system tests read them
// with tshark.
//   dnp3-session-writer DIRECTORY
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <stdlib.h>

#include "platform/clock.h"
#include "zlb/dnp3/pcap-capture.h"
#include "zlb/dnp3/test-bytes.h"
#include "zlb/dnp3/test-outstation.h"

namespace dnp3 = zlb::dnp3;
namespace t = zlb::dnp3::testing;

namespace {

constexpr std::uint32_t MASTER_IP = 0x0A000002, OUTSTATION_IP = 0x0A000001;

// A bench with points of every kind.
struct unit {
  unit() {
    ai1.assign_class(2);
    counter.assign_class(3);
  }
  t::bench rig{100, 4, 5, 10, 2000, 3};
  t::binary_input bi0{rig.os, 1}, bi1{rig.os, 0}, bi2{rig.os, 1};
  t::analog_input ai0{rig.os, 1234}, ai1{rig.os, -7};
  t::binary_output bo0{rig.os, 0}, bo1{rig.os, 1};
  t::analog_output ao{rig.os, 500};
  t::counter plain{rig.os, 42, false}, counter{rig.os, 100000, true};
};

bool write_session(std::string const& path, std::function<void(unit&)> const& session) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) {
    std::perror(path.c_str());
    return false;
  }
  unit u;
  session(u);
  t::capture pcap(out);
  t::side master{MASTER_IP, 40000, 1000}, station{OUTSTATION_IP, 20000, 5000};
  pcap.segment(master, station, 0x02, {});
  pcap.segment(station, master, 0x12, {});
  pcap.segment(master, station, 0x10, {});
  for (auto const& f : u.rig.wire) {
    t::bytes payload(f.bytes.begin(), f.bytes.end());
    if (f.from_master)
      pcap.segment(master, station, 0x18, payload);
    else
      pcap.segment(station, master, 0x18, payload);
  }
  if (std::fclose(out) != 0) {
    std::perror(path.c_str());
    return false;
  }
  return true;
}

void ask(unit& u, char const* request) { u.rig.send(t::hex(request), 0, dnp3::generate_tcp_id(MASTER_IP)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  // The unit's clock, fixed: the captures are the same on every run.
  zt::platform::simulated_clock clock(true);
  clock.set_wall({1800000000, 0});
  zt::platform::use_clock(&clock);

  bool ok = true;
  ok &= write_session(dir + "/class0.pcap", [](unit& u) { ask(u, "c0 01 3c 01 06"); });
  ok &= write_session(dir + "/events.pcap", [](unit& u) {
    ask(u, "c0 01 3c 01 06");
    u.bi0.value = 0;
    u.bi0.new_event();
    u.ai1.value = 8;
    u.ai1.new_event();
    u.counter.value = 100001;
    u.counter.new_event();
    ask(u, "c1 01 3c 02 06 3c 03 06 3c 04 06");
    ask(u, "c1 00");
  });
  ok &= write_session(dir + "/unsolicited.pcap", [](unit& u) {
    std::string id = dnp3::generate_tcp_id(MASTER_IP);
    u.rig.os.set_persistent_channel(0, 0, id, t::MASTER_ADDRESS);
    ask(u, "c0 14 3c 02 06");
    u.bi1.value = 1;
    u.bi1.new_event();
    u.rig.tick(1);   // the report
    u.rig.tick(20);  // no confirm: sent again
    u.rig.tick(20);  // and a third time
    ask(u, "d1 00");
  });
  ok &= write_session(dir + "/select-operate.pcap", [](unit& u) {
    ask(u, "c0 03 0c 01 17 01 01 41 01 f4 01 00 00 00 00 00 00 00");
    ask(u, "c1 04 0c 01 17 01 01 41 01 f4 01 00 00 00 00 00 00 00");
  });
  ok &= write_session(dir + "/freeze.pcap", [](unit& u) {
    ask(u, "c0 07 14 00 06");
    u.counter.value = 100500;
    ask(u, "c1 01 15 05 06 14 01 06");
  });
  ok &= write_session(dir + "/class-assignment.pcap", [](unit& u) {
    ask(u, "c0 16 3c 04 06 01 00 06");
    u.bi2.value = 0;
    u.bi2.new_event();
    ask(u, "c1 01 3c 04 06");
    ask(u, "c1 00");
  });
  zt::platform::use_clock(nullptr);
  return ok ? 0 : 1;
}
