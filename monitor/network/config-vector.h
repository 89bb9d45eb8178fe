// A counted list of like settings (port forwards, static routes, leases...):
// one configuration element per entry, named after the list and the entry's
// index ("port-fwd-0", "port-fwd-1", ...), and a count element ("port-fwd-
// entries", "-1" meaning the list's built-in count). The list creates the
// entries for the stored count, lets them parse and write their own
// elements, drops those not in use and renumbers the rest densely at every
// save. At most 150 entries.
//
// What an entry type T provides: a public in-use flag `in_use` (0 or false:
// not in use), T(zlb::configs::agent&, int index) entering its element(s)
// with an empty default and not in use, update() parsing them, finalise()
// writing them, rekey(int index) renaming them, and a destructor that
// releases them.
//
// Locking: import, finalise, add, move, valid, size and take_out_of_use take
// `lock`; update,
// compact and operator[] do not. A pointer from operator[] stays valid until
// the next compaction (finalise, move, update(true)), so a caller walking the
// list holds `lock` (recursive) meanwhile.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/kept-settings.h"
#include "zlb/os/mutex.h"

namespace zt::qnv {

template <typename T>
class config_vector {
 public:
  static constexpr int MAX_ENTRIES = 150;

  // Enters the count element with "-1"; creates no entries.
  config_vector(zlb::configs::agent& store, char const* count_name, int builtin)
      : agent(store), count_element(store, count_name, "-1"), builtin_count(builtin), load_count(builtin) {}
  config_vector(const config_vector&) = delete;
  config_vector& operator=(const config_vector&) = delete;

  // false: creates the entries the stored count (or the built-in one) calls
  // for, after the store's first pass. true: lets every entry parse its
  // element, after the second pass, and drops those not in use.
  void update(bool parse) {
    if (parse) {
      for (auto& s : entries) s.entry->update();
      compact();
      return;
    }
    int stored = stored_count();
    if (stored >= 0) load_count = stored;
    if (load_count > MAX_ENTRIES) load_count = MAX_ENTRIES;
    while (static_cast<int>(entries.size()) < load_count) append(static_cast<int>(entries.size()));
  }

  // Grows the list to a newly loaded count (a negative one is the built-in
  // count), before the imported store is read again.
  void import() {
    zlb::os::mutex_guard g(lock);
    int wanted = stored_count();
    if (wanted < 0) wanted = builtin_count;
    if (wanted > MAX_ENTRIES) wanted = MAX_ENTRIES;
    while (static_cast<int>(entries.size()) < wanted) append(static_cast<int>(entries.size()));
  }

  // Writes every entry, drops those not in use, numbers the rest 0, 1, 2...
  // and writes the count. While entries are held (a page's settings being
  // kept) it writes every entry and nothing else.
  void finalise() {
    zlb::os::mutex_guard g(lock);
    for (auto& s : entries) s.entry->finalise();
    if (zlb::configs::entries_held::now()) return;
    compact();
    renumber();
    count_element.formatted_set("%d", static_cast<int>(entries.size()));
  }

  // Deletes the entries not in use; the others keep their order.
  void compact() {
    std::vector<slot> kept;
    kept.reserve(entries.size());
    for (auto& s : entries)
      if (s.entry->in_use) kept.push_back(std::move(s));
    entries = std::move(kept);
  }

  // Room for one more entry: a last entry not in use is reused, otherwise one
  // is appended while there is room. The index of the last entry.
  int add() {
    zlb::os::mutex_guard g(lock);
    int n = static_cast<int>(entries.size());
    if (n < MAX_ENTRIES && (n == 0 || entries.back().entry->in_use)) append(n);
    return static_cast<int>(entries.size()) - 1;
  }

  // Moves entry from to position to (-1: the last), counting entries in use
  // only; to, or from when it is out of range, without a change.
  int move(int from, int to) {
    zlb::os::mutex_guard g(lock);
    compact();
    int n = static_cast<int>(entries.size());
    if (from < 0 || from >= n) return from;
    if (to == -1) to = n - 1;
    if (to < 0 || to >= n) return to;
    if (from == to) return to;
    slot moving = std::move(entries[from]);
    entries.erase(entries.begin() + from);
    entries.insert(entries.begin() + to, std::move(moving));
    return to;
  }

  // Takes out of use, under the lock, every entry in use for which gone
  // holds, all through the list; true when it took one.
  template <typename Gone>
  bool take_out_of_use(Gone gone) {
    zlb::os::mutex_guard g(lock);
    bool changed = false;
    for (auto& s : entries) {
      if (!s.entry->in_use || !gone(*s.entry)) continue;
      s.entry->in_use = false;
      changed = true;
    }
    return changed;
  }

  int valid() {
    zlb::os::mutex_guard g(lock);
    int n = 0;
    for (auto& s : entries) n += s.entry->in_use ? 1 : 0;
    return n;
  }

  int size() {
    zlb::os::mutex_guard g(lock);
    return static_cast<int>(entries.size());
  }

  T* operator[](int i) {
    if (i < 0 || i >= static_cast<int>(entries.size())) return nullptr;
    return entries[i].entry.get();
  }

 private:
  // An entry and the index its element is named with now.
  struct slot {
    std::unique_ptr<T> entry;
    int index;
  };

  // The stored count as a whole decimal number; -1 for anything else.
  int stored_count() const {
    const char* text = count_element.peek();
    if (text == nullptr || *text == '\0') return -1;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0) return -1;
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
  }

  bool index_taken(int index) const {
    for (auto& s : entries)
      if (s.index == index) return true;
    return false;
  }

  // A new entry, named with the wanted index unless an entry moved since the
  // last save still carries it: two elements on one key would leave one of
  // them out of the store. The others take an index past the list's room
  // until the next save renumbers them.
  void append(int wanted) {
    int index = wanted;
    if (index_taken(index))
      for (index = MAX_ENTRIES; index_taken(index); ++index) {
      }
    entries.push_back(slot{std::make_unique<T>(agent, index), index});
  }

  // Entry i is named i. Those to be renamed first take names no entry can
  // carry, so no rename ever lands on a key another entry still holds.
  void renumber() {
    constexpr int PARKED = 2 * MAX_ENTRIES;
    for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
      if (entries[i].index == i) continue;
      entries[i].entry->rekey(PARKED + i);
      entries[i].index = PARKED + i;
    }
    for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
      if (entries[i].index == i) continue;
      entries[i].entry->rekey(i);
      entries[i].index = i;
    }
  }

  zlb::configs::agent& agent;
  zlb::configs::element count_element;

 public:
  zlb::os::mutex lock{false};

 private:
  int builtin_count;
  int load_count;
  std::vector<slot> entries;
};

}  // namespace zt::qnv
