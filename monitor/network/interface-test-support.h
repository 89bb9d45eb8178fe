// Test helpers of the interface registry: a kernel whose devices, flags,
// addresses and counters the test sets, and which counts how often it was
// asked.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "hardware/modem.h"
#include "monitor/network/interface-probe.h"

namespace zt::qnv::interface::testing {

class fake_kernel : public probe {
 public:
  struct device {
    bool exists = true;
    unsigned flags = 0;
    std::uint32_t address = 0;
    std::uint32_t destination = 0;
    std::uint32_t netmask = 0;
    device_counters counters;
  };

  static constexpr unsigned UP = LINK_FLAGS;

  bool begin() override {
    std::lock_guard<std::mutex> g(lock_);
    ++begins_;
    return socket_ok_;
  }
  void end() override {}
  void read(const std::string& name, bool full, device_reading& out) override {
    std::lock_guard<std::mutex> g(lock_);
    out = device_reading{};
    auto it = devices_.find(name);
    if (it == devices_.end() || !it->second.exists) return;
    const device& d = it->second;
    out.flags_ok = true;
    out.flags = d.flags;
    out.address = d.address;
    if (d.flags & POINT_TO_POINT) out.destination = d.destination;
    if (full) out.netmask = d.netmask;
  }
  bool counters(const std::string& name, device_counters& out) override {
    std::lock_guard<std::mutex> g(lock_);
    auto it = devices_.find(name);
    if (it == devices_.end() || !it->second.exists) return false;
    out = it->second.counters;
    return true;
  }

  // The device as it is now (created when missing).
  void set(const std::string& name, const device& d) {
    std::lock_guard<std::mutex> g(lock_);
    devices_[name] = d;
  }
  device get(const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    return devices_[name];
  }
  void socket_fails(bool fails) {
    std::lock_guard<std::mutex> g(lock_);
    socket_ok_ = !fails;
  }
  // How many evaluations asked the kernel.
  int begins() {
    std::lock_guard<std::mutex> g(lock_);
    return begins_;
  }

 private:
  std::mutex lock_;
  std::map<std::string, device> devices_;
  bool socket_ok_ = true;
  int begins_ = 0;
};

// A product that records the LAN port's power switching and has nothing else.
class recording_board : public zthw::Modems::QNV {
 public:
  bool Init() override { return true; }
  void Close() override {}
  zthw::Leds::LEDInterface* StatusLED() override { return nullptr; }
  zthw::Leds::LEDInterface* SignalLED() override { return nullptr; }
  void PowerOnModule() override {}
  void PowerOffModule() override {}
  bool ModulePower() override { return false; }
  bool ReadConfigResetSwitch() override { return false; }
  void LANPowerControl(bool on) override {
    std::lock_guard<std::mutex> g(lock_);
    calls_ += on ? "on " : "off ";
  }
  unsigned SerialCount() const override { return 0; }
  zthw::Serial::HWSerialPort* SerialPort(unsigned) override { return nullptr; }
  zthw::Serial::HWSerialPort* SerialPortByDeviceName(std::string const&) override { return nullptr; }
  zthw::Serial::HWSerialPort* SerialPortByDisplayName(std::string const&) override { return nullptr; }

  // "on " or "off " for each call.
  std::string calls() {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }

 private:
  std::mutex lock_;
  std::string calls_;
};

// A child that runs until it is signalled, standing in for an outside
// daemon (a DHCP client, the DNS forwarder) whose pid file the registry reads.
inline pid_t start_daemon() {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The signal that ended the child within a few seconds; 0 when it did not
// end by a signal (it is then killed).
inline int ended_by(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return 0;
}

// Host-order IPv4 from its parts.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

}  // namespace zt::qnv::interface::testing
