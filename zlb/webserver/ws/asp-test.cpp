// ASP pages through the engine: the page text and the script output in
// order, the language prefix, line continuation, the error block that ends
// a failing page, unterminated scripts, form fields as variables, requests
// completed by a function, pages nested into pages, and the caps on what
// one request's pages may use: value size, output, includes and run time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/testing/reading-clock.h"
#include "platform/testing/temp-root.h"
#include "zlb/webserver/ws/asp.h"
#include "zlb/webserver/ws/handler.h"
#include "zlb/webserver/ws/testing/engine.h"

namespace wst = zlb::ws::testing;

namespace {

std::string head_of(const std::string& response) { return response.substr(0, response.find("\r\n\r\n")); }
std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Completes the request itself and reports success.
int finish_fn(int, websRec* wp, int, char**, void*) {
  websWrite(wp, "finished");
  websDone(wp, 200);
  return 0;
}

// Runs the page named by its argument into the same response.
int nest_fn(int, websRec* wp, int argc, char** argv, void*) {
  if (argc < 1) return -1;
  std::string path = websGetDefaultDir() + std::string("/") + argv[0];
  if (websPageOpen(wp, path.c_str(), argv[0], O_RDONLY, 0) < 0) return -1;
  return websAspRequest(wp, path.data()) < 0 ? -1 : 0;
}

// Moves the test's clock on by the milliseconds of its argument.
zt::platform::simulated_clock* test_clock = nullptr;
int tick_fn(int, websRec*, int argc, char** argv, void*) {
  if (test_clock == nullptr || argc < 1) return -1;
  test_clock->advance(std::chrono::milliseconds(std::atoi(argv[0])));
  return 0;
}

// A response larger than the engine's output queue, read by a blocking
// client on a thread of its own while this thread runs the engine.
std::string fetch_large(wst::engine& e, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(e.port());
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
    if (fd >= 0) ::close(fd);
    return "(no connection)";
  }
  std::string in;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char block[65536];
    for (ssize_t n; (n = ::recv(fd, block, sizeof(block), 0)) > 0;) in.append(block, static_cast<std::size_t>(n));
    done = true;
  });
  for (int i = 0; i < 200000 && !done; ++i) e.pass(5);
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
  return in;
}

class asp_pages : public ::testing::Test {
 protected:
  asp_pages() {
    websAspDefine("finish", finish_fn, nullptr);
    websAspDefine("nest", nest_fn, nullptr);
    websAspDefine("tick", tick_fn, nullptr);
  }
  std::string page(const std::string& text, const std::string& request_tail = " HTTP/1.0\r\n\r\n") {
    root_.write("/page.asp", text);
    return wst::exchange(engine_, "GET /page.asp" + request_tail);
  }
  std::string body(const std::string& text) { return body_of(page(text)); }

  zt::platform::testing::temp_root root_;
  wst::engine engine_{root_.path()};
};

TEST_F(asp_pages, text_and_script_output_in_order) {
  const std::string r = page("a<% write('x', 'y'); %>b");
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.0 200 OK");
  EXPECT_NE(head_of(r).find("\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_EQ(body_of(r), "ax yb");

  struct row {
    const char* page;
    const char* body;
  };
  const row rows[] = {
      {"<% language=JavaScript write(1+2); %>", "3"},
      {"<%LANGUAGE = javascript\nwrite(4)%>", "4"},
      {"<% %>x<%\n%>y", "xy"},
      {"<% x = 1 + \\\n 2; write(x) %>", "3"},  // a backslash at the line's end joins the next
      {"<% for (i = 2; i; i--) write(i); %>", "21"},
      {"1<% write(2) %>3<% write(4) %>5", "12345"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(body(row.page), row.body) << row.page;
}

TEST_F(asp_pages, a_failing_script_ends_the_page_with_the_error_block) {
  EXPECT_EQ(body("before<% language write(1); %>after"),
            "before<h2><b>ASP Error: Undefined variable language\n\n At line 1, line => \n\nlanguage write\n</b></h2>\n"
            "<pre>language write(1); </pre></body></html>\n");
  EXPECT_EQ(body("<% write('a'); // note %>z"),
            "a<h2><b>ASP Error: Syntax Error\n At line 1, line => \n\nwrite('a'); // note \n</b></h2>\n"
            "<pre>write('a'); // note </pre></body></html>\n");
  const std::string undefined = body("x<% write(1)\n  nosuch(2) %>TAIL");
  EXPECT_EQ(undefined.rfind("x1<h2><b>ASP Error: Undefined procedure nosuch\n At line 2, line => \n\n  nosuch(2)\n", 0), 0u)
      << undefined;
  EXPECT_EQ(undefined.find("TAIL"), std::string::npos);
  // A function that fails without a message.
  EXPECT_EQ(body("<% nest() %>"), "<h2><b>ASP Error</b></h2>\nnest() \n</body></html>\n");
}

TEST_F(asp_pages, an_unterminated_script_gets_the_error_page_after_what_was_sent) {
  const std::string r = page("sent<% write(1) ");
  EXPECT_EQ(count_of(r, "HTTP/1."), 1) << "no second header: " << r;
  const std::string b = body_of(r);
  EXPECT_EQ(b.rfind("sent<html>", 0), 0u) << b;
  EXPECT_NE(b.find("Unterminated script in " + root_("/page.asp") + ": "), std::string::npos) << b;
}

TEST_F(asp_pages, form_fields_and_headers_are_script_variables) {
  root_.write("/form.asp", "<% write(x, HTTP_X_TEST) %>");
  const std::string r = wst::exchange(engine_,
                                      "POST /form.asp HTTP/1.0\r\nX-Test: head\r\nContent-Length: 3\r\n\r\nx=5");
  EXPECT_EQ(body_of(r), "5 head");
  // A script's assignment is a request variable that a later block reads.
  EXPECT_EQ(body("<% v = 'kept' %>-<% write(v) %>"), "-kept");
}

TEST_F(asp_pages, a_function_that_completes_the_request_ends_the_page) {
  EXPECT_EQ(body("a<% finish(); write('no') %>b"), "afinished");
  EXPECT_EQ(body("a<% finish() %>b<% write('c') %>"), "afinished");
}

TEST_F(asp_pages, pages_nested_into_pages_stop_at_a_depth) {
  root_.write("/inner.asp", "[<% write('in') %>]");
  EXPECT_EQ(body("<% nest('inner.asp') %>!"), "[in]!");
  // A page that runs itself: the innermost that may not nest fails.
  const std::string self = body("[x]<% nest('page.asp') %>[y]");
  EXPECT_EQ(count_of(self, "[x]"), WEBS_ASP_MAX_NESTING);
  EXPECT_EQ(count_of(self, "<h2><b>ASP Error</b></h2>"), 1);
  EXPECT_EQ(count_of(self, "[y]"), WEBS_ASP_MAX_NESTING - 1);
  EXPECT_EQ(websAspNesting(), 0);
}

// The error block of a page stopped at a cap, with its message.
std::string cap_block(const std::string& message, const std::string& script) {
  return "<h2><b>ASP Error: " + message + "</b></h2>\n<pre>" + script + "</pre></body></html>\n";
}

TEST_F(asp_pages, a_value_too_large_ends_the_page_and_the_next_request_is_served) {
  const std::string b = body("a<% s = 'x'; for (i = 0; i < 40; i++) s = s + s; write(s) %>b");
  EXPECT_EQ(b.rfind("a<h2><b>ASP Error: Value too large\n", 0), 0u) << b.substr(0, 200);
  EXPECT_EQ(b.size() < 1000, true) << b.size();
  EXPECT_EQ(b.substr(b.size() - 21), "</pre></body></html>\n");
  EXPECT_EQ(body("<% write('next') %>"), "next");
}

TEST_F(asp_pages, the_includes_of_one_request_stop_at_their_cap) {
  root_.write("/inner.asp", ".");
  struct row {
    int includes;
    bool refused;
  };
  const row rows[] = {{WEBS_ASP_MAX_INCLUDES, false}, {WEBS_ASP_MAX_INCLUDES + 1, true}};
  // Twice: each request has its own count.
  for (int turn = 0; turn < 2; ++turn) {
    for (const auto& r : rows) {
      const std::string script = "for (i = 0; i < " + std::to_string(r.includes) + "; i++) nest('inner.asp')";
      const std::string b = body("<% " + script + "%>end");
      if (r.refused)
        EXPECT_EQ(b, std::string(WEBS_ASP_MAX_INCLUDES, '.') + cap_block("Too many includes", script));
      else
        EXPECT_EQ(b, std::string(WEBS_ASP_MAX_INCLUDES, '.') + "end");
    }
  }

  // A page that includes itself twice: the pages around the refused one
  // stop too, and nothing follows the one error block.
  const std::string self = body("[x]<% nest('page.asp'); nest('page.asp') %>[y]");
  EXPECT_EQ(count_of(self, "[x]"), WEBS_ASP_MAX_INCLUDES + 1);
  EXPECT_EQ(count_of(self, "Too many includes"), 1);
  const std::string end = cap_block("Too many includes", "nest('page.asp'); nest('page.asp') ");
  EXPECT_EQ(self.substr(self.size() - end.size()), end);
  EXPECT_EQ(websAspNesting(), 0);
}

TEST_F(asp_pages, a_pages_output_stops_at_its_cap) {
  const std::string block = std::string(64 * 1024, 'o');
  root_.write("/block.txt", block);
  const int fits = static_cast<int>(WEBS_ASP_MAX_OUTPUT / static_cast<long>(block.size()));
  // Script output: the writes that fit go out, the next ends the page.
  const std::string script = "s = 'o'; for (i = 0; i < 16; i++) s = s + s; for (i = 0; i < 100; i++) write(s)";
  root_.write("/page.asp", "<% " + script + "%>tail");
  std::string b = body_of(fetch_large(engine_, "GET /page.asp HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(b.size(), static_cast<std::size_t>(fits) * block.size() + cap_block("Output too large", script).size());
  EXPECT_EQ(b.find_first_not_of('o'), WEBS_ASP_MAX_OUTPUT);
  EXPECT_EQ(b.substr(WEBS_ASP_MAX_OUTPUT), cap_block("Output too large", script));

  // Page text: all of the cap goes out, a byte more does not.
  struct row {
    long size;
    bool refused;
  };
  for (const row r : {row{WEBS_ASP_MAX_OUTPUT, false}, row{WEBS_ASP_MAX_OUTPUT + 1, true}}) {
    root_.write("/page.asp", std::string(static_cast<std::size_t>(r.size), 't'));
    b = body_of(fetch_large(engine_, "GET /page.asp HTTP/1.0\r\n\r\n"));
    if (r.refused)
      EXPECT_EQ(b, cap_block("Output too large", ""));
    else
      EXPECT_EQ(b.size(), static_cast<std::size_t>(r.size));
  }
  EXPECT_EQ(body("<% write('next') %>"), "next");
}

TEST_F(asp_pages, the_pages_of_a_request_stop_at_its_scripts_run_time_on_the_monotonic_clock) {
  zt::platform::testing::reading_clock clk;
  zt::platform::use_clock(&clk);
  test_clock = &clk;
  const long limit = std::chrono::duration_cast<std::chrono::milliseconds>(WEBS_ASP_MAX_RUN_TIME).count();

  // The time a function of the unit's takes for its work (a commit on a
  // loaded unit) is not the script's: the page runs to its end.
  EXPECT_EQ(body("<% tick(" + std::to_string(3 * limit) + "); tick(" + std::to_string(3 * limit) +
                 "); write('in time') %>"),
            "in time");

  // A loop that would run for ever ends at the time, long before its turns
  // run out, a function called in it or not.
  clk.per_reading = std::chrono::milliseconds(1);
  for (const std::string& script : {std::string("for (;1;) x = 1"), std::string("for (;1;) tick(0)")}) {
    const std::string loop = body("a<% " + script + " %>tail");
    EXPECT_EQ(loop.rfind("a<h2><b>ASP Error: Page ran too long\n", 0), 0u) << script << ": " << loop;
    EXPECT_EQ(loop.find("tail"), std::string::npos) << loop;
  }

  // The time is the request's: an included page runs in what is left, what
  // it spends is the page around it's too, and both stop.
  root_.write("/inner.asp", "[<% for (;1;) x = 1 %>]");
  const std::string nested = body("<% tick(" + std::to_string(3 * limit) + "); nest('inner.asp'); write('out') %>!");
  EXPECT_EQ(nested.rfind("[<h2><b>ASP Error: Page ran too long\n", 0), 0u) << nested;
  EXPECT_EQ(count_of(nested, "ASP Error"), 1) << nested;
  EXPECT_EQ(nested.find("out"), std::string::npos) << nested;
  EXPECT_EQ(nested.find('!'), std::string::npos) << nested;

  // The next request has its own time.
  EXPECT_EQ(body("<% x = 1; write('next') %>"), "next");
  zt::platform::use_clock(nullptr);
  test_clock = nullptr;
}

}  // namespace
