// One interface record: its settings element and its traffic totals.
#include "monitor/network/interface-data.h"

#include <vector>

#include "monitor/network/interface-probe.h"
#include "zlb/configs/field-table.h"

namespace zt::qnv::interface {

namespace {

// Carries one interface's settings between its stored element and its fields, and its traffic
// totals from the kernel probe into the counters. Reading and writing share the table that fields
// builds, so a key follows one definition both ways. The totals change only under the record's
// lock, while posted events are gathered in an atomic word without it.
constexpr std::size_t MAX_DEVICE_NAME = 15;

}  // namespace

// Bits outside these five add no letter: 0x82 gives "AE", and 0 gives an empty string.
std::string event_letters(unsigned long events) {
  std::string out;
  if (events & event_record::EVENT_STATE) out += 'S';
  if (events & event_record::EVENT_ADDRESS) out += 'A';
  if (events & event_record::EVENT_NETMASK) out += 'M';
  if (events & event_record::EVENT_GATEWAY) out += 'G';
  if (events & event_record::EVENT_EXTERNAL) out += 'E';
  return out;
}

// The element's key uses the label member, which the class declares earlier, so a null label has
// already become empty there.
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
  // The reading goes into a local first, so a failed one leaves all four totals as they were.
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

// A value that is not whole keeps its field.
zlb::configs::field_table data::fields() {
  using namespace zlb::configs;
  return {whole_number('m', mode, MODES), whole_flag('d', use_dns),     whole_address('i', address),
          whole_address('n', netmask),   whole_address('g', gateway), whole_number('t', mtu, MTUS)};
}

void data::update() {
  zlb::configs::field_table table = fields();
  // One the registry does not configure takes only its name-server use.
  if (!configurable) std::erase_if(table, [](const zlb::configs::field& f) { return f.letter != 'd'; });
  zlb::configs::read_fields(element, table);
}

// All six keys are written even when the interface is not configurable, although update would then
// take back only d.
void data::finalise() { zlb::configs::write_fields(element, fields()); }

// Posting 0x01 and then 0x02 before the bits are taken leaves 0x03, so neither is lost.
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
