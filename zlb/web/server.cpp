// The web server object: start, registrations, the engine loop on "webs",
// the entry points from the engine into the handler objects, and the
// engine's trace and error hooks.
#include "zlb/web/server.h"

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "zlb/acl/users.h"
#include "zlb/buffers/error.h"
#include "zlb/os/error.h"
#include "zlb/tcpip/error.h"
#include "zlb/web/changes.h"
#include "zlb/web/var-asp.h"
#include "zlb/webserver/ws/asp.h"
#include "zlb/webserver/ws/cgi.h"
#include "zlb/webserver/ws/um.h"
#include "zlb/webserver/ws/https.h"
#include "zlb/webserver/ws/extensions.h"
#include "zlb/webserver/ws/handler.h"

namespace zlb::web {

namespace {

constexpr int HOST_NAME_MAX_LEN = 128;
constexpr unsigned long THREAD_END_POLL_US = 250000;

// One bit for each part of the engine that start() opens, so that a start that failed midway can
// be undone exactly as far as it got.
enum opened_parts : unsigned { MEMORY = 1, SOCKETS = 2, SERVER = 4, DEFAULTS = 8 };

// Atomic because the hooks can read these on the loop's thread while another thread calls
// set_debug().
std::atomic<bool> debug_on{false};
std::atomic<std::ostream*> debug_stream{nullptr};

std::ostream& debug_out() {
  std::ostream* s = debug_stream.load();
  return s != nullptr ? *s : std::cout;
}

}  // namespace

// out_ is built on buf_, so buf_ must stay declared before it in the class. The two hooks are set
// for the whole process, not for this object.
server::server() : buf_(BUFFER_SIZE), out_(&buf_) {
  buf_.set_server(this);
  traceSetHandler(defaultTraceHandler);
  errorSetHandler(defaultErrorHandler);
}

server::~server() {
  {
    // The flag falls under the mutex and the wake-up ends a wait in socketSelect early, instead of
    // after up to LOOP_WAIT_MS. The block then releases the mutex, which the loop must take to see
    // the flag; waiting for the thread with it held would never end.
    zlb::os::mutex_guard g(mutex_);
    if (running_.load()) {
      running_.store(false);
      socketWakeUp();
    }
  }
  while (!zlb::os::thread_erased(thread_, THREAD_END_POLL_US, 1)) {
  }
  // The loop closes the engine as it ends; a loop that never ran, or that
  // ended by an exception, has left it open.
  zlb::os::mutex_guard g(mutex_);
  close_engine();
}

// Needs the mutex held by the caller. It goes by the bits in opened_ and clears them at the end,
// so the destructor's call does nothing when the loop has already closed the engine.
void server::close_engine() {
  if (opened_ & SERVER) {
    websCgiCleanup();
    websSetCgiPath(nullptr);
    websCloseServer();
  }
  if (opened_ & DEFAULTS) websDefaultClose();
  // Before the sockets go: the HTTPS listener is one of them.
  if (opened_ & SOCKETS) websSSLClose();
  if (opened_ & SOCKETS) socketClose();
  if (opened_ != 0) symSubClose();
  // The allocator goes last, because the parts closed above it still give memory back to it.
  if (opened_ & MEMORY) bclose();
  opened_ = 0;
}

void server::start(int port, int retries, int priority, int stack_size, char const* web_dir,
                   char const* default_page, char const* cgi_prefix, char const* temp_dir, char const* password,
                   int balloc_size) {
  // Held until start() returns. The new thread begins its loop by taking this mutex, so it cannot
  // serve a request before the setup is complete.
  zlb::os::mutex_guard g(mutex_);
  if (running_.load()) throw error("start", "already running");
  bopen(nullptr, balloc_size, B_USE_MALLOC);
  // Each bit is set as soon as its step is done, so that a throw from a later step leaves the
  // destructor an exact record.
  opened_ |= MEMORY;
  if (socketOpen() < 0) throw error("open sockets failed");
  opened_ |= SOCKETS;
  char host[HOST_NAME_MAX_LEN];
  if (::gethostname(host, sizeof(host)) < 0) {
    // The sockets are closed on the spot and their bit is cleared, which keeps close_engine() from
    // closing them a second time.
    socketClose();
    opened_ &= ~SOCKETS;
    throw error("can't get hostname");
  }
  // gethostname() need not terminate a name it had to cut short.
  host[sizeof(host) - 1] = '\0';
  websSetDefaultDir(web_dir);
  websSetIpaddr("0.0.0.0");
  websSetHost(host);
  websSetDefaultPage(default_page);
  opened_ |= DEFAULTS;
  if (password != nullptr) websSetPassword(password);
  // HTTPS is served when it can be set up; plain HTTP runs either way.
  websSSLOpen();

  struct stat st;
  if (temp_dir != nullptr) {
    // An existing directory is taken as it is. When stat() fails for whatever reason, mkdir() is
    // tried and its error is the one reported; it makes one level, so the parent must exist.
    if (::stat(temp_dir, &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw error("tmp", "exists and not a directory");
    } else if (::mkdir(temp_dir, 0755) < 0) {
      throw error("mkdir of tmp", zlb::os::system_error_text(errno));
    }
  }

  set_cgi_temp_prefix(std::string(temp_dir != nullptr ? temp_dir : "/tmp") + "/cgi");

  // Set before the result is known, because a failure to listen is merely printed and the server
  // part still has to be closed later.
  opened_ |= SERVER;
  if (websOpenServer(nullptr, port, retries) < 0)
    std::cout << "webserver: error: cannot listen on ports " << port << " - " << port + retries << std::endl;
  // The empty prefix matches every URL. Access control is placed first and the file handler last,
  // so handlers registered later by prefix run after the check and before a file is looked for.
  websUrlHandlerDefine("", nullptr, &security_, auth_handler, url_base::first);
  websUrlHandlerDefine("", nullptr, nullptr, websDefaultHandler, url_base::last);
  // CGI programs can be registered once there is a prefix for them.
  if (cgi_prefix != nullptr) {
    websSetCgiPath(cgi_prefix);
    websUrlHandlerDefine(cgi_prefix, nullptr, this, websCgiHandler, 0);
    cgi_enabled_ = true;
  }
  // Must be true before the thread is inserted: the loop leaves at its first check when it finds
  // the flag down.
  running_.store(true);

  library_ = std::make_unique<var_asp>();
  library_->insert(*this);
  security_.insert(*this);
  std::string realm;
  zlb::acl::get_realm(realm);
  websSetRealm(realm.c_str());

  thread_.insert(THREAD_NAME, *this, &server::daemon_thread, priority, stack_size, 0);
}

void server::insert(url_base& handler, std::string const& prefix, std::string const& web_dir,
                    url_base::order order) {
  zlb::os::mutex_guard g(mutex_);
  // The engine keeps the address of the handler and gives it back to url_trampoline, so the object
  // must stay alive as long as it is registered.
  if (websUrlHandlerDefine(prefix.c_str(), web_dir.c_str(), &handler, url_trampoline, order) < 0)
    throw error("insert url handler", prefix);
}

void server::insert(forms_base& form, std::string const& name) {
  zlb::os::mutex_guard g(mutex_);
  if (websFormDefine(name.c_str(), form_trampoline, &form) < 0) throw error("insert form", name);
}

void server::insert(asp_base& function, std::string const& name) {
  zlb::os::mutex_guard g(mutex_);
  function.set_name(name);
  if (websAspDefine(name.c_str(), asp_trampoline, &function) < 0) throw error("insert asp", name);
}

void server::insert(cgi_base& program, std::string const& name) {
  zlb::os::mutex_guard g(mutex_);
  if (!cgi_enabled_) throw error("CGI not enabled. Set a path.", name);
  // The set is ordered by name, so the name has to be in place before the insertion and must not
  // change while the program is in the set.
  program.set_name(name);
  cgi_.insert(&program);
}

void server::set_forms_path(std::string const& path) {
  zlb::os::mutex_guard g(mutex_);
  if (websUrlHandlerDefine(path.c_str(), nullptr, nullptr, websFormHandler, url_base::by_prefix) < 0)
    throw error("insert url handler", path);
}

void server::erase(url_base& handler) {
  zlb::os::mutex_guard g(mutex_);
  // The entry is matched by object and trampoline together, so other handlers that share the
  // trampoline remain.
  websUrlArgHandlerDelete(&handler, url_trampoline);
}

void server::erase(cgi_base& program) {
  zlb::os::mutex_guard g(mutex_);
  // The name narrows the search to its equals, and the address then picks the one to remove.
  // Erasing by key would take out each program of that name. A program that is not in the set is
  // ignored.
  auto range = cgi_.equal_range(&program);
  for (auto it = range.first; it != range.second; ++it) {
    if (*it == &program) {
      cgi_.erase(it);
      return;
    }
  }
}

cgi_base* server::find_cgi(std::string const& name) {
  zlb::os::mutex_guard g(mutex_);
  for (cgi_base* c : cgi_)
    if (cgi_eq_name(name)(c)) return c;
  return nullptr;
}

void server::insert_access_limit(char const* prefix, zlb::acl::acl* acl, access_types type) {
  security_.attach_acl(prefix, acl, type);
}

void server::set_realm(char const* realm) {
  // The loop reads the realm for every challenge.
  zlb::os::mutex_guard g(mutex_);
  websSetRealm(realm);
}

void server::initialise_ssl_paths(char const* certificate, char const* key, int use_ca, char const* ca_file,
                                  char const* ca_path) {
  websSSLSetCertPaths(certificate, key, use_ca, ca_file, ca_path);
}

void server::insert_mime(char const* extension, char const* type) {
  zlb::os::mutex_guard g(mutex_);
  value_t v = valueString(type, 1);
  // The table owns the string once it is entered. When the entry fails, nobody else will free it.
  if (symEnter(websMime, extension, v, 0) == nullptr) valueFree(&v);
}

void server::set_debug(bool enable, std::ostream* stream) {
  // The stream is stored before the switch, so a hook that sees debugging turned on also sees the
  // new stream. The stream must outlive its use here.
  debug_stream.store(stream);
  debug_on.store(enable);
}

void server::write(request& req, char const* data, unsigned n) {
  websRec* wp = req.engine_request();
  if (wp != nullptr && n > 0) websWriteBlock(wp, data, static_cast<int>(n));
}

void server::write(request& req, char const* text) { write(req, text, static_cast<unsigned>(std::strlen(text))); }

bool server::cgi_check_proc(int) {
  zlb::os::mutex_guard g(mutex_);
  return cgi_running_;
}

void server::daemon_thread() {
  try {
    for (;;) {
      bool ready;
      {
        zlb::os::mutex_guard g(mutex_);
        if (!running_.load()) break;
        // Asks without waiting whether a socket already has work. If so, the select below is
        // skipped and the work is done in this pass.
        ready = socketReady(-1) != 0;
      }
      // The wait, without the mutex: registrations go on meanwhile.
      if (!ready) ready = socketSelect(-1, LOOP_WAIT_MS) > 0;
      zlb::os::mutex_guard g(mutex_);
      // Checked again because the destructor may have lowered the flag during the wait, when the
      // mutex was free.
      if (!running_.load()) break;
      if (ready) socketProcess(-1);
      // Runs on each pass, also after a wait that timed out, so scheduled work and CGI cleanup do
      // not depend on requests coming in.
      emfSchedProcess();
      websCgiCleanup();
    }
    zlb::os::mutex_guard g(mutex_);
    close_engine();
  } catch (error const& e) {
    std::cout << "webserver: error: " << e.where() << " " << e.what() << std::endl;
  } catch (zlb::os::error const& e) {
    std::cout << "webserver: os error: " << e.where() << ": " << e.what() << std::endl;
  } catch (char const* text) {
    std::cout << "webserver: fault: " << text << std::endl;
  } catch (std::string const& text) {
    std::cout << "webserver: fault: " << text << std::endl;
  } catch (abi::__forced_unwind&) {
    // Cancelling a thread unwinds it with this exception under glibc. It has to travel on, since a
    // catch-all that swallowed it would abort the process; the trampolines rethrow it for the same
    // reason.
    throw;
  } catch (...) {
    std::cout << "webserver: unhandled exception in daemon" << std::endl;
  }
}

// --- entry points ------------------------------------------------------------

int url_trampoline(websRec* wp, char* prefix, char* web_dir, void* arg, char* url, char* path, char* query) {
  auto* handler = static_cast<url_base*>(arg);
  server& s = handler->owner();
  request req(&s.out(), wp, -1);
  // Declared after req and so destroyed before it: the closing flush still finds the request
  // alive. The same order matters in the other trampolines.
  server::handler_scope scope(s, req);
  if (handler->changes()) {
    const change_refusal why = change_refused(wp);
    if (why != change_refusal::none) {
      log_refusal(wp, path != nullptr ? path : "", why);
      req.error(refusal_status(why), refusal_message(why));
      // The request has been answered with the refusal, so 1 keeps the engine from offering it to
      // further handlers.
      return 1;
    }
  }
  try {
    return handler->dispatch(req, prefix, web_dir, url, path, query) ? 1 : 0;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::cout << "web:url: unhandled exception" << std::endl;
  }
  // Reached after an exception only. The request counts as not taken and passes to the next
  // handler.
  return 0;
}

void form_trampoline(websRec* wp, char* form_name, char* query, void* arg) {
  auto* form = static_cast<forms_base*>(arg);
  server& s = form->owner();
  request req(&s.out(), wp, -1);
  server::handler_scope scope(s, req);
  try {
    // The engine expects no result from a form, so what dispatch() returns is dropped.
    form->dispatch(req, form_name, query);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::cout << "web:forms: unhandled exception" << std::endl;
  }
}

int asp_trampoline(int eid, websRec* wp, int argc, char** argv, void* arg) {
  // A function before this one may have completed the request.
  if (!websValid(wp)) return -1;
  auto* function = static_cast<asp_base*>(arg);
  server& s = function->owner();
  request req(&s.out(), wp, eid);
  server::handler_scope scope(s, req);
  // The arguments are passed along because the same function may change something with one set of
  // them and merely read with another.
  if (function->changes(argc, const_cast<char const**>(argv))) {
    // The page goes on and shows the refusal as the call's value.
    const change_refusal why = change_refused(wp);
    if (why != change_refusal::none) {
      log_refusal(wp, function->name().c_str(), why);
      req.set_result(refusal_result(why), false);
      return 0;
    }
  }
  try {
    return function->dispatch(req, argc, const_cast<char const**>(argv)) ? 0 : -1;
  } catch (zlb::tcpip::error const& e) {
    std::cout << "web:asp: tcpip: " << e << std::endl;
  } catch (zlb::os::error const& e) {
    std::cout << "web:asp: os: " << e << std::endl;
  } catch (zlb::buffers::error const& e) {
    std::cout << "web:asp: buffers: " << e << std::endl;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::cout << "web:asp: unhandled exception" << std::endl;
  }
  // An exception counts as success with no value set, so one failing function does not end the
  // page; a plain false from dispatch() gives -1 and does.
  return 0;
}

void defaultTraceHandler(int level, char* text) {
  // Both hooks run for each line the engine reports, so they drop it at once while debugging is
  // off, and a null text is skipped.
  if (debug_on.load() && text != nullptr) debug_out() << "webserver level " << level << ": " << text << std::endl;
}

void defaultErrorHandler(int level, char* text) {
  if (debug_on.load() && text != nullptr) debug_out() << "webserver error " << level << ": " << text << std::endl;
}

}  // namespace zlb::web
