// The "serial" area over a serial service whose board is a stand-in of the
// test's own: the status word with unused and faulty ports, the function
// list, the byte counts, the port class and the control lines before and
// after a snapshot; the ports' PPP endpoints, whose user name and password
// refuse what cannot go into pppd's files and whose password is never shown;
// short calls, ports out of range and unknown keys answer and change nothing.
#include <memory>
#include <string>
#include <vector>

#include "hardware/modem.h"
#include "hardware/serial-port.h"
#include "monitor/network/diald-manager.h"
#include "monitor/serial/serial-ppp.h"
#include "monitor/serial/serial-service.h"
#include "monitor/service-test-support.h"
#include "monitor/web/serial-area.h"
#include "zlb/web/request-test-support.h"

namespace zt::qnv::testing {
namespace {

namespace hs = zthw::Serial;

// Calls serial_area_get and serial_area_set directly and compares the text they leave in the
// request. A test starts with make_unit, which builds a board of simple ports and then a serial
// service over it; get and set pass their words on as argv, together with that same board. State
// is arranged through the ports' public fields, the controller's port data or the area's own set
// keys, and checked in the answers or in the endpoints' settings. The service holds a raw pointer
// to the board, so it is destroyed first.
class board_port : public hs::HWSerialPort, public hs::RS232Interface {
 public:
  // name_ is declared before device_ and so is initialised first; device_ must be built from
  // name_, since the parameter has been moved from by then. Port S0 gets the device name
  // /dev/ttyS0.
  board_port(std::string name, hs::SerialPortClass role) : name_(std::move(name)), device_("/dev/tty" + name_), role_(role) {}
  bool Post() override { return !fault; }
  bool HardwareFault() const override { return fault; }
  hs::SerialPortClass PortClass() const override { return role_; }
  const std::string& DisplayName() const override { return name_; }
  const std::string& DeviceName() const override { return device_; }
  bool ControlLineState(hs::SerialPortLine line) const override { return on[line]; }

  // Post and HardwareFault both follow this field, so a test can make a port faulty halfway
  // through.
  bool fault = false;
  bool on[8] = {};

 private:
  std::string name_, device_;
  hs::SerialPortClass role_;
};

class board : public zthw::Modems::QNV {
 public:
  // Port 0 gets class DCE and the ports after it DTE, so board(2) shows both classes: S0 as DCE
  // and S1 as DTE.
  explicit board(unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      ports.push_back(std::make_unique<board_port>("S" + std::to_string(i), i == 0 ? hs::DCE : hs::DTE));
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
  hs::HWSerialPort* SerialPort(unsigned i) override { return i < ports.size() ? ports[i].get() : nullptr; }
  hs::HWSerialPort* SerialPortByDeviceName(std::string const& name) override {
    for (auto& p : ports)
      if (p->DeviceName() == name) return p.get();
    return nullptr;
  }
  hs::HWSerialPort* SerialPortByDisplayName(std::string const& name) override {
    for (auto& p : ports)
      if (p->DisplayName() == name) return p.get();
    return nullptr;
  }

  std::vector<std::unique_ptr<board_port>> ports;
};

struct call {
  std::vector<const char*> words;
  std::string answer;
};

// A serial service of the test's own over the daemon's arena, on the board
// given; the daemon's own board is left alone.
class service_on_board : public serial::service {
 public:
  // The board is not owned and may be null. It is stored after the base constructor has run, so a
  // call of board() from that constructor could not reach it; make_unit calls initialise() once
  // the object is complete.
  service_on_board(arena& a, zthw::Modems::QNV* b) : serial::service(a), board_(b) {}

 protected:
  zthw::Modems::QNV* board() override { return board_; }

 private:
  zthw::Modems::QNV* board_;
};

class serial_area : public unit_fixture {
 protected:
  // A unit whose board has that many ports (none at all with -1).
  void make_unit(int ports) {
    // The old service goes before the board it points to. This matters when one test calls
    // make_unit twice, as the test with -1 and 0 ports does.
    ours.reset();
    fakes.reset();
    // Built once per test and kept by later calls, so a second make_unit works over the same
    // arena.
    if (!units) units = std::make_unique<service>("/web");
    if (ports >= 0) fakes = std::make_unique<board>(static_cast<unsigned>(ports));
    ours = std::make_unique<service_on_board>(units->get_arena(), fakes.get());
    ours->initialise();
  }
  ~serial_area() override {
    // The serial service refers to the arena inside units, so it must be gone before units is. The
    // board is released after both, when the members are destroyed.
    ours.reset();
    units.reset();
  }

  // The words come by value because argv is char const**, which data() gives just on a vector that
  // is not const. A fresh request per call keeps one answer out of the next, and a handler that
  // returns false fails the test even when its text is right.
  std::string get(std::vector<const char*> words) {
    web::testing::answer_request r;
    EXPECT_TRUE(web::serial_area_get(*ours, fakes.get(), r.request(), static_cast<int>(words.size()), words.data()));
    return r.result();
  }
  std::string set(std::vector<const char*> words) {
    web::testing::answer_request r;
    EXPECT_TRUE(web::serial_area_set(*ours, fakes.get(), r.request(), static_cast<int>(words.size()), words.data()));
    return r.result();
  }
  void check_get(std::vector<call> const& calls) {
    for (auto const& c : calls) {
      std::string text;
      for (auto* w : c.words) text += std::string(w) + " ";
      EXPECT_EQ(get(c.words), c.answer) << text;
    }
  }

  // Stores the function straight into the port's configuration, past the page keys. The pointer is
  // used untested, so the port must be one the controller has a configuration for.
  void use_function(int port, int function) { ours->get_controller().get_port_config(port)->function.store(function); }

  std::unique_ptr<service> units;
  std::unique_ptr<board> fakes;
  std::unique_ptr<service_on_board> ours;
};

// No board and an empty board must look the same to a page. Port 0 is then already out of range,
// hence -100 for the class and the snapshot, while the byte count answers a plain 0.
TEST_F(serial_area, a_unit_without_ports_has_no_serial_server) {
  for (int ports : {-1, 0}) {
    SCOPED_TRACE(ports);
    make_unit(ports);
    check_get({{{"serial", "has-serserver"}, "0"},
               {{"serial", "status"}, "0"},
               {{"serial", "type", "0"}, "-100"},
               {{"serial", "bytes", "0", "rx"}, "0"}});
    EXPECT_EQ(set({"serial", "line-state-snap", "0"}), "-100");
  }
}

// The word goes from 0 to 1 when port 1 gets a function, then to 2 when port 0 fails. Port 0 has
// no function, so the last step shows that its fault outweighs another port in use.
TEST_F(serial_area, the_status_word_sees_a_fault_on_an_unused_port_first) {
  make_unit(2);
  check_get({{{"serial", "has-serserver"}, "1"}, {{"serial", "status"}, "0"}});
  use_function(1, 1);
  check_get({{{"serial", "status"}, "1"}});
  fakes->ports[0]->fault = true;
  check_get({{{"serial", "status"}, "2"}, {{"serial", "hw-fault", "0"}, "1"}, {{"serial", "hw-fault", "1"}, "0"}});
}

TEST_F(serial_area, function_list_class_and_byte_counts) {
  make_unit(2);
  auto* stub = ours->get_controller().get_serial_stub(0);
  ASSERT_NE(stub, nullptr);
  // 4000000000 is above 2147483647, the largest signed 32-bit number, so an answer passed through
  // an int would come out wrong.
  stub->data().rx_bytes.store(4000000000UL);
  stub->data().tx_bytes.store(7);
  const std::string offered =
      "0:Disabled,1:Raw TCP Client/Server,2:Raw UDP,3:Modem Emulator,4:DNP3 IP-Serial Gateway,"
      "6:Modbus IP-Serial Gateway,5:Telnet (RFC2217) Server,103:PPP Server,104:PPP Dialout Client";
  // 4294967296 is 2 to the power of 32 and would become port 0 if cut to 32 bits; it must get the
  // same list as port 9, which the board does not have.
  check_get({
      {{"serial", "enum", "0", "1"}, offered},
      // Flag 0 adds the circuit-switched call modes.
      {{"serial", "enum", "0", "0"}, offered + ",101:Circuit Switched Mode,102:Circuit Switched Mode"},
      {{"serial", "enum", "9", "1"}, "0:Disabled"},
      {{"serial", "enum", "4294967296", "1"}, "0:Disabled"},
      {{"serial", "bytes", "0", "tx"}, "7"},
      {{"serial", "bytes", "0", "rx"}, "4000000000"},
      // Only the lower-case word asks for the sent bytes.
      {{"serial", "bytes", "0", "TX"}, "4000000000"},
      {{"serial", "bytes", "1", "tx"}, "0"},
      {{"serial", "type", "0"}, "dce"},
      {{"serial", "type", "1"}, "dte"},
  });
}

TEST_F(serial_area, control_lines_are_read_from_the_last_snapshot) {
  make_unit(2);
  board_port& p = *fakes->ports[0];
  p.on[hs::LINE_CTS] = p.on[hs::LINE_DSR] = p.on[hs::LINE_DCD] = p.on[hs::LINE_RI] = true;
  // Nothing is read before the page asks for a snapshot.
  for (char const* line : {"cts", "dsr", "dcd-in", "ri-in", "rts"})
    EXPECT_EQ(get({"serial", "line-state", "0", line}), "0") << line;
  EXPECT_EQ(set({"serial", "line-state-snap", "0"}), "0");
  // An unknown line name such as xyz answers 0 like a low line, not an error code. Port 1 has no
  // line raised and no snapshot taken.
  check_get({{{"serial", "line-state", "0", "cts"}, "1"},
             {{"serial", "line-state", "0", "dsr"}, "1"},
             {{"serial", "line-state", "0", "dcd-in"}, "1"},
             {{"serial", "line-state", "0", "ri-in"}, "1"},
             {{"serial", "line-state", "0", "rts"}, "0"},
             {{"serial", "line-state", "0", "dcd-out"}, "0"},
             {{"serial", "line-state", "0", "xyz"}, "0"},
             {{"serial", "line-state", "1", "cts"}, "0"}});
  // The snapshot keeps its word until the next one.
  p.on[hs::LINE_CTS] = false;
  // The port's line is already low here; the 1 comes from the stored word.
  EXPECT_EQ(get({"serial", "line-state", "0", "cts"}), "1");
  EXPECT_EQ(set({"serial", "line-state-snap", "0"}), "0");
  EXPECT_EQ(get({"serial", "line-state", "0", "cts"}), "0");
}

TEST_F(serial_area, short_calls_ports_out_of_range_and_unknown_keys) {
  make_unit(2);
  // For keys that name a board port, the codes show the order of the checks: no port gives -10, a
  // port outside the board -100, and after that an unknown key -50. So line-state with port 9
  // answers -100 though its line name is missing, while with port 0 it answers -122.
  check_get({
      {{"serial"}, "-122"},
      {{"serial", "type"}, "-10"},
      {{"serial", "nosuch"}, "-10"},
      {{"serial", "type", "7"}, "-100"},
      {{"serial", "type", "2"}, "-100"},
      {{"serial", "type", "-1"}, "-100"},
      {{"serial", "nosuch", "0"}, "-50"},
      {{"serial", "enum", "0"}, "-122"},
      {{"serial", "bytes", "0"}, "-122"},
      {{"serial", "line-state", "0"}, "-122"},
      {{"serial", "line-state", "9"}, "-100"},
      {{"serial", "ppp"}, "-122"},
      {{"serial", "ppp", "0"}, "-122"},
      {{"serial", "ppp", "2", "summary"}, "-13"},
      {{"serial", "ppp", "4294967296", "summary"}, "-13"},
      {{"serial", "ppp", "2", "diald", "state"}, "-13"},
      {{"serial", "ppp", "0", "nosuch"}, "-14"},
  });
  // The set side counts for itself first, so the bare area name gives -10 here but -122 in a get.
  // Under ppp the words are counted before the endpoint is looked up, and the endpoint before the
  // key.
  struct {
    std::vector<const char*> words;
    std::string answer;
  } const sets[] = {
      {{"serial"}, "-10"},
      {{"serial", "line-state-snap"}, "-10"},
      {{"serial", "line-state-snap", "9"}, "-100"},
      {{"serial", "nosuch", "0"}, "-50"},
      {{"serial", "nosuch", "5"}, "-100"},
      {{"serial", "ppp", "0", "debug"}, "-122"},
      {{"serial", "ppp", "0"}, "-122"},
      {{"serial", "ppp", "5", "debug", "1"}, "-13"},
      {{"serial", "ppp", "5", "diald", "mode", "1"}, "-13"},
      {{"serial", "ppp", "0", "nosuch", "1"}, "-14"},
  };
  for (auto const& c : sets) EXPECT_EQ(set(c.words), c.answer) << c.words[1];
}

TEST_F(serial_area, a_unit_without_ports_has_no_ppp_endpoints) {
  // With no ports, get_ppp_endpoint(0) is null, which is what the has key tests. Reads and writes
  // that name an endpoint then answer -13.
  make_unit(0);
  check_get({{{"serial", "ppp", "has"}, "0"}, {{"serial", "ppp", "0", "summary"}, "-13"}});
  EXPECT_EQ(set({"serial", "ppp", "0", "debug", "1"}), "-13");
}

TEST_F(serial_area, endpoint_keys_read_and_write_the_ports_ppp_settings) {
  make_unit(2);
  serial::ppp::endpoint* e = ours->get_ppp_endpoint(1);
  ASSERT_NE(e, nullptr);
  check_get({{{"serial", "ppp", "has"}, "1"},
             // The port's defaults.
             {{"serial", "ppp", "1", "local-addr"}, "10.100.102.1"},
             {{"serial", "ppp", "1", "remote-addr"}, "10.100.102.2"},
             {{"serial", "ppp", "1", "summary"}, "Local IP: 10.100.102.1, authentication: off"}});
  // read_back differs from value in two rows: 7 is stored as a true flag and reads as 1, and the
  // password reads as empty text.
  struct {
    char const* key;
    char const* value;
    char const* read_back;
  } const fields[] = {
      {"local-addr", "192.168.7.1", "192.168.7.1"},
      {"remote-addr", "192.168.7.2", "192.168.7.2"},
      {"specify-local-addr", "1", "1"},
      {"specify-remote-addr", "7", "1"},
      {"proxyarp", "1", "1"},
      {"auth-client", "1", "1"},
      {"debug", "1", "1"},
      {"auth-mode", "2", "2"},
      {"ppp-mode", "1", "1"},
      {"dcc-mode", "2", "2"},
      {"username", "plant-7", "plant-7"},
      {"password", "s3cret; x", ""},
  };
  for (auto const& f : fields) {
    EXPECT_EQ(set({"serial", "ppp", "1", f.key, f.value}), "0") << f.key;
    EXPECT_EQ(get({"serial", "ppp", "1", f.key}), f.read_back) << f.key;
  }
  // A reference to the live settings, not a copy, so the checks further down see what later set
  // calls change.
  serial::ppp::data const& s = e->settings;
  EXPECT_EQ(s.local.get_address_str(), "192.168.7.1");
  EXPECT_TRUE(s.specify_local && s.specify_remote && s.proxy_arp && s.auth_client && s.debug);
  EXPECT_EQ(s.auth_mode, 2);
  EXPECT_EQ(s.ppp_mode, 1);
  EXPECT_EQ(s.dcc_mode, 2);
  EXPECT_EQ(s.password, "s3cret; x");
  // auth_mode is 2 here, and a value other than 0 makes the summary say on; the last step sets it
  // to 0 and the word turns to off.
  EXPECT_EQ(get({"serial", "ppp", "1", "summary"}), "Local IP: 192.168.7.1, authentication: on");
  // The other port's endpoint is untouched.
  EXPECT_EQ(get({"serial", "ppp", "0", "local-addr"}), "10.100.101.1");

  // Flags go back to 0, an empty password keeps the stored one.
  EXPECT_EQ(set({"serial", "ppp", "1", "debug", "0"}), "0");
  EXPECT_FALSE(s.debug);
  EXPECT_EQ(set({"serial", "ppp", "1", "password", ""}), "0");
  EXPECT_EQ(s.password, "s3cret; x");
  EXPECT_EQ(set({"serial", "ppp", "1", "auth-mode", "0"}), "0");
  EXPECT_EQ(get({"serial", "ppp", "1", "summary"}), "Local IP: 192.168.7.1, authentication: off");
}

TEST_F(serial_area, names_that_cannot_go_into_pppds_files_are_refused) {
  make_unit(1);
  serial::ppp::endpoint* e = ours->get_ppp_endpoint(0);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(set({"serial", "ppp", "0", "username", "operator"}), "0");
  ASSERT_EQ(set({"serial", "ppp", "0", "password", "kept"}), "0");
  // User names are refused for blanks, quotes, control characters and the separators ; and =, the
  // passwords here for control characters alone.
  struct {
    char const* key;
    char const* value;
  } const refused[] = {
      {"username", "op\nname x"}, {"username", "op name"}, {"username", "op\"x"},  {"username", "op'x"},
      {"username", "op;p=x"},     {"username", "op=x"},    {"username", "op\tx"},   {"username", "op\x7f"},
      {"password", "a\nnoauth"},  {"password", "a\rb"},    {"password", "\x1b"},
  };
  for (auto const& c : refused) {
    EXPECT_EQ(set({"serial", "ppp", "0", c.key, c.value}), "-1") << c.key << " " << c.value;
    EXPECT_EQ(e->settings.username, "operator");
    EXPECT_EQ(e->settings.password, "kept");
  }
  // An address that does not parse is refused; the one there stays.
  ASSERT_EQ(set({"serial", "ppp", "0", "local-addr", "192.168.7.1"}), "0");
  // 300 does not fit into one byte of an IPv4 address. Neither this text nor the empty one may
  // replace a stored address.
  EXPECT_EQ(set({"serial", "ppp", "0", "local-addr", "300.1.1.1"}), "-1");
  EXPECT_EQ(set({"serial", "ppp", "0", "remote-addr", ""}), "-1");
  EXPECT_EQ(get({"serial", "ppp", "0", "local-addr"}), "192.168.7.1");
  // Blanks and quotes are fine in a password: the secrets file quotes it.
  EXPECT_EQ(set({"serial", "ppp", "0", "password", "a \"b\" 'c'"}), "0");
  EXPECT_EQ(e->settings.password, "a \"b\" 'c'");
  EXPECT_EQ(get({"serial", "ppp", "0", "password"}), "");
}

TEST_F(serial_area, the_dial_on_demand_keys_reach_the_endpoints_controller) {
  make_unit(2);
  // This is port 1's own controller. The final check reads port 0's and relies on its default not
  // being 12 minutes.
  diald::manager& dialer = ours->get_ppp_endpoint(1)->get_dialer();
  // The area strips the first four words, so the controller's handler is given idle-minute and 12
  // as its own two words.
  EXPECT_EQ(set({"serial", "ppp", "1", "diald", "idle-minute", "12"}), "0");
  EXPECT_EQ(dialer.settings.idle_minutes, 12);
  EXPECT_EQ(get({"serial", "ppp", "1", "diald", "idle-minute"}), "12");
  EXPECT_EQ(get({"serial", "ppp", "1", "diald", "state"}), std::to_string(diald::STATE_DOWN));
  // The controller counts its own arguments.
  EXPECT_EQ(set({"serial", "ppp", "1", "diald"}), "-122");
  // The area lets this call through with its five words; the controller misses the value and
  // answers -122. The 12 stored before must survive.
  EXPECT_EQ(set({"serial", "ppp", "1", "diald", "idle-minute"}), "-122");
  EXPECT_EQ(get({"serial", "ppp", "1", "diald"}), "-122");
  EXPECT_EQ(dialer.settings.idle_minutes, 12);
  EXPECT_NE(ours->get_ppp_endpoint(0)->get_dialer().settings.idle_minutes, 12);
}

}  // namespace
}  // namespace zt::qnv::testing
