// Elements joining and leaving a store from several threads while another
// thread saves and a third looks elements up.
#include "zlb/configs/agent.h"

#include "zlb/configs/lookup.h"
#include "zlb/configs/store-test-support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace {

using namespace zlb::configs;
using namespace zlb::configs::testing;

// The workers register and drop elements while one thread saves in a loop and another calls the
// reading methods, so every store call here competes with the others. At the peak the four workers
// hold 4 * (10 + 2) = 48 elements, far below the limit of 5000 records, so no registration is
// turned away for lack of room.
TEST(store_threads, ElementsComeAndGoWhileTheStoreSaves) {
  zt::platform::testing::temp_root root;
  agent store(base, 3, 5000, true, false, true);
  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};

  std::thread saver([&] {
    std::ostringstream log;
    while (!stop) {
      // A write that finds nothing changed also returns true, so a false result means a save that
      // really went wrong.
      if (!store.write(log, false, false)) ADD_FAILURE() << log.str();
      ++saves;
    }
  });
  std::thread looker([&] {
    std::ostringstream out;
    while (!stop) {
      store.get("t0-keep-5");
      store.version();
      store.modified(false, out);
      store.get_lines();
    }
  });

  const int workers = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < workers; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<element>> kept;
      for (int i = 0; i < 10; ++i) {
        std::string key = "t" + std::to_string(t) + "-keep-" + std::to_string(i);
        kept.push_back(std::make_unique<element>(store, key.c_str(), ("v=" + key).c_str()));
      }
      for (int i = 0; i < 200; ++i) {
        std::string key = "t" + std::to_string(t) + "-temp-" + std::to_string(i);
        // Both elements leave within the same round: the one on the stack at the closing brace,
        // the other through delete_element.
        element passing(store, key.c_str(), "x=1");
        element* made = GetOrCreateElement(store, key + "-heap", "y=2");
        delete_element(made);
      }
      // The kept elements outlive the thread: hand them over.
      for (auto& e : kept) e.release();
    });
  }
  for (auto& t : threads) t.join();
  while (saves < 3) std::this_thread::yield();
  stop = true;
  saver.join();
  looker.join();

  std::ostringstream log;
  // Either result will do: the save succeeds, or nothing was left to save.
  ASSERT_TRUE(store.write(log, false, false) || !store.modified(false, log));
  // 4 * 10 kept elements plus the control record make 41 lines, so a leftover temporary element
  // would show up here.
  EXPECT_EQ(workers * 10 + 1, store.get_lines());

  // A second store over the same base path proves what reached the disk. Its elements are
  // registered with empty values before read, so the expected values can only have come from a
  // copy.
  agent fresh(base, 3, 5000, true, false, true);
  std::vector<std::unique_ptr<element>> check;
  for (int t = 0; t < workers; ++t)
    for (int i = 0; i < 10; ++i)
      check.push_back(std::make_unique<element>(
          fresh, ("t" + std::to_string(t) + "-keep-" + std::to_string(i)).c_str(), ""));
  ASSERT_TRUE(fresh.read(log, false));
  for (auto& e : check) EXPECT_EQ(std::string("v=") + e->key(), e->peek());

  // The elements the workers handed over.
  for (int t = 0; t < workers; ++t)
    for (int i = 0; i < 10; ++i) delete store.get("t" + std::to_string(t) + "-keep-" + std::to_string(i));
}

TEST(store_threads, ThreadsAskingForOneMissingKeyGetOneElement) {
  zt::platform::testing::temp_root root;
  agent store(base, 3, 5000, true, false, true);
  constexpr int threads = 8, rounds = 200;
  for (int round = 0; round < rounds; ++round) {
    const std::string key = "race-" + std::to_string(round);
    std::vector<element*> got(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        // Each thread waits until all eight have started, which makes the calls for the missing
        // key overlap as far as possible.
        ++ready;
        while (ready < threads) std::this_thread::yield();
        got[t] = GetOrCreateElement(store, key, "r=1");
      });
    for (auto& w : workers) w.join();
    for (element* e : got) {
      EXPECT_EQ(e, store.get(key)) << key;
      EXPECT_EQ(e->owner(), &store) << key;
    }
  }
  // One element for each of the 200 rounds plus the control record gives 201; a second element for
  // one key would raise it.
  EXPECT_EQ(rounds + 1, store.get_lines());
}

}  // namespace
