// HTTP requests, bytes in and bytes out through the engine: the request
// line and URL, header lines and credentials, bodies with and without a
// length, refused lines and bodies, the variables handlers see, re-runs,
// responses and the idle limit on a simulated clock.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/clock.h"
#include "platform/testing/temp-root.h"
#include "zlb/webserver/ws/credentials.h"
#include "zlb/webserver/ws/cgi-stream.h"
#include "zlb/webserver/ws/handler.h"
#include "zlb/webserver/ws/testing/engine.h"

namespace wst = zlb::ws::testing;

namespace {

// What the first handler of the chain saw of the last request.
struct seen_request {
  // Goes up on each run of the recorder, re-runs included. Tests that send several requests set it
  // back to 0 before they count.
  int calls = 0;
  std::string path, url, query, type, user, password, cookie;
  std::string digest_user, realm, nonce, uri, response, qop, nc, cnonce, opaque;
  int flags = 0;
  long since = 0;
  // Values that are not strings are recorded as empty.
  std::map<std::string, std::string> vars;
} seen;

// A null field and an empty one look the same to the tests.
std::string text(const char* s) { return s ? s : ""; }

// How the recorder answers: with a short page, or not at all (the chain
// goes on), or by asking to be run again this many times.
enum class answer { page, pass_on, rerun };
answer how = answer::page;
int reruns_wanted = 0;

// Copies what it sees, because the checks run after the exchange, when the request record may be
// gone.
int recorder(websRec* wp, char*, char*, void*, char*, char* path, char*) {
  ++seen.calls;
  seen.path = text(path);
  seen.url = text(wp->url);
  seen.query = text(wp->query);
  seen.type = wp->mimeType;
  seen.user = text(wp->userName);
  seen.password = text(wp->password);
  seen.cookie = text(wp->cookie);
  seen.realm = text(wp->digestRealm);
  seen.nonce = text(wp->digestNonce);
  seen.uri = text(wp->digestUri);
  seen.response = text(wp->digestResponse);
  seen.qop = text(wp->digestQop);
  seen.nc = text(wp->digestNc);
  seen.cnonce = text(wp->digestCnonce);
  seen.opaque = text(wp->digestOpaque);
  seen.flags = wp->flags;
  seen.since = static_cast<long>(wp->since);
  // Otherwise a variable from an earlier request of the same test would still be found.
  seen.vars.clear();
  for (sym_t* s = symFirst(wp->cgiVars); s; s = symNext(wp->cgiVars))
    seen.vars[s->name.payload.string] = s->content.type == VALUE_STRING ? text(s->content.payload.string) : "";
  if (how == answer::pass_on) return WEBS_NOT_HANDLED;
  // With reruns_wanted at 3, runs with a count of 0, 1 and 2 ask for another and the run with 3
  // answers.
  if (how == answer::rerun && wp->reruns < reruns_wanted) return WEBS_RUN_AGAIN;
  websResponse(wp, 200, "recorded", nullptr);
  return WEBS_HANDLED;
}

int challenge(websRec* wp, char*, char*, void*, char*, char*, char*) {
  websError(wp, 401, "Who are you?");
  return WEBS_HANDLED;
}

int error_echo(websRec* wp, char*, char*, void*, char*, char*, char*) {
  // The text goes in as an argument and not as the format, so percent signs in it are harmless.
  websError(wp, 404, "%s", websGetVar(wp, "m", ""));
  return WEBS_HANDLED;
}

int redirect(websRec* wp, char*, char*, void*, char*, char*, char*) {
  websRedirect(wp, "/status/index.asp");
  return WEBS_HANDLED;
}

// Each test gets a fresh web root, engine and record of what was seen, with the recorder at the
// head of the chain. Tests that need a later handler set how to pass_on first.
class ws_requests : public ::testing::Test {
 protected:
  ws_requests() : engine_(root_.path()) {
    seen = seen_request{};
    how = answer::page;
    // The empty prefix matches every path, and the flag puts the recorder ahead of handlers a test
    // defines itself.
    websUrlHandlerDefine("", nullptr, nullptr, recorder, WEBS_HANDLER_FIRST);
  }
  // A simulated clock lives on the stack of its test and is gone by now, so the platform must let
  // go of it before engine_ is destroyed.
  ~ws_requests() override { zt::platform::use_clock(nullptr); }

  std::string get(const std::string& request, const char* from = "127.0.0.2", bool half_close = false) {
    return wst::exchange(engine_, request, from, half_close);
  }

  // Declared before engine_, which is built with its path; members are destroyed in reverse order,
  // so the directory outlives the engine.
  zt::platform::testing::temp_root root_;
  wst::engine engine_;
};

// In "/a/./b/../c/" the dot goes and ".." takes b away, leaving "/a/c/". Escapes are decoded
// before that: "c%2e%2e" is an ordinary name "c..", which the following "%2e%2e" removes, so the
// path becomes "/a b/d.htm". The query stays encoded and loses the fragment.
TEST_F(ws_requests, the_request_line_gives_path_query_extension_and_type) {
  struct {
    const char* line;
    const char* path;
    const char* query;
    bool asp;
    const char* type;
  } const cases[] = {
      {"GET /index.asp?x=1 HTTP/1.1", "/index.asp", "x=1", true, "text/html"},
      {"GET /dir.v2/file HTTP/1.0", "/dir.v2/file", "", false, "text/html"},  // no extension: ".htm"
      {"GET /page.asp/ HTTP/1.0", "/page.asp", "", true, "text/html"},
      {"GET /IMG.GIF HTTP/1.0", "/IMG.GIF", "", false, "image/gif"},
      {"GET //status///index.asp HTTP/1.0", "/status/index.asp", "", true, "text/html"},
      {"GET /a/./b/../c/ HTTP/1.0", "/a/c/", "", false, "text/html"},
      {"GET /../etc/passwd HTTP/1.0", "/etc/passwd", "", false, "text/html"},
      {"GET /notes.TXT HTTP/1.0", "/notes.TXT", "", false, "text/plain"},
      {"GET \\a\\b.htm HTTP/1.0", "/a/b.htm", "", false, "text/html"},
      {"GET /a%20b/c%2e%2e/%2e%2e/d.htm?q=%26x#frag HTTP/1.0", "/a b/d.htm", "q=%26x", false, "text/html"},
      {"HEAD http://unit:8080/x.js HTTP/1.0", "/x.js", "", false, "application/x-javascript"},
  };
  for (const auto& c : cases) {
    get(std::string(c.line) + "\r\n\r\n");
    EXPECT_EQ(seen.path, c.path) << c.line;
    EXPECT_EQ(seen.query, c.query) << c.line;
    EXPECT_EQ((seen.flags & WEBS_ASP) != 0, c.asp) << c.line;
    EXPECT_EQ(seen.type, c.type) << c.line;
  }
  // seen still holds the last case of the table, the HEAD request.
  EXPECT_TRUE(seen.flags & WEBS_HEAD_REQUEST);
}

// The value of v shows that the query is split before it is decoded: %26 and %3D would otherwise
// end the value or the name.
TEST_F(ws_requests, query_variables_are_decoded_once_and_repeated_names_joined) {
  get("GET /index.asp?x=1&a=1&a=2&&=skipped&e&v=a%26b%3Dc+d&p=%2541 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(seen.vars["x"], "1");
  EXPECT_EQ(seen.vars["a"], "1 2");
  EXPECT_EQ(seen.vars["e"], "");
  EXPECT_EQ(seen.vars["v"], "a&b=c d") << "an encoded & or = stays in its value";
  // "%25" gives the percent sign and "41" follows it; a second decoding would turn the result into
  // "A".
  EXPECT_EQ(seen.vars["p"], "%41") << "decoded once";
  // Asked with count, because the index operator would create the entry.
  EXPECT_EQ(seen.vars.count(""), 0u);
  EXPECT_EQ(seen.vars["QUERY_STRING"], "x=1&a=1&a=2&&=skipped&e&v=a%26b%3Dc+d&p=%2541");
  EXPECT_EQ(seen.vars["REQUEST_METHOD"], "GET");
  EXPECT_EQ(seen.vars["PATH_INFO"], "/index.asp");
  EXPECT_EQ(seen.vars["SERVER_SOFTWARE"], "Kelvane/1.0");
  EXPECT_EQ(seen.vars["SERVER_PROTOCOL"], "HTTP/1.1");
  EXPECT_EQ(seen.vars["REMOTE_ADDR"], "127.0.0.2");
  EXPECT_EQ(seen.vars["SERVER_ADDR"], "127.0.0.1");
  EXPECT_EQ(seen.vars["GATEWAY_INTERFACE"], "CGI/1.1");
  EXPECT_EQ(seen.vars["SESSION_SECURE"], "0");
  EXPECT_EQ(seen.vars["SERVER_NAME"], "unit-test-host");
}

TEST_F(ws_requests, a_rerun_sets_the_variables_again_without_doubling_them) {
  // A re-run waits for a timer of 1000 ms, which the simulated clock spares the test.
  zt::platform::simulated_clock clk(true);
  zt::platform::use_clock(&clk);
  how = answer::rerun;
  reruns_wanted = 3;
  wst::client c(engine_);
  c.send("GET /x?a=1&a=2 HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(c.run(engine_, 200, 2000));
  // Three runs that ask for another, and the one that answers.
  EXPECT_EQ(seen.calls, 4);
  // Adding to the variables of the run before would give "1 2 1 2" and more.
  EXPECT_EQ(seen.vars["a"], "1 2");
  EXPECT_NE(c.received().find("recorded"), std::string::npos);
}

// The two 7000-character cases break the line limit, once in the request line and once in a header
// line. The POST is refused by its declared length alone, as none of its body is sent. "/a/.." is
// invalid because nothing is left of the path.
TEST_F(ws_requests, bad_requests_get_their_error_pages) {
  struct {
    std::string request;
    const char* status;
    const char* message;
  } const cases[] = {
      {"PUT / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Page not found", "Bad request type"},
      {" \t\r\n\r\n", "HTTP/1.1 400 Page not found", "Bad HTTP request"},
      {"GET\r\n\r\n", "HTTP/1.1 400 Page not found", "Bad HTTP request"},
      {"GET /.. HTTP/1.0\r\n\r\n", "HTTP/1.1 500 Web Error", "Invalid URL"},
      {"GET /a/.. HTTP/1.0\r\n\r\n", "HTTP/1.1 500 Web Error", "Invalid URL"},
      {"GET /" + std::string(7000, 'l') + " HTTP/1.0\r\n\r\n", "HTTP/1.1 400 Page not found", "Bad HTTP request"},
      {"GET / HTTP/1.0\r\nX-Long: " + std::string(7000, 'h') + "\r\n\r\n", "HTTP/1.1 400 Page not found",
       "Bad HTTP request"},
      {"POST /f HTTP/1.0\r\nContent-Length: 70000\r\n\r\n", "HTTP/1.1 413 Request body too large",
       "Request body too large"},
  };
  for (const auto& c : cases) {
    const std::string response = get(c.request);
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.status) << c.request.substr(0, 40);
    EXPECT_NE(response.find(std::string("<p>") + c.message + "</p>"), std::string::npos) << response;
  }
  // Counted over the whole table, since nothing resets it between the cases.
  EXPECT_EQ(seen.calls, 0) << "no handler saw any of them";
}

TEST_F(ws_requests, a_line_of_exactly_the_limit_is_taken) {
  // The 14 is "GET " with 4 characters, the leading slash with 1 and " HTTP/1.0" with 9.
  const std::string path = "/" + std::string(WEBS_LINE_MAX - 14, 'p');
  const std::string line = "GET " + path + " HTTP/1.0";
  // Guards the arithmetic above: a line that came out shorter would pass without touching the
  // limit.
  ASSERT_EQ(line.size(), static_cast<std::size_t>(WEBS_LINE_MAX));
  get(line + "\r\n\r\n");
  EXPECT_EQ(seen.path, path);
}

TEST_F(ws_requests, a_body_of_known_length_joins_the_query) {
  get("POST /f?a=1 HTTP/1.0\r\nContent-Length: 3\r\n\r\nb=2");
  // The body is appended to the query of the URL with "&" between them.
  EXPECT_EQ(seen.query, "a=1&b=2");
  EXPECT_EQ(seen.vars["b"], "2");
  EXPECT_EQ(seen.vars["CONTENT_LENGTH"], "3");
  EXPECT_TRUE(seen.flags & WEBS_POST_DATA);

  // In pieces of any size, all of one body.
  std::string body(1000, 'z');
  // Replaces two characters by two, so the body still has the 1000 bytes its header declares and k
  // gets the other 998.
  body.replace(0, 2, "k=");
  get("POST /f HTTP/1.0\r\nContent-Length: 1000\r\n\r\n" + body);
  EXPECT_EQ(seen.vars["k"], body.substr(2));
  EXPECT_EQ(seen.query, body);

  seen.calls = 0;
  get("POST /f HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(seen.calls, 1) << "dispatched right after the header";
}

// For a path defined as a spawn path, the handlers run while the body is still unread, so the
// query holds only the part from the URL. The first two cases differ only in the peer, to show
// that a local one gets no such treatment.
TEST_F(ws_requests, only_a_spawn_path_runs_before_its_body) {
  websCGISpawnDefinePath("/spawned");
  struct {
    const char* path;
    const char* from;
    const char* query;  // what the handler finds
  } const cases[] = {
      {"/f", "127.0.0.1", "a=1&b=2"},  // from the unit itself: read like any other
      {"/f", "127.0.0.2", "a=1&b=2"},
      {"/spawned", "127.0.0.2", "a=1"},  // the spawned program reads the body
  };
  for (const auto& c : cases) {
    get(std::string("POST ") + c.path + "?a=1 HTTP/1.0\r\nContent-Length: 3\r\n\r\nb=2", c.from);
    EXPECT_EQ(seen.query, c.query) << c.path << " from " << c.from;
  }
  get("POST /f HTTP/1.0\r\nContent-Length: 3\r\n\r\nb=2", "127.0.0.1");
  // The body is read as for other peers, but the request keeps its local flag.
  EXPECT_TRUE(seen.flags & WEBS_LOCAL_REQUEST) << "still marked local";
}

TEST_F(ws_requests, a_body_without_length_is_read_until_the_peer_ends) {
  get("POST /f?a=1 HTTP/1.0\r\n\r\nb=2\nc=3\n\nd=4", "127.0.0.2", true);
  // Each line of the body joins with "&", the blank one adds nothing, and the last counts without
  // a newline because the peer has ended.
  EXPECT_EQ(seen.query, "a=1&b=2&c=3&d=4");

  // Over the limit: refused before any handler runs.
  seen.calls = 0;
  // Each round adds 100 bytes (6 for the name, 93 for the value and the newline) until the body is
  // more than 1000 bytes over the limit.
  std::string lines;
  while (lines.size() <= WEBS_BODY_MAX + 1000) lines += "field=" + std::string(93, 'v') + "\n";
  const std::string response = get("POST /f HTTP/1.0\r\n\r\n" + lines, "127.0.0.2", true);
  EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.1 413 Request body too large");
  EXPECT_EQ(seen.calls, 0);
}

// Closing a socket with unread input makes TCP send a reset, which can destroy an answer the
// client has not read yet. The engine therefore has to take in the rest of the refused body before
// it closes.
TEST_F(ws_requests, a_client_still_sending_a_refused_body_reads_the_answer) {
  const std::string head = "POST /f HTTP/1.0\r\nContent-Length: 900000\r\n\r\n";
  // Meant to be far more than the accepted body size, so that the client is still sending when the
  // refusal is made.
  const std::string body(900000, 'x');
  // The body goes out either right behind the header or only after the header of the answer has
  // arrived; the engine must take it in both ways.
  for (const bool with_head : {true, false}) {
    seen.calls = 0;
    wst::client c(engine_);
    c.send(head);
    if (with_head) {
      c.send(body);
    } else {
      // The answer is out before the body goes.
      for (int i = 0; i < 1000 && c.received().find("\r\n\r\n") == std::string::npos; ++i) c.pump(engine_, 1);
      c.send(body);
    }
    c.finish();
    EXPECT_TRUE(c.run(engine_)) << with_head;
    EXPECT_EQ(c.error(), 0) << "no reset; body with the head: " << with_head;
    EXPECT_EQ(c.received().substr(0, c.received().find("\r\n")), "HTTP/1.1 413 Request body too large") << with_head;
    EXPECT_NE(c.received().find("</html>"), std::string::npos) << "the whole page";
    EXPECT_EQ(seen.calls, 0);
  }
}

TEST_F(ws_requests, header_lines_become_variables_and_fields) {
  get("GET /h HTTP/1.1\r\nHost: unit:80\r\nX-Custom-Thing:  v 1 \r\nUser-Agent: ua/2\r\nCookie: s=1\r\n"
      "Content-Type: text/plain\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT; length=12\r\n\r\n");
  EXPECT_EQ(seen.vars["HTTP_HOST"], "unit:80");
  // The name is put in capitals with "_" for "-" behind "HTTP_". Blanks before the value are
  // dropped, the one after it stays.
  EXPECT_EQ(seen.vars["HTTP_X_CUSTOM_THING"], "v 1 ");
  EXPECT_EQ(seen.vars["HTTP_USER_AGENT"], "ua/2");
  // This header gets its variable without the "HTTP_" in front.
  EXPECT_EQ(seen.vars["CONTENT_TYPE"], "text/plain");
  EXPECT_EQ(seen.cookie, "s=1");
  EXPECT_TRUE(seen.flags & WEBS_COOKIE);
  // The date in seconds since 1970; the "; length=12" after it does not disturb the parsing.
  EXPECT_EQ(seen.since, 784111777);
  EXPECT_TRUE(seen.flags & WEBS_IF_MODIFIED);
}

TEST_F(ws_requests, basic_credentials_are_decoded) {
  char encoded[64];
  // Only the first colon separates user from password; the second one belongs to the password.
  websEncode64(encoded, "alice:open sesame:x", sizeof(encoded));
  get(std::string("GET /b HTTP/1.0\r\nAuthorization: Basic ") + encoded + "\r\n\r\n");
  EXPECT_EQ(seen.user, "alice");
  EXPECT_EQ(seen.password, "open sesame:x");
  EXPECT_TRUE(seen.flags & WEBS_AUTH_BASIC);
  // The variable keeps the header value as it came, still encoded.
  EXPECT_EQ(seen.vars["HTTP_AUTHORIZATION"], std::string("Basic ") + encoded);

  get("GET /b HTTP/1.0\r\nAuthorization: basic bm9jb2xvbg==\r\n\r\n");  // "nocolon"
  // Without a colon the decoded text gives neither a user nor a password. The scheme is written in
  // lower case here.
  EXPECT_EQ(seen.user, "");
  EXPECT_EQ(seen.password, "");
  get("GET /b HTTP/1.0\r\nAuthorization: Basic " + std::string(400, 'Q') + "\r\n\r\n");
  EXPECT_EQ(seen.user, "") << "too long to decode";
}

// Quoted and bare values are both taken. Inside quotes "=", "&" and "%20" are plain text, so the
// uri is not decoded and the cnonce keeps its last character.
TEST_F(ws_requests, digest_parameters_fill_the_digest_fields) {
  get("GET /d HTTP/1.1\r\nAuthorization: Digest username=\"alice\", realm=\"Kelvane\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c0\", uri=\"/d?x=1&y=%20\", algorithm=MD5, "
      "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"\", qop=auth, nc=00000001, "
      "cnonce=\"MjUyNzA=\"\r\n\r\n");
  EXPECT_TRUE(seen.flags & WEBS_AUTH_DIGEST);
  EXPECT_EQ(seen.user, "alice");
  EXPECT_EQ(seen.realm, "Kelvane");
  EXPECT_EQ(seen.nonce, "dcd98b7102dd2f0e8b11d0f600bfb0c0");
  EXPECT_EQ(seen.uri, "/d?x=1&y=%20");
  EXPECT_EQ(seen.response, "6629fae49393a05397450978507c4ef1");
  EXPECT_EQ(seen.opaque, "");
  EXPECT_EQ(seen.qop, "auth");
  EXPECT_EQ(seen.nc, "00000001");
  EXPECT_EQ(seen.cnonce, "MjUyNzA=");
}

TEST_F(ws_requests, a_401_challenges_as_the_request_authenticated) {
  // Lets the chain go on past the recorder to the handler defined below.
  how = answer::pass_on;
  websUrlHandlerDefine("/secret", nullptr, nullptr, challenge, 0);
  const std::string basic = get("GET /secret HTTP/1.0\r\n\r\n");
  EXPECT_NE(basic.find("\r\nWWW-Authenticate: Basic realm=\"Kelvane\"\r\n"), std::string::npos) << basic;
  // A Digest header with nothing but a user name is enough to switch the challenge from Basic to
  // Digest.
  const std::string digest = get("GET /secret HTTP/1.0\r\nAuthorization: Digest username=\"u\"\r\n\r\n");
  EXPECT_NE(digest.find("\r\nWWW-Authenticate: Digest realm=\"Kelvane\",qop=\"auth\", nonce=\""), std::string::npos)
      << digest;
  EXPECT_NE(digest.find("\", opaque=\"8a3d1c5e0f7b29641e5c8d0a3b7f2e91\",algorithm=\"MD5\", stale=\"FALSE\"\r\n"),
            std::string::npos);
  EXPECT_EQ(digest.substr(0, digest.find("\r\n")), "HTTP/1.1 401 Unauthorized");
}

TEST_F(ws_requests, error_pages_escape_markup_and_redirects_name_the_host) {
  how = answer::pass_on;
  websUrlHandlerDefine("/err", nullptr, nullptr, error_echo, 0);
  websUrlHandlerDefine("/go", nullptr, nullptr, redirect, 0);
  // The variable reaches the handler decoded, as real markup, so the page itself has to do the
  // escaping.
  const std::string page = get("GET /err?m=%3Cscript%3Ex%3C/script%3E HTTP/1.0\r\n\r\n");
  EXPECT_NE(page.find("<p>&lt;script&gt;x&lt;/script&gt;</p>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos);

  const std::string moved = get("GET /go HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n");
  // The redirect answers with HTTP/1.0 although the request was HTTP/1.1.
  EXPECT_EQ(moved.substr(0, moved.find("\r\n")), "HTTP/1.0 302 Redirect");
  EXPECT_NE(moved.find("\r\nLocation: http://10.0.0.1/status/index.asp\r\n"), std::string::npos) << moved;
  EXPECT_NE(moved.find("<a href=\"http://10.0.0.1/status/index.asp\">location</a>"), std::string::npos);
  // Without a Host header, the link uses the server's own name.
  const std::string no_host = get("GET /go HTTP/1.0\r\n\r\n");
  EXPECT_NE(no_host.find("\r\nLocation: http://unit-test-host/status/index.asp\r\n"), std::string::npos) << no_host;
}

// Connections that never complete their request are closed without a word
// once a minute has passed since their last byte.
TEST_F(ws_requests, stalled_connections_are_closed_after_a_minute_without_a_response) {
  zt::platform::simulated_clock clk(true);
  zt::platform::use_clock(&clk);
  // A connection that says nothing, one that stops in the request line and one that sends 3 of the
  // 10 bytes it declared.
  const std::string stalls[] = {"", "GET /half-a-li", "POST /f HTTP/1.0\r\nContent-Length: 10\r\n\r\nb=2"};
  for (const auto& bytes : stalls) {
    wst::client c(engine_);
    c.send(bytes);
    const auto start = clk.monotonic();
    ASSERT_TRUE(c.run(engine_, 1000, 2000)) << bytes;
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(clk.monotonic() - start).count();
    EXPECT_GE(after, 60) << bytes;
    EXPECT_LE(after, 62) << bytes;
    EXPECT_EQ(c.received(), "") << bytes;
  }
  EXPECT_EQ(seen.calls, 0);
  // A closed connection must also give back its slot in the table of records.
  for (int i = 0; i < websMax; ++i) EXPECT_EQ(webs[i], nullptr) << "no record is left";
}

// The peer ends inside the header, inside a body of known length and inside the request line.
// Unlike a body without a length, none of these is completed by the end of the stream.
TEST_F(ws_requests, a_peer_that_leaves_early_gets_nothing) {
  const char* partial[] = {"GET /x HTTP/1.0\r\nHost: a\r\n", "POST /f HTTP/1.0\r\nContent-Length: 10\r\n\r\nb=2",
                           "GET /x HT"};
  for (const char* bytes : partial) EXPECT_EQ(get(bytes, "127.0.0.2", true), "") << bytes;
  EXPECT_EQ(seen.calls, 0);
}

// Pins down which faulty dates give 0 and which give -1: a broken time or a year before 1970 gives
// 0, while an unknown month or a text that breaks off after the day gives -1. The form with the
// weekday in full is not taken either.
TEST(ws_dates, if_modified_since_forms) {
  struct {
    const char* text;
    long value;
  } const cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu Jan  1 00:00:00 1970", 0},
      {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
      {"Mon, 01 Jan 1900 00:00:00 GMT", 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 08:xx:37 GMT", 0},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", -1},
      {"Sun, 06", -1},
      {"Xmas", 0},
      {"", 0},
      {"S", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<long>(websDateParse(c.text)), c.value) << c.text;
  // 2000 is divisible by 400 and so a leap year; 1900 is divisible by 100 only.
  EXPECT_EQ(GregorianLeapYearP(2000), 1);
  EXPECT_EQ(GregorianLeapYearP(1900), 0);
  // The last day of a year is where a conversion that is off by one would land in the next.
  EXPECT_EQ(GregorianYearFromFixed(FixedFromGregorian(12, 31, 1999)), 1999);
  EXPECT_EQ(GregorianDateDifference(1, 1, 1970, 1, 1, 1971), 365);
}

// The dot in "/dir.v2/file" belongs to a directory, so the default extension applies. Slashes at
// the end are dropped before the extension is taken, and escapes that are not two hex digits stay
// as they are.
TEST(ws_urls, websUrlParse_splits_a_target) {
  // There is no engine in this test, so the heap that websUrlParse allocates from is opened by
  // hand and closed at the end.
  bopen(nullptr, 10240, B_USE_MALLOC);
  const std::string listening = std::to_string(websGetPort());  // the default port
  struct {
    const char* url;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    const char* ext;
  } const cases[] = {
      {"http://host:8080/x.gif", "host", "8080", "/x.gif", "", ".gif"},
      {"http://host", "host", nullptr, "/", "", ".htm"},
      {"http://host:81", "host", "81", "/", "", ".htm"},
      {"/index.asp?x=1#top", "localhost", nullptr, "/index.asp", "x=1", ".asp"},
      {"/a+b%41.txt", "localhost", nullptr, "/a bA.txt", "", ".txt"},
      {"/dir.v2/file", "localhost", nullptr, "/dir.v2/file", "", ".htm"},
      {"/page.asp//", "localhost", nullptr, "/page.asp", "", ".asp"},
      {"/%zz%4", "localhost", nullptr, "/%zz%4", "", ".htm"},
  };
  for (const auto& c : cases) {
    char *buf, *host, *path, *port, *query, *proto, *tag, *ext;
    ASSERT_EQ(websUrlParse(c.url, &buf, &host, &path, &port, &query, &proto, &tag, &ext), 0);
    EXPECT_STREQ(host, c.host) << c.url;
    EXPECT_STREQ(port, c.port ? c.port : listening.c_str()) << c.url;
    EXPECT_STREQ(path, c.path) << c.url;
    EXPECT_STREQ(query, c.query) << c.url;
    EXPECT_STREQ(ext, c.ext) << c.url;
    EXPECT_STREQ(proto, "http");
    // Only buf is freed, and only after the last look at the parts.
    bfree(buf);
  }
  bclose();
}

// A path may have 64 segments: a 65th is refused, but a ".." in that place is taken, removes the
// last one and leaves 63 with a slash at the end. A path that is empty from the start becomes "/",
// while one emptied by "." or ".." is refused.
TEST(ws_urls, canonical_paths) {
  const std::string deep64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "/s";
    return s;
  }();
  struct {
    std::string path;
    bool taken;
    std::string canonical;
  } const cases[] = {
      {"/", true, "/"},
      {"", true, "/"},
      {"//", true, "/"},
      {"/a//b///", true, "/a/b/"},
      {"/../x", true, "/x"},
      {"/a/../../x", true, "/x"},
      {"/..", false, ""},
      {"/a/..", false, ""},
      {"/./", false, ""},
      {"\\a\\.\\b", true, "/a/b"},
      {deep64, true, deep64},
      {deep64 + "/t", false, ""},
      {deep64 + "/..", true, deep64.substr(0, deep64.size() - 2) + "/"},
  };
  for (const auto& c : cases) {
    // Two bytes more than the path, because the empty path grows to "/" and its terminator.
    std::string out(c.path.size() + 2, '\0');
    const int r = websCanonicalPath(c.path.c_str(), out.data());
    EXPECT_EQ(r, c.taken ? 0 : -1) << c.path;
    // What a refused path leaves in the buffer is not part of the contract tested here.
    if (c.taken) {
      EXPECT_STREQ(out.c_str(), c.canonical.c_str()) << c.path;
    }
  }
}

}  // namespace
