// Settings kept through their elements.
#include "zlb/configs/kept-settings.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace zlb::configs {

namespace {

// A count, so holds can nest: with two alive, the end of the inner one leaves 1 and now() stays
// true.
thread_local int held = 0;

}  // namespace

entries_held::entries_held() { ++held; }
entries_held::~entries_held() { --held; }
bool entries_held::now() { return held > 0; }

std::function<void()> keep_settings(agent& store, std::function<void()> write, std::function<void()> read) {
  {
    entries_held hold;
    write();
  }
  auto values = std::make_shared<std::map<std::string, std::string>>(store.values());
  // The store is held by reference, so it must outlive the returned function, whose copies share
  // one noted map.
  return [&store, values, read = std::move(read)] {
    store.put_values(*values);
    read();
  };
}

}  // namespace zlb::configs
