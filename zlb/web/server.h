// The web server object: it opens the engine, runs the engine's loop on the
// thread "webs", and lets the rest of the system register URL handlers,
// forms, ASP functions and CGI programs as objects (bases.h), URL access
// limits (security.h), the realm, the HTTPS files and MIME types. Every
// handler writes through the one output stream of the server.
//
// The engine's tables are the process's own: one server is started per
// process. Registrations take the server's mutex, which the loop holds while
// it works on requests (not while it waits for them), so a registration
// never meets a request being dispatched.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"
#include "zlb/web/bases.h"
#include "zlb/web/error.h"
#include "zlb/web/page-changes.h"
#include "zlb/web/request.h"
#include "zlb/web/security.h"
#include "zlb/web/streambuf.h"

struct websRec;

namespace zlb::web {

class var_asp;

class server {
 public:
  static constexpr std::size_t BUFFER_SIZE = 2048;
  static constexpr char const* THREAD_NAME = "webs";
  // The loop waits this long for a request at a time.
  static constexpr int LOOP_WAIT_MS = 2000;

  // Nothing is opened and no thread runs.
  server();
  // Stops the loop, waits for its thread and closes the engine.
  ~server();
  server(server const&) = delete;
  server& operator=(server const&) = delete;

  // Opens the engine on the first free port of port .. port + retries with
  // the web root, its default page and a temporary directory, registers the
  // access control, the file handler, the page function library and
  // "authGet"/"authSet", takes the core library's realm, and starts the
  // thread. Throws zlb::web::error; a port that cannot be had is printed and
  // the server runs without a listener. With a CGI prefix, CGI programs may
  // be registered; the password (the engine's own user store) is not used.
  void start(int port, int retries, int priority, int stack_size, char const* web_dir, char const* default_page,
             char const* cgi_prefix, char const* temp_dir, char const* password, int balloc_size);

  // Registrations; each throws zlb::web::error when the engine refuses.
  void insert(url_base& handler, std::string const& prefix, std::string const& web_dir, url_base::order order);
  void insert(forms_base& form, std::string const& name);
  void insert(asp_base& function, std::string const& name);
  // Throws "CGI not enabled. Set a path." until CGI has a prefix.
  void insert(cgi_base& program, std::string const& name);
  void set_forms_path(std::string const& path);
  void erase(url_base& handler);
  // Takes this very program out of the set (others of its name stay).
  void erase(cgi_base& program);
  void insert_access_limit(char const* prefix, zlb::acl::acl* acl, access_types type);
  void set_realm(char const* realm);
  // Before start.
  void initialise_ssl_paths(char const* certificate, char const* key, int use_ca, char const* ca_file,
                            char const* ca_path);
  void insert_mime(char const* extension, char const* type);
  // The engine's trace and error lines to a stream (standard output when
  // null); off unless asked for.
  static void set_debug(bool enable, std::ostream* stream);

  // Straight to the connection, around the stream.
  void write(request& req, char const* data, unsigned n);
  void write(request& req, char const* text);
  // Runs the CGI program named by the path's last segment inside this call
  // (it completes its request): 1 when it answered true, 0 for false, 1
  // after a 403 for a user without the execute right, -1 when there is no
  // such program or it threw.
  int cgi_launch_proc(request& req, char* path, char** argv, char** envp, char* stdin_path, char* stdout_path);
  // Under the mutex: whether a CGI program runs (never: they run to their
  // end inside their call).
  bool cgi_check_proc(int id);
  // CGI input files are named by this prefix and a number.
  static void set_cgi_temp_prefix(std::string const& prefix);
  // The body of the thread "webs".
  void daemon_thread();

  // Around one handler call: what an outer call left in the stream goes to
  // its own request first, and the outer request is the current one again
  // after.
  class handler_scope {
   public:
    handler_scope(server& s, request& req) : server_(s), previous_(s.buffer().current()) {
      server_.out().flush();
      server_.buffer().set_current(&req);
    }
    ~handler_scope() {
      server_.out().flush();
      server_.buffer().set_current(previous_);
    }
    handler_scope(handler_scope const&) = delete;
    handler_scope& operator=(handler_scope const&) = delete;

   private:
    server& server_;
    request* previous_;
  };

  std::ostream& out() { return out_; }
  streambuf& buffer() { return buf_; }
  security& access() { return security_; }
  // What the page being run has changed (the engine thread's).
  page_changes& changes() { return changes_; }
  zlb::os::mutex& lock() { return mutex_; }
  bool running() const { return running_.load(); }
  // The CGI programs of a name, first in set order; null when none.
  cgi_base* find_cgi(std::string const& name);

 private:
  // Closes what start opened, when it is open.
  void close_engine();

  streambuf buf_;
  std::ostream out_;
  std::atomic<bool> running_{false};
  std::unique_ptr<var_asp> library_;
  std::multiset<cgi_base*, cgi_lt_name> cgi_;
  bool cgi_enabled_ = false;
  bool cgi_running_ = false;
  security security_;
  page_changes changes_;
  zlb::os::mutex mutex_;
  zlb::os::thread<server> thread_;
  // Which steps of start have opened a part of the engine.
  unsigned opened_ = 0;
};

// The engine's entry points into the handler objects (the argument is the
// object). The ASP one answers 0 for success and -1 for failure.
int url_trampoline(websRec* wp, char* prefix, char* web_dir, void* arg, char* url, char* path, char* query);
void form_trampoline(websRec* wp, char* form_name, char* query, void* arg);
int asp_trampoline(int eid, websRec* wp, int argc, char** argv, void* arg);

// The engine's trace and error hooks.
void defaultTraceHandler(int level, char* text);
void defaultErrorHandler(int level, char* text);

}  // namespace zlb::web
