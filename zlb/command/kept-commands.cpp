// The process-wide list of kept command objects.
#include "zlb/command/kept-commands.h"

#include <list>
#include <mutex>

namespace zlb::command {

namespace {
struct kept_objects {
  std::mutex lock;
  std::list<std::shared_ptr<void>> objects;
};

kept_objects& kept() {
  static auto* k = new kept_objects;  // never destroyed: sessions may outlive static destruction
  return *k;
}
}  // namespace

void keep_for_program(std::shared_ptr<void> object) {
  kept_objects& k = kept();
  std::lock_guard<std::mutex> g(k.lock);
  k.objects.push_back(std::move(object));
}

}  // namespace zlb::command
