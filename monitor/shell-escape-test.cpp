// Values quoted for the shell: what the text becomes, and what a real shell
// reads back from it.
#include "monitor/shell-escape.h"

#include "zlb/os/error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace zt::qnv {
namespace {

// Each value is checked against two authorities: the table's expected word, compared as text, and
// a real shell, which has to read that word back as the original value. A wrong entry in the table
// therefore fails too. Control characters and the null pointer are tested apart from the table,
// the first because they yield an exception instead of a word.
struct quoting {
  const char* value;
  const char* word;
};

// The first three values stay bare; the empty one needs quotes, or its word would vanish from the
// command line.
const quoting cases[] = {
    {"eth0", "eth0"},
    {"192.168.1.1/24", "192.168.1.1/24"},
    {"user@host:dir,x=y+z%_-", "user@host:dir,x=y+z%_-"},
    {"", "''"},
    {"a;b c", "'a;b c'"},
    {"it's", "'it'\\''s'"},
    {"''", "''\\'''\\'''"},
    {"$(touch pwned)", "'$(touch pwned)'"},
    {"`id` | rm -rf / & x > y < z # c", "'`id` | rm -rf / & x > y < z # c'"},
    {"say \"hi\" \\ there", "'say \"hi\" \\ there'"},
    {"*?[a]~{b,c}!", "'*?[a]~{b,c}!'"},
    {"caf\xc3\xa9", "'caf\xc3\xa9'"},
};

// What /bin/sh makes of `printf '%s|' WORD`.
std::string shell_reads(const std::string& word) {
  // printf repeats its format for every argument, so the bar exposes splitting: an unquoted a b
  // would return a|b| instead of a b|.
  std::string command = "printf '%s|' " + word;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[256];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(EscapeShellCharacters, EveryValueBecomesExactlyOneWordOfItself) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string word = EscapeShellCharacters(c.value);
    EXPECT_EQ(c.word, word);
    // One word, the value itself: nothing expanded, split or run.
    EXPECT_EQ(std::string(c.value) + "|", shell_reads(word));
  }
}

TEST(EscapeShellCharacters, ControlCharactersAreRefused) {
  for (const char* value : {"a\nb", "a\rb", "tab\there", "\x1b[2J", "del\x7f", "\x01"}) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(has_control_characters(value));
    try {
      EscapeShellCharacters(value);
      ADD_FAILURE() << "accepted";
    } catch (const zlb::os::error& e) {
      EXPECT_EQ("EscapeShellCharacters", e.where());
    }
  }
  // Bytes above 0x7f, as in the accented letter, must not count as control characters.
  EXPECT_FALSE(has_control_characters("plain text, with 'quotes' and caf\xc3\xa9"));
}

TEST(EscapeShellCharacters, NullGivesTheEmptyWord) {
  EXPECT_EQ("''", EscapeShellCharacters(static_cast<const char*>(nullptr)));
}

}  // namespace
}  // namespace zt::qnv
