// Test doubles of the cellular manager: a product with SIM holders, a SIM
// switch, a signal LED and module power that record what was done to them,
// and a radio module on pseudo-terminals under the unit root that answers
// the detach commands and records each line with the simulated time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hardware/mixins.h"
#include "hardware/modem.h"
#include "platform/clock.h"
#include "platform/testing/temp-root.h"

namespace zt::qnv::wls_3g::testing {

// Reads the platform clock at each call, so the value follows whichever clock a test has
// installed. The cast rounds down: 1999 microseconds read as 1.
inline long long sim_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(zt::platform::current_clock().monotonic()).count();
}

class recording_led : public zthw::Leds::LEDInterface {
 public:
  bool SupportsMode(unsigned char) override { return true; }
  void Mode(unsigned char mode) override {
    std::lock_guard<std::mutex> l(lock);
    modes.push_back(mode);
  }
  // Copies and clears under one lock, so a mode set from another thread lands in exactly one batch
  // and none is lost between two calls.
  std::vector<int> taken() {
    std::lock_guard<std::mutex> l(lock);
    std::vector<int> out = modes;
    modes.clear();
    return out;
  }
  std::mutex lock;
  std::vector<int> modes;
};

class fake_board : public zthw::Modems::QNV, public zthw::Mixin::SimSupport, public zthw::Mixin::ReadSimSwitch {
 public:
  explicit fake_board(unsigned sims) : sims_(sims) {}
  bool Init() override { return true; }
  void Close() override {}
  zthw::Leds::LEDInterface* StatusLED() override { return &status; }
  zthw::Leds::LEDInterface* SignalLED() override { return &signal; }
  void PowerOnModule() override { note("power on"); }
  void PowerOffModule() override { note("power off"); }
  bool ModulePower() override { return false; }
  bool ReadConfigResetSwitch() override { return false; }
  void LANPowerControl(bool) override {}
  unsigned SerialCount() const override { return 1; }
  zthw::Serial::HWSerialPort* SerialPort(unsigned) override { return nullptr; }
  zthw::Serial::HWSerialPort* SerialPortByDeviceName(std::string const&) override { return nullptr; }
  zthw::Serial::HWSerialPort* SerialPortByDisplayName(std::string const&) override { return nullptr; }
  unsigned SimCount() const override { return sims_; }
  // The selection is noted before it is checked, so a refused one shows in the record too. The
  // index counts from 0 and the note from 1: Sim(0) records "select sim 1". On refusal the earlier
  // selection stays.
  bool Sim(unsigned char index) override {
    note("select sim " + std::to_string(index + 1));
    if (refuse || index >= sims_) return false;
    selected.store(index);
    return true;
  }
  unsigned char Sim() const override { return selected.load(); }
  bool ReadSimSwitchCurrent() override { return false; }
  // A press is reported once: reading it also clears it, in one atomic step.
  bool ReadSimSwitchStored() override { return pressed.exchange(false); }

  void note(std::string const& what) {
    std::lock_guard<std::mutex> l(lock);
    calls.push_back(what);
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> l(lock);
    std::vector<std::string> out = calls;
    calls.clear();
    return out;
  }

  recording_led status, signal;
  std::atomic<unsigned char> selected{0};
  std::atomic<bool> pressed{false};
  bool refuse = false;
  std::mutex lock;
  std::vector<std::string> calls;

 private:
  unsigned sims_;
};

// The module's serial functions at /dev/ttyUSB<n>, named by their hsotype
// files. The application port answers AT, +CPAS, +CFUN=0 and +CFUN?.
class module_double {
 public:
  struct line {
    long long at;
    std::string text;
  };

  // Keeps a reference to the root, which must outlive this object because the destructor still
  // removes the links under it.
  module_double(zt::platform::testing::temp_root& root, std::vector<std::pair<int, std::string>> functions)
      : root_(root) {
    std::filesystem::create_directories(root_("/dev"));
    for (auto const& [n, function] : functions) {
      port p;
      p.n = n;
      p.function = function;
      if (::openpty(&p.master, &p.slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
      // Raw mode keeps the terminal from echoing answers back to the master, where serve() would
      // take them for commands, and from turning their carriage returns into newlines.
      termios t;
      ::tcgetattr(p.slave, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(p.slave, TCSANOW, &t);
      ::fcntl(p.master, F_SETFL, O_NONBLOCK);
      // ttyname() returns a static buffer that the next port's call overwrites, so the name is
      // copied into the port here.
      p.device = ::ttyname(p.slave);
      ports_.push_back(p);
    }
    present(true);
    // Started last: serve() walks ports_ without a lock, so the vector must not grow once the
    // thread runs.
    thread_ = std::thread([this] { serve(); });
  }
  ~module_double() {
    // The thread is stopped and joined before the descriptors are closed, so that serve() never
    // polls a closed one.
    stop_.store(true);
    thread_.join();
    present(false);
    for (auto& p : ports_) {
      ::close(p.master);
      ::close(p.slave);
    }
  }

  // The ports exist only while the module is present.
  void present(bool on) {
    for (auto& p : ports_) {
      const std::string link = root_("/dev/ttyUSB" + std::to_string(p.n));
      const std::string dir = "/sys/class/tty/ttyHS" + std::to_string(p.n);
      std::error_code ec;
      // Old entries go first in both directions, because create_symlink() fails on an existing
      // name; present(true) can thus be called twice. The pseudo-terminals stay open, so a
      // descriptor opened earlier outlives the link.
      std::filesystem::remove(link, ec);
      std::filesystem::remove_all(root_(dir), ec);
      if (!on) continue;
      std::filesystem::create_symlink(p.device, link);
      std::filesystem::create_directories(root_(dir));
      root_.write(dir + "/hsotype", p.function + "\n");
    }
  }

  std::vector<line> lines() {
    std::lock_guard<std::mutex> l(lock_);
    return lines_;
  }
  // The lines read that are the text, once at least `expected` have come
  // (or a minute has passed): lines still on their way are waited for, and
  // any more than expected already there show.
  int count(std::string const& text, int expected) {
    auto counted = [&] {
      int n = 0;
      for (auto const& l : lines()) n += l.text == text;
      return n;
    };
    // The deadline is in real time, unlike the stamps on the lines, so a test that replaces the
    // platform clock does not change how long this waits.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (counted() < expected && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return counted();
  }

  // While set, lines are still recorded but get no answer.
  std::atomic<bool> silent{false};
  // The activity status +CPAS reports.
  std::atomic<int> cpas{0};

 private:
  struct port {
    int n;
    std::string function;
    // The slave is held open here as well, so the master sees no hangup when the other side closes
    // its own descriptor.
    int master = -1, slave = -1;
    std::string device, incoming;
  };

  void serve() {
    while (!stop_.load()) {
      std::vector<pollfd> fds;
      for (auto& p : ports_) fds.push_back({p.master, POLLIN, 0});
      // The 5 ms limit bounds how long a stop request goes unnoticed while the ports are quiet.
      if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
      for (size_t i = 0; i < ports_.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        port& p = ports_[i];
        char buffer[256];
        ssize_t n = ::read(p.master, buffer, sizeof buffer);
        if (n <= 0) continue;
        p.incoming.append(buffer, static_cast<size_t>(n));
        size_t cr;
        // A read can end in the middle of a command, so bytes wait in the port until a carriage
        // return comes: "AT+CP" and then "AS\rAT\r" give "AT+CPAS" and "AT". The text is compared
        // whole, so a newline after the return would become part of the next line.
        while ((cr = p.incoming.find('\r')) != std::string::npos) {
          std::string text = p.incoming.substr(0, cr);
          p.incoming.erase(0, cr + 1);
          {
            std::lock_guard<std::mutex> l(lock_);
            lines_.push_back({sim_ms(), text});
          }
          // Checked after recording, so count() also sees lines sent to the other ports or while
          // silent.
          if (silent.load() || p.function != "Application") continue;
          std::string out;
          if (text == "AT+CPAS")
            out = "\r\n+CPAS: " + std::to_string(cpas.load()) + "\r\n\r\nOK\r\n";
          else if (text == "AT+CFUN=0") {
            cfun_ = 0;
            out = "\r\nOK\r\n";
          } else if (text == "AT+CFUN?")
            out = "\r\n+CFUN: " + std::to_string(cfun_) + "\r\n\r\nOK\r\n";
          else
            out = "\r\nOK\r\n";
          (void)!::write(p.master, out.data(), out.size());
        }
      }
    }
  }

  zt::platform::testing::temp_root& root_;
  std::vector<port> ports_;
  // Touched only by the serving thread, hence neither atomic nor locked. AT+CFUN=0 is the one
  // command that changes it.
  int cfun_ = 1;
  std::mutex lock_;
  std::vector<line> lines_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zt::qnv::wls_3g::testing
