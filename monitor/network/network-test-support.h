// Test helpers of the firewall and the router: a service whose unit has the
// WAN port, interfaces whose state the test sets, settings applied to the
// store as the configuration passes would read them, and golden files of
// settings in and command lines out.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/network/registry-fixture.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv::network::testing {

using namespace zt::qnv::interface::testing;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

class network_fixture : public registry_fixture {
 protected:
  network_fixture() {
    factory(FactoryConfig::FEATURE_TEMPERATURE_SENSORS | FactoryConfig::FEATURE_WAN_PORT);
    rebuild();
  }

  zlb::configs::agent& store() { return s->get_arena().store; }
  arena& units() { return s->get_arena(); }

  // The kernel's view of an interface as the registry last read it.
  void set_interface(int id, bool up, const char* address, const char* netmask, bool active = true) {
    zlb::os::mutex_guard g(registry().get_lock());
    interface::data* d = registry().find_interface(static_cast<interface::interfaces>(id));
    ASSERT_NE(d, nullptr) << "interface " << id;
    d->active = active;
    d->link_up.store(up ? 1 : 0);
    interface::parse_dotted(address, d->current_address);
    interface::parse_dotted(netmask, d->current_netmask);
  }

  // Stored values put in as the passes read them: what exists gets its
  // value, then the counts create the list entries, which get theirs, and
  // the managers parse everything. Lines: "key value"; '#' comments and
  // lines beginning with '@' (the caller's own) are skipped.
  template <typename Update>
  void apply_settings(const std::string& text, Update update) {
    auto lines = split_lines(text);
    auto put = [&](bool last) {
      for (const auto& line : lines) {
        if (line.empty() || line[0] == '#' || line[0] == '@') continue;
        auto space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        zlb::configs::element* e = store().get(key);
        if (e == nullptr) {
          ASSERT_FALSE(last) << "no element " << key;
          continue;
        }
        e->set(value);
      }
    };
    put(false);
    update(false);
    put(true);
    update(true);
  }

  // A registered interface's routing: up or down, its peer (null: none),
  // whether it routes by device.
  void set_route(int id, bool up, const char* peer, bool by_device = false) {
    zlb::os::mutex_guard g(registry().get_lock());
    interface::data* d = registry().find_interface(static_cast<interface::interfaces>(id));
    ASSERT_NE(d, nullptr) << "interface " << id;
    d->link_up.store(up ? 1 : 0);
    d->route_by_device = by_device;
    if (peer != nullptr)
      interface::parse_dotted(peer, d->peer_address);
    else
      d->peer_address.invalidate();
  }

  // The lines "@register ID LABEL DEVICE CLASS" of a settings text.
  void apply_registrations(const std::string& text) {
    for (const auto& line : split_lines(text)) {
      std::istringstream words(line);
      std::string tag, label, device;
      int id = 0, cls = 0;
      if (!(words >> tag) || tag != "@register") continue;
      words >> id >> label >> device >> cls;
      registry().register_interface(id, label.c_str(), device.c_str(), static_cast<interface::interface_class>(cls),
                                    false);
    }
  }

  // The interfaces' state in a settings text:
  //   @interface ID up|down|inactive ADDRESS NETMASK
  //   @route ID up|down PEER|- [device]
  //   @extra ID ADDRESS
  //   @alias ID DEVICE up|down
  void apply_interfaces(const std::string& text) {
    for (const auto& line : split_lines(text)) {
      std::istringstream words(line);
      std::string tag, a, b, c;
      int id = 0;
      words >> tag >> id >> a >> b >> c;
      if (tag == "@interface") {
        set_interface(id, a == "up", b.c_str(), c.c_str(), a != "inactive");
      } else if (tag == "@route") {
        set_route(id, a == "up", b == "-" ? nullptr : b.c_str(), c == "device");
      } else if (tag == "@extra" || tag == "@alias") {
        zlb::os::mutex_guard g(registry().get_lock());
        interface::data* d = registry().find_interface(static_cast<interface::interfaces>(id));
        ASSERT_NE(d, nullptr) << line;
        if (tag == "@alias") {
          d->alias_device = a;
          d->alias_link_up = b == "up" ? 1 : 0;
        } else {
          zlb::tcpip::address extra;
          interface::parse_dotted(a.c_str(), extra);
          d->extra_addresses.push_back(extra);
        }
      }
    }
  }

  // Compares lines with a golden file of the module's test data; with
  // ZT_UPDATE_GOLDEN=1 in the environment the file is written instead.
  void expect_golden(const std::string& name, const std::vector<std::string>& lines) {
    std::string path = std::string(ZT_TESTDATA) + "/" + name;
    std::string got;
    for (const auto& l : lines) got += l + "\n";
    if (const char* update = std::getenv("ZT_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
      std::ofstream(path, std::ios::binary) << got;
      return;
    }
    EXPECT_EQ(got, read_file(path)) << "golden file " << name;
  }
};

// An entry type's validation: from a record, the code and the match bits
// left (entries without a match: any).
struct validation_case {
  const char* record;
  int code;
  int bits_after;
};

template <typename Entry>
void expect_codes(zlb::configs::agent& store, const char* what, const std::vector<validation_case>& cases) {
  int index = 100;
  for (const auto& c : cases) {
    Entry e(store, index++);
    e.element.set(c.record);
    e.update();
    EXPECT_EQ(e.validate(), c.code) << what << " " << c.record;
    EXPECT_EQ(e.in_use, c.code == 0) << what << " " << c.record;
    if constexpr (requires { e.match.bits; }) {
      EXPECT_EQ(e.match.bits, c.bits_after) << what << " " << c.record;
    }
  }
}

}  // namespace zt::qnv::network::testing
