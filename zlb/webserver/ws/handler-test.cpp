// The handler chain and the default handler over a small web root: the
// order handlers are offered a request in, forms, files with their header
// lines, directories, If-Modified-Since, HEAD, and paths kept in the root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "platform/testing/temp-root.h"
#include "zlb/webserver/ws/handler.h"
#include "zlb/webserver/ws/testing/engine.h"

namespace wst = zlb::ws::testing;

namespace {

// The tests register small handlers with a real engine, send raw request text over a client
// connection and compare the raw response. Handlers are plain functions without state of their
// own, so they leave what they saw in the globals offered and form_seen, which the tests read
// after the exchange. Most tests use the fixture, which builds a fresh web root and engine; tests
// that need a request half done drive a client and the engine step by step instead. Expected
// status lines and messages are matched literally, so changing a text in the engine means changing
// it here.
std::vector<std::string> offered;

// Records its own prefix and passes the request on, so that one request shows every handler it was
// offered to.
int note(websRec*, char* prefix, char*, void*, char*, char*, char*) {
  offered.push_back(std::string("note:") + prefix);
  return WEBS_NOT_HANDLED;
}

// Answers the request and reports it handled; a handler listed behind it in offered would mean
// that the chain went on.
int take(websRec* wp, char* prefix, char*, void*, char*, char*, char*) {
  offered.push_back(std::string("take:") + prefix);
  websResponse(wp, 200, "taken", nullptr);
  return WEBS_HANDLED;
}

// Completes the request without writing anything, yet returns the value that asks for the next
// handler. The dispatch has to go by the state of the request here, not by the return value.
int done_but_zero(websRec* wp, char*, char*, void*, char*, char*, char*) {
  websDone(wp, 200);
  return WEBS_NOT_HANDLED;
}

// Access control as the object layer leaves it: the rights from the query.
int rights(websRec* wp, char*, char*, void*, char*, char*, char*) {
  // Without a query the user is -1, nobody logged in, with all rights. Returning not handled lets
  // the default handler act on these variables.
  websSetVar(wp, "AUTH_UID", websGetVar(wp, "uid", "-1"));
  websSetVar(wp, "AUTH_PERMS", websGetVar(wp, "perms", "rwx"));
  return WEBS_NOT_HANDLED;
}

// What set_form was last called with, as name|query|argument.
std::string form_seen;
// The argument is read as a C string, so the form must be defined with one.
void set_form(websRec* wp, char* name, char* query, void* arg) {
  form_seen = std::string(name) + "|" + query + "|" + static_cast<const char*>(arg);
  websResponse(wp, 200, "form done", nullptr);
}

// Without a line end the whole text is returned, so a failed comparison shows what really came.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }
// Splits at the first blank line, so blank lines within a body stay in it. A response without a
// header end counts as having no body.
std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}
// Matches a whole header line: the line ends on both sides keep "Content-length: 10" from matching
// a length of 100. The status line is never matched, as no line end comes before it.
bool has_line(const std::string& response, const std::string& line) {
  return response.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Every test gets its own instance, and with it a new root, a new engine and an empty offered
// list, so handlers defined in one test don't depend on those of another.
class ws_chain : public ::testing::Test {
 protected:
  ws_chain() {
    root_.write("/index.htm", "<html>root</html>");
    root_.write("/page.htm", "0123456789");
    root_.write("/d/index.htm", "in d");
    root_.write("/a/b.htm", "a-b");
    root_.write("/script.asp", "<% write(1); %>");
    root_.write("/empty.txt", "");
    offered.clear();
  }
  std::string get(const std::string& request) { return wst::exchange(engine_, request); }

  zt::platform::testing::temp_root root_;
  // Declared behind root_ because it is built from the root's path; members are destroyed in
  // reverse, so the engine goes before its directory does.
  wst::engine engine_{root_.path()};
};

TEST_F(ws_chain, handlers_are_offered_a_request_first_by_prefix_then_last) {
  // Defined in an order unlike the expected one: the handler with the FIRST flag comes third and
  // /cgi before /cgi-bin, so keeping the order of definition would fail the test.
  websUrlHandlerDefine("/cgi", nullptr, nullptr, note, 0);
  websUrlHandlerDefine("/form", nullptr, nullptr, take, 0);
  websUrlHandlerDefine("", nullptr, nullptr, note, WEBS_HANDLER_FIRST);
  websUrlHandlerDefine("/cgi-bin", nullptr, nullptr, note, 0);
  get("GET /form/x HTTP/1.0\r\n\r\n");
  // The empty prefix matches every URL. The chain stops at take, which handled the request.
  EXPECT_EQ(offered, (std::vector<std::string>{"note:", "take:/form"}));
  offered.clear();
  get("GET /cgi-bin/x HTTP/1.0\r\n\r\n");
  // Both prefixes match /cgi-bin/x, and the longer, more specific one is offered it first.
  EXPECT_EQ(offered, (std::vector<std::string>{"note:", "note:/cgi-bin", "note:/cgi"}));
  offered.clear();
  const std::string page = get("GET /index.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(offered, (std::vector<std::string>{"note:"}));
  EXPECT_EQ(body_of(page), "<html>root</html>") << "the default handler ends the chain";

  EXPECT_EQ(websUrlHandlerDelete(take), 0);
  // The second call finds nothing left to delete and says so with -1.
  EXPECT_EQ(websUrlHandlerDelete(take), -1);
  offered.clear();
  get("GET /form/x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(offered, (std::vector<std::string>{"note:"})) << "a deleted handler matches nothing";
}

TEST_F(ws_chain, a_handler_that_completes_but_answers_0_ends_the_dispatch) {
  websUrlHandlerDefine("/odd", nullptr, nullptr, done_but_zero, 0);
  // An empty response shows that the default handler was not reached: it would have answered for
  // the missing file /odd.
  EXPECT_EQ(get("GET /odd HTTP/1.0\r\n\r\n"), "");
}

// Stands outside the fixture, whose engine always has the default handler; the false here leaves
// it out.
TEST(ws_chain_alone, without_a_default_handler_a_request_may_find_none) {
  zt::platform::testing::temp_root root;
  wst::engine engine(root.path(), false);
  const std::string response = wst::exchange(engine, "GET /x HTTP/1.0\r\n\r\n");
  // The message travels in an ordinary page with status 200, so the text has to be checked as
  // well.
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 Data follows");
  EXPECT_NE(response.find("<p>No handler for this URL</p>"), std::string::npos);
}

TEST_F(ws_chain, a_logged_in_user_without_the_read_right_gets_no_file) {
  // Placed first so that the access variables are set before the default handler looks at them.
  websUrlHandlerDefine("", nullptr, nullptr, rights, WEBS_HANDLER_FIRST);
  const std::string refused = get("GET /page.htm?uid=200&perms=--- HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status_line(refused), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(refused.find("<p>Access Denied\nInsufficient Permissions</p>"), std::string::npos);
  EXPECT_EQ(body_of(get("GET /page.htm?uid=200&perms=r-- HTTP/1.0\r\n\r\n")), "0123456789");
  // Nobody logged in (a page that needs no login): served.
  EXPECT_EQ(body_of(get("GET /page.htm?uid=-1&perms=--- HTTP/1.0\r\n\r\n")), "0123456789");
}

TEST_F(ws_chain, forms_are_found_by_the_segment_behind_the_prefix) {
  static char tag[] = "arg";
  websFormDefine("set", set_form, tag);
  // A form without a function is refused.
  EXPECT_EQ(websFormDefine("none", nullptr, nullptr), -1);
  websUrlHandlerDefine("/form", nullptr, nullptr, websFormHandler, 0);
  // The name ends at the next slash: "set" is looked up, and "/x" is no part of it. The query
  // reaches the form without its question mark.
  EXPECT_EQ(body_of(get("GET /form/set/x?v=1 HTTP/1.0\r\n\r\n")), "form done\r\n");
  EXPECT_EQ(form_seen, "set|v=1|arg");
  EXPECT_NE(get("GET /form HTTP/1.0\r\n\r\n").find("<p>Missing form name</p>"), std::string::npos);
  EXPECT_NE(get("GET /form/nope HTTP/1.0\r\n\r\n").find("<p>Form nope is not defined</p>"), std::string::npos);
}

TEST_F(ws_chain, files_are_sent_with_their_header_lines) {
  const std::string response = get("GET /page.htm HTTP/1.1\r\n\r\n");
  // The request says HTTP/1.1, but files are answered as HTTP/1.0, while the error page for the
  // missing file below says HTTP/1.1.
  EXPECT_EQ(status_line(response), "HTTP/1.0 200 OK");
  EXPECT_TRUE(has_line(response, "Server: Kelvane"));
  EXPECT_TRUE(has_line(response, "Content-length: 10"));
  EXPECT_TRUE(has_line(response, "Content-type: text/html"));
  EXPECT_NE(response.find("\r\nLast-modified: "), std::string::npos);
  EXPECT_NE(response.find("\r\nDate: "), std::string::npos);
  EXPECT_EQ(body_of(response), "0123456789");

  // HEAD announces the same length as GET but sends no body.
  const std::string head = get("HEAD /page.htm HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(has_line(head, "Content-length: 10"));
  EXPECT_EQ(body_of(head), "");

  const std::string empty = get("GET /empty.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status_line(empty), "HTTP/1.0 200 OK");
  // An empty file has no length line at all, not one that says 0.
  EXPECT_EQ(empty.find("Content-length"), std::string::npos);
  EXPECT_TRUE(has_line(empty, "Content-type: text/plain"));
  EXPECT_EQ(body_of(empty), "");

  const std::string missing = get("GET /missing.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status_line(missing), "HTTP/1.1 400 Page not found");
  EXPECT_NE(missing.find("<p>Cannot open URL</p>"), std::string::npos);
}

TEST_F(ws_chain, a_file_larger_than_every_buffer_arrives_whole) {
  std::string content;
  // Every byte value occurs, NUL and line ends included, since the multiplier is odd: each run of
  // 2048 bytes holds each value eight times. Code that treated the content as text would damage
  // it. The unsigned product wraps, which is well defined.
  for (unsigned i = 0; i < 3 * 1024 * 1024; ++i) content.push_back(static_cast<char>((i * 7919u) >> 3));
  root_.write("/big.bin", content);
  const std::string response = get("GET /big.bin HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(has_line(response, "Content-length: " + std::to_string(content.size())));
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(body_of(response) == content);
}

TEST_F(ws_chain, a_client_gone_in_the_middle_of_a_file_ends_its_request) {
  // Large enough that much of the file is still to be sent when the client has its first 100000
  // bytes.
  root_.write("/big.bin", std::string(8 * 1024 * 1024, 'f'));
  // Counts the slots of the engine's request table in use; a request that was never cleaned up
  // would stay visible here.
  const auto requests = [] {
    int n = 0;
    for (int i = 0; i < websMax; ++i) n += webs[i] != nullptr;
    return n;
  };
  {
    // The client lives only in this block, so its connection goes away at the closing brace, in
    // the middle of the transfer.
    wst::client c(engine_);
    c.send("GET /big.bin HTTP/1.0\r\n\r\n");
    for (int i = 0; i < 1000 && c.received().size() < 100000; ++i) c.pump(engine_, 1);
    ASSERT_GE(c.received().size(), 100000u);
    EXPECT_EQ(requests(), 1) << "still sending";
  }
  // The engine learns of the lost client only by running, so it gets a bounded number of passes to
  // end the request.
  for (int i = 0; i < 1000 && requests() > 0; ++i) engine_.pass(1);
  EXPECT_EQ(requests(), 0);
  EXPECT_EQ(body_of(get("GET /page.htm HTTP/1.0\r\n\r\n")), "0123456789") << "and the next is served";
}

TEST_F(ws_chain, directories_redirect_to_their_default_page) {
  // The host in each expected location comes from the Host line of the request. "/d" and "/d/"
  // lead to the same page, and "//" counts as the root.
  struct {
    const char* path;
    const char* location;
  } const cases[] = {{"/d", "http://unit/d/index.htm"},
                     {"/d/", "http://unit/d/index.htm"},
                     {"/", "http://unit/index.htm"},
                     {"//", "http://unit/index.htm"}};
  for (const auto& c : cases) {
    const std::string response = get(std::string("GET ") + c.path + " HTTP/1.0\r\nHost: unit\r\n\r\n");
    EXPECT_EQ(status_line(response), "HTTP/1.0 302 Redirect") << c.path;
    EXPECT_TRUE(has_line(response, std::string("Location: ") + c.location)) << response;
  }
}

TEST_F(ws_chain, paths_stay_in_the_root) {
  // Repeated slashes count as one.
  EXPECT_EQ(body_of(get("GET //a///b.htm HTTP/1.0\r\n\r\n")), "a-b");
  // Steps above the root are dropped and the rest of the path is still looked up below it.
  EXPECT_EQ(body_of(get("GET /../../a/b.htm HTTP/1.0\r\n\r\n")), "a-b");
  // The dots are recognised after decoding, so an encoded ".." is resolved like a plain one.
  EXPECT_EQ(body_of(get("GET /a/%2e%2e/a/b.htm HTTP/1.0\r\n\r\n")), "a-b");
  // An encoded slash separates segments too: the file found is b.htm in the directory a.
  EXPECT_EQ(body_of(get("GET /a%2fb.htm HTTP/1.0\r\n\r\n")), "a-b");
  // Here nothing is left of the path once the step up is resolved, and the answer is an error
  // instead of the start page.
  EXPECT_EQ(status_line(get("GET /.. HTTP/1.0\r\n\r\n")), "HTTP/1.1 500 Web Error");

  // The limit is seen from both sides: 64 segments are accepted and fail only because there is no
  // such file, and the 65th makes the URL invalid.
  std::string deep;
  for (int i = 0; i < 64; ++i) deep += "/s";
  EXPECT_NE(get("GET " + deep + " HTTP/1.0\r\n\r\n").find("Cannot open URL"), std::string::npos) << "64 segments";
  EXPECT_NE(get("GET " + deep + "/s HTTP/1.0\r\n\r\n").find("Invalid URL"), std::string::npos) << "65 segments";
}

TEST_F(ws_chain, an_unchanged_file_is_not_sent_again) {
  struct utimbuf times {};
  // A fixed file time allows the header dates to be written out literally, equal to it and one
  // second before.
  times.actime = times.modtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  ASSERT_EQ(::utime(root_("/page.htm").c_str(), &times), 0);
  ASSERT_EQ(::utime(root_("/script.asp").c_str(), &times), 0);
  // The whole response is compared, which also proves that no body and no further header lines are
  // sent. An equal time already counts as unchanged.
  EXPECT_EQ(get("GET /page.htm HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"),
            "HTTP/1.0 304 Use local copy\r\nServer: Kelvane\r\n\r\n");
  // The file is one second newer than the client's copy, so it is sent in full.
  EXPECT_EQ(status_line(get("GET /page.htm HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n\r\n")),
            "HTTP/1.0 200 OK");
  // The script file has the same old time as the page above, but its output is made anew for each
  // request and so cannot be judged by the file's time.
  const std::string asp =
      get("GET /script.asp HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
  EXPECT_EQ(status_line(asp), "HTTP/1.0 200 OK") << "pages never get 304";
  EXPECT_TRUE(has_line(asp, "Pragma: no-cache"));
  EXPECT_EQ(asp.find("write(1)"), std::string::npos) << "a page's scripts are never sent";
}

// Files are kept open across requests; every request still sees the file
// as the root holds it now: rewritten in place (longer, shorter, same size),
// another file renamed over it, removed, or made again.
TEST_F(ws_chain, a_kept_file_is_served_as_it_is_now) {
  // Each call makes a request of its own, so it shows what a new client would get at that moment.
  const auto body = [&] { return body_of(get("GET /page.htm HTTP/1.0\r\n\r\n")); };
  const auto length = [&] {
    const std::string r = get("GET /page.htm HTTP/1.0\r\n\r\n");
    const auto at = r.find("Content-length: ");
    // 16 is the length of "Content-length: ". A response without the line gives an empty string,
    // which no expected length equals.
    return at == std::string::npos ? std::string() : r.substr(at + 16, r.find("\r\n", at) - at - 16);
  };
  ASSERT_EQ(body(), "0123456789");
  // The hardest change to notice: neither the size nor the name differs, and the write may fall in
  // the same second as the first one.
  root_.write("/page.htm", "abcdefghij");
  EXPECT_EQ(body(), "abcdefghij") << "the same size, rewritten";
  root_.write("/page.htm", "a longer page than before");
  EXPECT_EQ(body(), "a longer page than before");
  // The announced length must follow the file too; a remembered one would still say 10 for these
  // 25 characters.
  EXPECT_EQ(length(), "25");
  root_.write("/page.htm", "short");
  EXPECT_EQ(body(), "short");
  EXPECT_EQ(length(), "5");
  root_.write("/other.htm", "renamed over it");
  // After the rename the path names another file, while a descriptor opened earlier still refers
  // to the old one.
  ASSERT_EQ(::rename(root_("/other.htm").c_str(), root_("/page.htm").c_str()), 0);
  EXPECT_EQ(body(), "renamed over it");
  // An open descriptor can still read a removed file, so a 400 here shows that the path is looked
  // at again.
  ASSERT_EQ(::unlink(root_("/page.htm").c_str()), 0);
  EXPECT_EQ(status_line(get("GET /page.htm HTTP/1.0\r\n\r\n")), "HTTP/1.1 400 Page not found");
  root_.write("/page.htm", "back again");
  EXPECT_EQ(body(), "back again");
  // A page's scripts run from the file as it is now, too.
  EXPECT_EQ(body_of(get("GET /script.asp HTTP/1.0\r\n\r\n")), "1");
  // The new page differs in its output as well as its size, so a kept copy of the old script would
  // show as "1".
  root_.write("/script.asp", "<% write(22); %>");
  EXPECT_EQ(body_of(get("GET /script.asp HTTP/1.0\r\n\r\n")), "22");
}

// Two requests for the same large file in flight at once share its
// descriptor: each gets the whole file from its own offset. More files
// than are kept open are all served whole.
TEST_F(ws_chain, requests_in_flight_share_a_kept_file_and_many_files_are_served) {
  std::string content;
  // Varied bytes, so that pieces taken from a wrong place in the file are likely to show in the
  // comparison.
  for (unsigned i = 0; i < 2 * 1024 * 1024; ++i) content.push_back(static_cast<char>((i * 131u) >> 5));
  root_.write("/big.bin", content);
  {
    wst::client first(engine_), second(engine_);
    first.send("GET /big.bin HTTP/1.0\r\n\r\n");
    // Only the first client is served until it is well into the file; the second then has to start
    // at the beginning while the first goes on from the middle.
    for (int i = 0; i < 1000 && first.received().size() < 100000; ++i) first.pump(engine_, 1);
    ASSERT_GE(first.received().size(), 100000u) << "the first is under way";
    second.send("GET /big.bin HTTP/1.0\r\n\r\n");
    // Both clients are pumped in turn, so their transfers overlap. The high bound only keeps a
    // stalled transfer from running for ever.
    for (int i = 0; i < 200000 && !(first.closed() && second.closed()); ++i) {
      first.pump(engine_, 1);
      second.pump(engine_, 1);
    }
    EXPECT_TRUE(body_of(first.received()) == content);
    EXPECT_TRUE(body_of(second.received()) == content);
  }
  for (int n = 0; n < 40; ++n) root_.write("/many/" + std::to_string(n) + ".htm", "file " + std::to_string(n));
  // The second round asks again for files whose descriptors may have been given up for later ones
  // in the first round; each must still return its own text.
  for (int round = 0; round < 2; ++round)
    for (int n = 0; n < 40; ++n)
      EXPECT_EQ(body_of(get("GET /many/" + std::to_string(n) + ".htm HTTP/1.0\r\n\r\n")), "file " + std::to_string(n));
}

}  // namespace
