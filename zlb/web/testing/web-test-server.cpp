// The web server object on its own, with the daemon's accounts in the core
// library's realm: the system tests and the benchmark run it.
//
//   web-test-server [-p PORT] ROOT
//
// It serves ROOT on PORT (80) and the next two ports, prints "listening"
// once it runs, and ends at SIGTERM or SIGINT. The accounts are those of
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
#include <string>

#include "zlb/acl/acl-test-support.h"
#include "zlb/web/server.h"

namespace {

const std::string GUEST_PASSWORD = "Gu3st-pass";

int usage() {
  std::fprintf(stderr, "usage: web-test-server [-p PORT] ROOT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 80, opt;
  while ((opt = getopt(argc, argv, "p:")) != -1) {
    if (opt != 'p') return usage();
    port = std::atoi(optarg);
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
    server.start(port, 2, 120, 65536, argv[optind], "/index.htm", "/cgi", tmp.c_str(), nullptr, 10240);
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
