// Requests that change the unit: functions, programs and handlers that say
// they change it run only for a POST, and a POST of another site's page is
// refused before any of them, each refusal with one log line.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "zlb/web/changes.h"
#include "zlb/web/web-test-support.h"

namespace zt_ = zlb::web::testing;
using zt_::basic;
using zt_::body_of;
using zt_::status_of;

namespace {

// The fixture registers page functions and a URL handler with a server, sends it GET and POST
// requests with the admin login, and compares three things: the answer, a counter that goes up
// when a changing handler really runs, and the lines written to standard output. The last test
// needs no server and calls same_origin directly with header values.
const std::string ADMIN = basic("admin", zlb::acl::testing::ADMIN_PASSWORD);

// Standard output while it lives.
class captured_output {
 public:
  // The stream's old buffer is kept and put back by the destructor, before text_ goes. Without
  // that std::cout would be left writing into a destroyed buffer.
  captured_output() : old_(std::cout.rdbuf(text_.rdbuf())) {}
  ~captured_output() { std::cout.rdbuf(old_); }
  captured_output(const captured_output&) = delete;
  captured_output& operator=(const captured_output&) = delete;
  // Works on a copy of the text, so it can be called repeatedly while capturing goes on. No output
  // gives an empty vector, not one empty line.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  // Must stay declared before old_: members are built in this order, and the initializer of old_
  // already uses this buffer.
  std::stringstream text_;
  std::streambuf* old_;
};

// The handlers under test. Both change and handle raise the counter, so an unchanged counter shows
// that a refusal came before the handler ran; look leaves it alone.
class unit_actions {
 public:
  bool change(zlb::web::request& r, int, char const**) {
    ++changes;
    r.set_result("done", false);
    return true;
  }
  bool look(zlb::web::request& r, int, char const**) {
    r.set_result("seen", false);
    return true;
  }
  // "keep" and "drop": only the second changes anything.
  static bool drop_changes(int argc, char const** argv) { return argc > 0 && std::string(argv[0]) == "drop"; }
  bool handle(zlb::web::request& r, char const*, char const*, char const*, char const*, char const*) {
    ++changes;
    r.header(nullptr);
    r.out() << "handled";
    r.done(200);
    return true;
  }
  int changes = 0;
};

class changes : public ::testing::Test, public zt_::web_fixture {
 protected:
  // The limit on "/" asks for a login, which is why the requests carry ADMIN. The names given to
  // insert are the ones the pages call and the log lines show.
  changes() {
    auto& b = accounts();
    server_.insert_access_limit("/", &b.default_acl, zlb::web::access_login);
    server_.insert(change_, "change");
    server_.insert(look_, "look");
    server_.insert(maybe_, "maybe");
    server_.insert(handler_, "/act", "", zlb::web::url_base::by_prefix);
    root_.write("/t.asp", "<% write(change('x')) %>");
    root_.write("/look.asp", "<% write(look()) %>");
    root_.write("/maybe.asp", "<% write(maybe('keep'), maybe('drop')) %>");
  }

  // Hides the fixture's own post, hence the qualified call inside. The headers given are added to
  // the login, each ending in its own line break.
  std::string post(const std::string& target, const std::string& headers) {
    return web_fixture::post(target, ADMIN + headers, "a=1");
  }

  // Declared before the four objects below, which keep a reference to it.
  unit_actions actions_;
  zlb::web::asp<unit_actions> change_{server_, actions_, &unit_actions::change, zlb::web::every_call};
  zlb::web::asp<unit_actions> look_{server_, actions_, &unit_actions::look};
  // Runs the same member as change_, but the words of each call decide whether it counts as a
  // change.
  zlb::web::asp<unit_actions> maybe_{server_, actions_, &unit_actions::change, &unit_actions::drop_changes};
  zlb::web::url<unit_actions> handler_{server_, actions_, &unit_actions::handle, zlb::web::effect::changes};
};

// A refused function does not fail its page: the page is still sent with 200 and the refusal text
// stands as the call's value. A refused URL handler answers the whole request with 405.
TEST_F(changes, a_get_runs_no_change_and_says_so_once_in_the_log) {
  captured_output log;
  const std::string page = get("/t.asp?a=1", ADMIN);
  EXPECT_EQ(status_of(page), "HTTP/1.0 200 OK");
  EXPECT_EQ(body_of(page), "Method Not Allowed");
  EXPECT_EQ(actions_.changes, 0);
  EXPECT_EQ(body_of(get("/look.asp", ADMIN)), "seen") << "reads run on a GET";
  // Per call: the reading call runs, the changing one is refused.
  EXPECT_EQ(body_of(get("/maybe.asp", ADMIN)), "done Method Not Allowed");
  // The 'keep' call ran and took the counter from 0 to 1; the 'drop' call did not reach the
  // function.
  EXPECT_EQ(actions_.changes, 1);

  const std::string handled = get("/act/now", ADMIN);
  EXPECT_EQ(status_of(handled).substr(0, 12), "HTTP/1.1 405");
  EXPECT_NE(body_of(handled).find("A change to the unit takes a POST."), std::string::npos);
  EXPECT_EQ(actions_.changes, 1);
  // The whole log is compared, so the reading calls, look and 'keep', must have left no line.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WEB: change refused: a change takes a POST",
                                                   "WEB: maybe refused: a change takes a POST",
                                                   "WEB: /act/now refused: a change takes a POST"}));
}

TEST_F(changes, a_post_is_taken_from_a_script_or_the_units_own_pages_only) {
  struct {
    const char* headers;
    bool taken;
  } cases[] = {
      {"", true},  // curl: neither header
      {"Host: 10.10.10.10\r\nOrigin: http://10.10.10.10\r\n", true},
      {"Host: 10.10.10.10\r\nReferer: http://10.10.10.10/config/system.asp\r\n", true},
      {"Host: 10.10.10.10\r\nOrigin: http://evil.example\r\n", false},
      {"Host: 10.10.10.10\r\nOrigin: null\r\n", false},
      {"Host: 10.10.10.10\r\nReferer: http://evil.example/page.html\r\n", false},
      {"Host: 10.10.10.10\r\nOrigin: http://evil.example\r\nReferer: http://10.10.10.10/\r\n", false},
      {"Host: 10.10.10.10\r\nOrigin: http://10.10.10.10:8080\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    // The counter runs on through the cases, so each one is measured against its own start.
    const int before = actions_.changes;
    for (const char* target : {"/t.asp", "/act/x"}) {
      captured_output log;
      const std::string answer = post(target, c.headers);
      if (c.taken) {
        // Only the three digits of the code are compared: in "HTTP/1.0 200 OK" they start at index
        // 9.
        EXPECT_EQ(status_of(answer).substr(9, 3), "200");
        EXPECT_TRUE(log.lines().empty());
      } else {
        EXPECT_EQ(status_of(answer), "HTTP/1.1 403 Forbidden");
        // Stops the test when the count is wrong, as the next check reads the first line.
        ASSERT_EQ(log.lines().size(), 1u);
        // Searching backwards from position 0 can match only at the start, so 0 means the line
        // begins with this text. What follows the bracket differs from case to case.
        EXPECT_EQ(log.lines()[0].rfind(std::string("WEB: POST ") + target + " refused: sent by another site's page (", 0),
                  0u)
            << log.lines()[0];
      }
    }
    // A taken case runs one change through the page and one through the URL handler, so 2 are
    // added; a refused one adds none.
    EXPECT_EQ(actions_.changes, before + (c.taken ? 2 : 0));
  }
  // A page that changes nothing is no different: another site posts nothing.
  EXPECT_EQ(status_of(post("/look.asp", "Origin: http://evil.example\r\n")), "HTTP/1.1 403 Forbidden");
}

// The escape byte in the Origin must reach the log as the four visible characters \x1b. The line
// also names the header that decided, Origin or Referer.
TEST_F(changes, the_refusal_line_shows_the_sending_page_as_outside_text) {
  captured_output log;
  post("/t.asp", "Host: unit\r\nOrigin: http://evil.example\x1b[2J\r\n");
  post("/t.asp", "Host: unit\r\nReferer: http://evil.example/a\r\n");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WEB: POST /t.asp refused: sent by another site's page (Origin http://evil.example\\x1b[2J)",
                "WEB: POST /t.asp refused: sent by another site's page (Referer http://evil.example/a)"}));
}

TEST(same_origin, the_host_and_port_of_the_sending_page_against_the_request_s) {
  struct {
    const char* host;
    const char* origin;
    const char* referer;
    bool secure;
    bool served;
  } cases[] = {
      // Scripts and curl send neither.
      {"10.10.10.10", nullptr, nullptr, false, true},
      {nullptr, nullptr, nullptr, false, true},
      {"10.10.10.10", "http://10.10.10.10", nullptr, false, true},
      {"10.10.10.10:80", "http://10.10.10.10", nullptr, false, true},
      {"10.10.10.10", "https://10.10.10.10", nullptr, true, true},
      {"Unit.LAN:8080", "http://unit.lan:8080", nullptr, false, true},
      {"10.10.10.10", nullptr, "http://10.10.10.10/config/email.asp?x=1", false, true},
      {"10.10.10.10", "http://evil.example", nullptr, false, false},
      {"10.10.10.10", "http://10.10.10.10:8080", nullptr, false, false},
      {"10.10.10.10", "https://10.10.10.10", nullptr, false, false},
      {"10.10.10.10", "null", nullptr, false, false},
      {"10.10.10.10", "http://10.10.10.10@evil.example", nullptr, false, false},
      {"10.10.10.10", nullptr, "http://evil.example/10.10.10.10", false, false},
      // The Origin decides over a Referer.
      {"10.10.10.10", "http://evil.example", "http://10.10.10.10/", false, false},
      {nullptr, "http://10.10.10.10", nullptr, false, false},
      {"10.10.10.10", "ftp://10.10.10.10", nullptr, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zlb::web::same_origin(c.host, c.origin, c.referer, c.secure), c.served)
        << (c.host ? c.host : "-") << " " << (c.origin ? c.origin : "-") << " " << (c.referer ? c.referer : "-");
  }
}

}  // namespace
