// The web server object running its loop on the thread "webs": start and
// its failures, registrations of each kind while requests are served, the
// one output stream and what becomes of output around a completed request,
// the operations of a request, exceptions from handlers, CGI programs of
// one name, and pages nested deep on the thread's own stack.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/temp-root.h"
#include "zlb/buffers/error.h"
#include "zlb/os/error.h"
#include "zlb/tcpip/error.h"
#include "zlb/tcpip/testing/peers.h"
#include "zlb/web/server.h"
#include "zlb/web/uploader.h"
#include "zlb/webserver/ws/asp.h"
#include "zlb/webserver/ws/webs.h"

namespace peers = zlb::tcpip::testing;
using namespace std::chrono_literals;

namespace {

// Without a CRLF, find gives npos and substr returns the whole text, so the bracketed failure
// texts of get() come through unchanged and show up in a failed comparison.
std::string status_of(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string body_of(const std::string& response) {
  // The first blank line ends the head, and the 4 skips its "\r\n\r\n". For "HTTP/1.0 200
  // OK\r\n\r\nraw" the search gives 15 and the body starts at 19, "raw". A reply with no blank
  // line has an empty body.
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The handlers of the tests, bound to one object.
class pages {
 public:
  // The path picks the behaviour to try. False means the request was not taken and the engine asks
  // the next handler, so ordinary files such as "/index.htm" still reach the file handler although
  // this one is registered at "/".
  bool answer(zlb::web::request& req, char const*, char const*, char const*, char const* path, char const*) {
    const std::string p = path;
    if (p == "/decline") return false;
    if (p == "/big") {
      req.header(nullptr);
      // 5000 single characters are more than two buffers of BUFFER_SIZE (2 * 2048 = 4096, 904 left
      // over), so the text has to pass through the stream in several pieces and still arrive in
      // order.
      for (int i = 0; i < 5000; ++i) req.out() << static_cast<char>('a' + i % 26);
      req.done(200);
    } else if (p == "/redirect") {
      // Written before any head exists. The redirect completes the request with its own answer,
      // and the test expects this text to be dropped rather than sent ahead of it.
      req.out() << "never seen";
      req.redirect("/index.htm");
    } else if (p == "/after-done") {
      req.header("text/html");
      req.out() << "before";
      req.done(200);
      // Both this text and the second done() come after completion. The test expects a body of
      // just "before", so neither may reach the connection.
      req.out() << "after";
      req.done(200);
    } else if (p == "/error") {
      req.out() << "not before the head";
      // The message holds format directives and a tag on purpose: it must come out literally, with
      // the tag escaped.
      req.error(400, "%s%n<b>");
    } else if (p == "/error-after-head") {
      req.header(nullptr);
      req.out() << "body so far ";
      // The head has already gone out with status 200 and cannot be taken back, so the error text
      // can do no more than follow the body so far.
      req.error(500, "failed");
    } else if (p == "/throw") {
      // An int matches none of the typed exceptions, so this ends in the catch-all of
      // url_trampoline.
      throw 1;
    } else if (p == "/fd") {
      const int fd = req.get_fd();
      const std::string raw = "HTTP/1.0 200 OK\r\n\r\nraw";
      // The connection is closed here only when the whole reply was written. The done() that
      // follows then finds nothing left to send, and get_fd() is expected to give -1.
      if (fd >= 0 && ::write(fd, raw.data(), raw.size()) == static_cast<ssize_t>(raw.size())) req.close_fd();
      req.done(200);
      seen_fd = req.get_fd();
    } else if (p == "/dump") {
      dumped = req.dump_input_to_file(dump_path.c_str());
      req.header(nullptr);
      req.done(200);
    } else if (p == "/rights") {
      std::string out;
      // Each string is tried against six wanted masks, read as r = 4, w = 2 and x = 1. For "r-x"
      // (5) the masks 0, 4 and 5 are granted and 2, 6 and 7 are refused, which gives "101100".
      for (char const* perms : {"r-x", "rwx", "---"}) {
        req.set_var("AUTH_PERMS", perms);
        for (unsigned wanted : {0u, 2u, 4u, 5u, 6u, 7u})
          out += req.access_allowed(static_cast<zlb::acl::permissions>(wanted)) ? '1' : '0';
        out += ' ';
      }
      // With the variable gone altogether, asking for no right still succeeds and asking to read
      // fails, hence the "10" in the expected text.
      websDeleteVar(req.engine_request(), "AUTH_PERMS");
      out += req.access_allowed(zlb::acl::perm_none) ? '1' : '0';
      out += req.access_allowed(zlb::acl::perm_read) ? '1' : '0';
      // A missing variable with a null default is expected to add nothing between the space and
      // the bar. The "q" shows that the query string of the request is visible as a variable.
      out += std::string(" ") + req.get_var("missing", nullptr) + "|" + (req.test_var("QUERY_STRING") ? "q" : "-");
      req.header(nullptr);
      req.out() << out;
      req.done(200);
    } else {
      return false;
    }
    return true;
  }

  // The first script argument selects a result type or an exception; other words are echoed in
  // brackets through the stream, which shows where in a page the output of a function lands.
  bool value(zlb::web::request& req, int argc, char const** argv) {
    const std::string what = argc > 0 ? argv[0] : "";
    if (what == "int") req.set_result(-5);
    else if (what == "unsigned") req.set_result(4000000000u);
    else if (what == "ulong") req.set_result(18000000000000000000ul);
    else if (what == "ullong") req.set_result(18000000000000000001ull);
    else if (what == "escaped") req.set_result("<a>&<b>", true);
    else if (what == "raw") req.set_result(std::string("<a>"), false);
    else if (what == "null") req.set_result(static_cast<char const*>(nullptr), true);
    else if (what == "os") throw zlb::os::error("where", "what");
    else if (what == "tcpip") throw zlb::tcpip::error("socket::connect", "refused");
    else if (what == "buffers") throw zlb::buffers::error("pool", "empty");
    else if (what == "other") throw std::string("text");
    else req.out() << "[" << what << "]";
    // "fail" first takes the echo branch and then returns false, which asp_trampoline turns into
    // -1, so the page shows "[fail]" followed by the script error.
    return what != "fail";
  }

  bool form(zlb::web::request& req, char const* name, char const* query) {
    req.header(nullptr);
    req.out() << "form " << name << " " << query;
    req.done(200);
    return true;
  }

  bool program(zlb::web::request& req, char const*, int, char const**, int, char const**) {
    // The count lets a test tell a request refused before the program started from one that ran
    // it.
    ++programs_run;
    req.header(nullptr);
    req.out() << "ran";
    req.done(200);
    return true;
  }

  std::string dump_path;
  int programs_run = 0;
  bool dumped = false;
  // Starts at 0 so that the -1 a test looks for can only have come from the handler's own get_fd()
  // call.
  int seen_fd = 0;
};

// Joins the engine's form interface to the shared pages object. It keeps a reference, so the pages
// object must outlive it.
class form_handler : public zlb::web::forms_base {
 public:
  form_handler(zlb::web::server& s, pages& p) : forms_base(s), pages_(p) {}
  bool dispatch(zlb::web::request& req, char const* name, char const* query) override {
    return pages_.form(req, name, query);
  }

 private:
  pages& pages_;
};

// Servers are locals of the test bodies and are destroyed before the fixture's members, so the
// files and the pages object outlast the thread that uses them.
class web_server : public ::testing::Test {
 protected:
  web_server() {
    // Port 80 is usable when the test has a loopback of its own. The tests skip themselves when
    // this is false, rather than touch the ports of the host.
    in_namespace_ = peers::private_loopback();
    root_.write("/web/index.htm", "the index");
    root_.write("/web/f.zz", "zz");
    root_.write("/web/page.asp", "<% write(value('int'), value('unsigned'), value('ulong'), value('ullong')) %>");
  }
  void start(zlb::web::server& s) {
    // Two retries allow ports 80 to 82. The stack of 65536 bytes matters to the nesting test, and
    // the null password leaves the engine's password unset.
    s.start(80, 2, 120, 65536, root_("/web").c_str(), "/index.htm", "/cgi", root_("/tmp").c_str(), nullptr, 10240);
  }
  // A request without a blank line is completed here: "GET /t.asp" is sent as "GET /t.asp
  // HTTP/1.0\r\n\r\n". Text that already holds a blank line goes out as it is, which lets a test
  // set its own headers and body. Failures come back as bracketed text, so they fail a comparison
  // instead of stopping the test.
  std::string get(const std::string& request, const char* from = "127.0.0.2") {
    const int fd = peers::plain_connect(80, from);
    if (fd < 0) return "(no connection)";
    const std::string r = request.find("\r\n\r\n") == std::string::npos ? request + " HTTP/1.0\r\n\r\n" : request;
    if (::send(fd, r.data(), r.size(), MSG_NOSIGNAL) < 0) return "(not sent)";
    const std::string answer = peers::read_all(fd);
    ::close(fd);
    return answer;
  }
  // Each call overwrites the same file and then fetches it, so a page must be fetched before the
  // next one is written.
  std::string page(zlb::web::server&, const std::string& text) {
    root_.write("/web/t.asp", text);
    return body_of(get("GET /t.asp"));
  }

  bool in_namespace_ = false;
  zt::platform::testing::temp_root root_;
  pages pages_;
};

TEST_F(web_server, starts_serves_on_its_thread_and_stops) {
  if (!in_namespace_) GTEST_SKIP() << "no network namespace of its own for port 80";
  {
    zlb::web::server s;
    start(s);
    EXPECT_TRUE(s.running());
    EXPECT_EQ(body_of(get("GET /index.htm")), "the index");
    EXPECT_EQ(status_of(get("GET /")), "HTTP/1.0 302 Redirect");
    struct stat st;
    EXPECT_EQ(::stat(root_("/tmp").c_str(), &st), 0) << "the temporary directory is made";
    // start() checks the running flag before it opens anything, so the refused second call leaves
    // the running server as it was.
    EXPECT_THROW(start(s), zlb::web::error);
  }
  EXPECT_EQ(peers::plain_connect(80), -1) << "nothing listens once the server is gone";

  // A second server in the same process after the first.
  zlb::web::server again;
  // The engine's tables belong to the process, so this works only because the first server's
  // destructor closed them.
  start(again);
  EXPECT_EQ(body_of(get("GET /index.htm")), "the index");
}

TEST_F(web_server, start_refuses_a_temporary_path_that_is_a_file_and_reports_no_port) {
  if (!in_namespace_) GTEST_SKIP() << "no network namespace of its own for port 80";
  // stat() succeeds on this path but it is no directory, which is the branch that throws instead
  // of calling mkdir().
  root_.write("/tmpfile", "x");
  {
    zlb::web::server s;
    try {
      s.start(80, 2, 120, 65536, root_("/web").c_str(), "/index.htm", "/cgi", root_("/tmpfile").c_str(), nullptr,
              10240);
      ADD_FAILURE() << "started";
    } catch (zlb::web::error const& e) {
      EXPECT_EQ(e.where(), "tmp");
      EXPECT_EQ(e.what(), "exists and not a directory");
    }
  }
  // The directory is checked before websOpenServer, so the throw leaves no listener behind, and
  // the destructor closes the parts that were already open.
  EXPECT_EQ(peers::plain_connect(80), -1) << "it stopped before listening";

  // Every port taken: printed, and the server runs without a listener.
  std::vector<int> taken;
  // These are the very ports start() may try, 80 up to 80 + 2. Leaving one of them free would give
  // the server a listener and no message.
  for (int port = 80; port <= 82; ++port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Connections of earlier tests may linger on port 80 after their close. Address reuse lets
    // bind() succeed despite them.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    taken.push_back(fd);
  }
  ::testing::internal::CaptureStdout();
  {
    zlb::web::server s;
    start(s);
    // A failed listen does not throw: the loop still runs, and the destructor at the end of this
    // block must be able to stop it.
    EXPECT_TRUE(s.running());
  }
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("webserver: error: cannot listen on ports 80 - 82"),
            std::string::npos);
  for (int fd : taken) ::close(fd);
}

TEST_F(web_server, registered_objects_answer_while_the_loop_runs) {
  if (!in_namespace_) GTEST_SKIP() << "no network namespace of its own for port 80";
  zlb::web::server s;
  start(s);
  zlb::web::url<pages> handler(s, pages_, &pages::answer);
  zlb::web::asp<pages> function(s, pages_, &pages::value);
  form_handler form(s, pages_);
  s.insert(handler, "/", "", zlb::web::url_base::by_prefix);
  s.insert(function, "value");
  s.set_forms_path("/form");
  s.insert(form, "set");
  s.insert_mime(".zz", "application/x-test");

  // answer() knows no such path and returns false, so the request goes on to the file handler,
  // which resolves the dots to the index.
  EXPECT_EQ(body_of(get("GET /decline/../index.htm")), "the index");
  EXPECT_EQ(body_of(get("GET /decline")).find("Cannot open URL") != std::string::npos, true)
      << "declined: the file handler answers";
  // The segment after the forms path names the form. The rest of the path, "/x", plays no part in
  // the choice, and the query arrives without its question mark.
  EXPECT_EQ(body_of(get("GET /form/set/x?v=1")), "form set v=1");
  EXPECT_NE(get("GET /f.zz").find("\r\nContent-type: application/x-test\r\n"), std::string::npos);
  EXPECT_EQ(body_of(get("GET /page.asp")), "-5 4000000000 18000000000000000000 18000000000000000001");
  // Escaping turns the angle brackets into entities and leaves the ampersand alone. The null
  // result is an empty value, so the text ends with the space write() puts between its arguments.
  EXPECT_EQ(page(s, "<% write(value('escaped'), value('raw'), value('null')) %>"), "&lt;a&gt;&&lt;b&gt; <a> ");
  // Output of a function goes where the function was called.
  EXPECT_EQ(page(s, "a<% value('x') %>b<% value('y'); value('z') %>c"), "a[x]b[y][z]c");
  EXPECT_EQ(page(s, "<% value('fail') %>").rfind("[fail]<h2><b>ASP Error</b></h2>", 0), 0u);

  s.erase(handler);
  // "/big" is a path the handler would have answered, so the file handler's message proves that it
  // is no longer asked.
  EXPECT_NE(body_of(get("GET /big")).find("Cannot open URL"), std::string::npos) << "erased";
}

TEST_F(web_server, one_output_stream_and_what_a_completed_request_drops) {
  if (!in_namespace_) GTEST_SKIP() << "no network namespace of its own for port 80";
  zlb::web::server s;
  start(s);
  zlb::web::url<pages> handler(s, pages_, &pages::answer);
  s.insert(handler, "/", "", zlb::web::url_base::by_prefix);

  const std::string big = get("GET /big");
  // A null type passed to header() is sent as text/plain.
  EXPECT_NE(big.find("\r\nContent-type: text/plain\r\n\r\n"), std::string::npos);
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += static_cast<char>('a' + i % 26);
  EXPECT_EQ(body_of(big), expected);

  const std::string redirected = get("GET /redirect");
  EXPECT_EQ(status_of(redirected), "HTTP/1.0 302 Redirect");
  EXPECT_EQ(redirected.find("never seen"), std::string::npos);
  EXPECT_EQ(body_of(get("GET /after-done")), "before");

  const std::string error = get("GET /error");
  EXPECT_EQ(status_of(error), "HTTP/1.1 400 Page not found");
  EXPECT_NE(error.find("<p>%s%n&lt;b&gt;</p>"), std::string::npos) << "the message is text, not a format";
  EXPECT_EQ(error.find("not before the head"), std::string::npos);
  const std::string late = get("GET /error-after-head");
  EXPECT_EQ(status_of(late), "HTTP/1.0 200 OK");
  // The search starts at offset 1 to step over the first head; a second one anywhere later in the
  // reply would be found.
  EXPECT_EQ(late.find("HTTP/1.", 1), std::string::npos) << "one head only";
  EXPECT_EQ(body_of(late).rfind("body so far <html>", 0), 0u);

  // The whole reply is compared, not just the body, so anything the engine added before or after
  // the handler's own bytes would fail.
  EXPECT_EQ(get("GET /fd"), "HTTP/1.0 200 OK\r\n\r\nraw");
  {
    // The handlers' records are written under the server's lock.
    zlb::os::mutex_guard g(s.lock());
    EXPECT_EQ(pages_.seen_fd, -1) << "no descriptor once the request is complete";
    pages_.dump_path = root_("/tmp/dump");
  }
  // A spawn path gets its request before the body, which waits in the
  // input queue.
  zlb::web::register_cgi_spawn_path("/dump");
  const std::string body(300, 'b');
  get("POST /dump HTTP/1.0\r\nContent-Length: 300\r\n\r\n" + body, "127.0.0.2");
  {
    zlb::os::mutex_guard g(s.lock());
    EXPECT_TRUE(pages_.dumped);
  }
  std::ifstream dumped(pages_.dump_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(dumped), {}), body);
  // A file that cannot take the input, or a link planted in its place, is
  // a failure, and nothing is written through the link.
  root_.write("/tmp/kept", "untouched");
  std::filesystem::create_symlink(root_("/tmp/kept"), root_("/tmp/planted"));
  // "/dev/full" can be opened but fails each write for lack of space, while the planted link has
  // to be refused at the opening. The two cover separate ways to fail.
  for (const std::string& path : {std::string("/dev/full"), root_("/tmp/planted")}) {
    {
      // The inner block gives the lock back before the request is sent. The loop needs the same
      // mutex to serve it, so holding it across get() would leave both sides waiting. Setting the
      // flag to true first makes a later false the work of this request.
      zlb::os::mutex_guard g(s.lock());
      pages_.dump_path = path;
      pages_.dumped = true;
    }
    get("POST /dump HTTP/1.0\r\nContent-Length: 300\r\n\r\n" + body, "127.0.0.2");
    zlb::os::mutex_guard g(s.lock());
    EXPECT_FALSE(pages_.dumped) << path;
  }
  EXPECT_EQ(root_.read("/tmp/kept"), "untouched");

  EXPECT_EQ(body_of(get("GET /rights?x=1")), "101100 111111 100000 10 |q");
}

TEST_F(web_server, exceptions_from_handlers_are_printed_and_contained) {
  if (!in_namespace_) GTEST_SKIP() << "no network namespace of its own for port 80";
  zlb::web::server s;
  start(s);
  zlb::web::url<pages> handler(s, pages_, &pages::answer);
  zlb::web::asp<pages> function(s, pages_, &pages::value);
  s.insert(handler, "/", "", zlb::web::url_base::by_prefix);
  s.insert(function, "value");
  ::testing::internal::CaptureStdout();
  const std::string thrown = get("GET /throw");
  const std::string asp = page(s, "<% value('os'); value('tcpip'); value('buffers'); value('other'); write('on') %>");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // url_trampoline returns 0 after the exception, which the engine treats like a handler that
  // declined.
  EXPECT_NE(thrown.find("Cannot open URL"), std::string::npos) << "on to the next handler";
  // Each throwing call is reported to the engine as a success without output, so the script runs
  // to its last call and "on" is the entire body.
  EXPECT_EQ(asp, "on");
  for (const char* line : {"web:url: unhandled exception\n", "web:asp: os: where: what\n",
                           "web:asp: tcpip: socket::connect: refused (0)\n", "web:asp: buffers: pool: empty\n",
                           "web:asp: unhandled exception\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;
}

TEST_F(web_server, cgi_programs_of_one_name_and_their_removal) {
  if (!in_namespace_) GTEST_SKIP() << "no network namespace of its own for port 80";
  {
    // This server is never started, so it has no CGI prefix and the insert must throw. Its
    // destructor has no opened part of the engine to close.
    zlb::web::server idle;
    zlb::web::cgi<pages> p(idle, pages_, &pages::program);
    try {
      idle.insert(p, "upload");
      ADD_FAILURE() << "inserted";
    } catch (zlb::web::error const& e) {
      EXPECT_EQ(e.where(), "CGI not enabled. Set a path.");
      EXPECT_EQ(e.what(), "upload");
    }
  }
  zlb::web::server s;
  start(s);
  // Held by pointer so that each program can be destroyed at a chosen moment while the others stay
  // registered.
  auto first = std::make_unique<zlb::web::cgi<pages>>(s, pages_, &pages::program);
  auto second = std::make_unique<zlb::web::cgi<pages>>(s, pages_, &pages::program);
  zlb::web::cgi<pages> other(s, pages_, &pages::program);
  s.insert(*first, "upload");
  s.insert(*second, "upload");
  s.insert(other, "certs");
  EXPECT_EQ(first->name(), "upload");
  // Entries that compare equal keep their order of insertion in a multiset, so the program
  // inserted first is the one found.
  EXPECT_EQ(s.find_cgi("upload"), first.get());
  // The second goes, and only the second.
  second.reset();
  EXPECT_EQ(s.find_cgi("upload"), first.get());
  first.reset();
  EXPECT_EQ(s.find_cgi("upload"), nullptr);
  EXPECT_EQ(s.find_cgi("certs"), &other);
  EXPECT_FALSE(s.cgi_check_proc(1));
}

TEST_F(web_server, a_program_that_changes_the_unit_runs_only_for_a_post) {
  if (!in_namespace_) GTEST_SKIP() << "no network namespace of its own for port 80";
  zlb::web::server s;
  start(s);
  zlb::web::cgi<pages> upload(s, pages_, &pages::program, zlb::web::effect::changes);
  zlb::web::cgi<pages> download(s, pages_, &pages::program);
  s.insert(upload, "upload");
  s.insert(download, "syslog.txt");
  // The first 12 characters are the protocol, a space and the code, so the reason phrase is left
  // out of the comparison.
  EXPECT_EQ(status_of(get("GET /cgi/upload")).substr(0, 12), "HTTP/1.1 405");
  EXPECT_EQ(status_of(get("HEAD /cgi/upload")).substr(0, 12), "HTTP/1.1 405");
  EXPECT_EQ(pages_.programs_run, 0);
  EXPECT_EQ(status_of(get("GET /cgi/syslog.txt")), "HTTP/1.0 200 OK") << "a download is a read";
  EXPECT_EQ(pages_.programs_run, 1);
  const std::string posted = get("POST /cgi/upload HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(status_of(posted), "HTTP/1.0 200 OK");
  EXPECT_EQ(pages_.programs_run, 2);
  // The method is right here, but Origin names another host than Host does, so the request counts
  // as coming from another site and is refused before the program runs.
  const std::string other_site =
      get("POST /cgi/upload HTTP/1.0\r\nHost: 10.0.0.1\r\nOrigin: http://10.0.0.9\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(status_of(other_site), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(pages_.programs_run, 2);
}

TEST_F(web_server, pages_nested_deep_stay_within_the_threads_stack) {
  if (!in_namespace_) GTEST_SKIP() << "no network namespace of its own for port 80";
  zlb::web::server s;
  start(s);
  // Each page nests its expression as deep as the script engine lets it,
  // and includes itself until pages may nest no deeper.
  std::string deep = "1";
  // Sixteen rounds each wrap the text and add one: "1", "(1+1)", "((1+1)+1)" and so on, so the
  // value is 1 + 16 = 17.
  for (int i = 0; i < 16; ++i) deep = "(" + deep + "+1)";
  root_.write("/web/self.asp", "[<% write(" + deep + "); varInclude('self.asp') %>]");
  const std::string r = page(s, "<% varInclude('self.asp') %>");
  // An outer page prints "[17" and the page it includes starts with "[", so "[17[" shows that the
  // expression was worked out and a nested page was entered.
  EXPECT_NE(r.find("[17["), std::string::npos) << r;
  EXPECT_NE(r.find("pages nested too deeply"), std::string::npos);
  std::string too_deep = "1";
  // 200 brackets go beyond what the script parser accepts, which must end in an error text and not
  // in a stack overrun.
  for (int i = 0; i < 200; ++i) too_deep = "(" + too_deep + ")";
  EXPECT_NE(page(s, "<% write(" + too_deep + ") %>").find("Nesting too deep"), std::string::npos);
  EXPECT_EQ(body_of(get("GET /index.htm")), "the index") << "the server still serves";
}

}  // namespace
