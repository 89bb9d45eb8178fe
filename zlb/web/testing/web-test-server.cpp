// The web server object on its own, with the daemon's accounts in the core
// library's realm: the system tests and the benchmark run it.
//
//   web-test-server [-p PORT] [-s DIR] [-n] [-d] ROOT
//
// It serves ROOT on PORT (80) and the next two ports, prints "listening"
// once it runs, and ends at SIGTERM or SIGINT. With -s it serves HTTPS on
// 443 from DIR's webserver.crt, webserver.key and webserver.ca (CA
// directory DIR); -n turns the upload streams off; -d prints the engine's
// trace lines.
//
// CGI programs under "/cgi": "echo" answers its argument vector, its
// environment and the bytes of its input file, one per line; "upload" (a
// stream path) and "plain-upload" (its body in the input file) answer the
// decoded fields (their values in hexadecimal) and files of a form upload,
// or the failure. The files of
// an upload are left for the test. The accounts are those of
// the daemon: "admin" with the password ADMIN_PASSWORD, "guest" with
// GUEST_PASSWORD, in the realm of their digests, which is also the realm of
// the challenges. Limits:
//   /                      a login (Basic); guests read, administrators write
//   /digest/               a login with a Digest challenge, the same rights
//   /header.asp            hidden
//   /configurationfiles/   a login; administrators only
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <list>
#include <sstream>
#include <string>

#include "zlb/acl/acl-test-support.h"
#include "zlb/web/server.h"
#include "zlb/web/uploader.h"
#include "zlb/webserver/ws/cgi-stream.h"

namespace {

const std::string GUEST_PASSWORD = "Gu3st-pass";

int usage() {
  std::fprintf(stderr, "usage: web-test-server [-p PORT] [-s DIR] [-n] [-d] ROOT\n");
  return 2;
}

class programs {
 public:
  explicit programs(std::string tmp) : tmp_(std::move(tmp)) {}

  bool echo(zlb::web::request& req, char const* path, int argc, char const** argv, int envc, char const** envp) {
    req.header("text/plain");
    for (int i = 0; i < argc; ++i) req.out() << "argv " << argv[i] << "\n";
    for (int i = 0; i < envc; ++i) req.out() << "env " << envp[i] << "\n";
    std::ifstream in(path, std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    req.out() << "input " << path << " " << body.str().size() << "\n";
    req.done(200);
    return true;
  }

  bool upload(zlb::web::request& req, char const* path, int, char const**, int envc, char const** envp) {
    req.header("text/plain");
    std::list<zlb::web::upload_file_info> files;
    std::list<zlb::web::upload_field> fields;
    if (zlb::web::uploader* u = zlb::web::get_uploader(req)) {
      req.out() << "stream\n";
      if (!u->is_valid()) {
        req.out() << "failed " << u->error << "\n";
        req.done(200);
        return true;
      }
      files = u->files;
      fields = u->fields;
    } else {
      req.out() << "file\n";
      try {
        zlb::web::upload_decode(files, fields, req, true, path, tmp_.c_str(), envc, envp);
      } catch (zlb::web::error const& e) {
        req.out() << "failed " << e.where() << ": " << e.what() << "\n";
        req.done(200);
        return true;
      }
    }
    for (auto const& f : fields) {
      req.out() << "field " << f.name << " " << f.value.size() << " ";
      for (unsigned char c : f.value) req.out() << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
      req.out() << "\n";
    }
    for (auto const& f : files)
      req.out() << "file " << f.name << " " << f.filename << " " << f.path << " " << f.size << " " << f.content_type
                << "\n";
    req.done(200);
    return true;
  }

 private:
  std::string tmp_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 80, opt;
  std::string secure_dir;
  bool debug = false, no_streams = false;
  while ((opt = getopt(argc, argv, "p:s:nd")) != -1) {
    switch (opt) {
      case 'p':
        port = std::atoi(optarg);
        break;
      case 's':
        secure_dir = optarg;
        break;
      case 'n':
        no_streams = true;
        break;
      case 'd':
        debug = true;
        break;
      default:
        return usage();
    }
  }
  if (optind + 1 != argc) return usage();
  // Taken by sigwait below; the server's thread inherits the mask.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto& accounts = zlb::acl::testing::builtin_accounts();
  zlb::acl::context admin = zlb::acl::testing::context_of(201, {201});
  zlb::acl::set_password(200, GUEST_PASSWORD, admin);
  zlb::acl::acl pages;
  pages.create_entry(zlb::acl::tag_group, 0, 7);
  pages.create_entry(zlb::acl::tag_group, 200, 4);
  pages.create_entry(zlb::acl::tag_group, 201, 7);

  {
    zlb::web::server server;
    const std::string tmp = std::string(argv[optind]) + "/../tmp";
    if (debug) zlb::web::server::set_debug(true, &std::cout);
    if (!secure_dir.empty()) {
      const std::string crt = secure_dir + "/webserver.crt", key = secure_dir + "/webserver.key",
                        ca = secure_dir + "/webserver.ca";
      server.initialise_ssl_paths(crt.c_str(), key.c_str(), 1, ca.c_str(), secure_dir.c_str());
    }
    server.start(port, 2, 120, 65536, argv[optind], "/index.htm", "/cgi", tmp.c_str(), nullptr, 10240);
    programs cgi_programs(tmp);
    zlb::web::cgi<programs> echo(server, cgi_programs, &programs::echo);
    zlb::web::cgi<programs> upload(server, cgi_programs, &programs::upload);
    zlb::web::cgi<programs> plain_upload(server, cgi_programs, &programs::upload);
    server.insert(echo, "echo");
    server.insert(upload, "upload");
    server.insert(plain_upload, "plain-upload");
    zlb::web::set_upload_cgi_temp_path(tmp.c_str());
    zlb::web::register_upload_stream_path("/cgi/upload");
    if (no_streams) websCGIStreamsDisable(1);
    server.insert_access_limit("/", &pages, zlb::web::access_login);
    server.insert_access_limit("/digest/", &pages, zlb::web::access_digest);
    server.insert_access_limit("/header.asp", &pages, zlb::web::access_hidden);
    server.insert_access_limit("/configurationfiles/", &accounts.admin_only_acl, zlb::web::access_login);
    std::printf("listening\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&ending, &sig);
  }
  return 0;
}
