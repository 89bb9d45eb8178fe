// The line editor driven with the bytes a VT100 terminal sends, through the
// terminal input, checking the exact echo and the line returned; then the
// history as a session copy of the shell offers it.
#include "zlb/command/line-editor.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

#include "zlb/acl/acl-test-support.h"
#include "zlb/acl/users.h"
#include "zlb/command/screen-test-support.h"
#include "zlb/command/shell-test-support.h"
#include "zlb/command/shell.h"

using namespace zlb::command;
using namespace zlb::command::testing::keys;
using zlb::command::testing::times;

namespace {

std::string const WIPE = "\b \b";

class Editor : public ::testing::Test {
 protected:
  void type(std::string const& keys) {
    ASSERT_EQ(in.write(reinterpret_cast<unsigned char const*>(keys.data()), static_cast<int>(keys.size())),
              static_cast<int>(keys.size()));
  }
  // Types the keys and reads one line: what was echoed; the line in text.
  std::string line(std::string const& keys) {
    out.str("");
    type(keys);
    char* l = nullptr;
    EXPECT_TRUE(editor.read(out, l));
    text = l ? l : "<null>";
    return out.str();
  }
  void enter_lines(int from, int to) {
    for (int i = from; i <= to; ++i) line("e" + std::to_string(i) + "\r");
  }
  std::string history() {
    std::ostringstream h;
    editor.show_history(h);
    return h.str();
  }

  terminal::in in{1024, "vt100"};
  line_editor editor{in, shell::LINE_SIZE, 20};
  std::ostringstream out;
  std::string text;
};

TEST_F(Editor, CursorKeysEditWithinTheLine) {
  struct {
    char const* what;
    std::string keys;
    std::string echo;
    std::string text;
  } const cases[] = {
      {"insert between the first and second", "abc" + LEFT + LEFT + "X\r", "abc\b\bbbc\b\b\bX\n", "aXbc"},
      {"overwrite after Insert", "abc" + LEFT + LEFT + INSERT + "X\r", "abc\b\bX\n", "aXc"},
      // The mode lasts from line to line until Insert is pressed again.
      {"still overwriting", "abc" + LEFT + "X\r", "abc\bX\n", "abX"},
      {"Insert again: insert mode", INSERT + "abc" + LEFT + "X\r", "abc\bcc\b\bX\n", "abXc"},
      {"overwrite past the end extends", "ab" + INSERT + "cd" + INSERT + "\r", "abcd\n", "abcd"},
      {"Backspace at the start does nothing", "ab" + HOME + "\x7f\r", "ab\b\b\n", "ab"},
      {"Backspace (BS or DEL) in the middle", "abc" + LEFT + "\b\r", "abc\b\bc \b\b\n", "ac"},
      {"Delete at the end does nothing", "ab" + DELETE + "\r", "ab\n", "ab"},
      {"Delete takes the character under the cursor", "abc" + LEFT + LEFT + DELETE + "\r", "abc\b\bc \b\b\n",
       "ac"},
      {"Home, Right, End", "abc" + HOME + RIGHT + "X" + END + "Y\r", "abc\b\b\babbc\b\b\bXbcY\n", "aXbcY"},
      {"Left at the start and Right at the end do nothing", "a" + RIGHT + LEFT + LEFT + "b\r", "a\baa\b\bb\n",
       "ba"},
      {"Ctrl-C wipes the line", "abc\x03" "de\r", "abc" + times(WIPE, 3) + "de\n", "de"},
      {"Ctrl-C with the cursor inside", "abc" + LEFT + LEFT + "\x03\r", "abc\b\bbc" + times(WIPE, 3) + "\n", ""},
      {"function keys are ignored", "a" + F1 + "\x1b[5~b\r", "a~b\n", "a~b"},
      {"control and high bytes are typed", "a\x01\xe9\r", "a\x01\xe9\n", "a\x01\xe9"},
      {"LF ends the line as CR does", "xy\n", "xy\n", "xy"},
      {"an empty line", "\r", "\n", ""},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(line(c.keys), c.echo) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
  }
}

TEST_F(Editor, AFullLineTakesNoMore) {
  std::string const full(255, 'x');
  EXPECT_EQ(line(std::string(300, 'x') + "\r"), full + "\n");
  EXPECT_EQ(text, full);
  // In insert mode the line cannot grow, so a character inside is refused...
  EXPECT_EQ(line(full + LEFT + "y\r"), full + "\b\n");
  EXPECT_EQ(text, full);
  // ... while overwriting it is taken.
  EXPECT_EQ(line(full + LEFT + INSERT + "y\r"), full + "\by\n");
  EXPECT_EQ(text, std::string(254, 'x') + "y");
}

TEST_F(Editor, OneLinePerReadAndTheEndsOfInput) {
  // Two lines in one burst: the second is dropped with the rest of the batch.
  EXPECT_EQ(line("ab\rcd\r"), "ab\n");
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(line("e\r"), "e\n");
  EXPECT_EQ(text, "e");
}

TEST_F(Editor, CtrlDAndTheTerminatedInputEndTheRead) {
  char* l = nullptr;
  type("ab\x04" "cd\r");
  EXPECT_FALSE(editor.read(out, l));
  in.terminate();
  EXPECT_FALSE(editor.read(out, l));
  EXPECT_TRUE(editor.terminated());

  line_editor without(shell::LINE_SIZE, 20);
  EXPECT_FALSE(without.read(out, l));
  EXPECT_EQ(without.get_char(1000), -1);
  EXPECT_EQ(without.check_char(), -1);
  EXPECT_FALSE(without.terminated());
  without.flush();
  without.terminate();
}

TEST_F(Editor, RawKeysBypassTheFilter) {
  type("\x1b[A\x7f");
  EXPECT_EQ(editor.check_char(), 27);
  EXPECT_EQ(editor.get_char(1000), '[');
  editor.flush();
  EXPECT_EQ(editor.check_char(), -1);
}

TEST_F(Editor, ArrowsBrowseTheHistory) {
  line("one\r");
  line("two\r");
  line("three\r");
  // Up, Up, Down, Down: back to the empty line being typed.
  EXPECT_EQ(line(UP + UP + DOWN + DOWN + "\r"),
            "three" + times(WIPE, 5) + "two" + times(WIPE, 3) + "three" + times(WIPE, 5) + "\n");
  EXPECT_EQ(text, "");
  // What was being typed comes back on the way down.
  EXPECT_EQ(line("ab" + UP + DOWN + "\r"), "ab" + times(WIPE, 2) + "three" + times(WIPE, 5) + "ab\n");
  EXPECT_EQ(text, "ab");
  // Browsing from the middle of a line first moves to its end.
  EXPECT_EQ(line("xyz" + LEFT + LEFT + UP + "\x03\r"), "xyz\b\byz" + times(WIPE, 3) + "ab" + times(WIPE, 2) + "\n");
  // Entries: one two three ab. Up stops after 19 steps (slots never filled
  // are empty lines); Down then counts forward from there.
  line(times(UP, 25) + times(DOWN, 15) + "\r");
  EXPECT_EQ(text, "one");
  EXPECT_EQ(history(), "1 one\n2 two\n3 three\n4 ab\n5 one\n");
}

TEST_F(Editor, RecalledEntriesAreNeverChanged) {
  line("one\r");
  line("three\r");
  // Edited and entered: a new entry, the recalled one as it was.
  EXPECT_EQ(line(UP + "\x7fX\r"), "three\b \bX\n");
  EXPECT_EQ(text, "threX");
  EXPECT_EQ(line(UP + UP + "\r"), "threX" + times(WIPE, 5) + "three\n");
  EXPECT_EQ(text, "three");
  // Ctrl-C on a recalled line wipes the screen line only.
  EXPECT_EQ(line(UP + "\x03\r"), "three" + times(WIPE, 5) + "\n");
  EXPECT_EQ(text, "");
  // Delete, typing and Backspace on recalled lines, then Enter of one unchanged.
  line(UP + HOME + DELETE + "\r");
  EXPECT_EQ(text, "hree");
  line(UP + UP + UP + "\r");
  EXPECT_EQ(text, "threX");
  EXPECT_EQ(history(), "1 one\n2 three\n3 threX\n4 three\n5 hree\n6 threX\n");
}

TEST_F(Editor, RecallByNumber) {
  enter_lines(1, 5);
  // Not echoed; the recalled text is what runs and what is stored.
  EXPECT_EQ(line("!2\r"), "!2\n");
  EXPECT_EQ(text, "e2");
  struct {
    std::string typed;
    std::string runs;
  } const cases[] = {
      {"!0", "!0"}, {"!99", "!99"}, {"!", "!"}, {"!x3", "e3"}, {"!6", "e2"}, {"x!2", "x!2"},
  };
  for (auto const& c : cases) {
    line(c.typed + "\r");
    EXPECT_EQ(text, c.runs) << c.typed;
  }
  // The last five are 7 to 11 (!0 !99 ! e3 e2), then x!2 is 12.
  EXPECT_EQ(history(), "1 e1\n2 e2\n3 e3\n4 e4\n5 e5\n6 e2\n7 !0\n8 !99\n9 !\n10 e3\n11 e2\n12 x!2\n");
  // Once the ring has gone round, only the last 19 can be recalled.
  enter_lines(13, 25);
  line("!6\r");
  EXPECT_EQ(text, "!6");
  line("!8\r");
  EXPECT_EQ(text, "!99");
}

TEST_F(Editor, TheListingShowsTheLast19) {
  EXPECT_EQ(history(), "");
  enter_lines(1, 30);
  std::string expected;
  for (int i = 12; i <= 30; ++i) expected += std::to_string(i) + " e" + std::to_string(i) + "\n";
  EXPECT_EQ(history(), expected);
  // Up reaches as far back as the listing does.
  line(times(UP, 30) + "\r");
  EXPECT_EQ(text, "e12");
}

TEST_F(Editor, AnInterruptedReadStartsTheLineAgain) {
  zlb::command::testing::screen shown;
  std::ostream view(&shown);
  std::string got;
  std::thread reader([&] {
    char* l = nullptr;
    EXPECT_TRUE(editor.read(view, l));
    got = l;
  });
  type("abc");
  shown.wait_for(0, "abc");
  // The interrupt is forgotten unless the read waits, so repeat until seen.
  for (int i = 0; i < 1000 && shown.size() == 3; ++i) {
    in.interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  shown.wait_for(0, times(WIPE, 3));
  type("d\r");
  reader.join();
  EXPECT_EQ(shown.text(), "abc" + times(WIPE, 3) + "d\n");
  EXPECT_EQ(got, "d");
}

// ---- through a session copy of the shell ----

class History : public ::testing::Test {
 protected:
  History() {
    zlb::acl::testing::builtin_accounts();
    EXPECT_TRUE(zlb::acl::initialise_context(0, superuser));
    root.set_auth_context(superuser);
    EXPECT_EQ(root.mknode("/work", false), 1);
    EXPECT_EQ(root.insert(say, "/work"), 1);
  }
  ~History() override {
    for (auto& s : sessions) {
      if (s.sh) {
        s.sh->terminate(s.in);
        delete s.sh;
      }
    }
    node* n = nullptr;
    if (root.find(n, "/work")) n->erase(say);
  }
  struct session {
    terminal::in in{512, "vt100"};
    zlb::command::testing::screen screen;
    std::ostream out{&screen};
    shell* sh = nullptr;
  };
  session& start(int i) {
    session& s = sessions[i];
    s.sh = new shell(root);
    s.sh->redirect(s.out);
    s.sh->set_auth_context(superuser);
    s.sh->environ_set("PATH", "/bin:/work");
    EXPECT_EQ(s.sh->execute(s.in, 110, 4096), 1);
    s.screen.wait_for(0, "$ ");
    return s;
  }
  std::string line(session& s, std::string const& keys) {
    std::size_t const mark = s.screen.size();
    s.in.write(reinterpret_cast<unsigned char const*>(keys.data()), static_cast<int>(keys.size()));
    return s.screen.wait_for(mark, "\n$ ");
  }

  zlb::acl::context superuser;
  std::ostringstream root_out;
  shell root{0, "/", root_out};
  zlb::command::testing::echo_args say{"say"};
  session sessions[2];
};

TEST_F(History, TheCommandHListsTheHistoryOfItsOwnSession) {
  session& a = start(0);
  session& b = start(1);
  EXPECT_EQ(line(a, "say 1\r"), "say 1\n[/work/say][1]\n$ ");
  EXPECT_EQ(line(a, "say 2\r"), "say 2\n[/work/say][2]\n$ ");
  EXPECT_EQ(line(a, "h\r"), "h\n1 say 1\n2 say 2\n3 h\n$ ");
  // One "h" in the tree, each session its own history.
  EXPECT_EQ(line(b, "h\r"), "h\n1 h\n$ ");
  node* bin = nullptr;
  ASSERT_TRUE(root.find(bin, "/bin"));
  int found = 0;
  for (item* i : bin->commands()) found += i->label() == "h";
  EXPECT_EQ(found, 1);
  // A third tree-sharing copy cannot put in a second one.
  line_editor spare(shell::LINE_SIZE, 20);
  shell other(root);
  other.set_auth_context(superuser);
  EXPECT_FALSE(spare.insert_history_cmd(other, "/bin"));

  // Recall by number and by arrow, and a number out of range.
  EXPECT_EQ(line(a, "!1\r"), "!1\n[/work/say][1]\n$ ");
  EXPECT_EQ(line(a, "!0\r"), "!0\nkrv: !0: No such command\n$ ");
  EXPECT_EQ(line(a, "!99\r"), "!99\nkrv: !99: No such command\n$ ");
  EXPECT_EQ(line(a, UP + UP + UP + "\r"), "!99" + times(WIPE, 3) + "!0" + times(WIPE, 2) + "say 1\n[/work/say][1]\n$ ");
  EXPECT_EQ(line(a, "h\r"), "h\n1 say 1\n2 say 2\n3 h\n4 say 1\n5 !0\n6 !99\n7 say 1\n8 h\n$ ");
}

}  // namespace
