// The serial service: as the daemon builds it, in the arena with the
// controller other managers put their clients on; and a service of the
// test's own over the daemon's arena with a board of fakes: the ports it
// builds (none without a board, at most four), the functions each offers,
// the power-on test, the DCE ports' lines on the board, the snapshot, the
// byte counts, the firewall opening, and the modem emulators' save request,
// shared phone book and unsolicited lines.
#include "monitor/serial/serial-service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hardware/factory-config.h"
#include "hardware/modem.h"
#include "monitor/service-test-support.h"
#include "monitor/serial/serial-ppp.h"
#include "monitor/service.h"
#include "monitor/watchdog.h"
#include "platform/factory-device.h"
#include "platform/testing/temp-root.h"
#include "zlb/async/client.h"
#include "zlb/os/thread.h"
#include "zlb/serial/message.h"
#include "zlb/serial/modem-net-pipe.h"
#include "zlb/serial/testing/serial-testing.h"
#include "zlb/tcpip/testing/peers.h"

namespace {

namespace fc = zt::qnv::FactoryConfig;
namespace zp = zt::platform;
namespace zs = zlb::serial;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

void no_feeder(const char*, bool, const char*, bool) {}

// A client of another manager: counts the passes of the loop it runs on.
struct visitor : zlb::async::client {
  std::atomic<int> timeouts{0};
  std::atomic<bool> on_core{false};
  bool get_event_set(int&, int&) override { return false; }
  bool timeout() override {
    // The registered thread it runs in.
    zlb::os::thread_handle self;
    on_core = self.is_connected() && self->name() == "core";
    ++timeouts;
    return true;
  }
  bool readable() override { return true; }
  bool writable() override { return true; }
  bool errored() override { return true; }
};

bool eventually(std::function<bool()> const& condition) {
  for (int i = 0; i < 5000 && !condition(); ++i) usleep(1000);
  return condition();
}

// A port of the fake board: its role, its lines as the board reads them,
// its test result, and the RI and DCD outputs driven.
class fake_port : public zthw::Serial::HWSerialPort,
                  public zthw::Serial::RS232Interface,
                  public zthw::Serial::DCESerialPortInterface {
 public:
  fake_port(std::string name, std::string device, zthw::Serial::SerialPortClass role)
      : name_(std::move(name)), device_(std::move(device)), role_(role) {}
  bool Post() override {
    ++posts;
    return passes;
  }
  bool HardwareFault() const override { return !passes; }
  zthw::Serial::SerialPortClass PortClass() const override { return role_; }
  const std::string& DisplayName() const override { return name_; }
  const std::string& DeviceName() const override { return device_; }
  bool ControlLineState(zthw::Serial::SerialPortLine line) const override { return on[line]; }
  void RI(bool state) override {
    driven += state ? "RI+" : "RI-";
    on[zthw::Serial::LINE_RI] = state;
  }
  void DCD(bool state) override {
    driven += state ? "DCD+" : "DCD-";
    on[zthw::Serial::LINE_DCD] = state;
  }

  bool passes = true;
  int posts = 0;
  bool on[8] = {};
  std::string driven;

 private:
  std::string name_, device_;
  zthw::Serial::SerialPortClass role_;
};

class fake_board : public zthw::Modems::QNV {
 public:
  explicit fake_board(unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      ports.push_back(std::make_unique<fake_port>("F" + std::to_string(i), "/dev/ttyF" + std::to_string(i),
                                                  i == 0 ? zthw::Serial::DCE : zthw::Serial::DTE));
  }
  bool Init() override { return true; }
  void Close() override {}
  zthw::Leds::LEDInterface* StatusLED() override { return nullptr; }
  zthw::Leds::LEDInterface* SignalLED() override { return nullptr; }
  void PowerOnModule() override {}
  void PowerOffModule() override {}
  bool ModulePower() override { return false; }
  bool ReadConfigResetSwitch() override { return false; }
  void LANPowerControl(bool) override {}
  unsigned SerialCount() const override { return static_cast<unsigned>(ports.size()); }
  zthw::Serial::HWSerialPort* SerialPort(unsigned index) override {
    return index < ports.size() ? ports[index].get() : nullptr;
  }
  zthw::Serial::HWSerialPort* SerialPortByDeviceName(std::string const& name) override {
    for (auto& p : ports)
      if (p->DeviceName() == name) return p.get();
    return nullptr;
  }
  zthw::Serial::HWSerialPort* SerialPortByDisplayName(std::string const& name) override {
    for (auto& p : ports)
      if (p->DisplayName() == name) return p.get();
    return nullptr;
  }
  fake_port& port(unsigned i) { return *ports[i]; }

  std::vector<std::unique_ptr<fake_port>> ports;
};

// The daemon in a test root, of the platform and product given.
struct daemon_root {
  zp::testing::temp_root root;
  std::unique_ptr<zt::qnv::service> daemon;

  explicit daemon_root(unsigned platform = 2, unsigned product = 2050) {
    zt::qnv::watchdog::stop_outside_feeder = &no_feeder;
    zp::factory_image image;
    image.set(fc::ITEM_PLATFORM, platform).set(fc::ITEM_PRODUCT_CODE, product);
    std::filesystem::create_directories(root("/dev"));
    EXPECT_TRUE(image.write(root(zp::FACTORY_DEVICE)));
    daemon = std::make_unique<zt::qnv::service>("/web");
  }
  ~daemon_root() {
    daemon.reset();
    zt::qnv::watchdog::stop_outside_feeder = &zt::qnv::kill_process;
  }
  zt::qnv::arena& arena() { return daemon->get_arena(); }
};

// A serial service of the test's own over the daemon's arena, on a board of
// fakes (none with -1 ports). Its firewall opening stays on the daemon's
// list after it has gone: a daemon that never runs does not rebuild its
// rules.
class service_on_fakes : public zt::qnv::serial::service {
 public:
  service_on_fakes(zt::qnv::arena& a, zthw::Modems::QNV* b) : service(a), board_(b) {}

 protected:
  zthw::Modems::QNV* board() override { return board_; }

 private:
  zthw::Modems::QNV* board_;
};

struct own_service {
  std::unique_ptr<fake_board> fakes;
  fake_board* board = nullptr;
  std::unique_ptr<service_on_fakes> service;

  own_service(daemon_root& d, int ports) {
    if (ports >= 0) {
      fakes = std::make_unique<fake_board>(static_cast<unsigned>(ports));
      board = fakes.get();
    }
    service = std::make_unique<service_on_fakes>(d.arena(), board);
  }
  ~own_service() { service.reset(); }
};

}  // namespace

TEST(SerialService, TheArenasControllerServesOtherManagersOnceStarted) {
  daemon_root d;
  auto& controller = d.arena().serial.get_controller();
  EXPECT_EQ(controller.port_count(), 0);
  EXPECT_EQ(controller.get_serial_stub(0), nullptr);
  EXPECT_EQ(controller.get_serial_stub(-1), nullptr);
  EXPECT_FALSE(controller.is_started());

  visitor v;
  v.set_timeout(5);
  controller.insert_async_client(v);
  usleep(50000);
  EXPECT_EQ(v.timeouts, 0);  // the loop waits for the start
  d.arena().serial.start();
  EXPECT_TRUE(controller.is_started());
  ASSERT_TRUE(eventually([&] { return v.timeouts > 2; }));
  EXPECT_TRUE(v.on_core);
  controller.get_core().remove_client(v);
}

TEST(SerialService, PortsFromTheBoardAtMostFour) {
  daemon_root d;
  {
    own_service none(d, -1);
    none.service->initialise();
    EXPECT_EQ(none.service->port_count(), 0u);
    EXPECT_EQ(none.service->get_controller().port_count(), 0);
    EXPECT_TRUE(none.service->post());
  }
  {
    own_service three(d, 3);
    three.service->initialise();
    EXPECT_EQ(three.service->get_controller().port_count(), 3);
    EXPECT_EQ(three.service->get_controller().get_serial_index("F2"), 2);
  }
  {
    own_service six(d, 6);
    CaptureStdout();
    six.service->initialise();
    EXPECT_EQ(GetCapturedStdout(), "Warning: serial service: the board has 6 serial ports, only the first 4 are used\n");
    EXPECT_EQ(six.service->port_count(), 4u);
    EXPECT_EQ(six.service->get_controller().port_count(), 4);
    EXPECT_EQ(six.board->port(4).posts, 0);
  }
}

TEST(SerialService, TheSelectorListsTheFunctionsAPortOffers) {
  struct selector_case {
    unsigned platform, product, port;
    bool circuit_switched;
    char const* selector;
  } const cases[] = {
      // The Modbus gateway comes before telnet.
      {2, 2050, 0, false,
       "0:Disabled,1:Raw TCP Client/Server,2:Raw UDP,3:Modem Emulator,4:DNP3 IP-Serial Gateway,"
       "6:Modbus IP-Serial Gateway,5:Telnet (RFC2217) Server,103:PPP Server,104:PPP Dialout Client"},
      {2, 2050, 1, true,
       "0:Disabled,1:Raw TCP Client/Server,2:Raw UDP,3:Modem Emulator,4:DNP3 IP-Serial Gateway,"
       "6:Modbus IP-Serial Gateway,5:Telnet (RFC2217) Server,103:PPP Server,104:PPP Dialout Client,"
       "101:Circuit Switched Mode,102:Circuit Switched Mode"},
      // The Corvath and Dastrel lines have the Modbus gateway and PPP too,
      // an Alvora neither.
      {2, 3001, 0, false,
       "0:Disabled,1:Raw TCP Client/Server,2:Raw UDP,3:Modem Emulator,4:DNP3 IP-Serial Gateway,"
       "6:Modbus IP-Serial Gateway,5:Telnet (RFC2217) Server,103:PPP Server,104:PPP Dialout Client"},
      {2, 4000, 0, false,
       "0:Disabled,1:Raw TCP Client/Server,2:Raw UDP,3:Modem Emulator,4:DNP3 IP-Serial Gateway,"
       "6:Modbus IP-Serial Gateway,5:Telnet (RFC2217) Server,103:PPP Server,104:PPP Dialout Client"},
      {2, 1000, 0, false,
       "0:Disabled,1:Raw TCP Client/Server,2:Raw UDP,3:Modem Emulator,4:DNP3 IP-Serial Gateway,"
       "5:Telnet (RFC2217) Server"},
      // A port the unit does not have.
      {2, 2050, 2, false, "0:Disabled"},
      {2, 2050, 2, true, "0:Disabled,101:Circuit Switched Mode,102:Circuit Switched Mode"},
      // Another platform has no serial ports at all.
      {1, 2050, 0, false, "0:Disabled"},
  };
  for (auto const& c : cases) {
    daemon_root d(c.platform, c.product);
    own_service s(d, 2);
    s.service->initialise();
    std::string out = "stale";
    s.service->make_enum_string(c.port, out, c.circuit_switched);
    EXPECT_EQ(out, c.selector) << c.platform << " " << c.product << " " << c.port;
    if (c.platform != 2) {
      EXPECT_EQ(s.service->get_controller().port_count(), 0);
      EXPECT_EQ(s.service->port_count(), 2u) << "the board's count all the same";
      EXPECT_EQ(s.service->get_byte_count(0, true), 0u);
    }
  }
}

TEST(SerialService, OnlyTheGatewayLinesRunTheModbusGateway) {
  ASSERT_TRUE(zlb::tcpip::testing::private_loopback());
  using rules = std::vector<std::pair<int, int>>;
  struct line_case {
    unsigned product;
    rules opened;
    char const* saved;
  } const cases[] = {
      // A Belvin pair's port listens on 502; an Alvora's stays off and is
      // saved off.
      {2050, rules{{6, 502}}, "f=5"},
      {1000, rules{}, "f=0"},
  };
  for (auto const& c : cases) {
    daemon_root d(2, c.product);
    own_service s(d, 1);
    s.service->initialise();
    auto& store = d.arena().store;
    store.get("ss-port-config-F0")->set("f=5");
    s.service->ReadConfigurationElements();
    s.service->start();
    EXPECT_EQ(s.service->get_service_access().rules(), c.opened) << c.product;
    s.service->finalise();
    EXPECT_EQ(std::string(store.get("ss-port-config-F0")->get()).substr(0, 3), c.saved) << c.product;
    s.service->get_controller().stop();
  }
}

TEST(SerialService, EveryPortIsTestedAndOneFailureFailsThePowerOnTest) {
  daemon_root d;
  own_service s(d, 3);
  s.service->initialise();
  EXPECT_TRUE(s.service->post());
  s.board->port(0).passes = false;
  EXPECT_FALSE(s.service->post());
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(s.board->port(i).posts, 2) << i;
}

TEST(SerialService, ADcePortsOutputsAreDrivenOnTheBoardRiThenDcd) {
  struct setter_case {
    bool ri, dcd;  // as the board has them
    unsigned long set, clear;
    char const* driven;
  } const cases[] = {
      {false, false, zs::line_dcd_out, zs::line_ri_out, "RI-DCD+"},
      {true, true, 0, zs::line_dcd_out, "RI+DCD-"},
      {true, false, 0, 0, "RI+DCD-"},
      // Set and cleared at once: set.
      {false, false, zs::line_ri_out | zs::line_dcd_out, zs::line_ri_out | zs::line_dcd_out, "RI+DCD+"},
      // RTS and DTR are the UART's: the board keeps what it has.
      {false, true, zs::line_rts | zs::line_dtr, 0, "RI-DCD+"},
  };
  daemon_root d;
  own_service s(d, 2);
  s.service->initialise();
  for (auto const& c : cases) {
    auto& dce = s.board->port(0);
    dce.on[zthw::Serial::LINE_RI] = c.ri;
    dce.on[zthw::Serial::LINE_DCD] = c.dcd;
    dce.driven.clear();
    unsigned long set = c.set, clear = c.clear;
    s.service->set_modem_signals("F0", set, clear);
    EXPECT_EQ(dce.driven, c.driven) << c.set << " " << c.clear;
  }
  // A DTE port's outputs are never driven.
  unsigned long set = zs::line_dcd_out, clear = zs::line_ri_out;
  s.service->set_modem_signals("F1", set, clear);
  EXPECT_EQ(s.board->port(1).driven, "");

  // The getter: the board's outputs in the word, the UART's bits masked.
  auto& dce = s.board->port(0);
  dce.on[zthw::Serial::LINE_RI] = true;
  dce.on[zthw::Serial::LINE_DCD] = false;
  unsigned long value = 0, mask = 0;
  s.service->get_modem_signals("F0", value, mask);
  EXPECT_EQ(mask, zs::line_ri_out | zs::line_dcd_out);
  EXPECT_EQ(value, zs::line_ri_out);

  // A name the board does not know: an assertion line, nothing touched.
  value = mask = 7;
  CaptureStdout();
  s.service->get_modem_signals("nowhere", value, mask);
  s.service->set_modem_signals("nowhere", set, clear);
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("ASSERT FAILED: "), std::string::npos);
  EXPECT_NE(out.find("get_modem_signals"), std::string::npos);
  EXPECT_NE(out.find("set_modem_signals"), std::string::npos);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(mask, 7u);
}

TEST(SerialService, TheSnapshotHoldsTheLinesAsTheBoardReadsThem) {
  daemon_root d;
  own_service s(d, 2);
  s.service->initialise();
  auto& p = s.board->port(1);
  p.on[zthw::Serial::LINE_CTS] = p.on[zthw::Serial::LINE_DSR] = p.on[zthw::Serial::LINE_RI] = true;
  EXPECT_EQ(s.service->get_modem_signals(1u), 0u) << "no snapshot yet";
  s.service->snapshot_modem_signals(1);
  EXPECT_EQ(s.service->get_modem_signals(1u), zs::line_cts | zs::line_dsr | zs::line_ri_in);
  p.on[zthw::Serial::LINE_RTS] = p.on[zthw::Serial::LINE_DTR] = p.on[zthw::Serial::LINE_DCD] = true;
  s.service->snapshot_modem_signals(1);
  EXPECT_EQ(s.service->get_modem_signals(1u), 0x5Fu);
  // The port count itself is out of range.
  CaptureStdout();
  s.service->snapshot_modem_signals(2);
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("ASSERT FAILED: "), std::string::npos);
  EXPECT_NE(out.find("snapshot_modem_signals"), std::string::npos);
  EXPECT_EQ(s.service->get_modem_signals(2u), 0u);
  EXPECT_EQ(s.service->get_byte_count(2, false), 0u);
}

TEST(SerialService, TheFirewallOpeningHoldsTheListeningPorts) {
  ASSERT_TRUE(zlb::tcpip::testing::private_loopback());
  daemon_root d;
  own_service s(d, 3);
  s.service->initialise();
  auto& store = d.arena().store;
  store.get("ss-port-config-F0")->set("f=1");
  store.get("ss-port-config-F1")->set("f=4");
  store.get("ss-port-config-F2")->set("f=1");
  store.get("serser-raw-net-F2")->set("d=0;c=127.0.0.1");
  s.service->ReadConfigurationElements();
  auto const& access = s.service->get_service_access();
  EXPECT_EQ(access.name, "Serial Server");
  EXPECT_FALSE(access.enabled.load());
  s.service->start();
  EXPECT_TRUE(access.enabled.load());
  using rules = std::vector<std::pair<int, int>>;
  EXPECT_EQ(access.rules(), (rules{{6, 5001}, {6, 7002}}));
  // A port switched to UDP, saved: the rule follows.
  store.get("ss-port-config-F1")->set("f=0");
  store.get("serser-raw-net-F0")->set("s=2");
  s.service->ReadConfigurationElements();
  s.service->finalise();
  EXPECT_EQ(access.rules(), (rules{{17, 5001}}));
  s.service->get_controller().stop();
}

TEST(SerialService, ModemEmulatorsSaveThroughTheMonitorShareOneBookAndShowInjectedLines) {
  ASSERT_TRUE(zlb::tcpip::testing::private_loopback());
  daemon_root d;
  own_service s(d, 3);
  s.service->initialise();
  auto& c = s.service->get_controller();
  auto net = [&](int port) {
    return dynamic_cast<zlb::serial::modem::net_pipe*>(c.get_network_handler(port, zs::network_modem));
  };
  ASSERT_NE(net(0), nullptr);
  zlb::serial::modem::phone_book* book = net(0)->get_phone_book();
  ASSERT_NE(book, nullptr);
  EXPECT_EQ(book->get_capacity(), 15u);
  EXPECT_EQ(book->get_name(), "ss-modem-em-net-F0");
  for (int i = 1; i < 3; ++i) EXPECT_EQ(net(i)->get_phone_book(), book) << i;
  for (unsigned i = 0; i < 3; ++i) EXPECT_NE(s.service->get_modem_emulator(i), nullptr) << i;
  EXPECT_EQ(s.service->get_modem_emulator(3), nullptr);

  // Port F1 as a modem on a pseudo-terminal.
  zlb::serial::testing::pty_device device("/dev/ttyF1");
  d.arena().store.get("ss-port-config-F1")->set("f=2");
  s.service->ReadConfigurationElements();
  std::list<std::string> lines{"+CMTI: \"SM\",3"};
  s.service->inject_unsolicited(1, lines, false);  // not started yet: dropped
  s.service->finalise();  // the records as a save leaves them
  s.service->start();
  ASSERT_TRUE(eventually([&] { return c.get_serial_stub(1)->is_open(); }));
  s.service->inject_unsolicited(1, lines, false);
  s.service->inject_unsolicited(7, lines, true);  // no such port: nothing
  EXPECT_EQ(device.receive(17), "\r\n+CMTI: \"SM\",3\r\n");
  // AT&W that changed the profile asks the monitor to save.
  EXPECT_FALSE(zt::qnv::service_test_access::write_requested(*d.daemon));
  device.send("AT&W\r");
  EXPECT_EQ(device.receive(11), "AT&W\r\r\nOK\r\n");
  EXPECT_FALSE(zt::qnv::service_test_access::write_requested(*d.daemon));
  device.send("ATE0&W\r");
  EXPECT_EQ(device.receive(13), "ATE0&W\r\r\nOK\r\n");
  EXPECT_TRUE(zt::qnv::service_test_access::write_requested(*d.daemon));
  c.stop();
}

TEST(SerialService, OnThePppLinesEveryPortHasItsEndpointAndItsStarNinetyNine) {
  struct line_case {
    unsigned product;
    bool ppp;
  } const cases[] = {{2050, true}, {3001, true}, {1000, false}};
  for (auto const& c : cases) {
    daemon_root d(2, c.product);
    own_service s(d, 3);
    s.service->initialise();
    auto& controller = s.service->get_controller();
    for (int i = 0; i < 3; ++i) {
      auto* e = s.service->get_ppp_endpoint(static_cast<unsigned>(i));
      EXPECT_EQ(e != nullptr, c.ppp) << c.product << " " << i;
      EXPECT_EQ(controller.query_function(i, zt::qnv::serial::service::function_ppp_server), c.ppp) << i;
      EXPECT_EQ(controller.query_function(i, zt::qnv::serial::service::function_ppp_dialout), c.ppp) << i;
      if (!e) continue;
      EXPECT_EQ(controller.get_network_handler(i, zt::qnv::serial::service::network_ppp_endpoint),
                static_cast<zs::network_handler*>(e));
      EXPECT_EQ(e->port(), i);
      EXPECT_STREQ(e->pppd_line(), ("/bin/pppd file /tmp/options.serial" + std::to_string(i)).c_str());
    }
    EXPECT_EQ(s.service->get_ppp_endpoint(3), nullptr);
  }
}
