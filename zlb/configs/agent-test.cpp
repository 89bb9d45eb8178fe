// The store through real files: rotation and versions, failed saves, imports,
// exports, file modes and the shell handlers.
#include "zlb/configs/agent.h"

#include "zlb/configs/config-vector.h"
#include "zlb/configs/lookup.h"

#include "zlb/configs/store-test-support.h"
#include "zlb/configs/record.h"
#include "zlb/configs/tokenise.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

namespace {

using namespace zlb::configs;
using namespace zlb::configs::testing;

// A store whose writes can be made to fail, at once or once a device of
// `space` bytes is full.
class failing_store : public agent {
 public:
  using agent::agent;
  // Every write fails with EIO while this is set. The write loop in agent::io retries only on
  // EINTR, so the save ends at its first flush.
  bool fail_writes = false;
  // Bytes the device still takes. It is used up across writes and across saves, so a test sets it
  // back to -1 to let later saves through.
  long space = -1;  // unlimited

 protected:
  // Only the store's own saves come through here: imports and exports run with direct set and call
  // the system's write, so neither switch affects them.
  int do_write(int fd, char* buffer, int size) override {
    if (fail_writes) {
      errno = EIO;
      return -1;
    }
    if (space >= 0) {
      if (space == 0) {
        errno = ENOSPC;
        return -1;
      }
      // A device with some room left takes part of the data and reports a short write, and the
      // caller then comes back with the rest. With 50000 bytes of space and a full buffer of 256 *
      // 236 = 60416 bytes, the first call takes 50000; the second asks for the other 10416, finds
      // space at 0 and gets ENOSPC.
      size = static_cast<int>(std::min<long>(size, space));
      space -= size;
    }
    return agent::do_write(fd, buffer, size);
  }
};

// Runs each test once per file format; the parameter is true for compressed. Stores made within
// one test share nothing but the files under root, so building a second one stands for a restart
// of the process.
class store_test : public ::testing::TestWithParam<bool> {
 protected:
  zt::platform::testing::temp_root root;
  bool compressed() const { return GetParam(); }
  std::unique_ptr<agent> make(int max_records = 5000) {
    return std::make_unique<agent>(base, 3, max_records, true, false, compressed());
  }
  // The real path under the temporary root, for stat, unlink and reading the bytes. Store calls
  // such as export_config take copy_name() instead, because the store maps the path to the root
  // itself.
  std::string copy(int n) const { return root(copy_name(n)); }
  static std::string copy_name(int n) { return std::string(base) + "." + std::to_string(n); }
  // The version a fresh store reads, with the generation its elements hold.
  std::pair<unsigned long, int> fresh_read(int count, int max_records = 5000) {
    // A new store has to load everything from the files, so the result shows what was really saved
    // and not what the writing store still holds in memory. A failed read gives {0, -1}, a
    // generation that no test sets.
    auto s = make(max_records);
    element_set e(*s, count);
    std::ostringstream log;
    if (!s->read(log, false)) return {0, -1};
    return {s->version(), e.generation()};
  }
};

INSTANTIATE_TEST_SUITE_P(formats, store_test, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "compressed" : "plain"; });

// A fresh store stands at copy 0, and each save goes to the copy after the current one, modulo 3.
// Four rounds thus fill 1, 2, 0 and then replace copy 1, whose version 1 becomes version 4 while
// copies 2 and 0 keep versions 2 and 3.
TEST_P(store_test, SavesRotateThroughTheCopiesWithGrowingVersions) {
  auto s = make();
  element_set e(*s, 60);
  std::ostringstream log;
  EXPECT_FALSE(s->read(log, false));
  const int targets[] = {1, 2, 0, 1};
  for (int round = 0; round < 4; ++round) {
    // Each round needs a real change: a save with nothing modified writes no file, and neither the
    // copy nor the version would move on.
    e.set_generation(round + 1);
    ASSERT_TRUE(s->write(log, false, false)) << log.str();
    EXPECT_EQ(targets[round], s->current_copy());
    EXPECT_EQ(static_cast<unsigned long>(round + 1), s->version());
    for (auto& item : e.items) EXPECT_FALSE(item->modified());
  }
  EXPECT_EQ(std::make_pair(4ul, 4), fresh_read(60));

  auto again = make();
  element_set loaded(*again, 60);
  ASSERT_TRUE(again->read(log, false));
  EXPECT_EQ(1, again->current_copy());
  for (auto& item : loaded.items) {
    EXPECT_EQ(valid, item->state()) << item->key();
    EXPECT_FALSE(item->modified());
  }
  // No leftovers beside the copies, and only the owner may read them.
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(0600u, mode_of(copy(n)));
    EXPECT_FALSE(exists(copy(n) + ".tmp"));
  }
}

TEST_P(store_test, ReadTakesTheHighestVersionAndSavesAboveIt) {
  // Copies 1 and 2 tie at version 9, and the first of them wins. Each copy holds its own number as
  // generation, so the generation read back tells which file the values came from. The save that
  // follows replaces copy 2 and takes version 10.
  const unsigned versions[] = {7, 9, 9};
  for (int n = 0; n < 3; ++n) {
    auto w = make();
    element_set e(*w, 5);
    e.set_generation(n);
    // An export writes the control record as it stands instead of taking the next version, which
    // lets the test plant any version in any copy.
    w->get("config-control")->set(("ver=" + std::to_string(versions[n])).c_str());
    std::ostringstream log;
    ASSERT_TRUE(w->export_config((std::string(base) + "." + std::to_string(n)).c_str(), compressed(), log, false,
                                 false));
  }
  auto s = make();
  element_set e(*s, 5);
  std::ostringstream log;
  ASSERT_TRUE(s->read(log, false));
  EXPECT_EQ(1, s->current_copy());
  EXPECT_EQ(9u, s->version());
  EXPECT_EQ(1, e.generation());
  e.set_generation(5);
  ASSERT_TRUE(s->write(log, false, false));
  EXPECT_EQ(2, s->current_copy());
  EXPECT_EQ(std::make_pair(10ul, 5), fresh_read(5));
}

// The version after ULONG_MAX is 1, not 0, which is what a store without a saved copy reports. A
// plain comparison of numbers would then prefer the old top version to the newer 1, so the read
// has to rank a wrapped version above the top.
TEST_P(store_test, VersionsWrapAtTheTopAndTheNewestSaveStillLoads) {
  const std::string top = std::to_string(ULONG_MAX), below = std::to_string(ULONG_MAX - 1);
  struct wrap_case {
    const char* name;
    std::vector<std::string> versions;  // of copies 0, 1, 2; empty: no copy
    int loaded;
    unsigned long next;  // of the first save after
  };
  // The last case assumes a 64-bit unsigned long, where the hexadecimal value is ULONG_MAX - 1.
  // Its first save takes ULONG_MAX into copy 1 and its second wraps to version 1 in copy 2, with
  // both older copies still present when the fresh store chooses.
  const wrap_case cases[] = {
      {"the largest version", {top, "", ""}, 0, 1},
      {"ver=-1 reads as the largest", {"-1", "", ""}, 0, 1},
      {"the top above the one below it", {below, top, ""}, 1, 1},
      {"a wrapped save above the top", {below, top, "1"}, 2, 2},
      {"a wrapped save before the top", {top, "1", ""}, 1, 2},
      {"just below the top, in hexadecimal", {"0xfffffffffffffffe", "", ""}, 0, ULONG_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one root, so the copies that the previous case left, including those from
    // its two saves, go away before this case lays out its own.
    for (int n = 0; n < 3; ++n) {
      ::unlink(copy(n).c_str());
      if (c.versions[n].empty()) continue;
      auto w = make();
      element_set e(*w, 5);
      e.set_generation(n);
      w->get("config-control")->set(("ver=" + c.versions[n]).c_str());
      std::ostringstream log;
      ASSERT_TRUE(w->export_config(copy_name(n).c_str(), compressed(), log, false, false));
    }
    auto s = make();
    element_set e(*s, 5);
    std::ostringstream log;
    ASSERT_TRUE(s->read(log, false));
    EXPECT_EQ(c.loaded, s->current_copy());
    EXPECT_EQ(c.loaded, e.generation());
    unsigned long expected = c.next;
    // Two saves per case, so that the wrapped version is also followed by an ordinary step and the
    // fresh read chooses among a growing set of copies.
    for (int round = 0; round < 2; ++round) {
      e.set_generation(10 + round);
      ASSERT_TRUE(s->write(log, false, false)) << log.str();
      EXPECT_EQ(expected, s->version());
      // What a restart loads is the save just made.
      EXPECT_EQ(std::make_pair(expected, 10 + round), fresh_read(5));
      expected = agent::next_version(expected);
    }
  }
}

TEST_P(store_test, WithoutAValidCopyTheFirstSaveIsVersionOneInCopyOne) {
  auto s = make();
  element_set e(*s, 3, "a=1");
  std::ostringstream log;
  EXPECT_FALSE(s->read(log, true));
  EXPECT_NE(std::string::npos, log.str().find("reading configurations: /etc/config/qnv\n"));
  EXPECT_NE(std::string::npos, log.str().find("no valid configuration found\n"));
  // With nothing loaded the store still names copy 0 as current. The first save goes to the next
  // one, so copy 1 is the first file to appear.
  EXPECT_EQ(0, s->current_copy());
  for (auto& item : e.items) EXPECT_TRUE(item->modified());  // defaults are owed to the file
  ASSERT_TRUE(s->write(log, false, false));
  EXPECT_EQ(1, s->current_copy());
  EXPECT_TRUE(exists(copy(1)));
  EXPECT_FALSE(exists(copy(0)));
  EXPECT_FALSE(exists(copy(2)));
}

TEST_P(store_test, ASaveWithoutChangesWritesNothing) {
  auto s = make();
  element_set e(*s, 3);
  e.set_generation(1);
  std::ostringstream log;
  ASSERT_TRUE(s->write(log, false, false));
  std::string before = slurp(copy(1));
  log.str("");
  // Having nothing to save counts as success. The bytes of copy 1 are compared as well, since
  // rewriting the same copy would leave the copy number unchanged.
  EXPECT_TRUE(s->write(log, true, false));
  EXPECT_EQ("no modifed records\n", log.str());
  EXPECT_EQ(1, s->current_copy());
  EXPECT_FALSE(exists(copy(2)));
  EXPECT_EQ(before, slurp(copy(1)));
}

TEST_P(store_test, FailedSavesNeverTouchTheLastGoodCopyAndAreNotForgotten) {
  failing_store s(base, 3, 5000, true, false, compressed());
  element_set e(s, 20);
  e.set_generation(1);
  std::ostringstream log;
  ASSERT_TRUE(s.write(log, false, false));
  std::string good = slurp(copy(1));

  e.set_generation(2);
  s.fail_writes = true;
  // Five attempts go round all three copies: they aim at 2, 0, 1, 2, 0 and use up versions 2 to 6.
  // The third aims at copy 1, the only good one, which survives because the data goes to a
  // temporary that is renamed only once complete. The save that succeeds is then version 7, in
  // copy 1.
  for (int attempt = 0; attempt < 5; ++attempt) {
    log.str("");
    EXPECT_FALSE(s.write(log, false, false));
    EXPECT_NE(std::string::npos, log.str().find("failed: Input/output error\n")) << log.str();
    EXPECT_EQ(good, slurp(copy(1)));
    // The writer removes its temporary when a write fails, so repeated failures leave nothing
    // behind to take up space.
    for (int n = 0; n < 3; ++n) EXPECT_FALSE(exists(copy(n) + ".tmp"));
  }
  EXPECT_FALSE(exists(copy(0)));
  EXPECT_FALSE(exists(copy(2)));
  EXPECT_EQ(std::make_pair(1ul, 1), fresh_read(20));

  // Nothing changed since, yet the changes are still owed to a copy.
  EXPECT_TRUE(s.modified(false, log));
  s.fail_writes = false;
  log.str("");
  EXPECT_TRUE(s.write(log, true, false));
  EXPECT_EQ(std::string::npos, log.str().find("no modifed records"));
  // Each failed save took a version and a copy; the next goes on after them.
  EXPECT_EQ(7u, s.version());
  EXPECT_EQ(1, s.current_copy());
  EXPECT_EQ(std::make_pair(7ul, 2), fresh_read(20));
  EXPECT_FALSE(s.modified(false, log));
}

TEST_P(store_test, ADeviceThatFillsUpDuringASaveLeavesTheLastGoodCopy) {
  failing_store s(base, 3, 5000, true, false, compressed());
  element_set e(s, 600);
  e.set_generation(1);
  std::ostringstream log;
  ASSERT_TRUE(s.write(log, false, false));
  std::string good = slurp(copy(1));
  e.set_generation(2);
  // The plain copy is 601 records of 236 bytes, 141836 in all, and runs out of space within its
  // first full buffer. Compressed records take far less room, hence the smaller figure for that
  // format.
  s.space = compressed() ? 2000 : 50000;  // room for part of the next copy
  EXPECT_FALSE(s.write(log, false, false));
  EXPECT_NE(std::string::npos, log.str().find(" write failed: No space left on device\n")) << log.str();
  EXPECT_EQ(good, slurp(copy(1)));
  EXPECT_FALSE(exists(copy(2) + ".tmp"));
  EXPECT_EQ(std::make_pair(1ul, 1), fresh_read(600));
  s.space = -1;
  ASSERT_TRUE(s.write(log, false, false)) << log.str();
  // The failed save used up version 2, so this one is version 3. It goes to copy 0, the one after
  // the copy that could not be written.
  EXPECT_EQ(std::make_pair(3ul, 2), fresh_read(600));
}

// A read gives up with "too many lines" on a copy with more than max_records records. The store
// must therefore refuse an element beyond that number, or it would save copies that no restart
// could load.
TEST_P(store_test, AFullStoreTakesNoMoreThanACopyHolds) {
  auto s = make(3);
  element a(*s, "a", "1"), b(*s, "b", "2");  // with the control record, the most a copy may hold
  std::ostringstream log;
  ASSERT_TRUE(s->write(log, false, false));
  ::testing::internal::CaptureStdout();
  element c(*s, "c", "3");
  EXPECT_EQ("zlb-config: /etc/config/qnv: no room for 'c': a copy holds at most 3 records\n",
            ::testing::internal::GetCapturedStdout());
  EXPECT_EQ(nullptr, c.owner());
  EXPECT_EQ(3, s->get_lines());
  // Every later change is still kept.
  for (int round = 0; round < 4; ++round) {
    // The values run 0, 1, 2, 3 after the initial 1, so each round differs from the one before and
    // causes a save. Together with the first save that makes version 5.
    a.set(std::to_string(round).c_str());
    log.str("");
    EXPECT_TRUE(s->write(log, true, false)) << log.str();
  }
  auto fresh = make(3);
  element fa(*fresh, "a", "");
  ASSERT_TRUE(fresh->read(log, false));
  EXPECT_EQ(5u, fresh->version());
  EXPECT_STREQ("3", fa.peek());
}

TEST_P(store_test, ACopyWhoseListCallsForMoreThanTheStoreHoldsLoadsUpToTheLimit) {
  {
    // A copy of four short records whose count asks for fifty entries.
    auto w = make();
    element a(*w, "a", "1"), count(*w, "list-count", "50"), e0(*w, "list-0", "x0"), e1(*w, "list-1", "x1");
    w->get("config-control")->set("ver=4");
    std::ostringstream log;
    ASSERT_TRUE(w->export_config(copy_name(1).c_str(), compressed(), log, false, false));
  }
  // The read passes of the daemon; the store has room for three entries
  // beside "a", the count and the control record.
  auto load = [&](agent& s, std::string& out) {
    // The first read gives the count its value, the entries are then created from it, and the
    // second read fills them. One read would not do, because records whose key has no element yet
    // are passed over. They are passed over silently here, as verbose is off, so the captured
    // output holds just the list's own message.
    std::ostringstream log;
    ::testing::internal::CaptureStdout();
    bool ok = s.read(log, false);
    CreateConfigVectorElements(s, "list-count", "list");
    ok = ok && s.read(log, false);
    out = ::testing::internal::GetCapturedStdout();
    return ok;
  };
  const std::string left_out = "zlb-config: list list: 47 of 50 entries left out: a copy holds at most 6 records\n";
  // Six records less the control record, "a" and the count leave room for three entries, so 47 of
  // the 50 are left out. The file has values for list-0 and list-1; list-2 exists but stays empty.
  auto s = make(6);
  element a(*s, "a", ""), count(*s, "list-count", "0");
  std::string out;
  ASSERT_TRUE(load(*s, out));
  EXPECT_EQ(left_out, out);
  EXPECT_STREQ("x1", s->get("list-1")->peek());
  EXPECT_STREQ("", s->get("list-2")->peek());
  EXPECT_EQ(nullptr, s->get("list-3"));
  a.set("2");
  std::ostringstream log;
  // The store was asked for 50 entries but saves only the six records it holds, which is what lets
  // the next store with the same limit load this copy.
  ASSERT_TRUE(s->write(log, false, false)) << log.str();

  auto fresh = make(6);
  element fa(*fresh, "a", ""), fcount(*fresh, "list-count", "0");
  ASSERT_TRUE(load(*fresh, out));
  EXPECT_EQ(left_out, out);
  EXPECT_STREQ("2", fa.peek());
  EXPECT_STREQ("x0", fresh->get("list-0")->peek());
  // The list entries are not locals of this test, so they are deleted by hand, while both stores
  // are still there to look them up by key.
  for (int i = 0; i < 3; ++i) delete_element(s->get(config_vector_key("list", i)));
  for (int i = 0; i < 3; ++i) delete_element(fresh->get(config_vector_key("list", i)));
}

TEST_P(store_test, ADryRunWritesNoFileAndTheNextSaveStillDoes) {
  auto s = make();
  element_set e(*s, 4);
  e.set_generation(3);
  std::ostringstream out;
  char cmd[] = "write", dry[] = "-d";
  char* argv[] = {cmd, dry};
  // A dry run formats each record without committing the elements. Their changes stay owed, and
  // the real save below still finds them.
  s->write_config(out, 2, argv);
  EXPECT_EQ("configuration successfully written.\n", out.str());
  for (int n = 0; n < 3; ++n) EXPECT_FALSE(exists(copy(n)));
  std::ostringstream log;
  ASSERT_TRUE(s->write(log, false, false));
  EXPECT_EQ(3, fresh_read(4).second);
}

TEST_P(store_test, AnImportSurvivesTheNextSave) {
  std::string backup = "/tmp/backup.cfg";
  ::mkdir(root("/tmp").c_str(), 0755);
  {
    auto other = make();
    element_set e(*other, 10);
    e.set_generation(8);
    std::ostringstream log;
    // The backup is plain in both runs, also when the store itself is compressed. An import needs
    // no format argument: the reader tells the two apart by the first four bytes.
    ASSERT_TRUE(other->export_config(backup.c_str(), false, log, false, false));
  }
  auto s = make();
  element_set e(*s, 10);
  e.set_generation(1);
  std::ostringstream log;
  ASSERT_TRUE(s->write(log, false, false));

  ASSERT_TRUE(s->import_config(backup.c_str(), log, false)) << log.str();
  // An import changes values, not the store's version, so the save at the end takes version 2.
  EXPECT_EQ(1u, s->version());
  EXPECT_EQ(8, e.generation());
  for (size_t i = 0; i < e.items.size(); ++i) {
    // Only elements whose value differs between generations 1 and 8 count as modified, and
    // stored() keeps the generation 1 value, which is what the copy on disk still holds.
    bool changed = value_of(static_cast<int>(i), 1) != value_of(static_cast<int>(i), 8);
    EXPECT_EQ(changed, e.items[i]->modified()) << i;
    EXPECT_EQ(value_of(static_cast<int>(i), 1), e.items[i]->stored());
  }
  // The managers parse what was imported before the store is saved.
  for (auto& item : e.items) {
    char* value = nullptr;
    char* next = nullptr;
    // Runs through all the tokens of each value and drops them. The checks after the loop show
    // that parsing leaves the whole value in place for the save.
    while (tokenise_element(*item, ';', value, next, 0)) {
    }
  }
  EXPECT_EQ(8, e.generation());
  ASSERT_TRUE(s->write(log, false, false));
  EXPECT_EQ(std::make_pair(2ul, 8), fresh_read(10));
}

TEST_P(store_test, AnImportThatFailsItsCheckChangesNothing) {
  auto s = make();
  element_set e(*s, 5);
  e.set_generation(4);
  std::ostringstream log;
  ASSERT_TRUE(s->write(log, false, false));
  zt::platform::testing::temp_root& r = root;
  // Three ways to fail: the garbage lacks the magic and is read as plain records, four whole ones
  // and a cut fifth of 56 bytes; the short file ends inside the 8-byte header; the missing one
  // cannot be opened.
  r.write("/tmp/garbage", std::string(1000, 'x'));
  r.write("/tmp/short", "abc");
  for (const char* file : {"/tmp/garbage", "/tmp/short", "/tmp/missing"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(s->import_config(file, log, false));
    EXPECT_EQ(4, e.generation());
    EXPECT_FALSE(s->modified(false, log));
  }
}

TEST_P(store_test, ExportsAreOwnerOnlyAndKeepPendingChangesOwed) {
  ::mode_t old_mask = ::umask(0);
  auto s = make();
  element_set e(*s, 5);
  e.set_generation(1);
  std::ostringstream log;
  ASSERT_TRUE(s->write(log, false, false));
  e.set_generation(2);  // not saved yet
  // The target exists already with wider permissions. The export replaces it by renaming a new
  // owner-only file over it, so the old mode does not carry over.
  root.write("/tmp/export", "old");
  ::chmod(root("/tmp/export").c_str(), 0644);
  // Writing a file commits the elements as it goes, also for an export. The change to generation 2
  // must nevertheless stay marked as modified, or the next save would skip it and a restart would
  // bring back generation 1.
  ASSERT_TRUE(s->export_config("/tmp/export", false, log, false, false));
  EXPECT_EQ(0600u, mode_of(root("/tmp/export")));
  EXPECT_FALSE(exists(root("/tmp/export.tmp")));

  // The backup holds the current values ...
  auto other = make();
  element_set o(*other, 5);
  ASSERT_TRUE(other->import_config("/tmp/export", log, false));
  EXPECT_EQ(2, o.generation());
  // ... and the store still owes them to its copies.
  EXPECT_TRUE(s->modified(false, log));
  ASSERT_TRUE(s->write(log, false, false));
  EXPECT_EQ(2, fresh_read(5).second);
  for (int n = 0; n < 3; ++n) {
    if (exists(copy(n))) {
      EXPECT_EQ(0600u, mode_of(copy(n)));
    }
  }
  ::umask(old_mask);
}

TEST_P(store_test, ListsModifiedElements) {
  auto s = make();
  element a(*s, "alpha", "");
  element b(*s, "beta", "");
  a.set("1");
  b.set("2");
  std::ostringstream log;
  ASSERT_TRUE(s->write(log, false, false));
  EXPECT_FALSE(s->modified(true, log));
  b.set("3");
  std::ostringstream out;
  EXPECT_TRUE(s->modified(true, out));
  // Keys are set flush right in 33 columns: 29 spaces and the four letters of "beta". "alpha" has
  // not changed since the save and is not listed.
  EXPECT_EQ(std::string(29, ' ') + "beta :: 2 -> 3\n", out.str());
}

TEST(store, MakesTheDirectoriesOfItsBasePath) {
  zt::platform::testing::temp_root root;
  agent s("/etc/config/qnv", 3, 5000, true, false, true);
  struct stat st {};
  ASSERT_EQ(0, ::stat(root("/etc/config").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(exists(root("/etc/config/qnv")));

  root.write("/var/blocked", "a file where a directory should be");
  ::testing::internal::CaptureStdout();
  // A path that cannot be created gives a warning on standard output, and construction still
  // completes.
  agent t("/var/blocked/qnv", 3, 5000, true, false, true);
  EXPECT_EQ("zlb-config: warning: cannot create file base path: /var/blocked/qnv\n",
            ::testing::internal::GetCapturedStdout());
}

TEST(store, ElementsJoinInKeyOrderOncePerKey) {
  zt::platform::testing::temp_root root;
  agent s("/etc/config/qnv", 3, 5000, false, false, true);
  element b(s, "b", "");
  element a(s, "a", "");
  ::testing::internal::CaptureStdout();
  element twin(s, "a", "");
  EXPECT_EQ("zlb-config: /etc/config/qnv: 'a' is held by another element: this one stays outside the store\n",
            ::testing::internal::GetCapturedStdout());
  EXPECT_EQ(nullptr, twin.owner()) << "a refused element knows it is outside";
  EXPECT_EQ(agent::key_held, s.insert(twin));
  EXPECT_EQ(agent::joined, s.insert(a)) << "an element already held joins again as itself";
  // The two elements and the control record; the refused twin does not count. The key listing
  // below leaves the control record out and so gives a total of 2.
  EXPECT_EQ(3, s.get_lines());
  EXPECT_EQ(&a, s.get("a"));
  EXPECT_EQ(s.get("config-control"), s.get("config-control"));
  EXPECT_NE(nullptr, s.get("config-control"));
  EXPECT_EQ(nullptr, s.get("c"));
  {
    // Leaving the block destroys the element, which takes itself out of the store, so no pointer
    // to it remains there.
    element c(s, "c", "");
    EXPECT_EQ(&c, s.get("c"));
  }
  EXPECT_EQ(nullptr, s.get("c"));
  // Removal goes by the element itself and not by its key; otherwise the twin would push out the
  // element that rightly holds "a".
  s.erase(twin);  // not in the set: nothing happens
  EXPECT_EQ(&a, s.get("a"));
  // A rename has to move the element to its new place in the key order: "0" sorts before "a",
  // where "b" came after it.
  b.set_key("0");
  std::ostringstream out;
  s.list_keys(out, 1, nullptr);
  EXPECT_EQ("0\na\nTotal : 2 keys\n", out.str());
  // Renamed onto a held key: reported and out of the store, a kept.
  ::testing::internal::CaptureStdout();
  b.set_key("a");
  EXPECT_EQ("zlb-config: /etc/config/qnv: 'a' is held by another element: this one stays outside the store\n",
            ::testing::internal::GetCapturedStdout());
  EXPECT_EQ(nullptr, b.owner());
  EXPECT_EQ(&a, s.get("a"));
  out.str("");
  s.list_keys(out, 1, nullptr);
  EXPECT_EQ("a\nTotal : 1 keys\n", out.str());
}

TEST(store, ShellHandlers) {
  zt::platform::testing::temp_root root;
  agent s("/etc/config/qnv", 3, 5000, true, false, false);
  element e(s, "dns-conf", "h=unit");
  auto run = [&](void (agent::*handler)(std::ostream&, int, char**), std::vector<std::string> words) {
    std::vector<char*> argv;
    // The pointers refer to the strings in words, which is a copy owned by this call and outlives
    // the handler. Taking w by value would leave them dangling.
    for (auto& w : words) argv.push_back(w.data());
    std::ostringstream out;
    (s.*handler)(out, static_cast<int>(argv.size()), argv.data());
    return out.str();
  };
  EXPECT_EQ("usage: write -edh\n  -e : echo data to the console.\n  -d : dry run, do not write the file.\n"
            "  -h : help.\n",
            run(&agent::write_config, {"write", "-h"}));
  EXPECT_EQ("error: unknown option: -x\n", run(&agent::write_config, {"write", "-x"}));
  EXPECT_FALSE(exists(root("/etc/config/qnv.1")));
  EXPECT_EQ("Version : 0\nSize    : 0\n", run(&agent::show_version, {"version"}));

  auto hex = [](std::uint16_t v) {
    char c[8];
    std::snprintf(c, sizeof c, "%04x", v);
    return std::string(c);
  };
  // The expected checksums come from the key and value with their lengths, 14 and 5 here, 8 and 6
  // below, so the listing can be compared as a whole.
  std::string cc = hex(record::checksum("config-control", 14, "ver=1", 5));
  std::string dc = hex(record::checksum("dns-conf", 8, "h=unit", 6));
  // With -e the save is listed twice, once as written and once as read back from the file. The
  // writer prints keys unpadded, while the reader pads them to 33 columns, hence 19 spaces before
  // the 14 letters of "config-control" and 25 before the 8 of "dns-conf". The word without a dash
  // has no effect.
  EXPECT_EQ("1 modifed record(s)\n"
            "Writing file version: 1 (/etc/config/qnv.1)\n"
            "  1: config-control " + cc + " ver=1\n"
            "  2: dns-conf " + dc + " h=unit\n"
            "Reading file: /etc/config/qnv.1\n"
            "  1: " + std::string(19, ' ') + "config-control " + cc + " ver=1\n"
            "  2: " + std::string(25, ' ') + "dns-conf " + dc + " h=unit\n"
            "configuration successfully written.\n",
            run(&agent::write_config, {"write", "-e", "ignored"}));
  // Two plain records of 236 bytes. The store is built without compression so that this size can
  // be worked out by hand.
  EXPECT_EQ("Version : 1\nSize    : 472\n", run(&agent::show_version, {"version"}));

  agent again("/etc/config/qnv", 3, 5000, true, false, false);
  element e2(again, "dns-conf", "");
  std::ostringstream log;
  ASSERT_TRUE(again.read(log, false));
  std::ostringstream version;
  again.show_version(version, 1, nullptr);
  // The second store has written nothing: its size is the number of bytes counted while reading
  // the copy.
  EXPECT_EQ("Version : 1\nSize    : 472\n", version.str());

  EXPECT_EQ("usage: show -fh\n  -f : full show of all the data in an element.\n  -h : help.\n",
            run(&agent::show_config, {"show", "-h"}));
  // A bad option yields only the error, even after a valid key. An unknown key, in the next check,
  // is reported in its turn after the known one has been shown.
  EXPECT_EQ("error: unknown option: -q\n", run(&agent::show_config, {"show", "dns-conf", "-q"}));
  EXPECT_EQ(std::string(25, ' ') + "dns-conf [v ] h=unit\nerror: unknown key: 'nothing'\n",
            run(&agent::show_config, {"show", "dns-conf", "nothing"}));
  std::string all = run(&agent::show_config, {"show", "-f"});
  EXPECT_EQ(0u, all.find(std::string(19, ' ') + "config-control [v ] ver=1\n")) << all;
  EXPECT_NE(std::string::npos, all.find(std::string(29, ' ') + "data      h=unit\n"));
}

}  // namespace
