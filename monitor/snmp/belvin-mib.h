// The product's own MIB objects: identity, health, the cellular link, the
// serial ports and the digital inputs and outputs, bound to their owners' values under the
// product prefix; and the notifications the monitor core and the digital-I/O
// service send through the agent ("tempTrap", "gpioTrap").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "monitor/cellular/wls-3g-manager.h"
#include "monitor/serial/serial-snmp.h"
#include "monitor/service-links.h"
#include "monitor/snmp/service.h"
#include "monitor/system/gpio-snmp.h"
#include "zlb/snmp/templates.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::snmp {

// An OCTET STRING over a text that does not change while the objects live.
class std_string_ro_handler {
 public:
  explicit std_string_ro_handler(const std::string& text) : text_(text) {}
  const char* mib_get() const { return text_.data(); }
  unsigned char const* data() const { return reinterpret_cast<unsigned char const*>(text_.data()); }
  unsigned length() const { return static_cast<unsigned>(text_.size()); }

 private:
  const std::string& text_;
};

// TimeTicks since a start time (seconds of uptime, 0: not running), plus
// accumulated seconds when the owner gives them; held at the 32-bit limit.
class uptime_ro_handler {
 public:
  explicit uptime_ro_handler(unsigned long const& start) : start_(start) {}
  void accumulated(unsigned long const* seconds) { accumulated_ = seconds; }
  std::uint32_t const* mib_get();
  unsigned char const* data() { return reinterpret_cast<unsigned char const*>(mib_get()); }
  unsigned length() const { return sizeof result_; }

 private:
  unsigned long const& start_;
  unsigned long const* accumulated_ = nullptr;
  std::uint32_t result_ = 0;
};

// An INTEGER over a value another thread stores: read once per request.
class atomic_int_ro_handler {
 public:
  explicit atomic_int_ro_handler(std::atomic<int> const& value) : value_(value) {}
  unsigned char const* data() {
    result_ = static_cast<std::int32_t>(value_.load());
    return reinterpret_cast<unsigned char const*>(&result_);
  }
  unsigned length() const { return sizeof result_; }

 private:
  std::atomic<int> const& value_;
  std::int32_t result_ = 0;
};

// A value its owner gives at each request: an INTEGER (or an enumeration),
// TimeTicks or an OCTET STRING, kept until the library has copied it.
class int_reader_handler {
 public:
  using reader = std::function<std::int32_t()>;
  explicit int_reader_handler(reader const& read) : read_(read) {}
  unsigned char const* data() {
    result_ = read_();
    return reinterpret_cast<unsigned char const*>(&result_);
  }
  unsigned length() const { return sizeof result_; }

 private:
  reader read_;
  std::int32_t result_ = 0;
};

class ticks_reader_handler {
 public:
  // Seconds.
  using reader = std::function<unsigned long long()>;
  explicit ticks_reader_handler(reader const& read) : read_(read) {}
  unsigned char const* data();
  unsigned length() const { return sizeof result_; }

 private:
  reader read_;
  std::uint32_t result_ = 0;
};

class string_reader_handler {
 public:
  using reader = std::function<std::string()>;
  explicit string_reader_handler(reader const& read) : read_(read) {}
  unsigned char const* data() {
    result_ = read_();
    return reinterpret_cast<unsigned char const*>(result_.data());
  }
  unsigned length() const { return static_cast<unsigned>(result_.size()); }

 private:
  reader read_;
  std::string result_;
};

// The cellular manager's observations for the cellular objects: one copy
// serves every object read within a second of it, so that a walk pauses the
// cellular loop once, not once per object (the driver polls the module far
// less often). Read only by the agent's thread.
class cellular_observations {
 public:
  explicit cellular_observations(wls_3g::manager& m) : manager_(m) {}
  wls_3g::manager::observed const& get();

 private:
  wls_3g::manager& manager_;
  wls_3g::manager::observed copy_;
  bool taken_ = false;
  std::chrono::nanoseconds taken_at_{};
};

using string_scalar = zlb::snmp::mib::scalar<const std::string, ASN_OCTET_STR, true, std_string_ro_handler>;
using int_scalar = zlb::snmp::mib::scalar<std::atomic<int> const, ASN_INTEGER, true, atomic_int_ro_handler>;
using int_reader_scalar =
    zlb::snmp::mib::scalar<int_reader_handler::reader const, ASN_INTEGER, true, int_reader_handler>;
using ticks_reader_scalar =
    zlb::snmp::mib::scalar<ticks_reader_handler::reader const, ASN_TIMETICKS, true, ticks_reader_handler>;
using string_reader_scalar =
    zlb::snmp::mib::scalar<string_reader_handler::reader const, ASN_OCTET_STR, true, string_reader_handler>;

class BelvinMIB : public MibVariables {
 public:
  // Registers every object; in the agent thread, between the library's
  // agent and MIB initialisation and its start.
  explicit BelvinMIB(arena& a);
  ~BelvinMIB() override;
  BelvinMIB(const BelvinMIB&) = delete;
  BelvinMIB& operator=(const BelvinMIB&) = delete;

  // The cellular objects there are.
  static constexpr unsigned CELLULAR_OBJECTS = 14;

 private:
  // Copied once: the factory data and the build do not change.
  std::string model_name;
  std::string serial_number;
  string_scalar model_scalar;
  string_scalar serial_scalar;
  std::string firmware_release;
  string_scalar firmware_scalar;
  int_scalar post_scalar;
  int_scalar temp_scalar;
  // Null on a unit without a cellular manager.
  std::unique_ptr<zlb::snmp::mib::scalar_base> cellular[CELLULAR_OBJECTS];
  std::unique_ptr<cellular_observations> observations;
  void create_cellular_objects(wls_3g::manager& m);
  serial::snmp::table_handler serial_handler;
  zlb::snmp::mib::table<serial::snmp::table_handler> serial_table;
  // Null on a unit without digital I/O.
  std::unique_ptr<gpio::snmp::inputs_table_handler> inputs_handler;
  std::unique_ptr<zlb::snmp::mib::table<gpio::snmp::inputs_table_handler>> inputs_table;
  std::unique_ptr<gpio::snmp::outputs_table_handler> outputs_handler;
  std::unique_ptr<zlb::snmp::mib::table<gpio::snmp::outputs_table_handler>> outputs_table;
};

// The notifications of the monitor core and the digital-I/O service, sent
// only while the agent serves; their senders have counted them against the
// SNMP limiter.
class ProductTraps : public snmp_temperature_trap, public gpio_trap_sender, public wls_3g::wls_trap_sender {
 public:
  explicit ProductTraps(Service& agent) : agent_(agent) {}
  void send_temperature_trap(int millidegrees) override;
  void generate_trap(gpio::point& point, int index) override;
  // "wlsTrap": the cellular state, its five variables in this order.
  void send_wls_trap(long circuit, long rssi, long packet_state, long csd_state, long packet) override;

 private:
  void Send(std::shared_ptr<zlb::snmp::mib::trap> t);
  Service& agent_;
};

// Gives the agent the product's objects and the central service the
// notification senders.
void AttachProductMib(arena& a, service_links& links, ProductTraps& traps);

}  // namespace zt::qnv::snmp
