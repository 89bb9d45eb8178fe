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

  // The lines "@interface ID up|down ADDRESS NETMASK" of a settings text.
  void apply_interfaces(const std::string& text) {
    for (const auto& line : split_lines(text)) {
      std::istringstream words(line);
      std::string tag, state, address, netmask;
      int id = 0;
      if (!(words >> tag) || tag != "@interface") continue;
      words >> id >> state >> address >> netmask;
      set_interface(id, state == "up", address.c_str(), netmask.c_str(), state != "inactive");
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

}  // namespace zt::qnv::network::testing
