// CGI programs of the server: the engine's launch and check routines, the
// run of a program inside the daemon, and the names of CGI input files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <string>

#include "zlb/web/changes.h"
#include "zlb/web/server.h"
#include "zlb/webserver/ws/cgi.h"
#include "zlb/webserver/ws/webs.h"

namespace zlb::web {

namespace {

constexpr int NAME_TRIES = 200;
constexpr int NAME_STEP_MODULUS = 191;

// Set by start, read on the engine thread.
std::string cgi_temp_prefix = "/tmp/cgi";

int count(char** v) {
  int n = 0;
  if (v != nullptr)
    while (v[n] != nullptr) ++n;
  return n;
}

}  // namespace

void server::set_cgi_temp_prefix(std::string const& prefix) { cgi_temp_prefix = prefix; }

int server::cgi_launch_proc(request& req, char* path, char** argv, char** envp, char* stdin_path, char*) {
  if (!req.access_allowed(zlb::acl::perm_execute)) {
    req.error(403, "Access Denied\nInsufficient Permissions");
    return 1;
  }
  // The program is named by the last segment of the path.
  std::string name = path != nullptr ? path : "";
  std::string::size_type slash = name.rfind('/');
  if (slash != std::string::npos && slash > 0) name.erase(0, slash + 1);
  const int argc = count(argv);
  const int envc = count(envp);
  int result = -1;
  {
    zlb::os::mutex_guard g(mutex_);
    cgi_base* program = nullptr;
    for (cgi_base* c : cgi_)
      if (cgi_eq_name(name)(c)) {
        program = c;
        break;
      }
    if (program == nullptr) return -1;
    const change_refusal why = program->changes() ? change_refused(req) : change_refusal::none;
    if (why != change_refusal::none) {
      // Files the body brought are the uploader's, removed with it.
      websRec* wp = req.engine_request();
      log_refusal(wp, wp->path != nullptr ? wp->path : name.c_str(), why);
      req.error(refusal_status(why), refusal_message(why));
      return 1;
    }
    try {
      result = program->dispatch(req, stdin_path, argc, const_cast<char const**>(argv), envc,
                                 const_cast<char const**>(envp))
                   ? 1
                   : 0;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      std::cout << "web:cgi: unhandled exception" << std::endl;
      result = -1;
    }
    out_.flush();
  }
  // A program that returned without completing its request would leave the
  // connection open for ever (a CGI request has no timer): what it wrote is
  // sent as it stands.
  if (req.engine_request() != nullptr) req.done(200);
  return result;
}

}  // namespace zlb::web

int websLaunchCgiProc(void* arg, websRec* wp, char* path, char** argv, char** envp, char* stdinPath,
                      char* stdoutPath) {
  auto* s = static_cast<zlb::web::server*>(arg);
  zlb::web::request req(&s->out(), wp, -1);
  zlb::web::server::handler_scope scope(*s, req);
  return s->cgi_launch_proc(req, path, argv, envp, stdinPath, stdoutPath);
}

int websCheckCgiProc(void* arg, int id) { return static_cast<zlb::web::server*>(arg)->cgi_check_proc(id) ? 1 : 0; }

char* websGetCgiCommName() {
  const std::string& prefix = zlb::web::cgi_temp_prefix;
  long n = static_cast<long>(std::time(nullptr));
  long step = 0;
  for (unsigned char c : prefix) step += c;
  step %= zlb::web::NAME_STEP_MODULUS;
  if (step == 0) step = 1;
  // Each name is created here, empty and for this request alone: a name
  // that exists already is never written into.
  for (int i = 0; i < zlb::web::NAME_TRIES; ++i, n -= step) {
    const std::string name = prefix + std::to_string(n);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return bstrdup(name.c_str());
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}
