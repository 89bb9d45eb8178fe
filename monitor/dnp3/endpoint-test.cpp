// The endpoint in a unit root with two digital inputs and two outputs: its
// records, firewall opening, point map and output commands, and masters on
// real loopback sockets (port 0, so any free port) against the dnp3 thread,
// or against loop passes that the test runs itself on the simulated clock.
#include "monitor/dnp3/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hardware/hardware-test-support.h"
#include "hardware/product-codes.h"
#include "monitor/cellular/wls-3g-manager.h"
#include "monitor/network/interface-manager.h"
#include "monitor/network/interface-test-support.h"
#include "monitor/service-test-support.h"
#include "monitor/system/gpio-service.h"
#include "zlb/configs/lookup.h"
#include "zlb/dnp3/test-bytes.h"
#include "zlb/dnp3/test-outstation.h"

namespace zt::qnv::dnp3 {
namespace {

using namespace std::chrono_literals;
using zlb::dnp3::Bytes;
using zlb::dnp3::testing::hex;

class Dnp3Endpoint : public zt::qnv::testing::unit_fixture {
 protected:
  // With `threaded` the endpoint runs its own thread on a clock that moves
  // by itself; without, the test drives each pass, and the clock moves only
  // when the test moves it or inside start_here (restart's second).
  // With `cellular`, a product whose module (type 10) gives the unit its
  // cellular manager.
  explicit Dnp3Endpoint(bool threaded = true, bool cellular = false) : threaded(threaded) {
    zt::platform::factory_image image;
    image.set(FactoryConfig::ITEM_PLATFORM, 2)
        .set(FactoryConfig::ITEM_PRODUCT_CODE, cellular ? zt::qnv::BELVIN_REV3_CODE_A : 2050);
    image.set(FactoryConfig::ITEM_VARIANT, cellular ? 3 : 2).set(FactoryConfig::ITEM_MODULE_TYPE, cellular ? 10 : 0);
    // The reset switch (line 2) released.
    if (cellular) regs = std::make_unique<zthw::testing::register_file>(root, zthw::testing::bits({2}));
    image.set(FactoryConfig::ITEM_FEATURE_FLAGS, 0);
    EXPECT_TRUE(image.write(root(zt::platform::FACTORY_DEVICE)));
    s = std::make_unique<service>("/web");
    s->get_arena().interfaces.set_probe(&kernel);
    s->get_arena().services.set_process_table(&programs);
    // The waits of restart and of the loop pass at once; the poll is real.
    zt::platform::use_clock(&clock);
    if (threaded) move_clock();
  }
  ~Dnp3Endpoint() override {
    // The service's threads end on the clock too.
    if (!mover.joinable()) move_clock();
    s.reset();
    gone.store(true);
    mover.join();
  }
  void move_clock() {
    mover = std::thread([this] {
      while (!gone.load()) {
        clock.advance(100ms);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // Starts the endpoint (in this thread's hands without `threaded`), with the
  // clock moving while restart waits.
  void start_here() {
    if (threaded) {
      ep().start();
      return;
    }
    std::atomic<bool> done{false};
    std::thread waits([&] {
      while (!done.load()) {
        if (clock.sleepers() > 0) clock.advance(100ms);
        std::this_thread::sleep_for(1ms);
      }
    });
    ep().start(false);
    done.store(true);
    waits.join();
  }

  endpoint& ep() { return s->get_arena().dnp3; }
  void record(const char* key, const char* value) {
    ASSERT_NE(zlb::configs::GetElement(s->get_arena().store, key), nullptr);
    zlb::configs::GetElement(s->get_arena().store, key)->set(value);
  }
  std::string stored(const char* key) { return zlb::configs::GetElement(s->get_arena().store, key)->peek(); }

  // Starts in mode 1 on a free port of 127.0.0.1 and returns it.
  int start_tcp(const char* masters_record = nullptr, bool limit = false) {
    record("dnp3-os-config", limit ? "m=1;p=0;t=100000;l=1" : "m=1;p=0;t=100000");
    if (masters_record) record("dnp3-os-mast-0", masters_record);
    ep().update();
    start_here();
    EXPECT_TRUE(ep().ready());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(ep().get_socket(0).get_fd(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  bool threaded;
  std::unique_ptr<zthw::testing::register_file> regs;
  zt::platform::simulated_clock& clock = zt::qnv::testing::manual_clock();
  zt::qnv::testing::no_programs programs;
  interface::testing::fake_kernel kernel;
  std::unique_ptr<service> s;
  std::atomic<bool> gone{false};
  std::thread mover;
};

// A master's TCP connection from 127.0.0.1.
struct master_link {
  // A receive buffer size other than 0 is set before connecting.
  explicit master_link(int port, int receive_buffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // A connection the endpoint dialled, as the master accepted it.
  master_link(int accepted, bool) : fd(accepted), connected(accepted >= 0) {}
  ~master_link() { ::close(fd); }
  void send(Bytes const& b) {
    std::vector<unsigned char> v(b.begin(), b.end());
    ASSERT_EQ(::write(fd, v.data(), v.size()), static_cast<ssize_t>(v.size()));
  }
  // The request fragment as one frame from the master's link address.
  void ask(std::string const& fragment, std::uint16_t source) {
    send(zlb::dnp3::testing::bench::frame_of(hex(fragment), source, 10));
  }
  // Every byte that arrives within the wait; empty on silence. `closed`
  // says whether the peer ended the connection.
  Bytes read_for(std::chrono::milliseconds wait = 3000ms) {
    Bytes out;
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        if (!out.empty()) break;
        continue;
      }
      unsigned char buf[600];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        closed = true;
        break;
      }
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  // The user data of the frames read, without transport headers.
  std::string answer() {
    Bytes in = read_for();
    std::string text;
    while (!in.empty()) {
      zlb::dnp3::Lpdu frame;
      if (!frame.buildFromBytes(in)) break;
      zlb::dnp3::Lpdu::UserData user;
      frame.getUserData(user);
      if (user.data.empty()) continue;
      user.data.pop_front();
      if (!text.empty()) text += " | ";
      text += hex(user.data);
    }
    return text;
  }
  // Each frame read as its control byte and, for user data, the
  // application bytes: "0b" for a LINK STATUS, "44 c2 81 ..." for a response.
  std::vector<std::string> frames(std::size_t at_least) {
    Bytes in;
    std::vector<std::string> out;
    auto end = std::chrono::steady_clock::now() + 3000ms;
    while (out.size() < at_least && std::chrono::steady_clock::now() < end) {
      Bytes more = read_for(200ms);
      in.insert(in.end(), more.begin(), more.end());
      zlb::dnp3::Lpdu frame;
      while (!in.empty()) {
        if (!frame.buildFromBytes(in)) continue;
        zlb::dnp3::Lpdu::UserData user;
        frame.getUserData(user);
        char control[3];
        std::snprintf(control, sizeof control, "%02x", frame.getBytes()[3]);
        std::string text = control;
        if (!user.data.empty()) {
          user.data.pop_front();
          text += " " + hex(user.data);
        }
        out.push_back(text);
        frame.reset();
      }
      if (closed) break;
    }
    return out;
  }
  int fd = -1;
  bool connected = false;
  bool closed = false;
};

TEST_F(Dnp3Endpoint, RecordsReadWithDefaultsAndAreWrittenBack) {
  // The first case meets the settings as built; each later one gives every key.
  struct {
    const char* what;
    const char* in;
    const char* out;
  } const cases[] = {
      {"empty", "", "m=0;d=10;e=1;o=0;p=20000;l=0;t=30;c=30;r=3;n=0;u=1"},
      {"every key", "m=2;d=4;e=3;o=1;p=20001;l=1;t=5;c=6;r=7;n=1;u=0", "m=2;d=4;e=3;o=1;p=20001;l=1;t=5;c=6;r=7;n=1;u=0"},
      {"addresses keep their low 16 bits", "m=1;d=65546;e=65537;o=0;p=20000;l=0;t=30;c=30;r=3;n=0;u=1",
       "m=1;d=10;e=1;o=0;p=20000;l=0;t=30;c=30;r=3;n=0;u=1"},
      {"old and unknown keys skipped", "f=1;g=2;h=3;i=4;j=5;k=6;q=7;s=8;z=9;m=3;d=10;e=1;o=0;p=20000;l=0;t=30;c=30;r=3;n=0;u=1",
       "m=3;d=10;e=1;o=0;p=20000;l=0;t=30;c=30;r=3;n=0;u=1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    record("dnp3-os-config", c.in);
    ep().update();
    ep().finalise();
    EXPECT_EQ(stored("dnp3-os-config"), c.out);
  }
}

// Over a record of every key, a value that is no unsigned decimal (a sign,
// a blank first, nothing, past 64 bits) leaves its setting; one past a
// setting's width keeps the low bits.
TEST_F(Dnp3Endpoint, RecordValuesThatAreNoNumberLeaveTheirSetting) {
  const char* every = "m=2;d=4;e=3;o=1;p=20001;l=1;t=5;c=6;r=7;n=1;u=0";
  const char* master = "e=1;i=10.0.0.5;p=20001;d=100;u=1";
  struct {
    const char* key;
    const char* before;
    const char* in;
    const char* out;
  } const cases[] = {
      {"dnp3-os-config", every, "m=-1;d=-1;e=-1;o=-1;p=-1;l=-1;t=-1;c=-1;r=-1;n=-1;u=-1", every},
      {"dnp3-os-config", every, "m=;d=;e=;o=;p=;l=;t=;c=;r=;n=;u=", every},
      {"dnp3-os-config", every, "m= 1;d= 9;e= 9;o= 0;p= 9;l= 0;t= 9;c= 9;r= 9;n= 0;u= 1", every},
      {"dnp3-os-config", every, "m=4294967297;d=4294967297;p=4294967297;t=18446744073709551616;o=2;u=3x",
       "m=1;d=1;e=3;o=1;p=1;l=1;t=5;c=6;r=7;n=1;u=1"},
      {"dnp3-os-config", every, "t=9;t=11;w=1", "m=2;d=4;e=3;o=1;p=20001;l=1;t=11;c=6;r=7;n=1;u=0"},
      {"dnp3-os-mast-0", master, "e=-1;p=-1;d=-1;u=-1", master},
      {"dnp3-os-mast-0", master, "e=;p=;d=;u=", master},
      {"dnp3-os-mast-0", master, "e= 0;p= 9;d= 9;u= 0", master},
      {"dnp3-os-mast-0", master, "p=65536;d=65537;u=18446744073709551616", "e=1;i=10.0.0.5;p=20001;d=1;u=1"},
      {"dnp3-os-mast-0", master, "i= 10.0.0.6", "e=1;i=;p=0;d=100;u=1"},
      {"dnp3-os-mast-0", master, "i=", "e=1;i=;p=0;d=100;u=1"},
      {"dnp3-os-mast-0", master, "i=10.0.0.6;q=1", "e=1;i=10.0.0.6;p=0;d=100;u=1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.in);
    record(c.key, c.before);
    ep().update();
    record(c.key, c.in);
    ep().update();
    ep().finalise();
    EXPECT_EQ(stored(c.key), c.out);
  }
}

TEST_F(Dnp3Endpoint, MastersAreConfiguredByAValidNonZeroAddressAndNumberedForUnsolicitedInIndexOrder) {
  record("dnp3-os-mast-0", "e=1;i=10.0.0.5;p=20001;d=100;u=1");
  record("dnp3-os-mast-1", "e=0;i=0.0.0.0;p=0;d=101;u=1");
  record("dnp3-os-mast-2", "e=0;i=;p=0;d=102;u=0");
  record("dnp3-os-mast-3", "e=0;i=10.0.0.8;p=0;d=103;u=1");
  ep().update();
  auto& m = ep().settings().masters;
  EXPECT_TRUE(m[0]->configured());
  EXPECT_FALSE(m[1]->configured());
  EXPECT_FALSE(m[2]->configured());
  EXPECT_TRUE(m[3]->configured());
  EXPECT_EQ(m[0]->address().get_host_port(), 20001);
  auto unsol = ep().settings().unsolicited_masters();
  ASSERT_EQ(unsol.size(), 2u);
  EXPECT_EQ(unsol[0], m[0].get());
  EXPECT_EQ(unsol[1], m[3].get());
  ep().finalise();
  EXPECT_EQ(stored("dnp3-os-mast-0"), "e=1;i=10.0.0.5;p=20001;d=100;u=1");
  EXPECT_EQ(stored("dnp3-os-mast-2"), "e=0;i=;p=0;d=102;u=0");
  // A name is never looked up: the master stays unconfigured.
  record("dnp3-os-mast-2", "e=0;i=master.example;p=0;d=102;u=0");
  ep().update();
  EXPECT_FALSE(m[2]->configured());
  // An address with its port: the port stands unless "p" gives one.
  struct {
    const char* in;
    bool configured;
    int port;
    const char* out;
  } const ports[] = {
      {"e=1;i=10.0.0.6:20005;d=101;u=1", true, 20005, "e=1;i=10.0.0.6;p=20005;d=101;u=1"},
      {"e=1;i=10.0.0.6:20005;p=0;d=101;u=1", true, 20005, "e=1;i=10.0.0.6;p=20005;d=101;u=1"},
      {"e=1;i=10.0.0.6:20005;p=20006;d=101;u=1", true, 20006, "e=1;i=10.0.0.6;p=20006;d=101;u=1"},
      {"e=1;i=10.0.0.6:70000;d=101;u=1", false, 0, "e=1;i=;p=0;d=101;u=1"},
      {"e=1;i=10.0.0.6:20x;d=101;u=1", false, 0, "e=1;i=;p=0;d=101;u=1"},
  };
  for (auto const& c : ports) {
    SCOPED_TRACE(c.in);
    record("dnp3-os-mast-1", c.in);
    ep().update();
    EXPECT_EQ(m[1]->configured(), c.configured);
    if (c.configured) {
      EXPECT_EQ(m[1]->address().get_host_port(), c.port);
    }
    ep().finalise();
    EXPECT_EQ(stored("dnp3-os-mast-1"), c.out);
  }
  // Configured with its port, the master takes part in the dial-out.
  record("dnp3-os-mast-1", "e=1;i=10.0.0.6:20005;d=101;u=1");
  ep().update();
  ASSERT_EQ(ep().settings().unsolicited_masters().size(), 3u);
  EXPECT_EQ(ep().settings().unsolicited_masters()[1], m[1].get());
}

TEST_F(Dnp3Endpoint, OnlyAConfiguredMasterMayOperateAndOverUdpItsPort0MeansAnyPort) {
  record("dnp3-os-mast-0", "e=1;i=127.0.0.1;p=0;d=1024;u=0");
  record("dnp3-os-mast-1", "e=1;i=127.0.0.2;p=20100;d=1025;u=0");
  ep().update();
  ep().start();  // mode 0: the hook is set, no sockets
  struct {
    const char* id;
    std::uint16_t link;
    bool permitted;
  } const cases[] = {
      {"U:127.0.0.1:40000", 1024, true},
      {"U:127.0.0.1:20000", 1024, true},
      {"U:127.0.0.1:40000", 1025, false},
      {"U:127.0.0.12:40000", 1024, false},
      {"T:127.0.0.1", 1024, true},
      {"U:127.0.0.2:20100", 1025, true},
      {"U:127.0.0.2:40000", 1025, false},
      {"T:127.0.0.3", 1024, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.id);
    zlb::dnp3::association peer{c.id, c.link};
    EXPECT_EQ(ep().get_outstation().permitted(peer, zlb::dnp3::application::function_codes::operate), c.permitted);
  }
}

TEST_F(Dnp3Endpoint, TheFirewallOpeningFollowsTheMode) {
  using rules = std::vector<std::pair<int, int>>;
  struct {
    const char* record;
    bool enabled;
    rules expected;
  } const cases[] = {
      {"m=1;p=20000", true, {{17, 20000}, {6, 20000}}},
      {"m=2;p=20005", true, {{17, 20005}, {6, 20005}}},
      {"m=3;p=20000", true, {{17, 20000}}},
      {"m=0;p=20000", false, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.record);
    record("dnp3-os-config", c.record);
    ep().update();
    EXPECT_EQ(ep().access().enabled.load(), c.enabled);
    if (c.enabled) {
      EXPECT_EQ(ep().access().rules(), c.expected);
    }
  }
}

TEST_F(Dnp3Endpoint, OnlyLatchCommandsOnAnExistingOutputChangeItAndASelectChangesNothing) {
  ep().start();  // mode 0: points, no sockets
  gpio::point* out1 = s->get_arena().gpio->get_point(gpio::output, 1);
  struct {
    const char* what;
    bool select_only;
    int index;
    int operation;
    bool answer;
    bool state_after;
  } const cases[] = {
      {"select latch on", true, 1, 3, true, false},
      {"pulse on", false, 1, 1, false, false},
      {"output past the list", false, 2, 3, false, false},
      {"latch on", false, 1, 3, true, true},
      {"latch off", false, 1, 4, true, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    zlb::dnp3::crob_parameters p;
    p.operation = c.operation;
    EXPECT_EQ(ep().crob_handler(c.select_only, c.index, p), c.answer);
    EXPECT_EQ(out1->closed.load(), c.state_after);
  }
}

TEST_F(Dnp3Endpoint, ThePointMapHasPostTemperatureThenTheDigitalPoints) {
  auto& ds = s->get_datastore();
  ds.post_result.store(1);
  ds.temperature.store(41250);
  s->get_arena().gpio->get_point(gpio::input, 1)->closed.store(true);
  s->get_arena().gpio->get_point(gpio::output, 0)->closed.store(true);
  // Events before start are ignored.
  ep().temp_event();
  ep().gpio_event(*s->get_arena().gpio->get_point(gpio::input, 0), 0);
  ep().start();
  auto& points = ep().get_outstation().points;
  ASSERT_EQ(points[zlb::dnp3::binary_input].size(), 3u);
  ASSERT_EQ(points[zlb::dnp3::analog_input].size(), 1u);
  ASSERT_EQ(points[zlb::dnp3::binary_output].size(), 2u);
  EXPECT_TRUE(points[zlb::dnp3::counter].empty());
  auto value = [](zlb::dnp3::dnp_point* p) { return static_cast<zlb::dnp3::point_base*>(p)->get(); };
  EXPECT_EQ(value(points[zlb::dnp3::binary_input][0]), 1);  // POST
  EXPECT_EQ(value(points[zlb::dnp3::binary_input][1]), 0);
  EXPECT_EQ(value(points[zlb::dnp3::binary_input][2]), 1);
  EXPECT_EQ(value(points[zlb::dnp3::analog_input][0]), 41250);
  EXPECT_EQ(value(points[zlb::dnp3::binary_output][0]), 1);
  EXPECT_EQ(value(points[zlb::dnp3::binary_output][1]), 0);
  // Read live: a change of the owner's value is seen at once.
  ds.temperature.store(-500);
  EXPECT_EQ(value(points[zlb::dnp3::analog_input][0]), -500);
  // Events for points that do not exist are ignored.
  ep().gpio_event(*s->get_arena().gpio->get_point(gpio::input, 0), 7);
  ep().wls_event(0);
}

// The same unit with its cellular manager.
class Dnp3CellularEndpoint : public Dnp3Endpoint {
 protected:
  Dnp3CellularEndpoint() : Dnp3Endpoint(true, true) {}
  wls_3g::manager& wls() { return *s->get_arena().wls; }
};

TEST_F(Dnp3CellularEndpoint, TheCellularRowsComeBetweenTemperatureAndTheDigitalInputsAndPacketRegistrationLast) {
  ASSERT_NE(s->get_arena().wls, nullptr);
  auto& cellular = wls().get_data();
  cellular.registration.circuit_registered.store(true);
  cellular.registration.packet_registered.store(true);
  cellular.rssi.store(17);
  wls().get_csd().settings.call_count.store(3);
  wls().get_csd().settings.line_state.store(WlsCommon::csd_online);
  s->get_arena().gpio->get_point(gpio::input, 1)->closed.store(true);
  interface::data* link = s->get_arena().interfaces.find_interface(interface::IFACE_WLS);
  ASSERT_NE(link, nullptr);
  interface::testing::fake_kernel::device modem;
  modem.flags = interface::testing::fake_kernel::UP;
  modem.counters.tx_packets = 1234;
  modem.counters.rx_packets = 5678;
  kernel.set(link->device, modem);
  link->link_up.store(1);
  ep().start();
  auto& points = ep().get_outstation().points;
  auto values = [&](zlb::dnp3::point_types kind) {
    std::vector<int> out;
    for (auto* p : points[kind]) out.push_back(static_cast<zlb::dnp3::point_base*>(p)->get());
    return out;
  };
  // POST (not run here: 0), circuit registration, not packet mode (set to
  // packet data), packet session, CSD online, the two inputs, packet
  // registration.
  EXPECT_EQ(values(zlb::dnp3::binary_input), (std::vector<int>{0, 1, 0, 0, 1, 0, 1, 1}));
  wls().set_operating_mode(WlsCommon::circuit_switched);
  EXPECT_EQ(values(zlb::dnp3::binary_input)[2], 1);
  EXPECT_EQ(points[zlb::dnp3::analog_input].size(), 2u);
  EXPECT_EQ(values(zlb::dnp3::analog_input)[1], 17);
  EXPECT_EQ(values(zlb::dnp3::counter), (std::vector<int>{1234, 5678, 3}));
  EXPECT_EQ(points[zlb::dnp3::binary_output].size(), 2u);
  // Read live.
  cellular.registration.packet_registered.store(false);
  cellular.rssi.store(99);
  EXPECT_EQ(values(zlb::dnp3::binary_input)[7], 0);
  EXPECT_EQ(values(zlb::dnp3::analog_input)[1], 99);
  // A freeze and clear leaves the interface counters and the session count.
  ep().get_outstation().freeze(true);
  EXPECT_EQ(values(zlb::dnp3::counter), (std::vector<int>{1234, 5678, 3}));
  EXPECT_EQ(points[zlb::dnp3::counter][0]->get_default_group(zlb::dnp3::frozen_static_group), -1);
}

TEST_F(Dnp3CellularEndpoint, EachCellularEventRaisesItsPointsEvents) {
  ep().start();
  auto& events = ep().get_outstation().get_channel(0)->events;
  struct {
    int event;
    std::vector<std::pair<zlb::dnp3::point_types, int>> raised;
  } const cases[] = {
      {wls_3g::network_registration, {{zlb::dnp3::binary_input, 1}, {zlb::dnp3::binary_input, 7}}},
      {wls_3g::rssi_event, {{zlb::dnp3::analog_input, 1}}},
      {wls_3g::packet_session, {{zlb::dnp3::binary_input, 3}}},
      {wls_3g::csd_call, {{zlb::dnp3::binary_input, 4}}},
      {wls_3g::all_events, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.event);
    events.clear();
    ep().wls_event(c.event);
    std::vector<std::pair<zlb::dnp3::point_types, int>> got;
    for (auto const& e : events) got.emplace_back(e.point->get_type(), e.point->get_index());
    EXPECT_EQ(got, c.raised);
  }
}

// The link frame of a REQUEST LINK STATUS from a master.
Bytes link_status_request(std::uint16_t source) {
  zlb::dnp3::Lpdu frame;
  Bytes none;
  frame.build(1, 1, 0, 0, 9, 10, source, none);
  return frame.getBytes();
}

TEST_F(Dnp3Endpoint, TcpMastersGetLinkStatusAndAClassZeroPollAndNoiseLeavesTheSessionServed) {
  master_link m(start_tcp());
  ASSERT_TRUE(m.connected);
  m.send(link_status_request(1024));
  Bytes status = m.read_for();
  ASSERT_GE(status.size(), 10u);
  EXPECT_EQ(status[3], 0x0B);  // LINK STATUS, from the secondary station
  // Noise, a frame with a bad header CRC and a request cut short: answers
  // or silence, and the next poll is still served.
  m.send(hex("00 11 22 33 05 64 05 c9 0a 00 00 04 00 00"));
  m.ask("c0 01 3c", 1024);
  m.read_for(500ms);
  m.ask("c1 01 3c 01 06", 1024);
  std::string poll = m.answer();
  EXPECT_EQ(poll.substr(0, 5), "c1 81") << poll;
  EXPECT_FALSE(m.closed);
}

TEST_F(Dnp3Endpoint, AFifthTcpMasterIsClosedAndTheOthersAreStillServed) {
  int port = start_tcp();
  std::vector<std::unique_ptr<master_link>> links;
  for (int i = 0; i < 4; ++i) {
    links.push_back(std::make_unique<master_link>(port));
    links.back()->send(link_status_request(1024));
    ASSERT_FALSE(links.back()->read_for().empty()) << i;
  }
  master_link fifth(port);
  fifth.read_for();
  EXPECT_TRUE(fifth.closed);
  for (auto& l : links) {
    l->send(link_status_request(1024));
    EXPECT_FALSE(l->read_for().empty());
  }
}

TEST_F(Dnp3Endpoint, LimitToMastersWithNoMasterClosesEveryConnection) {
  master_link m(start_tcp(nullptr, true));
  m.send(link_status_request(1024));
  EXPECT_TRUE(m.read_for().empty());
  EXPECT_TRUE(m.closed);
}

TEST_F(Dnp3Endpoint, OutputCommandsAreTakenOnlyFromAConfiguredMastersAddressAndLinkAddress) {
  gpio::point* out0 = s->get_arena().gpio->get_point(gpio::output, 0);
  master_link m(start_tcp("e=1;i=127.0.0.1;p=0;d=1024;u=0"));
  // Latch on, output 0.
  const std::string block = " 0c 01 17 01 00 03 01 64 00 00 00 00 00 00 00 00";
  // Another link address from the master's IP: select and operate refused
  // with no objects.
  m.ask("c0 03" + block, 1025);
  EXPECT_EQ(m.answer(), "c0 81 80 00");
  m.ask("c1 04" + block, 1025);
  EXPECT_EQ(m.answer(), "c1 81 80 00");
  EXPECT_FALSE(out0->closed.load());
  // Reads are still served to it.
  m.ask("c2 01 3c 01 06", 1025);
  EXPECT_EQ(m.answer().substr(0, 5), "c2 81");
  m.ask("c3 03" + block, 1024);
  EXPECT_EQ(m.answer(), "c3 81 80 00" + block);
  m.ask("c4 04" + block, 1024);
  EXPECT_EQ(m.answer(), "c4 81 80 00" + block);
  EXPECT_TRUE(out0->closed.load());
}

TEST_F(Dnp3Endpoint, UdpPeersAreAnsweredInMode3AndBroadcastDatagramsNeverInModes1And2) {
  struct {
    const char* record;
    bool answered;
  } const cases[] = {
      {"m=3;p=0;t=100000", true},
      {"m=1;p=0;t=100000", false},
      {"m=2;p=0;t=100000", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.record);
    record("dnp3-os-config", c.record);
    ep().update();
    ep().start();  // later calls restart
    ASSERT_TRUE(ep().ready());
    EXPECT_EQ(ep().get_socket(0).get_fd() >= 0, c.record[2] != '3');
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(ep().get_socket(1).get_fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    Bytes request = link_status_request(1024);
    std::vector<unsigned char> v(request.begin(), request.end());
    ASSERT_EQ(::sendto(fd, v.data(), v.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(v.size()));
    pollfd p{fd, POLLIN, 0};
    bool answered = ::poll(&p, 1, c.answered ? 3000 : 500) == 1;
    EXPECT_EQ(answered, c.answered);
    if (answered) {
      unsigned char buf[300];
      ASSERT_GE(::recv(fd, buf, sizeof buf, 0), 10);
      EXPECT_EQ(buf[3], 0x0B);
    }
    ::close(fd);
  }
  // Mode 0: nothing open.
  record("dnp3-os-config", "m=0");
  ep().update();
  ep().restart();
  EXPECT_FALSE(ep().ready());
  for (int i = 0; i < endpoint::SOCKETS; ++i) EXPECT_LT(ep().get_socket(i).get_fd(), 0) << i;
}

TEST_F(Dnp3Endpoint, Mode2DialsTheUnsolicitedMasterAndSendsItAFrame) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::string master = "e=1;i=127.0.0.1;p=" + std::to_string(ntohs(a.sin_port)) + ";d=1024;u=1";
  record("dnp3-os-mast-1", master.c_str());
  record("dnp3-os-config", "m=2;p=0;n=1;t=100000");
  ep().update();
  ep().start();
  ep().temp_event();
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no dial";
  master_link dialled(::accept(listener, nullptr, nullptr), true);
  Bytes in = dialled.read_for();
  ASSERT_GE(in.size(), 10u);
  EXPECT_EQ(in[0], 0x05);
  EXPECT_EQ(in[1], 0x64);
  ::close(listener);
}

TEST_F(Dnp3Endpoint, LimitToMastersServesFromAMastersIpOnlyTheFramesOfItsLinkAddress) {
  master_link m(start_tcp("e=1;i=127.0.0.1;p=0;d=1024;u=0", true));
  ASSERT_TRUE(m.connected);
  // Link status and a class 0 poll from another link address, then the same
  // from the master's own, in one burst: only the master's are answered, in
  // order, and the connection stays.
  Bytes burst = link_status_request(1025);
  for (auto const& part : {zlb::dnp3::testing::bench::frame_of(hex("c1 01 3c 01 06"), 1025, 10),
                           link_status_request(1024),
                           zlb::dnp3::testing::bench::frame_of(hex("c2 01 3c 01 06"), 1024, 10)})
    burst.insert(burst.end(), part.begin(), part.end());
  m.send(burst);
  auto got = m.frames(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "0b");
  EXPECT_EQ(got[1].substr(0, 8), "44 c2 81") << got[1];
  EXPECT_FALSE(m.closed);
}

TEST_F(Dnp3Endpoint, LimitToMastersServesAUdpPeerOnlyTheFramesOfItsMastersLinkAddress) {
  record("dnp3-os-config", "m=3;p=0;t=100000;l=1");
  record("dnp3-os-mast-2", "e=1;i=127.0.0.1;p=0;d=1024;u=0");
  ep().update();
  ep().start();
  ASSERT_TRUE(ep().ready());
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(ep().get_socket(1).get_fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto send = [&](Bytes const& b) {
    std::vector<unsigned char> v(b.begin(), b.end());
    ASSERT_EQ(::send(fd, v.data(), v.size(), 0), static_cast<ssize_t>(v.size()));
  };
  // From another link address first: the first answer is the master's.
  send(zlb::dnp3::testing::bench::frame_of(hex("c1 01 3c 01 06"), 1025, 10));
  send(zlb::dnp3::testing::bench::frame_of(hex("c2 01 3c 01 06"), 1024, 10));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  unsigned char buf[300];
  ASSERT_GE(::recv(fd, buf, sizeof buf, 0), 13);
  EXPECT_EQ(buf[3], 0x44);
  EXPECT_EQ(buf[11] & 0x0F, 2);  // the sequence of the master's poll
  EXPECT_EQ(buf[12], 0x81);
  ::close(fd);
}

TEST_F(Dnp3Endpoint, ARestartAskedFromAnotherThreadIsRunByTheLoopOnTheNewSettings) {
  master_link m(start_tcp());
  ASSERT_TRUE(m.connected);
  m.send(link_status_request(1024));
  ASSERT_FALSE(m.read_for().empty());
  record("dnp3-os-config", "m=3;p=0;t=100000");
  ep().update();
  ep().request_restart();
  // The loop closes every socket, then opens the UDP socket alone.
  m.read_for(10000ms);
  ASSERT_TRUE(m.closed);
  for (int i = 0; i < 200 && !ep().ready(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(ep().ready());
  EXPECT_LT(ep().get_socket(0).get_fd(), 0);
  EXPECT_GE(ep().get_socket(1).get_fd(), 0);
}

// The endpoint without its thread: each test runs the passes itself and
// moves the clock, so the 1 s, 60 s and keep-alive waits take no time.
class Dnp3Loop : public Dnp3Endpoint {
 protected:
  Dnp3Loop() : Dnp3Endpoint(false) {}
  void pass() { ep().loop_pass(passes); }
  // Passes until the condition holds, at most n of them.
  template <class F>
  bool passes_until(F&& done, int n = 50) {
    for (int i = 0; i < n; ++i) {
      if (done()) return true;
      pass();
    }
    return done();
  }
  bool in_use(int i) { return ep().get_session(i).socket != nullptr; }
  // Starts past the fiftieth pass: the periodic check waits for pass 50.
  int passes = 1;
};

TEST_F(Dnp3Loop, AMasterThatLeavesMidFrameCostsTheNextMasterNothing) {
  int port = start_tcp();
  Bytes frame = link_status_request(1024);
  {
    master_link gone(port);
    ASSERT_TRUE(passes_until([&] { return in_use(0); }));
    gone.send(Bytes(frame.begin(), frame.begin() + 6));
  }
  // Its six bytes, then its end, taken by the loop.
  ASSERT_TRUE(passes_until([&] { return !in_use(0); }));
  // The next master takes the same session: its first frame is answered.
  master_link next(port);
  ASSERT_TRUE(passes_until([&] { return in_use(0); }));
  next.send(frame);
  ASSERT_TRUE(passes_until([&] {
    pollfd p{next.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  Bytes status = next.read_for();
  ASSERT_GE(status.size(), 10u);
  EXPECT_EQ(status[3], 0x0B);
}

TEST_F(Dnp3Loop, ATcpSessionHolding21FramesIsClosedByThe22nd) {
  master_link m(start_tcp());
  ASSERT_TRUE(passes_until([&] { return in_use(0); }));
  auto& link = *ep().get_outstation().datalinks[0];
  Bytes data = hex("c0 81 00 00");
  for (int i = 0; i < 21; ++i) link.transmit(1024, data);
  EXPECT_EQ(ep().get_session(0).queue.size(), 21u);
  ASSERT_TRUE(in_use(0));
  link.transmit(1024, data);
  EXPECT_FALSE(in_use(0));
  EXPECT_TRUE(ep().get_session(0).queue.empty());
  EXPECT_TRUE(m.read_for().empty());
  EXPECT_TRUE(m.closed);
}

TEST_F(Dnp3Loop, FramesQueuedWhileTheSocketIsFullArriveOnceInOrderAndWhole) {
  // Small buffers on both ends, so the socket fills while the master waits
  // and writes are refused or cut short. A frame cut short leaves its
  // unwritten end at the head of the queue.
  master_link m(start_tcp(), 2048);
  ASSERT_TRUE(passes_until([&] { return in_use(0); }));
  int small = 4096;
  ASSERT_EQ(::setsockopt(ep().get_socket(2).get_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto& link = *ep().get_outstation().datalinks[0];
  Bytes expected;
  std::vector<Bytes> sent;
  // Full 292-byte frames, each with its own number in every byte pair,
  // until the socket has stopped taking them for a pass.
  bool full = false;
  for (int round = 0; round < 400 && !full; ++round) {
    while (ep().get_session(0).queue.size() < 10) {
      Bytes data;
      for (int k = 0; k < 125; ++k) zlb::dnp3::appendUINT16(data, static_cast<std::uint16_t>(sent.size()));
      zlb::dnp3::Lpdu frame;
      ASSERT_TRUE(frame.build(0, 1, 0, 0, 4, 1024, 10, data));
      ASSERT_EQ(frame.getBytes().size(), 292u);
      sent.push_back(frame.getBytes());
      expected.insert(expected.end(), frame.getBytes().begin(), frame.getBytes().end());
      link.transmit(1024, data);
    }
    const std::size_t before = ep().get_session(0).queue.size();
    pass();
    auto const& queue = ep().get_session(0).queue;
    full = queue.size() == before && queue.front().size() == 292;
    if (queue.empty() || queue.front().size() == 292) continue;
    Bytes const& whole = sent[sent.size() - before];
    Bytes tail(whole.end() - static_cast<long>(queue.front().size()), whole.end());
    EXPECT_EQ(queue.front(), tail);
    EXPECT_EQ(queue.size(), before);
  }
  EXPECT_TRUE(full) << "the socket never filled";
  // The master reads everything: every frame once, in order, whole.
  Bytes got;
  for (int i = 0; i < 2000 && got.size() < expected.size(); ++i) {
    pass();
    unsigned char buf[4096];
    ssize_t n;
    while ((n = ::recv(m.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.insert(got.end(), buf, buf + n);
  }
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
  EXPECT_TRUE(in_use(0));
}

TEST_F(Dnp3Loop, ADialStillInProgressAfter60sOrCancelledIsAbandonedAndAConnectionIsNot) {
  // A master whose accept queue is full: the dial stays in progress.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 0), 0);
  socklen_t len = sizeof a;
  getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // And one that answers.
  int open = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(open, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  ASSERT_EQ(::listen(open, 4), 0);
  len = sizeof b;
  getsockname(open, reinterpret_cast<sockaddr*>(&b), &len);
  std::string busy_master = "e=1;i=127.0.0.1;p=" + std::to_string(ntohs(a.sin_port)) + ";d=1024;u=1";
  std::string open_master = "e=1;i=127.0.0.1;p=" + std::to_string(ntohs(b.sin_port)) + ";d=1025;u=1";
  record("dnp3-os-mast-0", busy_master.c_str());
  record("dnp3-os-mast-1", open_master.c_str());
  record("dnp3-os-config", "m=2;p=0;t=100000");
  ep().update();
  start_here();
  ASSERT_TRUE(ep().ready());
  auto& os = ep().get_outstation();
  auto dialling = [&](int channel) {
    for (int i = 0; i < endpoint::SESSIONS; ++i)
      if (ep().get_session(i).pending_channel == channel && in_use(i)) return true;
    return false;
  };

  // 59 s on, the fiftieth pass keeps the attempt; past 60 s it is dropped.
  os.request_connection(0, false);
  pass();
  ASSERT_TRUE(dialling(0));
  clock.advance(59s);
  passes = 50;
  pass();
  EXPECT_TRUE(dialling(0));
  clock.advance(2s);
  pass();  // pass 51
  EXPECT_TRUE(dialling(0));
  passes = 100;
  pass();
  EXPECT_FALSE(dialling(0));
  EXPECT_FALSE(in_use(0));

  // A cancel ends the attempt at once.
  os.request_connection(0, false);
  pass();
  ASSERT_TRUE(dialling(0));
  os.request_connection(0, true);
  pass();
  EXPECT_FALSE(dialling(0));
  for (int i = 0; i < endpoint::SESSIONS; ++i) EXPECT_FALSE(in_use(i)) << i;

  // A cancel for a channel whose dial succeeded leaves the connection.
  os.request_connection(1, false);
  ASSERT_TRUE(passes_until([&] { return in_use(0) && ep().get_session(0).pending_channel < 0; }));
  int accepted = ::accept(open, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  os.request_connection(1, true);
  pass();
  EXPECT_TRUE(in_use(0));
  ::close(accepted);
  ::close(open);
  ::close(filler);
  ::close(busy);
}

TEST_F(Dnp3Loop, EachOfFourSessionsWhoseKeepAliveFailsIsEndedAndClosed) {
  record("dnp3-os-config", "m=1;p=0;t=1");
  ep().update();
  start_here();
  ASSERT_TRUE(ep().ready());
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(ep().get_socket(0).get_fd(), reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<std::unique_ptr<master_link>> masters;
  for (int i = 0; i < endpoint::SESSIONS; ++i) masters.push_back(std::make_unique<master_link>(ntohs(a.sin_port)));
  ASSERT_TRUE(passes_until([&] { return in_use(0) && in_use(1) && in_use(2) && in_use(3); }));
  // Silent masters: 1 s brings a REQUEST LINK STATUS, the next the end.
  bool ended = passes_until(
      [&] {
        clock.advance(150ms);
        return !in_use(0) && !in_use(1) && !in_use(2) && !in_use(3);
      },
      40);
  EXPECT_TRUE(ended);
  for (auto& m : masters) {
    auto got = m->frames(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "49");  // REQUEST LINK STATUS from the outstation
    m->read_for(500ms);
    EXPECT_TRUE(m->closed);
  }
}

TEST_F(Dnp3Loop, Mode3ReservesTheUnsolicitedMastersSessionAndTheLeastRecentlyHeardPeerIsReplaced) {
  record("dnp3-os-config", "m=3;p=0;t=100000");
  record("dnp3-os-mast-0", "e=1;i=127.0.0.1;p=40000;d=1024;u=1");
  ep().update();
  start_here();
  ASSERT_TRUE(ep().ready());
  EXPECT_TRUE(ep().get_session(0).reserved);
  EXPECT_EQ(ep().get_session(0).address.get_host_port(), 40000);
  sockaddr_in unit{};
  socklen_t len = sizeof unit;
  getsockname(ep().get_socket(1).get_fd(), reinterpret_cast<sockaddr*>(&unit), &len);
  unit.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct peer {
    int fd;
    int port;
  };
  auto make_peer = [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&unit), sizeof unit), 0);
    sockaddr_in own{};
    socklen_t l = sizeof own;
    getsockname(fd, reinterpret_cast<sockaddr*>(&own), &l);
    return peer{fd, ntohs(own.sin_port)};
  };
  std::vector<peer> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(make_peer());
  // One second apart; each datagram is a link status request, answered.
  auto hear = [&](int p) {
    clock.advance(1s);
    Bytes b = link_status_request(1024);
    std::vector<unsigned char> v(b.begin(), b.end());
    ASSERT_EQ(::send(peers[p].fd, v.data(), v.size(), 0), static_cast<ssize_t>(v.size()));
    pass();
    pollfd q{peers[p].fd, POLLIN, 0};
    ASSERT_EQ(::poll(&q, 1, 3000), 1) << "peer " << p;
    unsigned char buf[300];
    ASSERT_GE(::recv(peers[p].fd, buf, sizeof buf, 0), 10);
    EXPECT_EQ(buf[3], 0x0B);
  };
  auto port_of = [&](int session) { return static_cast<int>(ep().get_session(session).address.get_host_port()); };
  struct {
    const char* what;
    int peer;
    int peers_in[3];  // the peer in sessions 1 to 3 after it (-1 none)
  } const steps[] = {
      {"A takes the first free session", 0, {0, -1, -1}},
      {"B the next", 1, {0, 1, -1}},
      {"C the last", 2, {0, 1, 2}},
      {"A again keeps its session", 0, {0, 1, 2}},
      {"D replaces B, heard least recently", 3, {0, 3, 2}},
      {"B comes back in place of C", 1, {0, 3, 1}},
  };
  for (auto const& st : steps) {
    SCOPED_TRACE(st.what);
    hear(st.peer);
    EXPECT_EQ(port_of(0), 40000);
    for (int i = 0; i < 3; ++i) {
      if (st.peers_in[i] < 0) continue;
      EXPECT_EQ(port_of(i + 1), peers[static_cast<std::size_t>(st.peers_in[i])].port) << i + 1;
    }
  }
  for (auto& p : peers) ::close(p.fd);
}

TEST_F(Dnp3Loop, LimitToMastersWithNoMasterDropsEveryNewUdpPeer) {
  record("dnp3-os-config", "m=3;p=0;t=100000;l=1");
  ep().update();
  start_here();
  ASSERT_TRUE(ep().ready());
  sockaddr_in unit{};
  socklen_t len = sizeof unit;
  getsockname(ep().get_socket(1).get_fd(), reinterpret_cast<sockaddr*>(&unit), &len);
  unit.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&unit), sizeof unit), 0);
  Bytes b = link_status_request(1024);
  std::vector<unsigned char> v(b.begin(), b.end());
  ASSERT_EQ(::send(fd, v.data(), v.size(), 0), static_cast<ssize_t>(v.size()));
  // The pass that reads the datagram would have sent the answer at once.
  pass();
  for (int i = 0; i < endpoint::SESSIONS; ++i) EXPECT_FALSE(in_use(i)) << i;
  unsigned char buf[300];
  EXPECT_LT(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0);
  ::close(fd);
}

}  // namespace
}  // namespace zt::qnv::dnp3
