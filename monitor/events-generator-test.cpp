// Event generators: raise and clear under every mode, inhibit and hold-off,
// the accessors' bounds, and the modes kept through a save and read of the
// store.
#include "monitor/events-generator.h"

#include "platform/clock.h"
#include "platform/testing/temp-root.h"
#include "zlb/configs/agent.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ze = zt::qnv::events;
namespace zp = zt::platform;
using namespace std::chrono_literals;
using gen = ze::generator;

namespace {

// Each test runs a generator against a simulated clock and a store under a temporary root, so
// seconds pass only when a test advances the clock. The firing tests set modes, feed observations
// through set_state and compare the returned mask and the state. The storing tests go through the
// configuration element instead: a record is set and read with update, or written with finalise.
// The save test shows the order a restart needs: build the generators, read the store, then call
// update on each.
const char base[] = "/etc/config/qnv";

class generator_test : public ::testing::Test {
 protected:
  generator_test() { zp::use_clock(&clock); }
  // The destructor body runs before the members are destroyed, so the platform lets go of the
  // clock while it still exists.
  ~generator_test() override { zp::use_clock(nullptr); }

  // Moves the clock to a second counted from the test's start.
  void at(unsigned long second) {
    // The target is counted from start and not from the last step, so a step list holds absolute
    // seconds. Equal seconds are allowed and advance by nothing. A failed assertion returns from
    // this helper only, and the calling test goes on at the old time.
    auto target = start + std::chrono::seconds(second);
    auto now = clock.monotonic();
    ASSERT_GE(target, now) << "steps must not go back in time";
    clock.advance(target - now);
  }
  std::array<std::uint32_t, 4> modes(const gen& g) {
    return {g.get_event_output(ze::output_snmp), g.get_event_output(ze::output_dnp3),
            g.get_event_output(ze::output_sms), g.get_event_output(ze::output_email)};
  }
  // The casts let through numbers that have no name in states, which the tests need to show that
  // such modes are kept but do not fire.
  void set_modes(gen& g, const std::array<std::uint32_t, 4>& m) {
    for (unsigned i = 0; i < 4; ++i) g.set_event_output(static_cast<ze::outputs>(i), static_cast<ze::states>(m[i]));
  }

  // Starts between two whole seconds so that truncation to uptime seconds
  // is exercised too.
  zp::simulated_clock clock{true, 3600s + 400ms};
  // Must stay below clock, since members are initialised in the order of their declaration.
  std::chrono::nanoseconds start = clock.monotonic();
  // Stands before the store so that the root exists when the store is built and is removed after
  // it.
  zp::testing::temp_root root;
  zlb::configs::agent store{base, 3, 5000, true, false, true};
};

// One observation and what it must give. Seconds within a case may repeat but not fall.
struct step {
  unsigned long second;  // since the case began
  bool present;
  // The exact mask set_state returns: bit i stands for output i, so 0x5 is outputs 0 and 2.
  unsigned long fires;
  gen::alarm_state after;
};

// The modes are listed by output number. With {1, 2, 3, 0} a raise fires outputs 0 and 2, which is
// 0x5, and a clear fires outputs 1 and 2, which is 0x6.
struct generator_case {
  const char* what;
  std::array<std::uint32_t, 4> modes;
  unsigned long raise_inhibit;
  unsigned long clear_inhibit;
  unsigned long holdoff;
  std::vector<step> steps;
};

TEST_F(generator_test, RaiseAndClearUnderModesInhibitsAndHoldOff) {
  using enum gen::alarm_state;
  // Expected masks are the outputs whose mode matches the direction, less the inhibited bits. For
  // raise inhibit 4 and modes {3, 1, 3, 3}, the raise gives 0xF without bit 2, so 0xB; the clear
  // leaves out output 1, whose mode is raise only, and gives 0xD. For clear inhibit 9 and modes
  // {3, 1, 2, 3}, the clear would be 0xD, and taking away bits 0 and 3 leaves 0x4.
  const generator_case cases[] = {
      {"a new generator fires nothing either way", {0, 0, 0, 0}, 0, 0, 0,
       {{0, true, 0, raised}, {1, false, 0, idle}, {2, true, 0, raised}, {3, false, 0, idle}}},
      {"each mode fires in its own direction, once per change", {1, 2, 3, 0}, 0, 0, 0,
       {{0, true, 0x5, raised},
        {1, true, 0, raised},
        {2, true, 0, raised},
        {3, false, 0x6, idle},
        {4, false, 0, idle},
        {5, true, 0x5, raised}}},
      {"mode 3 fires both ways", {3, 3, 3, 3}, 0, 0, 0, {{0, true, 0xF, raised}, {0, false, 0xF, idle}}},
      {"stored modes other than 1 to 3 never fire", {4, 7, 0xFFFFFFFF, 1}, 0, 0, 0,
       {{0, true, 0x8, raised}, {1, false, 0, idle}}},
      {"raise inhibit 4 keeps output 2 silent on the raise only", {3, 1, 3, 3}, 4, 0, 0,
       {{0, true, 0xB, raised}, {1, false, 0xD, idle}}},
      {"clear inhibit 9 keeps outputs 0 and 3 silent on the clear", {3, 1, 2, 3}, 0, 9, 0,
       {{0, true, 0xB, raised}, {1, false, 0x4, idle}}},
      {"inhibit bits above output 3 change nothing", {3, 3, 3, 3}, 0xFFFFFFF0, 0xFFFFFFF0, 0,
       {{0, true, 0xF, raised}, {1, false, 0xF, idle}}},
      {"hold-off 30: seen at 0, 10 and 29 fires nothing, at 30 once", {1, 3, 2, 0}, 0, 0, 30,
       {{0, true, 0, pending},
        {10, true, 0, pending},
        {29, true, 0, pending},
        {30, true, 0x3, raised},
        {31, true, 0, raised},
        {40, false, 0x6, idle}}},
      {"a clear while held off fires nothing, as no raise fired; the next raise waits anew", {1, 3, 2, 0}, 0, 0,
       30,
       {{0, true, 0, pending},
        {10, false, 0, idle},
        {20, true, 0, pending},
        {49, true, 0, pending},
        {50, true, 0x3, raised}}},
      {"a condition held past its hold-off fires at the next observation", {1, 0, 0, 1}, 0, 0, 10,
       {{0, true, 0, pending}, {500, true, 0x9, raised}}},
      {"absent while idle fires nothing", {3, 3, 3, 3}, 0, 0, 10, {{0, false, 0, idle}, {20, false, 0, idle}}},
      {"a hold-off of one second waits for the next second", {1, 1, 0, 0}, 0, 0, 1,
       {{0, true, 0, pending}, {0, true, 0, pending}, {1, true, 0x3, raised}}},
      {"inhibits apply after a hold-off too", {3, 3, 3, 3}, 1, 2, 10,
       {{0, true, 0, pending}, {9, true, 0, pending}, {10, true, 0xE, raised}, {11, false, 0xD, idle}}},
      {"a clear after a raise that waited out its hold-off fires the clear outputs", {2, 2, 2, 2}, 0, 5, 30,
       {{0, true, 0, pending}, {30, true, 0, raised}, {31, false, 0xA, idle}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The store is shared by all cases, so a number in the name gives each generator an element of
    // its own.
    gen g(store, ("case-" + std::to_string(n++)).c_str(), c.raise_inhibit, c.clear_inhibit, c.holdoff);
    EXPECT_EQ(idle, g.get_state());
    set_modes(g, c.modes);
    // The clock is not set back between cases. Without a new start, second 0 of the next case
    // would lie before the present and at() would fail.
    start = clock.monotonic();
    for (const auto& s : c.steps) {
      SCOPED_TRACE("at " + std::to_string(s.second) + (s.present ? " present" : " absent"));
      at(s.second);
      EXPECT_EQ(s.fires, g.set_state(s.present));
      EXPECT_EQ(s.after, g.get_state());
    }
  }
}

TEST_F(generator_test, ModesAreReadWhenTheyFire) {
  gen g(store, "late", 0, 0, 0);
  // No output fires as the modes are all 0, but the state still becomes raised. Were it left idle,
  // the clear below would return 0.
  EXPECT_EQ(0u, g.set_state(true));
  // The web area changes a mode while the condition is raised.
  g.set_event_output(ze::output_email, ze::fires_on_clear);
  EXPECT_EQ(ze::output_bit(ze::output_email), g.set_state(false));
}

TEST_F(generator_test, OutputIndexesOutOfRange) {
  // The raise mask has bits 0, 2 and 31 set, the clear mask bit 1.
  gen g(store, "bounds", 0x80000005, 0x2, 0);
  set_modes(g, {1, 2, 3, 0});
  EXPECT_EQ(ze::fires_never, g.get_event_output(static_cast<ze::outputs>(4)));
  g.set_event_output(static_cast<ze::outputs>(4), ze::fires_on_raise);
  g.set_event_output(static_cast<ze::outputs>(1000), ze::fires_on_both);
  EXPECT_EQ((std::array<std::uint32_t, 4>{1, 2, 3, 0}), modes(g));

  // Runs past 32 because inhibit bits are readable up to 31, although there are only four outputs;
  // from 32 on the answer must be false in both directions.
  for (unsigned o = 0; o < 40; ++o) {
    SCOPED_TRACE(o);
    auto out = static_cast<ze::outputs>(o);
    EXPECT_EQ(o == 0 || o == 2 || o == 31, g.get_inhibit_state(out, true));
    EXPECT_EQ(o == 1, g.get_inhibit_state(out, false));
  }
}

TEST_F(generator_test, ElementIsNamedAfterTheGeneratorWithAnEmptyDefault) {
  gen g(store, "sys-temp", 0, 0, 0);
  // The store must hand back the generator's own element and not a copy, so the addresses are
  // compared.
  ASSERT_EQ(&g.config(), store.get("event-gen-sys-temp"));
  EXPECT_STREQ("", g.config().peek());
  EXPECT_STREQ("", g.config().default_value());
  // Nothing stored yet: reading keeps the modes.
  set_modes(g, {1, 2, 3, 1});
  g.update();
  EXPECT_EQ((std::array<std::uint32_t, 4>{1, 2, 3, 1}), modes(g));
}

TEST_F(generator_test, UpdateReadsOnlyTheKeysItFinds) {
  // One generator serves all records, so the modes before each are set explicitly. In the first, b
  // and c are missing and keep 2 and 1. Keys are case-sensitive, so A=3 does not touch output 0. A
  // value that is no number is not a missing key: c=x turns 3 into 0.
  struct update_case {
    const char* record;
    std::array<std::uint32_t, 4> before;
    std::array<std::uint32_t, 4> after;
  } cases[] = {
      {"a=3;d=1", {0, 2, 1, 3}, {3, 2, 1, 1}},
      {"a=1;b=2;c=3;d=0", {3, 3, 3, 3}, {1, 2, 3, 0}},
      {"x=1;b=2;A=3;e=1", {0, 0, 0, 0}, {0, 2, 0, 0}},
      {"d=2;a=1;d=3", {0, 0, 0, 0}, {1, 0, 0, 3}},  // the last of a repeated key wins
      {"a=-1;b=4000000000;c=x", {0, 0, 3, 0}, {0xFFFFFFFF, 4000000000u, 0, 0}},
      {"", {1, 2, 3, 1}, {1, 2, 3, 1}},
  };
  gen g(store, "parse", 0, 0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    set_modes(g, c.before);
    g.config().set(c.record);
    g.update();
    EXPECT_EQ(c.after, modes(g));
    EXPECT_STREQ(c.record, g.config().peek());  // the walk leaves the value as it was
  }
}

TEST_F(generator_test, FinaliseWritesTheFourModes) {
  gen g(store, "out", 0, 0, 0);
  // Puts the generator into raised first, to show that the record carries the modes and nothing of
  // the state.
  EXPECT_EQ(0u, g.set_state(true));
  g.finalise();
  EXPECT_STREQ("a=0;b=0;c=0;d=0", g.config().peek());
  set_modes(g, {1, 0, 3, 2});
  g.finalise();
  EXPECT_STREQ("a=1;b=0;c=3;d=2", g.config().peek());
}

TEST_F(generator_test, OddModesAreWrittenBackAsTheirNumbers) {
  gen g(store, "odd", 0, 0, 0);
  // Read as unsigned numbers, blanks before them passed over; written as
  // the signed numbers of their 32 bits.
  g.config().set("a=-1;b=4000000000;c= 2;d=4294967299");
  g.update();
  // Values are reduced to 32 bits: 4294967299 is 2^32 + 3 and becomes 3. On writing, 4000000000 is
  // above the signed range and comes out as 4000000000 - 2^32 = -294967296.
  EXPECT_EQ((std::array<std::uint32_t, 4>{0xFFFFFFFF, 4000000000u, 2, 3}), modes(g));
  g.finalise();
  EXPECT_STREQ("a=-1;b=-294967296;c=2;d=3", g.config().peek());
}

TEST_F(generator_test, ModesSurviveASaveAndARead) {
  const std::array<std::uint32_t, 4> wanted[] = {{3, 0, 1, 2}, {0, 3, 3, 0}, {1, 1, 1, 1}, {2, 0, 0xFFFFFFFF, 7}};
  std::ostringstream log;
  {
    // The generators own the elements, so they have to live until the store is written; finalise
    // comes first, as it puts the modes into the elements.
    std::vector<std::unique_ptr<gen>> gens;
    for (int i = 0; i < 4; ++i) {
      gens.push_back(std::make_unique<gen>(store, ("wls-event-" + std::to_string(i)).c_str(), 0, 0, 0));
      set_modes(*gens.back(), wanted[i]);
      gens.back()->finalise();
    }
    ASSERT_TRUE(store.write(log, false, false)) << log.str();
  }

  // As after a restart: a new store, the generators built again, then read.
  zlb::configs::agent again{base, 3, 5000, true, false, true};
  // Declared after the new store, so the generators and their elements are destroyed before it.
  std::vector<std::unique_ptr<gen>> gens;
  // Built with another raise inhibit and hold-off than before the save, since neither is stored
  // nor affects the modes read back.
  for (int i = 0; i < 4; ++i)
    gens.push_back(std::make_unique<gen>(again, ("wls-event-" + std::to_string(i)).c_str(), 4, 0, 30));
  ASSERT_TRUE(again.read(log, false)) << log.str();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gen::idle, gens[i]->get_state());  // the state is not saved
    // Reading the store fills the elements only; the modes stay 0 until update is called.
    EXPECT_EQ((std::array<std::uint32_t, 4>{0, 0, 0, 0}), modes(*gens[i]));
    gens[i]->update();
    EXPECT_EQ(wanted[i], modes(*gens[i]));
  }
}

// The web area sets modes while the owner's thread feeds the generator.
TEST_F(generator_test, ModesMayBeSetWhileAnotherThreadFeeds) {
  gen g(store, "shared", 0, 0, 0);
  std::thread web([&] {
    for (int i = 0; i < 2000; ++i)
      g.set_event_output(static_cast<ze::outputs>(i % 4), static_cast<ze::states>(i % 4));
  });
  unsigned long seen = 0;
  // The threads interleave freely, so no exact mask can be expected, only that no bit above output
  // 3 appears. The last observation, i = 1999, is absent and leaves the generator idle.
  for (int i = 0; i < 2000; ++i) seen |= g.set_state(i % 2 == 0);
  web.join();
  EXPECT_EQ(0u, seen & ~0xFUL);
  EXPECT_EQ(gen::idle, g.get_state());
  // After the last pass of the web thread the modes are 0, 1, 2, 3.
  EXPECT_EQ((std::array<std::uint32_t, 4>{0, 1, 2, 3}), modes(g));
}

}  // namespace
