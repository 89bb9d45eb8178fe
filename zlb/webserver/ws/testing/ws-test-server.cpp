// The web engine on its own, serving a directory, with a few handlers that
// show what a request carried: the system tests and the benchmark run it.
//
//   ws-test-server [-p PORT] [-r RETRIES] [-t] ROOT
//
// It listens on PORT (80) or the next RETRIES (2) ports, prints "listening
// on port N" once it does, and ends at SIGTERM or SIGINT. -t sends the
// engine's trace lines to standard error.
//
// Handlers:
//   /test/vars     the query and every request variable, one "name=value" a line
//   /test/basic    the user name and password of Basic credentials, else 401 Basic
//   /test/digest   "digest ok USER" when a Digest response matches the user
//                  "alice" with the password TEST_DIGEST_PASSWORD, else 401 Digest
//   /test/rerun    asks to be run again twice, then answers as /test/vars
//   /test/big      ?n=BYTES of 'x' written at once (the engine queues them)
//   /test/error    an error page 400 whose message is ?m=TEXT
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zlb/webserver/ws/credentials.h"
#include "zlb/webserver/ws/handler.h"

namespace {

constexpr const char* DIGEST_USER = "alice";
constexpr const char* TEST_DIGEST_PASSWORD = "Wonderland-7";

volatile sig_atomic_t stopping = 0;

void on_signal(int) { stopping = 1; }

void trace_to_stderr(int level, char* text) { std::fprintf(stderr, "trace %d: %s", level, text); }
void error_to_stderr(int type, char* text) { std::fprintf(stderr, "error %d: %s", type, text); }

void text_head(websRec* wp) {
  websWrite(wp, "HTTP/1.0 200 OK\r\nServer: %s\r\nContent-Type: text/plain\r\n\r\n", WEBS_NAME);
  wp->flags |= WEBS_HEADER_DONE;
}

void write_line(websRec* wp, const std::string& line) {
  websWriteBlock(wp, line.data(), static_cast<int>(line.size()));
}

void show_vars(websRec* wp) {
  text_head(wp);
  write_line(wp, std::string("query=") + (wp->query ? wp->query : "") + "\n");
  std::vector<std::string> lines;
  for (sym_t* s = symFirst(wp->cgiVars); s != nullptr; s = symNext(wp->cgiVars)) {
    const char* v = s->content.type == VALUE_STRING && s->content.payload.string ? s->content.payload.string : "";
    lines.push_back(std::string(s->name.payload.string) + "=" + v + "\n");
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) write_line(wp, l);
  websDone(wp, 200);
}

int vars_handler(websRec* wp, char*, char*, void*, char*, char*, char*) {
  show_vars(wp);
  return WEBS_HANDLED;
}

int rerun_handler(websRec* wp, char*, char*, void*, char*, char*, char*) {
  if (wp->reruns < 2) return WEBS_RUN_AGAIN;
  show_vars(wp);
  return WEBS_HANDLED;
}

int basic_handler(websRec* wp, char*, char*, void*, char*, char*, char*) {
  if (!(wp->flags & WEBS_AUTH_BASIC)) {
    websError(wp, 401, "Credentials are needed");
    return WEBS_HANDLED;
  }
  text_head(wp);
  write_line(wp, std::string("user=") + (wp->userName ? wp->userName : "") + "\n");
  write_line(wp, std::string("password=") + (wp->password ? wp->password : "") + "\n");
  websDone(wp, 200);
  return WEBS_HANDLED;
}

int digest_handler(websRec* wp, char*, char*, void*, char*, char*, char*) {
  bool ok = false;
  if ((wp->flags & WEBS_AUTH_DIGEST) && wp->userName && std::strcmp(wp->userName, DIGEST_USER) == 0 &&
      wp->digestResponse && wp->digestRealm && std::strcmp(wp->digestRealm, websGetRealm()) == 0) {
    bfreeSafe(wp->password);
    wp->password = bstrdup(TEST_DIGEST_PASSWORD);
    char* expected = websCalcDigest(wp);
    ok = expected && std::strcmp(expected, wp->digestResponse) == 0;
    bfreeSafe(expected);
  }
  if (!ok) {
    // Challenge with Digest, also when the request carried none.
    wp->flags |= WEBS_AUTH_DIGEST;
    websError(wp, 401, "Digest credentials are needed");
    return WEBS_HANDLED;
  }
  text_head(wp);
  write_line(wp, std::string("digest ok ") + wp->userName + "\n");
  websDone(wp, 200);
  return WEBS_HANDLED;
}

int big_handler(websRec* wp, char*, char*, void*, char*, char*, char*) {
  const long n = std::strtol(websGetVar(wp, "n", "0"), nullptr, 10);
  text_head(wp);
  const std::string block(4096, 'x');
  long left = n;
  bool failed = false;
  while (left > 0 && !failed) {
    const int piece = static_cast<int>(std::min<long>(left, static_cast<long>(block.size())));
    failed = websWriteBlock(wp, block.data(), piece) < 0;
    left -= piece;
  }
  if (failed) std::fprintf(stderr, "big: write failed with %ld bytes left\n", left);
  websDone(wp, 200);
  return WEBS_HANDLED;
}

int error_handler(websRec* wp, char*, char*, void*, char*, char*, char*) {
  websError(wp, 400, "%s", websGetVar(wp, "m", ""));
  return WEBS_HANDLED;
}

int usage() {
  std::fprintf(stderr, "usage: ws-test-server [-p PORT] [-r RETRIES] [-t] ROOT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 80, retries = 2, opt;
  bool tracing = false;
  while ((opt = getopt(argc, argv, "p:r:t")) != -1) {
    if (opt == 'p')
      port = std::atoi(optarg);
    else if (opt == 'r')
      retries = std::atoi(optarg);
    else if (opt == 't')
      tracing = true;
    else
      return usage();
  }
  if (optind + 1 != argc) return usage();

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (tracing) {
    traceSetHandler(trace_to_stderr);
    errorSetHandler(error_to_stderr);
  }

  bopen(nullptr, 10240, B_USE_MALLOC);
  socketOpen();
  char host[128] = "";
  gethostname(host, sizeof(host) - 1);
  websSetDefaultDir(argv[optind]);
  websSetIpaddr("0.0.0.0");
  websSetHost(host);
  websSetDefaultPage("index.htm");
  const int listening = websOpenServer(nullptr, port, retries);
  if (listening < 0) {
    std::fprintf(stderr, "ws-test-server: no port from %d to %d\n", port, port + retries);
    return 1;
  }
  websUrlHandlerDefine("", nullptr, nullptr, websDefaultHandler, WEBS_HANDLER_LAST);
  websUrlHandlerDefine("/test/vars", nullptr, nullptr, vars_handler, 0);
  websUrlHandlerDefine("/test/rerun", nullptr, nullptr, rerun_handler, 0);
  websUrlHandlerDefine("/test/basic", nullptr, nullptr, basic_handler, 0);
  websUrlHandlerDefine("/test/digest", nullptr, nullptr, digest_handler, 0);
  websUrlHandlerDefine("/test/big", nullptr, nullptr, big_handler, 0);
  websUrlHandlerDefine("/test/error", nullptr, nullptr, error_handler, 0);
  std::printf("listening on port %d\n", listening);
  std::fflush(stdout);

  while (!stopping) {
    if (socketReady(-1) || socketSelect(-1, 2000) > 0) socketProcess(-1);
    emfSchedProcess();
  }

  websCloseServer();
  websDefaultClose();
  socketClose();
  symSubClose();
  bclose();
  return 0;
}
