// One interface record: its settings element and its traffic totals.
#include "monitor/network/interface-data.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "monitor/network/interface-probe.h"
#include "zlb/configs/field-table.h"
#include "zlb/configs/tokenise.h"

namespace zt::qnv::interface {

namespace {

constexpr const char* SETTINGS_FORMAT = "m=%d;d=%d;i=%s;n=%s;g=%s;t=%d";
constexpr std::size_t MAX_DEVICE_NAME = 15;

// A whole decimal int; false for anything else.
bool parse_int(const char* text, int& out) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

std::string event_letters(unsigned long events) {
  std::string out;
  if (events & event_record::EVENT_STATE) out += 'S';
  if (events & event_record::EVENT_ADDRESS) out += 'A';
  if (events & event_record::EVENT_NETMASK) out += 'M';
  if (events & event_record::EVENT_GATEWAY) out += 'G';
  if (events & event_record::EVENT_EXTERNAL) out += 'E';
  return out;
}

data::data(zlb::configs::agent& store, int id_, const char* label_, const char* device_, interface_class cls,
           bool configurable_, const std::atomic<probe*>* kernel, const char* element_key)
    : id(id_),
      label(label_ != nullptr ? label_ : ""),
      device(device_ != nullptr ? device_ : ""),
      if_class(cls),
      configurable(configurable_),
      element(store, element_key != nullptr ? std::string(element_key) : std::string(ELEMENT_PREFIX) + label, ""),
      kernel_(kernel) {}

int data::service_state() const {
  if (!active) return 0;
  return link_up.load() == 1 ? 1 : 2;
}

void data::UpdateCounters() {
  zlb::os::mutex_guard g(lock);
  if (link_up.load() != 1 || kernel_ == nullptr) return;
  device_counters c;
  if (!kernel_->load()->counters(device, c)) return;
  rx_bytes.Set(c.rx_bytes);
  rx_packets.Set(c.rx_packets);
  tx_bytes.Set(c.tx_bytes);
  tx_packets.Set(c.tx_packets);
}

void data::clear_counters() {
  zlb::os::mutex_guard g(lock);
  rx_packets = Counter64BitSetFrom32Bit();
  tx_packets = Counter64BitSetFrom32Bit();
  rx_bytes = Counter64BitSetFrom32Bit();
  tx_bytes = Counter64BitSetFrom32Bit();
}

void data::update() {
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(element, ';', value, next, 0)) {
    int number;
    switch (key) {
      case 'd':
        if (parse_int(value, number)) use_dns = number != 0;
        break;
      case 'm':
        if (configurable && parse_int(value, number)) mode = number;
        break;
      case 't':
        if (configurable && parse_int(value, number)) mtu = number;
        break;
      case 'i':
        if (configurable) parse_dotted(value, address);
        break;
      case 'n':
        if (configurable) parse_dotted(value, netmask);
        break;
      case 'g':
        if (configurable) parse_dotted(value, gateway);
        break;
      default:
        break;
    }
  }
}

void data::finalise() {
  element.formatted_set(SETTINGS_FORMAT, mode, use_dns ? 1 : 0, address.get_address_str().c_str(),
                        netmask.get_address_str().c_str(), gateway.get_address_str().c_str(), mtu);
}

void data::post_events(unsigned bits) { posted_events.fetch_or(bits); }

bool parse_dotted(const char* text, zlb::tcpip::address& out) { return zlb::configs::read_dotted(text, out); }

bool valid_device_name(const std::string& name) {
  if (name.empty() || name.size() > MAX_DEVICE_NAME) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace zt::qnv::interface
