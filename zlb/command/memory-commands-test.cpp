// The memory commands on buffers of the test's own and on pages that are
// not mapped or not writable, run through a session copy of a shell.
#include "zlb/command/memory-commands.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "zlb/command/shell-test-support.h"
#include "zlb/command/shell.h"

using namespace zlb::command;
using zlb::command::testing::login;

namespace {

std::string hex(unsigned long v, int digits = 8) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*lx", digits, v);
  return text;
}
unsigned long at(void const* p) { return reinterpret_cast<unsigned long>(p); }
std::string addr(void const* p, unsigned long offset = 0) { return "0x" + hex(at(p) + offset); }

class MemoryCommands : public ::testing::Test {
 protected:
  MemoryCommands() {
    auto superuser = login(0, {0}, "Superuser");
    root.set_auth_context(superuser);
    EXPECT_EQ(root.mknode("/debug", false), 1);
    EXPECT_TRUE(insert_memory_cmds(root, "/debug"));
    sh.set_auth_context(superuser);
    sh.environ_set("PATH", "/debug");
    for (int i = 0; i < 64; ++i) buffer[i] = static_cast<unsigned char>(0x41 + i);
    page = ::sysconf(_SC_PAGESIZE);
    // A page that is only readable, followed by one that cannot be reached.
    read_only = static_cast<unsigned char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::memset(read_only, 0x11, page);
    ::mprotect(read_only, page, PROT_READ);
    gone = read_only + page;
    ::mprotect(gone, page, PROT_NONE);
  }
  ~MemoryCommands() override { ::munmap(read_only, 2 * page); }

  std::string run(std::string const& line) {
    out.str("");
    sh.execute(line.c_str(), true);
    return out.str();
  }
  std::string check_line(unsigned long a) {
    return "warning: machine check at address 0x" + hex(a) + "; operation terminated\n";
  }

  std::ostringstream out;
  shell root{0, "/", out};
  shell sh{root};
  alignas(16) unsigned char buffer[64];
  long page;
  unsigned char* gone;
  unsigned char* read_only;
};

TEST_F(MemoryCommands, DumpShowsWholeLinesOfValuesAndText) {
  buffer[3] = 0x7f;  // shown as itself: codes 32 to 127 are text
  buffer[4] = 0x1f;
  buffer[5] = 0x80;
  EXPECT_EQ(run("dm " + addr(buffer) + " +20"),
            hex(at(buffer)) + " 41 42 43 7f 1f 80 47 48-49 4a 4b 4c 4d 4e 4f 50:ABC\x7f..GHIJKLMNOP\n" +
                hex(at(buffer) + 16) + " 51 52 53 54 55 56 57 58-59 5a 5b 5c 5d 5e 5f 60:QRSTUVWXYZ[\\]^_`\n");
  // Halfwords and words: the text column in the order of the digits.
  EXPECT_EQ(run("dm w " + addr(buffer, 32) + " +16"),
            hex(at(buffer) + 32) + " 6261 6463 6665 6867-6a69 6c6b 6e6d 706f:badcfehgjilknmpo\n");
  EXPECT_EQ(run("dm l " + addr(buffer, 32) + " " + addr(buffer, 48)),
            hex(at(buffer) + 32) + " 64636261 68676665-6c6b6a69 706f6e6d:dcbahgfelkjiponm\n");
}

TEST_F(MemoryCommands, DumpRemembersWhereItEndedForTheNextBareDump) {
  // A fresh session starts at address 0 with 32 bytes: nothing is mapped there.
  EXPECT_EQ(run("dm"), check_line(0));
  EXPECT_FALSE(sh.environ_isset("DUMP_ADDRESS")) << "a dump that failed remembers nothing";

  std::string const first = run("dm w " + addr(buffer) + " +20");
  // 20 bytes are two lines of 8 halfwords.
  EXPECT_EQ(first.rfind(hex(at(buffer)) + " 4241 ", 0), 0u) << first;
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 2);
  EXPECT_EQ(sh.environ_get("DUMP_ADDRESS"), addr(buffer, 20));
  EXPECT_EQ(sh.environ_get("DUMP_LENGTH"), "20");
  EXPECT_EQ(sh.environ_get("DUMP_FORMAT"), "word");
  // The next block, from address + length, with the same length and unit.
  EXPECT_EQ(run("dm").rfind(hex(at(buffer) + 20) + " 5655 ", 0), 0u);
  EXPECT_EQ(sh.environ_get("DUMP_ADDRESS"), addr(buffer, 40));

  // Each session its own: a new copy of the root shell starts afresh.
  shell other{root};
  unsigned long a, l, f;
  read_config(other, "DUMP", a, l, f);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(l, 32u);
  EXPECT_EQ(f, 1u);
}

TEST_F(MemoryCommands, DumpRefusesBadArgumentsAndTakesOptionsFirst) {
  std::string const a = addr(buffer);
  struct {
    std::string line;
    std::string output;
  } cases[] = {
      {"dm " + a + " " + a, "error: end address must be greater than start address.\n"},
      {"dm -x " + a, "error: unknown option\n"},
      {"dm q", "error: unknown size 'q'\n"},
  };
  for (auto& c : cases) EXPECT_EQ(run(c.line), c.output) << c.line;
  EXPECT_FALSE(sh.environ_isset("DUMP_ADDRESS"));

  // After the address -r is ignored; before it, it gives the raw form.
  std::string const normal = run("dm " + a + " -r");
  EXPECT_EQ(normal.rfind(hex(at(buffer)) + " 41 ", 0), 0u) << normal;
  EXPECT_EQ(std::count(normal.begin(), normal.end(), '\n'), 2);
  // Raw: 40 bytes are 16, 16 and 8 values.
  EXPECT_EQ(run("dm -r b " + a + " +40"),
            " 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50\n"
            " 51 52 53 54 55 56 57 58 59 5a 5b 5c 5d 5e 5f 60\n"
            " 61 62 63 64 65 66 67 68\n");
  EXPECT_EQ(run("dm -r w " + a + " +6"), " 4241 4443 4645\n");
}

TEST_F(MemoryCommands, SearchListsEveryMatchingItem) {
  std::memset(buffer, 0, sizeof buffer);
  for (int i = 0; i < 9; ++i) buffer[i * 4] = 0x5a;
  std::string const a = addr(buffer);
  // Nine matches: eight on the first line, one on the second.
  std::string first_line;
  for (int i = 0; i < 8; ++i) first_line += " " + hex(at(buffer) + 4 * i);
  EXPECT_EQ(run("sm b " + a + " +64 0x5a"), first_line + "\n " + hex(at(buffer) + 32) + "\n");
  // "+n" and a last address describe the same range.
  EXPECT_EQ(run("sm l " + a + " +8 0x5a"), run("sm l " + a + " " + addr(buffer, 7) + " 0x5a"));
  EXPECT_EQ(run("sm l " + a + " +8 0x5a"), " " + hex(at(buffer)) + " " + hex(at(buffer) + 4) + "\n");
  // A value wider than the unit never matches.
  EXPECT_EQ(run("sm b " + a + " +16 0x15a"), "\n");
  EXPECT_EQ(run("sm w " + a + " +16 0x5a 1"), "warning: extra parameters ignored.\n " + hex(at(buffer)) + " " +
                                                 hex(at(buffer) + 4) + " " + hex(at(buffer) + 8) + " " +
                                                 hex(at(buffer) + 12) + "\n");
}

TEST_F(MemoryCommands, FillAndPatchWriteWholeItemsLessSignificantFirst) {
  std::memset(buffer, 0, sizeof buffer);
  std::string const a = addr(buffer);
  // The item that starts at the start reaches past a range of two bytes.
  EXPECT_EQ(run("fm l " + a + " +2 0x11223344"), "");
  EXPECT_EQ(std::memcmp(buffer, "\x44\x33\x22\x11\x00", 5), 0);
  // Up to the last item starting at or before the last address.
  EXPECT_EQ(run("fm w " + addr(buffer, 8) + " " + addr(buffer, 12) + " 0xabcd"), "");
  EXPECT_EQ(std::memcmp(buffer + 8, "\xcd\xab\xcd\xab\xcd\xab\x00", 7), 0);
  EXPECT_EQ(run("fm b " + addr(buffer, 20) + " +3 0x1ff"), "");
  EXPECT_EQ(std::memcmp(buffer + 20, "\xff\xff\xff\x00", 4), 0);
  EXPECT_EQ(run("pm w " + addr(buffer, 30) + " 0x1234"), "");
  EXPECT_EQ(buffer[30], 0x34);
  EXPECT_EQ(buffer[31], 0x12);
  EXPECT_EQ(run("pm b " + addr(buffer, 40) + " 0x1234 extra"), "");
  EXPECT_EQ(buffer[40], 0x34);
  EXPECT_EQ(buffer[41], 0x00);
}

TEST_F(MemoryCommands, UsageAndErrorsChangeNothing) {
  std::memset(buffer, 0, sizeof buffer);
  std::string const a = addr(buffer);
  std::string const sm = "usage: sm b/w/l saddr <<+>eaddr> data\n";
  std::string const fm = "usage: fm b/w/l saddr <+>eaddr data\n";
  std::string const pm = "usage: pm b/w/l address value\n";
  std::string const order = "error: end address must be greater than start address.\n";
  struct {
    std::string line;
    std::string output;
  } cases[] = {
      {"sm", sm},
      {"sm x " + a + " +4 1", "error: looking for size, and found 'x'\n" + sm},
      {"sm b " + a, sm},
      {"sm b " + a + " +4", sm},
      {"sm b " + addr(buffer, 8) + " " + a + " 1", order + sm},
      {"sm b " + a + " +0 1", order + sm},
      {"fm", fm},
      {"fm q " + a + " +4 1", "error: looking for size, and found 'q'\n" + fm},
      {"fm b " + a + " +4", fm},
      {"fm l " + addr(buffer, 8) + " " + a + " 1", order + fm},
      {"pm", pm},
      {"pm long " + a, pm},
      {"pm k " + a + " 1", "error: looking for size, and found 'k'\n" + pm},
      {"pm b " + a, pm},
  };
  for (auto& c : cases) EXPECT_EQ(run(c.line), c.output) << c.line;
  for (unsigned char b : buffer) ASSERT_EQ(b, 0);
}

TEST_F(MemoryCommands, AnAddressThatCannotBeReachedIsAMachineCheck) {
  std::string const g = addr(gone);
  EXPECT_EQ(run("dm " + g), check_line(at(gone)));
  EXPECT_EQ(run("dm -r " + g), check_line(at(gone)));
  EXPECT_EQ(run("sm l " + g + " +8 0"), check_line(at(gone)));
  EXPECT_EQ(run("fm b " + g + " +8 0"), check_line(at(gone)));
  EXPECT_EQ(run("pm l " + g + " 0"), check_line(at(gone)));
  // Readable but not writable.
  std::string const r = addr(read_only);
  EXPECT_EQ(run("pm b " + r + " 0x22"), check_line(at(read_only)));
  EXPECT_EQ(run("fm w " + r + " +4 0x22"), check_line(at(read_only)));
  EXPECT_EQ(read_only[0], 0x11);
  EXPECT_EQ(run("sm b " + r + " +2 0x11"), " " + hex(at(read_only)) + " " + hex(at(read_only) + 1) + "\n");

  // A dump that runs into such a page shows the lines before it.
  unsigned char* tail = read_only + page - 16;
  EXPECT_EQ(run("dm " + addr(tail) + " +32"), hex(at(tail)) +
                " 11 11 11 11 11 11 11 11-11 11 11 11 11 11 11 11:................\n" +
                check_line(at(read_only) + page));
}

TEST_F(MemoryCommands, MachineCheckLine) {
  std::ostringstream o;
  machine_check(o, 0x1f);
  EXPECT_EQ(o.str(), "warning: machine check at address 0x0000001f; operation terminated\n");
}

}  // namespace
