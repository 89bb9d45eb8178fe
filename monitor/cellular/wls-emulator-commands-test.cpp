// The identification, SMS and message-store commands on two ports' modem
// emulators, bytes in and out, with a driver of the test's own standing in
// for the module: answers, refusals, what reaches the module and what never
// does, the settings through AT&W and ATZ, and the unsolicited lines.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/cellular/wls-3g-sms-driver.h"
#include "monitor/cellular/wls-3g-sms.h"
#include "monitor/cellular/wls-common-at.h"
#include "monitor/utils.h"
#include "platform/testing/temp-root.h"
#include "zlb/async/core.h"
#include "zlb/configs/lookup.h"
#include "zlb/serial/testing/modem-line.h"

namespace {

namespace w3 = zt::qnv::wls_3g;
namespace ws = zt::qnv::WlsCommon::SMS;
namespace rx = zt::qnv::SMS;
using zlb::serial::testing::modem_line;

// Both result codes carry their own CR LF before and after, so an expected answer is its text
// followed by OK. Texts that end in a line end of their own therefore show two in a row.
std::string const OK = "\r\nOK\r\n";
std::string const ERROR = "\r\nERROR\r\n";

// Stands in for the host side of the SMS service. The limiter and the unsolicited lines are real
// enough to be looked at; temperature() reports failure and the remaining calls do nothing.
class recording_host : public ws::host {
 public:
  zt::qnv::rate_limit& sms_limiter() override { return limiter; }
  std::string host_name() override { return "unit"; }
  bool temperature(std::string&) override { return false; }
  void iface_status(std::string& text, bool) override { text.clear(); }
  void request_reboot() override {}
  void write_config() override {}
  void vpn_control(int, std::string const&) override {}
  void send_email(std::string const&, std::string const&) override {}
  // Flattens one call into one string so that a test can compare whole vectors: the port number,
  // the word keep when the flag is set, then the lines joined by "|". Port 1 with keep and the
  // lines "+CMT: x" and "Hi" gives "1 keep +CMT: x|Hi".
  void inject_unsolicited(int port, std::list<std::string>& lines, bool keep) override {
    std::string joined;
    for (auto const& l : lines) joined += (joined.empty() ? "" : "|") + l;
    injected.push_back(std::to_string(port) + (keep ? " keep " : " ") + joined);
  }
  zt::qnv::rate_limit limiter;
  std::vector<std::string> injected;
};

// The module behind the driver: answers each command line it is given.
class fake_driver : public w3::SMS::store_driver {
 public:
  // The command is recorded before the wait and before ready is looked at, so sent also shows
  // commands that were held or answered not_ready. A command with no entry in answers gets error,
  // which means a test has to list the exact text it expects to succeed.
  w3::ATCommandResponse send_at_command(std::string const& command, std::string& response) override {
    {
      std::unique_lock<std::mutex> l(lock);
      sent.push_back(command);
      in_flight = true;
      // The wait gives the mutex up while held is set; otherwise release() and
      // waiting_for_module() could not get in. With held clear it returns at once and in_flight is
      // never seen as true from outside.
      wake.wait(l, [this] { return !held; });
      in_flight = false;
    }
    response.clear();
    if (!ready) return w3::not_ready;
    auto it = answers.find(command);
    if (it == answers.end()) return w3::error;
    response = it->second;
    return w3::ok;
  }
  w3::SmsReceive& sms_receive() override { return cache; }

  // Both stores listed once: these messages (index, PDU) in SM and ME.
  void fill(std::vector<std::pair<int, std::string>> const& sm, std::vector<std::pair<int, std::string>> const& me) {
    // The first pass is the listing of SM and the second that of ME. Each has its own start and
    // its own closing OK, and the cycle is ended once, after both.
    for (auto const* list : {&sm, &me}) {
      cache.PollingCycleStarted();
      for (auto const& [index, pdu] : *list) {
        bool known = false;
        cache.PollingCycleTextFromModule("+CMGL: " + std::to_string(index) + ",0,,23", known);
        // A null return means the line gave no message. A message that is returned comes with a
        // reference, which is dropped at once because the test does not keep the pointer.
        if (rx::RxSMS* m = cache.PollingCycleTextFromModule(pdu, known)) m->DecrementReferenceCount();
      }
      bool known = false;
      cache.PollingCycleTextFromModule("OK", known);
    }
    cache.PollingCycleEnded();
  }

  bool ready = true;
  // While held, the module takes its time: send_at_command waits.
  void hold() {
    // Has to come before the command is typed: a command that arrives earlier passes straight
    // through the wait.
    std::lock_guard<std::mutex> g(lock);
    held = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(lock);
      held = false;
    }
    // Notified after the mutex is free, so the woken thread can take it without blocking again.
    wake.notify_all();
  }
  // Becomes true once a command has been recorded and is stuck on held. Tests poll it to know that
  // the request has reached the module.
  bool waiting_for_module() {
    std::lock_guard<std::mutex> g(lock);
    return in_flight;
  }
  std::mutex lock;
  std::condition_variable wake;
  bool held = false;
  bool in_flight = false;
  // Keyed by the whole command line without its AT, including a leading store selection such as
  // +CPMS="SM"; where there is one.
  std::map<std::string, std::string> answers;
  // Appended to under lock, but read by the tests without it, so they look at it when no command
  // is under way.
  std::vector<std::string> sent;
  w3::SmsReceive cache;
};

// Deliver PDUs from +61412345678: "Hi" and "Query status".
std::string const pdu_hi = "00040B911614325476F8000012303001020380" "02C834";
// The first literal is the same as in pdu_hi, so the two messages show the same sender and time
// stamp and only the text tells them apart.
std::string const pdu_query = "00040B911614325476F8000012303001020380" "0CD17A599E07CDE9617A7D0E";

// A modem line on which a whole command can be sent and its answer compared without the echo.
struct port : modem_line {
  explicit port(char const* name) : modem_line(name) {}
  // One command line: what came back after its echo.
  std::string at(std::string const& text) {
    type(text + "\r");
    std::string out = take();
    std::string echo = text + "\r";
    // The echo is cut off only where the output starts with exactly the typed line; output without
    // it is returned whole.
    if (out.compare(0, echo.size(), echo) == 0) out.erase(0, echo.size());
    return out;
  }
};

// Two ports share one SMS service, one store and one module driver. The store, host and driver
// live as long as the fixture, while open() replaces the ports and the service, which is what
// makes a second open() a restart.
class EmulatorCommands : public testing::Test {
 protected:
  EmulatorCommands() {
    // Standard output is diverted into log_ for the life of the fixture. The destructor puts the
    // saved buffer back while log_ still exists; otherwise std::cout would be left pointing at a
    // destroyed one.
    saved_ = std::cout.rdbuf(log_.rdbuf());
    open();
  }
  ~EmulatorCommands() override {
    // The emulators go before the service, in the same order as in open(), since the two are tied
    // together by attach_ports().
    ports_.clear();
    service_.reset();
    std::cout.rdbuf(saved_);
  }

  // Fresh ports and service: a restart, the saved records read back as the
  // manager's update reads them.
  void open() {
    // The records are copied as strings before the old service is destroyed and set again once the
    // new one exists, so that what is read back is what was stored at the moment of the restart.
    std::vector<std::string> records;
    for (int i = 0; i < 2; ++i)
      if (auto* e = store_.get(("wls-sms-" + std::to_string(i)).c_str()))
        records.push_back(e->peek());
    ports_.clear();
    service_.reset();
    // The position in ports_ is the port number used elsewhere: S1 is port 0 with the record
    // wls-sms-0, S2 is port 1 with wls-sms-1. The names must match those given to attach_ports().
    ports_.push_back(std::make_unique<port>("S1"));
    ports_.push_back(std::make_unique<port>("S2"));
    service_ = std::make_unique<w3::SMS::Service>(store_, host_, driver_);
    service_->attach_ports({{"S1", &ports_[0]->em}, {"S2", &ports_[1]->em}});
    for (size_t i = 0; i < records.size(); ++i)
      zlb::configs::GetElement(store_, ("wls-sms-" + std::to_string(i)).c_str())->set(records[i].c_str());
    // Reads the records into the ports' settings, so it has to follow the loop that puts them
    // back.
    service_->update(false);
    // The old command set is replaced after its ports are gone and before the new ones register.
    // The strings are, in order, the answers to +GMI, +GMM, +CGMM, +GMR and +GSN.
    ids_ = std::make_unique<zt::qnv::WlsCommon::AtCommand::Commands>(
        zt::qnv::WlsCommon::AtCommand::identity{"Brandix", "Brandix Router 3G", "BR3G", "4.5.6", "SN0042"});
    save_ = zlb::callbacks::make(&save_, *this, &EmulatorCommands::save);
    for (auto& p : ports_) {
      ids_->register_on(p->em);
      // AT&W on either port reaches save() through this callback, and from there the service's
      // finalise(), which writes the records.
      p->em.register_write_callback(&save_);
      p->em.start();
      // Throws away whatever start() put on the line, so that the first command of a test sees its
      // own answer alone.
      p->take();
    }
  }
  void save() { service_->finalise(); }

  port& s1() { return *ports_[0]; }
  port& s2() { return *ports_[1]; }

  struct row {
    char const* in;
    std::string out;
  };
  // Rows run in order on one port, so a row sees the settings left by those above it. A mismatch
  // is reported with its command and the rest still run.
  void run(port& p, std::vector<row> const& rows) {
    for (row const& r : rows) EXPECT_EQ(p.at(r.in), r.out) << r.in;
  }

  zt::platform::testing::temp_root root_;
  // Declared before the service and the ports, so it is destroyed after them.
  zlb::configs::agent store_{"/nonexistent/sms", 1, 1000, false, false, false};
  recording_host host_;
  fake_driver driver_;
  std::vector<std::unique_ptr<port>> ports_;
  std::unique_ptr<w3::SMS::Service> service_;
  std::unique_ptr<zt::qnv::WlsCommon::AtCommand::Commands> ids_;
  zlb::callbacks::functor_0 save_;
  std::stringstream log_;
  std::streambuf* saved_ = nullptr;
};

// Covers the bare, "?", "=?" and "=value" forms, which are accepted command by command: +GMR
// answers bare and "=?" but refuses "?" and a value. +GCI takes one or two hexadecimal digits, yet
// still reads 00 after B5 and 7 were accepted, so the value is checked and not kept.
TEST_F(EmulatorCommands, IdentificationAndCompatibility) {
  run(s1(), {
                {"AT+GMI", "\r\nBrandix" + OK},
                {"AT+GMM", "\r\nBrandix Router 3G" + OK},
                {"AT+CGMM", "\r\nBR3G" + OK},
                {"AT+GMR", "\r\n4.5.6" + OK},
                {"AT+GMR?", ERROR},
                {"AT+GMR=?", "\r\n+GMR: \r\n" + OK},
                {"AT+GMR=1", ERROR},
                {"AT+GSN", "\r\nSN0042" + OK},
                {"AT+GCAP", "\r\n+GCAP: +CGSM" + OK},
                {"AT+GCAP=?", "\r\n+GCAP: \r\n" + OK},
                {"AT+FCLASS=0", OK},
                {"AT+FCLASS=1", ERROR},
                {"AT+FCLASS?", "\r\n+FCLASS: 0" + OK},
                {"AT+FCLASS=?", "\r\n+FCLASS: (0)\r\n" + OK},
                {"AT+FCLASS", ERROR},
                {"AT#CLS?", "\r\n#CLS: 0" + OK},
                {"AT#CLS=0", OK},
                {"AT+GCI=B5", OK},
                {"AT+GCI=7", OK},
                {"AT+GCI=X1", ERROR},
                {"AT+GCI=", ERROR},
                {"AT+GCI?", "\r\n+GCI: 00" + OK},
                {"AT+GCI=?", "\r\n+GCI: (00-FF)\r\n" + OK},
                // The banner ends the line: no OK.
                {"AT$RESET", "\r\nAT-Command Interpreter ready\r\n"},
                {"AT$RESET?", ERROR},
                {"AT$IDLETO=30", OK},
                {"AT$PADDST=1,2,3", OK},
                {"AT$AREG?", "\r\n$AREG: " + OK},
                {"AT$HOSTIF=?", "\r\n$HOSTIF: \r\n" + OK},
                {"AT$ACTIVE", OK},
            });
}

// A refused line must leave the settings untouched, which is why a query follows each group of
// refusals. An empty field keeps its value: after AT+CNMI=2,1 the line AT+CNMI=,2,2,1 gives
// 2,2,2,1,1, the leading 2 being the old one. In the same way AT+CSMP=49,,, keeps the 167 set
// before, whereas leaving the last two fields out altogether, as in 17,167, is refused.
TEST_F(EmulatorCommands, SmsSettingsAnswerAndRefuseMalformedForms) {
  run(s1(), {
                {"AT+CMGF=0", ERROR},
                {"AT+CMGF=", ERROR},
                {"AT+CMGF=1", OK},
                {"AT+CMGF?", "\r\n+CMGF: 1\r\n" + OK},
                {"AT+CMGF=?", "\r\n+CMGF: (1)\r\n" + OK},
                {"AT+CNMI?", "\r\n+CNMI: 0,0,0,0,1\r\n" + OK},
                {"AT+CNMI=?", "\r\n+CNMI: (0,1,2),(0,1,2),(0,2),(0,1),(1)\r\n" + OK},
                // bfr must be 1 or empty; bm 0 or 2; nothing changes.
                {"AT+CNMI=2,1,0,1,0", ERROR},
                {"AT+CNMI=2,1,1", ERROR},
                {"AT+CNMI=3", ERROR},
                {"AT+CNMI=2,X", ERROR},
                {"AT+CNMI=2,1,0,0,1,1", ERROR},
                {"AT+CNMI?", "\r\n+CNMI: 0,0,0,0,1\r\n" + OK},
                {"AT+CNMI=2,1", OK},
                {"AT+CNMI?", "\r\n+CNMI: 2,1,0,0,1\r\n" + OK},
                {"AT+CNMI=,2,2,1", OK},
                {"AT+CNMI?", "\r\n+CNMI: 2,2,2,1,1\r\n" + OK},
                {"AT+CSMP?", "\r\n+CSMP: 1,0,0,0\r\n" + OK},
                {"AT+CSMP=?", "\r\n+CSMP: (),(),(0),(0)\r\n" + OK},
                // Absolute validity period; pid and dcs missing; pid not 0.
                {"AT+CSMP=25,167,0,0", ERROR},
                {"AT+CSMP=17,167", ERROR},
                {"AT+CSMP=17,167,1,0", ERROR},
                {"AT+CSMP=17,256,0,0", ERROR},
                {"AT+CSMP?", "\r\n+CSMP: 1,0,0,0\r\n" + OK},
                {"AT+CSMP=17,167,0,0", OK},
                {"AT+CSMP?", "\r\n+CSMP: 17,167,0,0\r\n" + OK},
                {"AT+CSMP=49,,,", OK},
                {"AT+CSMP?", "\r\n+CSMP: 49,167,0,0\r\n" + OK},
                {"AT+CSCS?", "\r\n+CSCS: \"UTF-8\"\r\n" + OK},
                {"AT+CSCS=?", "\r\n+CSCS: (\"IRA\",\"UTF-8\")\r\n" + OK},
                {"AT+CSCS=\"UTF8\"", ERROR},
                {"AT+CSCS=UTF-8X", ERROR},
                {"AT+CSCS=\"GSM\"", ERROR},
                {"AT+CSCS=\"IRA\"", OK},
                {"AT+CSCS?", "\r\n+CSCS: \"IRA\"\r\n" + OK},
            });
  // The other port keeps its own settings.
  EXPECT_EQ(s2().at("AT+CNMI?"), "\r\n+CNMI: 0,0,0,0,1\r\n" + OK);
  EXPECT_EQ(s2().at("AT+CSCS?"), "\r\n+CSCS: \"UTF-8\"\r\n" + OK);
}

// The path of a sent message: AT+CMGS with a number brings the prompt, the text follows without
// being a command, Ctrl-Z (0x1a) queues it and answers with the reference, and pop_tx_message()
// takes it out as the sending side would.
TEST_F(EmulatorCommands, CmgsComposesAndQueuesWithItsReference) {
  EXPECT_EQ(s1().at("AT+CSMP=49,167,0,0"), OK);
  EXPECT_EQ(s1().at("AT+CMGS=\"+61400000001\""), "\r\n> ");
  // Sent with type(), because at() would add a CR and strip an echo. The echo that comes back
  // therefore includes the text and the Ctrl-Z.
  s1().type("Hello\x1a");
  EXPECT_EQ(s1().take(), "Hello\x1a\r\n+CMGS: 0\r\n" + OK);
  ws::TxMessage m;
  ASSERT_TRUE(service_->pop_tx_message(m));
  EXPECT_EQ(m.destinations, std::list<std::string>{"+61400000001"});
  EXPECT_EQ(m.text, "Hello");
  // Both this and the validity period follow from the first +CSMP value: 49 is 32 + 16 + 1, where
  // 32 asks for a status report and 16 says that a relative validity period, here 167, is present.
  EXPECT_TRUE(m.status_report_request);
  EXPECT_EQ(m.validity_period, 167);
  EXPECT_EQ(m.serial_port, 0);
  EXPECT_EQ(m.reference, 0);

  // ESC sends nothing and gives the reference back.
  EXPECT_EQ(s2().at("AT+CMGS=\"+1234\""), "\r\n> ");
  // Reference 0 went to the first port. After this ESC the next message on the second port gets 1,
  // so the counter is shared by the ports and the abandoned message has used up no number.
  s2().type("abc\x1b");
  EXPECT_EQ(s2().take(), "abc\x1b" + OK);
  EXPECT_FALSE(service_->pop_tx_message(m));
  EXPECT_EQ(s2().at("AT+CMGS=\"+1234\""), "\r\n> ");
  s2().type("x\x1a");
  EXPECT_EQ(s2().take(), "x\x1a\r\n+CMGS: 1\r\n" + OK);
  ASSERT_TRUE(service_->pop_tx_message(m));
  EXPECT_EQ(m.serial_port, 1);
  EXPECT_FALSE(m.status_report_request);
  // The second port still has the default first value of 1, without the 16 that announces a
  // validity period; -1 stands for none.
  EXPECT_EQ(m.validity_period, -1);

  // 257 characters still go; one more ends in ERROR and gives the reference back.
  EXPECT_EQ(s1().at("AT+CMGS=\"+1234\""), "\r\n> ");
  // The ERROR comes with the 258th character, without waiting for Ctrl-Z. The 257 characters that
  // follow get reference 2, so the overlong message did not consume it.
  s1().type(std::string(258, 'a'));
  EXPECT_EQ(s1().take(), std::string(258, 'a') + ERROR);
  EXPECT_FALSE(service_->pop_tx_message(m));
  EXPECT_EQ(s1().at("AT+CMGS=\"+1234\""), "\r\n> ");
  s1().type(std::string(257, 'b') + "\x1a");
  EXPECT_EQ(s1().take(), std::string(257, 'b') + "\x1a\r\n+CMGS: 2\r\n" + OK);
  ASSERT_TRUE(service_->pop_tx_message(m));
  EXPECT_EQ(m.text.size(), 257u);

  // The reference wraps after 255.
  for (int ref = 3; ref <= 256; ++ref) {
    s1().at("AT+CMGS=\"+1\"");
    s1().type("\x1a");
    EXPECT_EQ(s1().take(), "\x1a\r\n+CMGS: " + std::to_string(ref % 256) + "\r\n" + OK);
    ASSERT_TRUE(service_->pop_tx_message(m));
  }

  // The number has to be in closed quotes and consist of digits after an optional plus sign. A
  // lone "5" is refused although "+1" was accepted above. The "=?" and bare forms answer OK
  // without a prompt, so no message is begun.
  run(s1(), {
                {"AT+CMGS=\"5\"", ERROR},
                {"AT+CMGS=\"\"", ERROR},
                {"AT+CMGS=123", ERROR},
                {"AT+CMGS=\"+12", ERROR},
                {"AT+CMGS=\"12A4\"", ERROR},
                {"AT+CMGS=?", OK},
                {"AT+CMGS", OK},
            });
  EXPECT_FALSE(service_->pop_tx_message(m));
}

// Nothing is popped here, so the queue holds QUEUE_LIMIT messages when the last one is tried. The
// prompt still appears, and the refusal comes when Ctrl-Z tries to queue the text.
TEST_F(EmulatorCommands, CmgsAnswersErrorWhenTheQueueIsFull) {
  for (int i = 0; i < ws::Service::QUEUE_LIMIT; ++i) {
    s1().at("AT+CMGS=\"+1\"");
    s1().type("\x1a");
    s1().take();
  }
  EXPECT_EQ(s1().at("AT+CMGS=\"+1\""), "\r\n> ");
  s1().type("lost\x1a");
  EXPECT_EQ(s1().take(), "lost\x1a" + ERROR);
  // Composing is over: the next line is a command again.
  EXPECT_EQ(s1().at("AT+CMGF?"), "\r\n+CMGF: 1\r\n" + OK);
}

// In the record a to e are the five +CNMI values and f to i the four of +CSMP. The character set
// has no letter there.
TEST_F(EmulatorCommands, SettingsSurviveARestartOnlyAfterAtW) {
  EXPECT_EQ(s1().at("AT+CNMI=1,1"), OK);
  EXPECT_EQ(s1().at("AT+CSMP=17,100,0,0"), OK);
  EXPECT_EQ(s1().at("AT&W"), OK);
  EXPECT_EQ(std::string(zlb::configs::GetElement(store_, "wls-sms-0")->peek()),
            "a=1;b=1;c=0;d=0;e=1;f=17;g=100;h=0;i=0");
  // ATZ brings back what AT&W saved.
  EXPECT_EQ(s1().at("AT+CNMI=2,2"), OK);
  // Goes back to the saved 1,1 and not to the defaults, which would read 0,0.
  EXPECT_EQ(s1().at("ATZ"), OK);
  EXPECT_EQ(s1().at("AT+CNMI?"), "\r\n+CNMI: 1,1,0,0,1\r\n" + OK);
  // Changed without AT&W: lost at the restart.
  EXPECT_EQ(s1().at("AT+CNMI=2,2"), OK);
  EXPECT_EQ(s2().at("AT+CSCS=\"IRA\""), OK);
  // Neither the 2,2 on the first port nor the character set on the second was followed by AT&W, so
  // the new service must not know of them.
  open();
  EXPECT_EQ(s1().at("AT+CNMI?"), "\r\n+CNMI: 1,1,0,0,1\r\n" + OK);
  EXPECT_EQ(s1().at("AT+CSMP?"), "\r\n+CSMP: 17,100,0,0\r\n" + OK);
  EXPECT_EQ(s2().at("AT+CNMI?"), "\r\n+CNMI: 0,0,0,0,1\r\n" + OK);
  EXPECT_EQ(s2().at("AT+CSCS?"), "\r\n+CSCS: \"UTF-8\"\r\n" + OK);
}

// The older record wls-sms serves as the base for both ports, and a port's own record overrides it
// value by value. The second port states d=0 itself and so does not take the older d=1.
TEST_F(EmulatorCommands, AnOlderStoresIndicationsApplyToEveryPortUnderItsOwnRecord) {
  zlb::configs::GetElement(store_, "wls-sms")->set("f=1;a=1;b=1;d=1");
  zlb::configs::GetElement(store_, "wls-sms-1")->set("a=2;b=2;c=0;d=0;e=1;f=1;g=0;h=0;i=0");
  service_->update(false);
  EXPECT_EQ(s1().at("AT+CNMI?"), "\r\n+CNMI: 1,1,0,1,1\r\n" + OK);
  // The older store's values count as saved ones: ATZ returns to them and not to the built-in
  // defaults.
  EXPECT_EQ(s1().at("ATZ"), OK);
  EXPECT_EQ(s1().at("AT+CNMI?"), "\r\n+CNMI: 1,1,0,1,1\r\n" + OK);
  EXPECT_EQ(s2().at("AT+CNMI?"), "\r\n+CNMI: 2,2,0,0,1\r\n" + OK);
}

// A port's record read at a restart and written back; what lies outside
// -1..255 or is no number leaves a setting as it was, and an older store's
// indications of 0 or more come first.
TEST_F(EmulatorCommands, APortsRecordReadsBackInItsForm) {
  // older goes into wls-sms, record into wls-sms-0, and written is what finalise() then leaves in
  // wls-sms-0.
  struct row {
    char const* older;
    char const* record;
    char const* written;
  };
  // Third row: a blank before the number and letters after it are tolerated, so "2x" is 2, while
  // an empty value, 256, -2 and the overlong f leave the defaults. Fourth row: the later a wins,
  // and 4294967297 is out of range. The older record reads differently: there 4294967297, which is
  // 2^32 + 1, comes out as 1 and b=-1 is passed over. Last row: the port's own a=1 replaces the
  // older 3, while b=3 stays.
  const row rows[] = {
      {"", "a=2;b=3;c=2;d=1;e=0;f=255;g=-1;h=7;i=8", "a=2;b=3;c=2;d=1;e=0;f=255;g=-1;h=7;i=8"},
      {"", "", "a=0;b=0;c=0;d=0;e=1;f=1;g=0;h=0;i=0"},
      {"", "a= 2;b=2x;c=;d=256;e=-2;f=99999999999;g=+5;Z=1;h", "a=2;b=2;c=0;d=0;e=1;f=1;g=5;h=0;i=0"},
      {"", "a=1;a=3;i=4294967297", "a=3;b=0;c=0;d=0;e=1;f=1;g=0;h=0;i=0"},
      {"a=4294967297;b=-1;c=2;e=-99999999999999999999", "", "a=1;b=0;c=2;d=0;e=0;f=1;g=0;h=0;i=0"},
      {"a=3;b=3", "a=1", "a=1;b=3;c=0;d=0;e=1;f=1;g=0;h=0;i=0"},
  };
  for (row const& r : rows) {
    SCOPED_TRACE(std::string(r.older) + " / " + r.record);
    // Emptied before open(), which would otherwise carry the previous row's record over. The older
    // record of that row is still stored during open(), so the update() below must let go of its
    // values: the last row expects c=0 and e=1 after a row that gave 2 and 0.
    zlb::configs::GetElement(store_, "wls-sms-0")->set("");
    open();
    zlb::configs::GetElement(store_, "wls-sms")->set(r.older);
    zlb::configs::GetElement(store_, "wls-sms-0")->set(r.record);
    service_->update(false);
    service_->finalise();
    EXPECT_EQ(std::string(zlb::configs::GetElement(store_, "wls-sms-0")->peek()), r.written);
  }
}

// Listing and reading are answered from the cache, while deleting, selecting a store and the
// service centre address go to the module. SM holds messages 1 and 3, ME holds message 4.
TEST_F(EmulatorCommands, StoreCommandsOnThePortsStore) {
  driver_.fill({{1, pdu_hi}, {3, pdu_query}}, {{4, pdu_query}});
  driver_.answers["+CPMS=\"ME\""] = "\r\n+CPMS: 1,30,1,30,1,30";
  driver_.answers["+CPMS=\"SM\";+CMGD=3"] = "\r\n+CPMS: 2,30,2,30,2,30";
  driver_.answers["+CPMS=\"SM\";+CMGD=1,4"] = "\r\n+CPMS: 2,30,2,30,2,30";
  // The module answers both halves of the line. The first +CPMS answer belongs to the selection
  // put in front and is removed; the client gets the second.
  driver_.answers["+CPMS=\"SM\";+CPMS?"] = "\r\n+CPMS: 2,30,2,30,2,30\r\n+CPMS: \"SM\",2,30,\"SM\",2,30,\"SM\",2,30";
  driver_.answers["+CSCA?"] = "\r\n+CSCA: \"+61418706700\",145";
  std::string const hi = "\"+61412345678\",,\"21/03/03,10:20:30+08\"\r\nHi";
  std::string const query = "\"+61412345678\",,\"21/03/03,10:20:30+08\"\r\nQuery status";
  // Reading changes the status: message 3 is unread at the first +CMGR and read at the second, so
  // the unread list then shows message 1 alone and, asked again, nothing. An index with no message
  // answers a plain OK. Deleting message 3 also takes it out of the cache, since the next listing
  // lacks it.
  run(s1(), {
                {"AT+CPMS=\"XX\"", ERROR},
                {"AT+CPMS=", ERROR},
                {"AT+CPMS=?", "\r\n+CPMS: (\"SM\",\"ME\"),(\"SM\",\"ME\"),(\"SM\",\"ME\")\r\n" + OK},
                {"AT+CPMS?", "\r\n+CPMS: \"SM\",2,30,\"SM\",2,30,\"SM\",2,30\r\n" + OK},
                {"AT+CMGL=?", "\r\n+CMGL: (\"REC UNREAD\",\"REC READ\",\"STO UNSENT\",\"STO SENT\",\"ALL\")\r\n" + OK},
                {"AT+CMGL=\"STO SENT\"", OK},
                {"AT+CMGL=\"NEW\"", ERROR},
                {"AT+CMGR=99", OK},
                {"AT+CMGR=", ERROR},
                {"AT+CMGR=?", "\r\n" + OK},
                {"AT+CMGR=3", "\r\n+CMGR: \"REC UNREAD\"," + query + OK},
                {"AT+CMGR=3", "\r\n+CMGR: \"REC READ\"," + query + OK},
                {"AT+CMGL=\"REC UNREAD\"", "\r\n+CMGL: 1,\"REC UNREAD\"," + hi + OK},
                {"AT+CMGL=\"REC UNREAD\"", OK},
                {"AT+CMGL=\"ALL\"", "\r\n+CMGL: 1,\"REC READ\"," + hi + "\r\n+CMGL: 3,\"REC READ\"," + query + OK},
                {"AT+CMGD=?", "\r\n+CMGD: (),(0-4)\r\n" + OK},
                {"AT+CMGD=3,5", ERROR},
                {"AT+CMGD=", ERROR},
                // The selection's answer is not the client's.
                {"AT+CMGD=3", OK},
                {"AT+CMGL=\"ALL\"", "\r\n+CMGL: 1,\"REC READ\"," + hi + OK},
                {"AT+CSCA?", "\r\n+CSCA: \"+61418706700\",145\r\n" + OK},
                {"AT+CPMS=\"ME\"", "\r\n+CPMS: 1,30,1,30,1,30" + OK},
                {"AT+CMGL=\"ALL\"", "\r\n+CMGL: 4,\"REC UNREAD\"," + query + OK},
            });
  // The other port stays on SM, where flag 4 empties the cache.
  EXPECT_EQ(s2().at("AT+CMGD=1,4"), OK);
  EXPECT_EQ(s2().at("AT+CMGL=\"ALL\""), OK);
  // Deleting on SM has left ME alone. Message 4 is read by now because the +CMGL on ME listed it.
  EXPECT_EQ(s1().at("AT+CMGR=4"), "\r\n+CMGR: \"REC READ\"," + query + OK);
  // Deletions carry the port's store in the same line, so two ports on different stores do not
  // disturb each other. No +CMGL or +CMGR appears.
  std::vector<std::string> want = {"+CPMS=\"SM\";+CPMS?", "+CPMS=\"SM\";+CMGD=3", "+CSCA?", "+CPMS=\"ME\"",
                                   "+CPMS=\"SM\";+CMGD=1,4"};
  EXPECT_EQ(driver_.sent, want);
  // A module that is not ready: ERROR.
  driver_.ready = false;
  EXPECT_EQ(s1().at("AT+CSCA?"), ERROR);
  EXPECT_EQ(s1().at("AT+CMGD=4"), ERROR);
}

// With no listing cycle completed, the cache cannot tell an empty store from an unknown one, hence
// ERROR, where a filled cache answers OK for an index that is not there.
TEST_F(EmulatorCommands, StoreCommandsBeforeTheCacheIsFilledAnswerError) {
  run(s1(), {{"AT+CMGL=\"ALL\"", ERROR}, {"AT+CMGR=1", ERROR}});
}

TEST_F(EmulatorCommands, HostileCutThroughTextsNeverReachTheModule) {
  // Completes a listing of two empty stores, so the refusals below do not come from a cache that
  // was never filled.
  driver_.fill({}, {});
  // A line is split at each semicolon, even within quotes, and every part is checked by itself.
  // AT+CSCA="+614;+CFUN=0" thus begins with a part whose quote is not closed, which is refused.
  // AT+CMGD=1,"4" passes, and goes out as +CMGD=1,4 without the quotes because the command is put
  // together again from the parsed numbers.
  char const* hostile[] = {
      "AT+CSCA?;+CFUN=0",          // the second command is the emulator's, which refuses it
      "AT+CSCA=\"+614;+CFUN=0\"",  // a quote left open by the split
      "AT+CSCA=\"+614\";+CFUN=0",
      "AT+CSCA=+61400",            // unquoted
      "AT+CSCA=\"+61 400\"",
      "AT+CSCA=\"+61400\",145,1",
      "AT+CSCA=\"+61400\",1X",
      "AT+CSCA=\"+61400\"+CFUN",
      "AT+CSCA=?X",
      "AT+CSCA=",
      "AT+CSCA=  ",
      "AT+CSCAX",
      "AT+CSAS=0,+CFUN=0",
      "AT+CSAS=\"0\\\"",
      "AT+CPMS=\"SM\",\"ME\",\"SM\",\"ME\"",
      "AT+CPMS=\"SM\\\",\"ME\"",
      "AT+CPMS?X",
      "AT+CMGD=1,\"4\";+CFUN=0",
      "AT+CMGD=1X",
      "AT+CMGD=-1",
  };
  for (char const* h : hostile) {
    s1().at(h);
    // Looks at everything sent so far after each text, so the first failure names the text that
    // caused it.
    for (std::string const& c : driver_.sent) {
      EXPECT_EQ(c.find("CFUN"), std::string::npos) << h << " sent " << c;
      EXPECT_EQ(c.find_first_of("\r\n\\"), std::string::npos) << h << " sent " << c;
    }
  }
  // Only commands rebuilt from checked fields went out, each alone.
  std::vector<std::string> want = {"+CSCA?", "+CSCA=\"+614\"", "+CPMS=\"SM\";+CMGD=1,4"};
  EXPECT_EQ(driver_.sent, want);
  driver_.sent.clear();
  // An empty answer is still a success. The third command below has no entry, so the module's
  // error becomes ERROR and the rest of that line is not carried out.
  driver_.answers["+CSCA=\"+61418706700\",145"] = "";
  driver_.answers["+CSAS"] = "";
  run(s1(), {{"AT+CSCA=\"+61418706700\",145", OK}, {"AT+CSAS", OK}, {"AT+CSCA=\"12\";+CFUN=0", ERROR}});
  want = {"+CSCA=\"+61418706700\",145", "+CSAS", "+CSCA=\"12\""};
  EXPECT_EQ(driver_.sent, want);
}

// The second +CNMI value picks the form: 1 announces the store and index with +CMTI, 2 delivers
// the message itself with +CMT. The first value decides about keep: set for 2, clear for 1, and
// with 0 nothing is sent.
TEST_F(EmulatorCommands, ReceivedMessagesReachThePortsByTheirIndications) {
  service_->forward_serial_ = true;
  service_->set_default_policy(true);
  EXPECT_EQ(s1().at("AT+CNMI=2,1"), OK);
  EXPECT_EQ(s2().at("AT+CNMI=2,2"), OK);
  EXPECT_EQ(s2().at("AT+CSCS=\"IRA\""), OK);
  auto* m = new rx::RxSMS(rx::SMS_MEMORY_SM, 7, false);
  // The message is reference counted, so the deleter gives back the test's reference and does not
  // delete the object.
  std::unique_ptr<rx::RxSMS, void (*)(rx::RxSMS*)> release(m, [](rx::RxSMS* p) { p->DecrementReferenceCount(); });
  ASSERT_TRUE(m->ParsePdu(pdu_hi)) << "the test's PDU";
  EXPECT_FALSE(service_->process_received_sms(*m));
  std::vector<std::string> want = {"0 keep +CMTI: \"SM\",7",
                                   "1 keep +CMT: \"+61412345678\",,\"21/03/03,10:20:30+08\"|Hi"};
  EXPECT_EQ(host_.injected, want);
  host_.injected.clear();
  EXPECT_EQ(s1().at("AT+CNMI=1,1"), OK);
  EXPECT_EQ(s2().at("AT+CNMI=0,2"), OK);
  EXPECT_FALSE(service_->process_received_sms(*m));
  // The second port has mode 0, so its 2 in the next field brings no line at all.
  want = {"0 +CMTI: \"SM\",7"};
  EXPECT_EQ(host_.injected, want);
}

// A port's client changes its settings (on the serial loop's thread) while
// messages arrive (on the cellular loop's): the settings are read and
// written under one lock, which the thread checker sees.
TEST_F(EmulatorCommands, SettingsChangeWhileMessagesArrive) {
  service_->forward_serial_ = true;
  service_->set_default_policy(true);
  EXPECT_EQ(s1().at("AT+CNMI=2,2"), OK);
  // Fixes 2,2,0,0,1 as the state every ATZ in the client thread returns to, which makes the final
  // query independent of the timing.
  EXPECT_EQ(s1().at("AT&W"), OK);
  auto* m = new rx::RxSMS(rx::SMS_MEMORY_SM, 7, false);
  std::unique_ptr<rx::RxSMS, void (*)(rx::RxSMS*)> release(m, [](rx::RxSMS* p) { p->DecrementReferenceCount(); });
  ASSERT_TRUE(m->ParsePdu(pdu_hi)) << "the test's PDU";
  // This thread alone uses the first port until the join, so the settings inside the service are
  // what the two threads share.
  std::thread client([this] {
    for (int i = 0; i < 50; ++i) {
      s1().at(i % 2 ? "AT+CNMI=1,1,0,1" : "AT+CNMI=2,2,0,0");
      s1().at(i % 2 ? "AT+CSCS=\"IRA\"" : "AT+CSCS=\"UTF-8\"");
      s1().at("ATZ");
    }
  });
  for (int i = 0; i < 50; ++i) {
    service_->process_received_sms(*m);
    std::string pdu = "00069B0B911614325476F8" "12303001020380" "12303001020390" "00";
    // Made anew in each round, so that every report finds an entry waiting under 0x9B, the
    // reference that also stands in the PDU.
    std::map<int, ws::SMSTransmitMessageReference> pending{{0x9B, {0, 5}}};
    service_->ForwardCDSNotification(static_cast<int>(pdu.size()), pdu, pending);
  }
  client.join();
  // ATZ brought back what AT&W saved.
  EXPECT_EQ(s1().at("AT+CNMI?"), "\r\n+CNMI: 2,2,0,0,1\r\n" + OK);
  // How many lines came out, and in which form, depends on how the threads interleave, so no more
  // than their presence is checked.
  EXPECT_FALSE(host_.injected.empty());
}

// The ports on a serial loop of their own: a store command waits for the
// module off the loop, and the other port is answered meanwhile.
TEST_F(EmulatorCommands, AStoreCommandWaitsOffTheLoopWhileOtherPortsAreAnswered) {
  zlb::async::core loop(100);
  loop.start();
  service_->set_serial_loop(loop);
  driver_.answers["+CSCA?"] = "\r\n+CSCA: \"+61418706700\",145";
  driver_.answers["+CPMS=\"SM\";+CMGD=2"] = "\r\n+CPMS: 1,30,1,30,1,30";
  // Holds the loop's guard while it touches a port, because the loop's own thread works on the
  // same emulators. It returns what the function returns, which is why a step without a result
  // returns 0.
  auto on_loop = [&](auto f) {
    zlb::async::core::guard g(loop);
    return f();
  };
  // Polls for at most 2000 times 5 ms, about ten seconds, and must be called without the guard so
  // that the loop can go on.
  auto wait_for = [](auto done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  driver_.hold();
  // The echo, and no answer yet.
  EXPECT_EQ(on_loop([&] {
              s1().type("AT+CSCA?;+CFUN=0\r");
              return s1().take();
            }),
            "AT+CSCA?;+CFUN=0\r");
  ASSERT_TRUE(wait_for([&] { return driver_.waiting_for_module(); }));
  // Getting the guard and an answer here while the module is held shows that the loop is not
  // blocked by the first port's request.
  EXPECT_EQ(on_loop([&] { return s2().at("AT+CMGF?"); }), "\r\n+CMGF: 1\r\n" + OK);
  // Typed while waiting: ignored.
  EXPECT_EQ(on_loop([&] {
              s1().type("AT\r");
              return s1().take();
            }),
            "AT\r");
  driver_.release();
  std::string const want = "\r\n+CSCA: \"+61418706700\",145\r\n" + OK;
  EXPECT_TRUE(wait_for([&] { return on_loop([&] { return s1().line.find(want) != std::string::npos; }); }))
      << on_loop([&] { return s1().line; });
  on_loop([&] { return s1().take(); });
  EXPECT_EQ(on_loop([&] { return s1().at("AT+CMGF?"); }), "\r\n+CMGF: 1\r\n" + OK);

  // The port closes while the module answers: nothing more reaches it.
  driver_.hold();
  on_loop([&] {
    s1().type("AT+CMGD=2\r");
    return 0;
  });
  ASSERT_TRUE(wait_for([&] { return driver_.waiting_for_module(); }));
  // Stopped on the loop while the request is still held, and the echo is taken away, so that
  // anything found later must have come from the late answer.
  on_loop([&] {
    s1().em.stop();
    return s1().take();
  });
  driver_.release();
  // Follows release(), since a request that is still held could not return from the driver.
  service_->stop_requests();
  EXPECT_EQ(on_loop([&] { return s1().take(); }), "");
  std::vector<std::string> want_sent = {"+CSCA?", "+CPMS=\"SM\";+CMGD=2"};
  // The deletion did reach the module; closing the port only keeps its answer from the line.
  EXPECT_EQ(driver_.sent, want_sent);
}

}  // namespace
