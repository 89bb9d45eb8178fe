// Fuzz target: a page from the web root through the ASP processor, as the
// default handler hands it over: text, script blocks, the language prefix,
// line continuations and error blocks. The page is requested by a loopback
// client; every request must be answered and its connection closed.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/clock.h"
#include "platform/testing/reading-clock.h"
#include "zlb/webserver/ws/asp.h"
#include "zlb/webserver/ws/handler.h"
#include "zlb/webserver/ws/testing/engine.h"

namespace wst = zlb::ws::testing;

namespace {

std::string root;

// Runs a page of the web root (its argument) into the same response.
int nest_fn(int, websRec* wp, int argc, char** argv, void*) {
  if (argc < 1 || std::string(argv[0]).find('/') != std::string::npos) return -1;
  std::string path = root + "/" + argv[0];
  if (websPageOpen(wp, path.c_str(), argv[0], O_RDONLY, 0) < 0) return -1;
  return websAspRequest(wp, path.data()) < 0 ? -1 : 0;
}

int finish_fn(int, websRec* wp, int, char**, void*) {
  websDone(wp, 200);
  return 0;
}

wst::engine& engine() {
  static wst::engine* e = [] {
    // Each reading of the clock takes a millisecond: a page's scripts meet
    // its time limit after a bounded number of statements, as on the unit
    // they meet it in real time.
    static zt::platform::testing::reading_clock clk(true);
    clk.per_reading = std::chrono::milliseconds(1);
    zt::platform::use_clock(&clk);
    char dir[] = "/tmp/fuzz-asp-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    root = dir;
    std::ofstream(root + "/inner.asp") << "[<% write('in') %>]";
    auto* made = new wst::engine(root);
    websAspDefine("nest", nest_fn, nullptr);
    websAspDefine("finish", finish_fn, nullptr);
    return made;
  }();
  return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wst::engine& e = engine();
  {
    std::ofstream page(root + "/page.asp", std::ios::binary | std::ios::trunc);
    page.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  wst::client c(e, "127.0.0.2");
  c.send("GET /page.asp?q=1 HTTP/1.0\r\n\r\n");
  if (!c.run(e, 20000, 2000)) std::abort();
  return 0;
}
