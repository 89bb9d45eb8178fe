// Two-tone LEDs, their controllers and the owner lock: modes and lines, the
// locking rules with their lines, and LEDs whose lines are no outputs.
#include "hardware/hw-leds.h"
#include "hardware/locker.h"

#include "hardware/hardware-test-support.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace zl = zthw::Leds;
namespace zk = zthw::ks8695;
namespace zp = zt::platform;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using zthw::testing::register_file;

namespace {

// A line that is not on any chip: its direction and level as set.
class plain_line : public zthw::Gpio::BasicGPIO {
 public:
  explicit plain_line(bool output) : output_(output) {}
  void Mode(bool output) override { output_ = output; }
  bool Mode() override { return output_; }
  void State(bool level) override { level_ = level; }
  bool State() override { return level_; }

 private:
  bool output_;
  bool level_ = true;
};

std::string hex(const void* p) {
  char s[32];
  std::snprintf(s, sizeof s, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(p));
  return s;
}

class LedTest : public ::testing::Test {
 protected:
  LedTest() : regs(root) {
    chip.Init();
    a.Mode(true);
    b.Mode(true);
  }
  // Lines A and B as "AB" levels.
  std::string lit() { return std::string(regs.level(14) ? "1" : "0") + (regs.level(15) ? "1" : "0"); }

  zp::testing::temp_root root;
  register_file regs;
  zk::ks8695 chip;
  zk::ks8695Gpio a{&chip, 14}, b{&chip, 15};
  zl::TwoToneLED led{a, b};
  zl::LocalTTLEDController status{"Status", led};
};

TEST_F(LedTest, ModesLightTheirLineAndOthersChangeNothing) {
  ASSERT_TRUE(status.Init());
  EXPECT_EQ(lit(), "00");
  struct row {
    unsigned char mode;
    bool supported;
    const char* lit;  // after the change, from "00" then the previous row
  };
  const row rows[] = {
      {3, true, "10"}, {2, true, "01"}, {1, false, "01"}, {6, true, "01"},  // accepted, but no colour
      {7, false, "01"}, {0, true, "00"}, {3, true, "10"}, {255, false, "10"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(status.SupportsMode(r.mode), r.supported) << int(r.mode);
    status.Mode(r.mode);
    EXPECT_EQ(lit(), r.lit) << int(r.mode);
  }
  EXPECT_FALSE(led.SupportsMode(6));
  // Close switches the LED off.
  EXPECT_TRUE(status.Close());
  EXPECT_EQ(lit(), "00");
}

TEST_F(LedTest, HolderAloneChangesAHeldLed) {
  int owner_a = 0, owner_b = 0;
  zl::LEDLockerInterface& lockable = status;
  EXPECT_TRUE(lockable.Lock(&owner_a));
  // Unowned changes are dropped while the LED is held.
  status.Mode(3);
  EXPECT_EQ(lit(), "00");
  lockable.Mode(2, &owner_b);
  EXPECT_EQ(lit(), "00");
  lockable.Mode(3, &owner_a);
  EXPECT_EQ(lit(), "10");

  CaptureStdout();
  lockable.Unlock(&owner_b);
  EXPECT_EQ(GetCapturedStdout(),
            "Unable to unlock Status Locker, storedLocker " + hex(&owner_a) + ", locker " + hex(&owner_b) + "\n");
  lockable.Mode(2, &owner_a);
  EXPECT_EQ(lit(), "01") << "a still holds it";

  lockable.Unlock(&owner_a);
  // Released: the LED keeps its mode until the next unowned change.
  EXPECT_EQ(lit(), "01");
  lockable.Mode(3, &owner_a);
  EXPECT_EQ(lit(), "01");
  status.Mode(0);
  EXPECT_EQ(lit(), "00");
}

TEST(Locker, LockAndUnlockRules) {
  zt::qnv::Locker locker("Signal");
  int a = 0, b = 0;
  struct step {
    char op;  // 'l' Lock, 'u' Unlock
    const void* owner;
    bool result;  // of Lock
    std::string line;
    bool locked_after;
  };
  const std::string stored_a = hex(&a), null_text = "0x0";
  const step steps[] = {
      {'l', nullptr, false, "Unable to set Signal Locker, storedLocker 0x0, locker 0x0\n", false},
      {'u', nullptr, false, "", false},  // nobody holds it: nothing to say
      {'u', &a, false, "Unable to unlock Signal Locker, storedLocker 0x0, locker " + hex(&a) + "\n", false},
      {'l', &a, true, "", true},
      // Held, also by the same owner: refused, pointers printed whole.
      {'l', &a, false, "Unable to set Signal Locker, storedLocker " + hex(&a) + ", locker " + hex(&a) + "\n", true},
      {'l', &b, false, "Unable to set Signal Locker, storedLocker " + hex(&a) + ", locker " + hex(&b) + "\n", true},
      {'u', nullptr, false, "Unable to unlock Signal Locker, storedLocker " + hex(&a) + ", locker 0x0\n", true},
      {'u', &a, false, "", false},
      {'l', &b, true, "", true},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(std::string(1, s.op) + " " + hex(s.owner));
    CaptureStdout();
    if (s.op == 'l')
      EXPECT_EQ(locker.Lock(s.owner), s.result);
    else
      locker.Unlock(s.owner);
    EXPECT_EQ(GetCapturedStdout(), s.line);
    EXPECT_EQ(locker.Locked(), s.locked_after);
    EXPECT_EQ(locker.ValidateLock(nullptr), !s.locked_after);
  }
  EXPECT_TRUE(locker.ValidateLock(&b));
  EXPECT_FALSE(locker.ValidateLock(&a));
  // Pointers above 32 bits keep their high half.
  static_assert(sizeof(void*) == 8, "a 64-bit host");
  const void* high = reinterpret_cast<const void*>(std::uintptr_t{0x7f12345678abcdefULL});
  CaptureStdout();
  locker.Lock(high);
  EXPECT_EQ(GetCapturedStdout(),
            "Unable to set Signal Locker, storedLocker " + hex(&b) + ", locker 0x7f12345678abcdef\n");
}

TEST(TwoToneLED, LinesThatAreNoOutputsFailInitAndKeepTheirLevels) {
  plain_line a(true), b(false);
  zl::TwoToneLED led(a, b);
  CaptureStdout();
  EXPECT_FALSE(led.Init());
  std::string out = GetCapturedStdout();
  EXPECT_EQ(out.rfind("ASSERT FAILED: ", 0), 0u) << out;
  EXPECT_NE(out.find("hw-leds"), std::string::npos) << out;
  EXPECT_NE(out.find("Init"), std::string::npos) << out;
  EXPECT_TRUE(a.State());
  EXPECT_TRUE(b.State());
  b.Mode(true);
  EXPECT_TRUE(led.Init());
  EXPECT_FALSE(a.State());
  EXPECT_FALSE(b.State());
}

}  // namespace
