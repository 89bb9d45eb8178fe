// Item values, element look-up, counted lists and long texts.
#include "zlb/configs/config-vector.h"
#include "zlb/configs/long-string.h"
#include "zlb/configs/lookup.h"
#include "zlb/configs/tokenise.h"

#include "zlb/configs/store-test-support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace zlb::configs;
using namespace zlb::configs::testing;

class values_test : public ::testing::Test {
 protected:
  zt::platform::testing::temp_root root;
  agent store{base, 3, 5000, true, false, true};

  // Every item of a walk as "k=v", and the element as it was loaded.
  std::vector<std::string> walk(element& e, char last_key = 0) {
    std::vector<std::string> items;
    char* value = nullptr;
    char* next = nullptr;
    while (char key = tokenise_element(e, ';', value, next, last_key)) items.push_back(std::string(1, key) + "=" + value);
    return items;
  }
  // Deletes what the look-up functions created, as their owners would.
  void drop(const std::string& key) { delete_element(store.get(key)); }
};

TEST_F(values_test, TheWalkYieldsEachItemAndPutsTheValueBack) {
  struct walk_case {
    const char* value;
    char last_key;
    std::vector<std::string> items;
  } cases[] = {
      {"a=1;b=2", 0, {"a=1", "b=2"}},
      {"a=1;p=x;y", 'p', {"a=1", "p=x;y"}},
      {"a=1;;b=2", 0, {"a=1"}},
      {"ab=1", 0, {}},
      {"n=3", 0, {"n=3"}},
      {"", 0, {}},
      {"a=1;b=2;", 0, {"a=1", "b=2"}},
      {"a=;b=", 0, {"a=", "b="}},
      {"a=1;bc", 0, {"a=1"}},
      {";a=1", 0, {}},
      {"p=x;y;z", 'p', {"p=x;y;z"}},
      {"a=1;b", 0, {"a=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    element e(store, "walked", "");
    e.set(c.value);
    e.commit();
    EXPECT_EQ(c.items, walk(e, c.last_key));
    EXPECT_STREQ(c.value, e.peek());
    EXPECT_EQ(committed, e.state());
    EXPECT_FALSE(e.modified());
  }
}

TEST_F(values_test, AWalkKeepsChangesThatAreNotSavedYet) {
  element e(store, "changed", "");
  e.set("a=1;b=2");
  e.commit();
  e.set("a=5;b=6");
  EXPECT_EQ((std::vector<std::string>{"a=5", "b=6"}), walk(e));
  EXPECT_STREQ("a=5;b=6", e.peek());
  EXPECT_TRUE(e.modified());
  e.undo();  // an explicit undo still goes back to the stored value
  EXPECT_STREQ("a=1;b=2", e.peek());
}

TEST_F(values_test, AnAbandonedWalkIsPutRightBeforeItIsSaved) {
  element e(store, "abandoned", "");
  e.set("a=1;b=2;c=3");
  char* value = nullptr;
  char* next = nullptr;
  ASSERT_EQ('a', tokenise_element(e, ';', value, next, 0));  // and then the caller stops
  std::ostringstream log;
  ASSERT_TRUE(store.write(log, false, false));
  EXPECT_STREQ("a=1;b=2;c=3", e.stored());
  EXPECT_STREQ("a=1;b=2;c=3", e.peek());
}

TEST(LookUp, ElementsItMadeGoWithTheirStore) {
  zt::platform::testing::temp_root root;
  auto store = std::make_unique<agent>(base, 3, 5000, true, false, true);
  element kept(*store, "kept", "");
  GetOrCreateElement(*store, "made", "m=1");
  GetElement(*store, "also");
  // One renamed onto the caller's key leaves the set but not the store's care.
  ::testing::internal::CaptureStdout();
  element* renamed = GetOrCreateElement(*store, "renamed", "");
  renamed->set_key("kept");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(renamed->owner(), nullptr);
  EXPECT_EQ(&kept, store->get("kept"));
  // The sanitizers' run finds the three made elements freed here, and the
  // caller's own left alone.
  store.reset();
  EXPECT_EQ(kept.owner(), nullptr);
}

TEST(LookUp, ElementsAFullStoreRefusedAreStillFreedByIt) {
  zt::platform::testing::temp_root root;
  auto store = std::make_unique<agent>(base, 3, 3, true, false, true);
  element a(*store, "a", ""), b(*store, "b", "");
  ::testing::internal::CaptureStdout();
  element* first = GetOrCreateElement(*store, "made", "m=1");
  element* second = GetElement(*store, "also");
  EXPECT_EQ("zlb-config: /etc/config/qnv: no room for 'made': a copy holds at most 3 records\n"
            "Expecting key also\n"
            "zlb-config: /etc/config/qnv: no room for 'also': a copy holds at most 3 records\n",
            ::testing::internal::GetCapturedStdout());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->owner(), nullptr);
  EXPECT_STREQ("m=1", first->peek());
  EXPECT_EQ(nullptr, store->get("made"));
  // One goes now, the other with the store: the sanitizers' run finds
  // neither leaked nor freed twice.
  EXPECT_TRUE(delete_element(first));
  EXPECT_EQ(second->owner(), nullptr);
  store.reset();
}

TEST_F(values_test, LookUpReportsAndCreatesMissingKeys) {
  element here(store, "here", "x");
  EXPECT_EQ(&here, GetElement(store, "here"));
  EXPECT_EQ(&here, GetOrCreateElement(store, std::string("here"), std::string("y")));
  ::testing::internal::CaptureStdout();
  element* made = GetElement(store, std::string("missing"));
  EXPECT_EQ("Expecting key missing\n", ::testing::internal::GetCapturedStdout());
  EXPECT_STREQ("", made->peek());
  EXPECT_EQ(made, store.get("missing"));
  ::testing::internal::CaptureStdout();
  element* other = GetOrCreateElement(store, "other", "d=1");
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
  EXPECT_STREQ("d=1", other->peek());
  // Over-long keys find the element that keeps them cut.
  std::string long_key(45, 'L');
  element* cut = GetOrCreateElement(store, long_key.c_str(), "");
  EXPECT_EQ(cut, GetOrCreateElement(store, long_key.c_str(), ""));
  EXPECT_EQ(std::string(32, 'L'), cut->key());
  // Elements the look-up did not make are not deleted by it.
  EXPECT_FALSE(delete_element(&here));
  EXPECT_TRUE(delete_element(made));
  EXPECT_EQ(nullptr, store.get("missing"));
  drop("other");
  drop(std::string(32, 'L'));
}

TEST_F(values_test, ListsGrowAndShrink) {
  element count(store, "list-count", "3");
  CreateConfigVectorElements(store, "list-count", "list");
  for (int i = 0; i < 3; ++i) EXPECT_NE(nullptr, store.get("list-" + std::to_string(i))) << i;
  EXPECT_EQ(nullptr, store.get("list-3"));

  count.commit();
  ResizeConfigVector(store, "list-count", "list", 1);
  EXPECT_STREQ("1", count.peek());
  EXPECT_NE(nullptr, store.get("list-0"));
  EXPECT_EQ(nullptr, store.get("list-1"));
  EXPECT_EQ(nullptr, store.get("list-2"));
  count.commit();
  ResizeConfigVector(store, "list-count", "list", 1);
  EXPECT_EQ(committed, count.state());  // same count: the count element is not rewritten

  ResizeConfigVector(store, std::string("list-count"), std::string("list"), 4);
  EXPECT_STREQ("4", count.peek());
  EXPECT_NE(nullptr, store.get("list-3"));
  ResizeConfigVector(store, "list-count", "list", 0);
  EXPECT_STREQ("0", count.peek());
  EXPECT_EQ(nullptr, store.get("list-0"));
}

TEST_F(values_test, AListCountCannotAskForMoreThanAFileHolds) {
  agent small(base, 3, 10, false, false, true);
  element count(small, "n", "");
  for (const char* text : {"-1", "junk", "", "4000000000"}) {
    SCOPED_TRACE(text);
    count.set(text);
    EXPECT_LE(config_vector_count(small, count), 9u);
  }
  count.set("4000000000");
  ::testing::internal::CaptureStdout();
  CreateConfigVectorElements(small, "n", "e");
  // Room for eight entries beside the count and the control record: the
  // list is taken that far and its count says so.
  EXPECT_EQ("zlb-config: list e: 3999999992 of 4000000000 entries left out: a copy holds at most 10 records\n",
            ::testing::internal::GetCapturedStdout());
  EXPECT_NE(nullptr, small.get("e-7"));
  EXPECT_EQ(nullptr, small.get("e-8"));
  EXPECT_STREQ("8", count.peek());
  EXPECT_EQ(10, small.get_lines());
  std::ostringstream log;
  EXPECT_TRUE(small.write(log, false, false)) << log.str();
  ResizeConfigVector(small, "n", "e", 0);
  EXPECT_EQ(2, small.get_lines());
}

TEST_F(values_test, AFullStoreRefusesGrowthAndKeepsWhatItHolds) {
  agent small(base, 3, 8, true, false, false);  // the control record and seven elements
  element count(small, "n", "");
  ResizeConfigVector(small, "n", "e", 3);
  long_string text(small, "t-");
  text.set_data(std::string(196, 'a').c_str());
  text.finalise();
  element other(small, "x", "1");
  ASSERT_EQ(0, small.room());

  ::testing::internal::CaptureStdout();
  ResizeConfigVector(small, "n", "e", 4);
  text.set_data(std::string(400, 'b').c_str());
  text.finalise();
  element late(small, "y", "2");
  EXPECT_EQ("zlb-config: list e: no room for 1 more entries: a copy holds at most 8 records\n"
            "zlb-config: long text t-: no room for its 3 chunks: a copy holds at most 8 records\n"
            "zlb-config: /etc/config/qnv: no room for 'y': a copy holds at most 8 records\n",
            ::testing::internal::GetCapturedStdout());
  EXPECT_STREQ("3", count.peek());
  EXPECT_EQ(nullptr, small.get("e-3"));
  EXPECT_STREQ("n=1;", small.get("t-meta")->peek());
  EXPECT_EQ(std::string(196, 'a'), small.get("t-0")->peek());
  EXPECT_EQ(nullptr, late.owner());
  EXPECT_EQ(nullptr, small.get("y"));
  std::ostringstream log;
  EXPECT_TRUE(small.write(log, false, false)) << log.str();

  // A shorter list makes room for the longer text.
  ResizeConfigVector(small, "n", "e", 1);
  text.finalise();
  EXPECT_STREQ("n=3;", small.get("t-meta")->peek());
  EXPECT_EQ(std::string(8, 'b'), small.get("t-2")->peek());
  EXPECT_TRUE(small.write(log, false, false)) << log.str();
  ResizeConfigVector(small, "n", "e", 0);
}

TEST_F(values_test, LongTextsSplitIntoChunksOf196) {
  struct size_case {
    size_t length;
    int chunks;
  } cases[] = {{392, 2}, {393, 3}, {0, 0}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    long_string text(store, "gpio-general-email-");
    std::string body;
    for (size_t i = 0; i < c.length; ++i) body += static_cast<char>('a' + i % 26);
    text.set_data(body.c_str());
    text.finalise();
    EXPECT_STREQ(("n=" + std::to_string(c.chunks) + ";").c_str(), store.get("gpio-general-email-meta")->peek());
    for (int i = 0; i < c.chunks; ++i) {
      element* chunk = store.get("gpio-general-email-" + std::to_string(i));
      ASSERT_NE(nullptr, chunk);
      EXPECT_EQ(body.substr(static_cast<size_t>(i) * 196, 196), chunk->peek());
      EXPECT_TRUE(chunk->modified());
    }
    EXPECT_EQ(nullptr, store.get("gpio-general-email-" + std::to_string(c.chunks)));
  }
  // Each long_string deleted its chunks when it went.
  EXPECT_EQ(nullptr, store.get("gpio-general-email-0"));
}

TEST_F(values_test, ALongTextSurvivesASaveAndTheReadPasses) {
  std::string body(500, 'm');
  body[0] = 'A';
  body[499] = 'Z';
  {
    long_string text(store, "note-");
    text.set_data(body.c_str());
    text.finalise();
    std::ostringstream log;
    ASSERT_TRUE(store.write(log, false, false));
  }
  agent again(base, 3, 5000, true, false, true);
  long_string text(again, "note-");
  std::ostringstream log;
  ASSERT_TRUE(again.read(log, false));  // first pass: the meta element
  text.update(false);                   // creates the chunk elements
  EXPECT_EQ("", text.get_data());
  ASSERT_TRUE(again.read(log, false));  // second pass: the chunks
  text.import();
  EXPECT_EQ(body, text.get_data());

  // A missing chunk: the text is put together up to the gap.
  delete_element(again.get("note-1"));
  text.import();
  EXPECT_EQ(body.substr(0, 196), text.get_data());
  // Chunks past a gap are not the text's any more: their creator's to delete.
  EXPECT_TRUE(delete_element(again.get("note-2")));
}

}  // namespace
