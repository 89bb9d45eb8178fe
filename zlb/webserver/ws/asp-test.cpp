// ASP pages through the engine: the page text and the script output in
// order, the language prefix, line continuation, the error block that ends
// a failing page, unterminated scripts, form fields as variables, requests
// completed by a function, and pages nested into pages.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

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

class asp_pages : public ::testing::Test {
 protected:
  asp_pages() {
    websAspDefine("finish", finish_fn, nullptr);
    websAspDefine("nest", nest_fn, nullptr);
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

}  // namespace
