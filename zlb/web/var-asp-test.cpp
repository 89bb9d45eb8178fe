// The page function library from pages: variables, enumerations, the form
// controls for a user who may write and one who may not, markup given as
// data to every control, bit and string functions, and included pages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "zlb/web/web-test-support.h"
#include "zlb/webserver/ws/asp.h"

namespace zt_ = zlb::web::testing;
using zt_::basic;

namespace {

// Fetches small script pages from a test server and checks the text that comes back. Tables supply
// the scripts or calls; library::call wraps one call in a write() page, and page() from the
// fixture fetches it as a given account. ADMIN has write permission and GUEST has not, so running
// one call as both reaches both branches of a control. strict_process is tested directly, with no
// server, and the include test first writes its own pages under root_.
const std::string ADMIN = basic("admin", zlb::acl::testing::ADMIN_PASSWORD);
const std::string GUEST = basic("guest", zt_::GUEST_PASSWORD);

// Overlapping hits count too, because the search resumes one character after the last hit: "aa" is
// found twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class library : public ::testing::Test, public zt_::web_fixture {
 protected:
  // The two groups get different permission masks, 4 and 7. The control tests need that
  // difference: if both accounts could write, the guest column of their table would no longer
  // match. The second limit makes /hidden.asp hidden, which the include test relies on.
  library() {
    acl_.create_entry(zlb::acl::tag_group, 200, 4);
    acl_.create_entry(zlb::acl::tag_group, 201, 7);
    server_.insert_access_limit("/", &acl_, zlb::web::access_login);
    server_.insert_access_limit("/hidden.asp", &acl_, zlb::web::access_hidden);
  }
  // The value of one call, written into the page.
  std::string call(const std::string& expression, const std::string& who = ADMIN, const std::string& query = "") {
    // The expression is pasted into the script as it stands, so it may contain quotes, operators
    // and variables taken from the query.
    return page("<% write(" + expression + ") %>", who, query);
  }
  zlb::acl::acl acl_;
};

TEST(strict_process, keeps_letters_digits_and_entity_characters) {
  struct row {
    const char* in;
    const char* out;
  };
  // The three entity characters pass through, so text that already holds an entity is not encoded
  // again. The byte 0xe9 must come out as 233, which fails if the bytes are read as signed
  // characters.
  const row rows[] = {
      {"Abc09&#;", "Abc09&#;"},
      {"a b", "a&#32;b"},
      {"<>\"'", "&#60;&#62;&#34;&#39;"},
      {"\xe9", "&#233;"},
      {"", ""},
  };
  for (const auto& r : rows) {
    std::string text = r.in;
    zlb::web::strict_process(text);
    EXPECT_EQ(text, r.out) << r.in;
  }
}

TEST_F(library, variables_are_read_tested_set_and_deleted) {
  const std::string q = "?a=1&b=%3Cb%3E";
  struct row {
    const char* script;
    const char* out;
  };
  // Where a row makes two writes, their outputs run together: "0v" is the 0 of a successful varSet
  // followed by the value v, and "10" is the 1 of varDelete followed by a varCheck that no longer
  // finds the variable. A varSet with one argument answers 1.
  const row rows[] = {
      {"write(varCheck('a', 'b'))", "1"},
      {"write(varCheck('a', 'zz'))", "0"},
      {"write(varCheck())", "0"},
      {"write(varGet('b'))", "<b>"},  // not escaped
      {"write(varGet('zz'))", "bad var"},
      {"write(varGet())", "bad args"},
      {"write(varSet('s', 'v')); write(varGet('s'))", "0v"},
      {"write(varSet('s'))", "1"},
      {"write(varDelete('a')); write(varCheck('a'))", "10"},
      {"write(varDelete())", "bad args"},
      {"write(varSystem())", "posix"},
      {"write(varDelim('<b>'))", "&lt;b&gt;"},
  };
  for (const auto& r : rows) EXPECT_EQ(page(std::string("<% ") + r.script + " %>", ADMIN, q), r.out) << r.script;
}

TEST_F(library, numbers_map_to_texts) {
  struct row {
    const char* call;
    const char* out;
  };
  // For '2x' the leading 2 is parsed but the rest is not a number, so no key is tried and the 2
  // appears in the error text. An empty value counts as 0 and finds Zero. In the first varLogic
  // row, 12 & 10 is 8 and 8 | 3 is 11. The two ten-digit results for '&' are the decimal forms of
  // the too-few-operands and too-few-arguments codes.
  const row rows[] = {
      {"varEnum(2, '1:Off,2:On')", "On"},
      {"varEnum('2x', '1:Off,2:On')", "2 (enum error)"},
      {"varEnum(9, '1:Off,2:On')", "9 (enum error)"},
      {"varEnum(2, '1:Off;2:On', ';')", "On"},
      {"varEnum('', '0:Zero,1:One')", "Zero"},
      {"varEnum('0x10', '16:Hex')", "Hex"},
      {"varEnum(2, '1:Off,bad,2:On')", "2 (enum error)"},  // an entry without ':' ends the list
      {"varEnum(2)", "Bad Args"},
      {"varLogic('&|', 12, 10, 3)", "11"},
      {"varLogic('^', 5, 1)", "4"},
      {"varLogic('~', 0)", "4294967295"},
      {"varLogic('~&', 0, '0xff')", "255"},
      {"varLogic('&', 12)", "3735936685"},
      {"varLogic('&')", "3735928559"},
      {"varLib('strncmp', 'abc', 'abd', 2)", "0"},
      {"varLib('strstr', 'haystack', 'st')", "1"},
      {"varLib('strstr', 'haystack', 'zz')", "0"},
      {"varLib('strstr', 'haystack')", "Bag args"},
      {"varLib('tolower', 'AbC<')", "abc&lt;"},
      {"varLib('tolower')", "Bag args"},
      {"varLib('strncmp', 'a')", "Bag args"},
  };
  for (const auto& r : rows) EXPECT_EQ(call(r.call), r.out) << r.call;
}

TEST_F(library, controls_for_a_user_who_may_write_and_one_who_may_not) {
  struct row {
    const char* call;
    const char* editable;  // for the administrator
    const char* shown;     // for the guest
  };
  // varSelector gives both accounts the same list, since it makes no permission check. The other
  // controls give the guest plain text, or nothing where no option matches or the box is
  // unchecked. The value 'ab' separates the two rules of txtSelector: the editable list selects
  // Two by equality, while the guest sees One because 'ab' begins with the earlier key 'a'.
  const row rows[] = {
      {"varSelector('n', 1, 2, '1:Off,2:On')",
       "<select name=n size=\"1\"><option value=1>Off<option value=2 selected>On</select>",
       "<select name=n size=\"1\"><option value=1>Off<option value=2 selected>On</select>"},
      {"varSelector('n', 0, '2x', '1:Off,2:On', 'class=c')", "<select name=n disabled size=\"1\" class=c></select>",
       "<select name=n disabled size=\"1\" class=c></select>"},
      {"varSelector('n', 1, '', '0:Zero,1:One')",
       "<select name=n size=\"1\"><option value=0 selected>Zero<option value=1>One</select>",
       "<select name=n size=\"1\"><option value=0 selected>Zero<option value=1>One</select>"},
      {"secSelector('n', 1, '0x2', '1:Off,2:On')",
       "<select name=n size=\"1\"><option value=1>Off<option value=2 selected>On</select>", "On"},
      {"secSelector('n', 1, 1, '1:a b,2:On')",
       "<select name=n size=\"1\"><option value=1 selected>a&#32;b<option value=2>On</select>", "a&#32;b"},
      {"secSelector('n', 1, 'z', '1:Off')", "<select name=n size=\"1\"></select>", ""},
      {"txtSelector('n', 1, 'b', 'a:Alpha,b:Beta')",
       "<select name=n size=\"1\"><option value='a'>Alpha<option value='b' selected>Beta</select>", "Beta"},
      {"txtSelector('n', 1, 'ab', 'a:One,ab:Two')",
       "<select name=n size=\"1\"><option value='a'>One<option value='ab' selected>Two</select>", "One"},
      {"txtSelector('n', 1, 'b', 'a:A;b:B', 'id=s', ';')",
       "<select name=n size=\"1\" id=s><option value='a'>A<option value='b' selected>B</select>", "B"},
      {"secCheckbox('c', 1, 'v', 1)", "<input type=checkbox name=c value=v checked >", "x"},
      {"secCheckbox('c', 0, 'v', 0, 'id=x')", "<input type=checkbox name=c disabled value=v id=x>", ""},
      {"secTextbox('t', 1, 'a b', 10, 20)", "<input type=text name=t value=\"a&#32;b\" size=10 maxlength=20>",
       "a&#32;b"},
      {"secTextbox('t', 0, 'v', 10, 20, ' id=q')", "<input type=text name=t disabled value=\"v\" size=10 maxlength=20 id=q>",
       "v"},
      {"secTextarea('ta', 1, 'x<y>', 4, 2)", "<textarea name=ta cols=4 rows=2 >x&lt;y&gt;</textarea>", "x&lt;y&gt;"},
      {"secTextarea('ta', 0, 't', 4, 2, 'wrap=off')", "<textarea name=ta disabled cols=4 rows=2 wrap=off >t</textarea>",
       "t"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(call(r.call, ADMIN), r.editable) << r.call;
    EXPECT_EQ(call(r.call, GUEST), r.shown) << r.call;
  }
  // Each call here is one argument short: the first four controls need four arguments, and the
  // text controls in the next loop need five.
  for (const char* f : {"varSelector", "secSelector", "txtSelector", "secCheckbox"})
    EXPECT_EQ(call(std::string(f) + "('n', 1, 2)"), "Bad Args") << f;
  for (const char* f : {"secTextbox", "secTextarea"}) EXPECT_EQ(call(std::string(f) + "('n', 1, 2, 3)"), "Bad Args") << f;
}

TEST_F(library, markup_given_to_a_control_stays_text) {
  // From the query, as a form would send it back.
  const std::string q = "?v=%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E%3C%2Ftextarea%3E%27";
  // The query value closes an attribute, a tag and a text area. It is passed as key, as text and
  // as current value, so each place where a control writes page data is reached.
  const std::vector<std::string> calls = {
      "varSelector('n', 1, 1, '1:' + v + ',' + v + ':x')", "secSelector('n', 1, 1, '1:' + v)",
      "txtSelector('n', 1, v, v + ':' + v)",               "secCheckbox('c', 1, v, 1)",
      "secTextbox('t', 1, v, 10, 20)",                     "secTextarea('ta', 1, v, 4, 2)",
  };
  for (const auto& c : calls) {
    // Both accounts are needed because the read-only branches build their output separately from
    // the editable ones.
    for (const std::string& who : {ADMIN, GUEST}) {
      const std::string html = call(c, who, q);
      EXPECT_EQ(html.find("<script"), std::string::npos) << c << ": " << html;
      // One closing tag is allowed, as the editable text area writes its own; a second could only
      // come from the value.
      EXPECT_LE(count_of(html, "</textarea>"), 1) << c << ": " << html;
    }
  }
}

TEST_F(library, pages_include_pages_from_inside_the_web_root) {
  root_.write("/inc/part.asp", "[<% write('in') %>]");
  root_.write("/inc/up.asp", "(<% varInclude('part.asp') %>)");
  root_.write("/hidden.asp", "{hidden}");
  // The text around the include survives, which shows that the outer page resumes after the
  // included one.
  EXPECT_EQ(page("a<% varInclude('inc/part.asp') %>b", ADMIN), "a[in]b");
  EXPECT_EQ(page("<% varInclude('/inc/part.asp') %>", ADMIN), "[in]");
  // Relative names follow the page asked for, however deep the include.
  EXPECT_EQ(page("<% varInclude('inc/up.asp') %>", ADMIN),
            "(varInclude: failed to open " + root_("/part.asp") +
                ": No such file or directory\n<h2><b>ASP Error</b></h2>\nvarInclude('part.asp') \n</body></html>\n");
  // The hidden limit set in the fixture applies to requests for the page, not to an include of it.
  EXPECT_EQ(page("<% varInclude('hidden.asp') %>", ADMIN), "{hidden}") << "includes pass by the access limits";
  EXPECT_EQ(page("<% varInclude() %>x", ADMIN), "x");

  // "after" is absent from the expected text: a failed include ends the page at the error block.
  const std::string missing = page("<% varInclude('nosuch.asp') %>after", ADMIN);
  EXPECT_EQ(missing, "varInclude: failed to open " + root_("/nosuch.asp") +
                         ": No such file or directory\n<h2><b>ASP Error</b></h2>\nvarInclude('nosuch.asp') \n"
                         "</body></html>\n");
  // Only the start of the output is compared, so the rest of the system's message and the error
  // block may vary.
  EXPECT_EQ(page("<% varInclude('inc') %>", ADMIN).rfind("varInclude: failed to open " + root_("/inc") + ": Is a", 0),
            0u);

  // Above the web root is the web root.
  const std::string outside = root_.path() + "/../zt-outside-" + std::to_string(::getpid()) + ".asp";
  {
    // The file really exists beside the web root, so a lookup that escaped the root would print
    // OUTSIDE. The process id in its name keeps concurrent test runs apart.
    FILE* f = std::fopen(outside.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("OUTSIDE", f);
    std::fclose(f);
  }
  const std::string name = "zt-outside-" + std::to_string(::getpid()) + ".asp";
  // Relative, absolute and nested forms must all fold to the same name directly under the root,
  // where no such file exists.
  for (const std::string& n : {"../" + name, "/../" + name, "inc/../../" + name}) {
    const std::string r = page("<% varInclude('" + n + "') %>", ADMIN);
    EXPECT_EQ(r.find("OUTSIDE"), std::string::npos) << n;
    EXPECT_NE(r.find("varInclude: failed to open " + root_("/" + name)), std::string::npos) << n << ": " << r;
  }
  // Reached even when a check in the loop fails, because EXPECT macros do not leave the test.
  std::remove(outside.c_str());

  // A page that includes itself stops at a depth, with an error block.
  root_.write("/self.asp", "[x]<% varInclude('self.asp') %>[y]");
  const std::string self = page("<% varInclude('self.asp') %>", ADMIN);
  // The page asked for takes up one nesting level itself, so one fewer than the limit is left for
  // copies of self.asp. The error block must appear once, not once for each level that unwinds.
  EXPECT_EQ(count_of(self, "[x]"), WEBS_ASP_MAX_NESTING - 1);
  EXPECT_EQ(count_of(self, "pages nested too deeply"), 1);
  EXPECT_EQ(count_of(self, "<h2><b>ASP Error</b></h2>"), 1);
}

}  // namespace
