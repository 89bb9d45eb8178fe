// Counted configuration lists through real store files: the stored and
// built-in counts, the cap, adding, moving and deleting, and saves that a
// fresh store reads back with every entry in its place.
#include "monitor/network/config-vector.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/temp-root.h"
#include "zlb/configs/tokenise.h"

namespace zt::qnv {
namespace {

// A list entry: "o" in use, "v" a value.
struct test_entry {
  test_entry(zlb::configs::agent& store, int index) : element(store, key(index), "") {}

  static std::string key(int index) { return "test-" + std::to_string(index); }
  void update() {
    char* value = nullptr;
    char* next = nullptr;
    while (char k = zlb::configs::tokenise_element(element, ';', value, next, 0)) {
      if (k == 'o') in_use = std::atoi(value) != 0;
      if (k == 'v') text = value;
    }
  }
  void finalise() { element.formatted_set("o=%d;v=%s", in_use ? 1 : 0, text.c_str()); }
  void rekey(int index) { element.set_key(key(index).c_str()); }

  bool in_use = false;
  std::string text;
  zlb::configs::element element;
};

using list = config_vector<test_entry>;

class lists : public ::testing::Test {
 protected:
  lists() { open(); }

  // A store as the unit builds it, with the list in it, read from its files.
  void open(int builtin = 15) {
    v.reset();
    store.reset();
    store = std::make_unique<zlb::configs::agent>("/etc/config/qnv", 3, 5000, true, false, true);
    v = std::make_unique<list>(*store, "test-entries", builtin);
    std::ostringstream log;
    store->read(log, false);
    v->update(false);
    store->read(log, false);
    v->update(true);
  }
  void save() {
    v->finalise();
    std::ostringstream log;
    ASSERT_TRUE(store->write(log, false, false)) << log.str();
  }
  // Entries of values, all in use, saved.
  void fill(std::vector<std::string> values) {
    for (auto& value : values) {
      test_entry* e = (*v)[v->add()];
      e->in_use = true;
      e->text = value;
    }
    save();
  }
  std::vector<std::string> values() {
    std::vector<std::string> out;
    for (int i = 0; (*v)[i] != nullptr; ++i) out.push_back((*v)[i]->text);
    return out;
  }
  std::string stored(const std::string& key) {
    zlb::configs::element* e = store->get(key);
    return e == nullptr ? "(none)" : e->peek();
  }

  zt::platform::testing::temp_root root;
  std::unique_ptr<zlb::configs::agent> store;
  std::unique_ptr<list> v;
};

TEST_F(lists, the_built_in_count_makes_the_entries_and_only_stored_ones_in_use_remain) {
  // Nothing stored: the built-in count, none in use.
  auto fresh = std::make_unique<zlb::configs::agent>("/etc/config/qnv", 3, 5000, true, false, true);
  list l(*fresh, "test-entries", 15);
  l.update(false);
  EXPECT_EQ(l.size(), 15);
  l.update(true);
  EXPECT_EQ(l.size(), 0);

  // Two of the built-in fifteen stored, one of them not in use.
  {
    zlb::configs::element e3(*fresh, "test-3", "");
    zlb::configs::element e7(*fresh, "test-7", "");
    e3.set("o=1;v=three");
    e7.set("o=0;v=seven");
    std::ostringstream log;
    ASSERT_TRUE(fresh->write(log, false, false));
  }
  open();
  EXPECT_EQ(values(), std::vector<std::string>{"three"});
  EXPECT_EQ(v->valid(), 1);
}

TEST_F(lists, a_stored_count_beyond_the_cap_makes_150_entries) {
  store->get("test-entries")->set("200");
  std::ostringstream log;
  ASSERT_TRUE(store->write(log, false, false));
  auto again = std::make_unique<zlb::configs::agent>("/etc/config/qnv", 3, 5000, true, false, true);
  list l(*again, "test-entries", 15);
  again->read(log, false);
  l.update(false);
  EXPECT_EQ(l.size(), 150);
  // A count that is not a number keeps the built-in one.
  list other(*again, "other-entries", 5);
  again->get("other-entries")->set("x");
  other.update(false);
  EXPECT_EQ(other.size(), 5);
}

TEST_F(lists, add_appends_up_to_the_cap_and_reuses_a_last_entry_not_in_use) {
  EXPECT_EQ(v->add(), 0);
  EXPECT_EQ(v->add(), 0) << "the last entry is not in use yet";
  for (int i = 0; i < 150; ++i) {
    test_entry* e = (*v)[v->add()];
    ASSERT_NE(e, nullptr);
    e->in_use = true;
  }
  EXPECT_EQ(v->size(), 150);
  EXPECT_EQ(v->add(), 149);
  EXPECT_EQ(v->size(), 150);
  EXPECT_EQ((*v)[-1], nullptr);
  EXPECT_EQ((*v)[150], nullptr);
  EXPECT_NE((*v)[149], nullptr);
}

TEST_F(lists, moves_count_entries_in_use_and_refuse_places_outside_the_list) {
  fill({"a", "b", "c"});
  EXPECT_EQ(v->move(0, -1), 2);
  EXPECT_EQ(values(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(v->move(5, 0), 5);
  EXPECT_EQ(v->move(0, 3), 3);
  EXPECT_EQ(v->move(0, -2), -2);
  EXPECT_EQ(v->move(-1, 0), -1);
  EXPECT_EQ(v->move(1, 1), 1);
  EXPECT_EQ(values(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(v->move(2, 0), 0);
  EXPECT_EQ(values(), (std::vector<std::string>{"a", "b", "c"}));
  // A move compacts first: positions count entries in use.
  (*v)[0]->in_use = false;
  EXPECT_EQ(v->move(1, 0), 0);
  EXPECT_EQ(values(), (std::vector<std::string>{"c", "b"}));
}

TEST_F(lists, a_deleted_middle_entry_leaves_two_renumbered_elements_and_the_count) {
  fill({"a", "b", "c"});
  (*v)[1]->in_use = false;
  save();
  EXPECT_EQ(stored("test-entries"), "2");
  EXPECT_EQ(stored("test-0"), "o=1;v=a");
  EXPECT_EQ(stored("test-1"), "o=1;v=c") << "the element that held index 2";
  EXPECT_EQ(stored("test-2"), "(none)");
  open();
  EXPECT_EQ(values(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(lists, moves_deletes_and_adds_between_saves_keep_every_entry_after_a_reload) {
  fill({"a", "b", "c", "d"});
  // A move alone renames elements without changing a value.
  EXPECT_EQ(v->move(0, -1), 3);
  save();
  open();
  EXPECT_EQ(values(), (std::vector<std::string>{"b", "c", "d", "a"}));

  // Delete, move, and add an entry whose natural index an unsaved entry still
  // carries.
  (*v)[1]->in_use = false;               // c
  EXPECT_EQ(v->move(2, 0), 0);           // b d a -> a b d
  test_entry* e = (*v)[v->add()];
  e->in_use = true;
  e->text = "e";
  EXPECT_EQ(values(), (std::vector<std::string>{"a", "b", "d", "e"}));
  save();
  open();
  EXPECT_EQ(values(), (std::vector<std::string>{"a", "b", "d", "e"}));
  EXPECT_EQ(stored("test-entries"), "4");
}

TEST_F(lists, an_import_grows_the_list_to_the_count_it_loaded) {
  fill({"a"});
  store->get("test-entries")->set("4");
  v->import();
  EXPECT_EQ(v->size(), 4);
  store->get("test-entries")->set("-1");
  v->import();
  EXPECT_EQ(v->size(), 15) << "the built-in count";
  store->get("test-entries")->set("900");
  v->import();
  EXPECT_EQ(v->size(), 150);
}

}  // namespace
}  // namespace zt::qnv
