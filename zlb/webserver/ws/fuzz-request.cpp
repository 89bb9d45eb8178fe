// Fuzz target: one HTTP request's bytes from a loopback client, through the
// whole request path (request line, headers, credentials, dates, bodies,
// handlers, the default handler over a small web root). The engine must
// answer or close every connection: a connection it never closes is a hang.
// First byte: bit 0 sends from 127.0.0.1 (a local request), bit 1 ends the
// client's side after the bytes.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/clock.h"
#include "zlb/webserver/ws/handler.h"
#include "zlb/webserver/ws/testing/engine.h"

namespace wst = zlb::ws::testing;

namespace {

int show(websRec* wp, char*, char*, void*, char*, char*, char*) {
  std::string out;
  for (sym_t* s = symFirst(wp->cgiVars); s; s = symNext(wp->cgiVars))
    if (s->content.type == VALUE_STRING) out += std::string(s->name.payload.string) + "=" + s->content.payload.string;
  websWriteBlock(wp, out.data(), static_cast<int>(out.size()));
  if (wp->flags & WEBS_AUTH_BASIC) {
    websError(wp, 401, "%s", wp->userName ? wp->userName : "");
  } else if (wp->flags & WEBS_AUTH_DIGEST) {
    websError(wp, 401, "%s", wp->digestUri ? wp->digestUri : "");
  } else {
    websRedirect(wp, websGetVar(wp, "to", "/"));
  }
  return WEBS_HANDLED;
}

std::string web_root;

void remove_web_root() {
  std::error_code ec;
  std::filesystem::remove_all(web_root, ec);
}

wst::engine& engine() {
  static wst::engine* e = [] {
    // Stalled requests time out on a clock that moves only while the
    // engine waits.
    static zt::platform::simulated_clock clk(true);
    zt::platform::use_clock(&clk);
    char dir[] = "/tmp/fuzz-ws-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    const std::string root = dir;
    web_root = root;
    std::atexit(remove_web_root);
    ::mkdir((root + "/d").c_str(), 0755);
    std::ofstream(root + "/index.htm") << "<html>start</html>";
    std::ofstream(root + "/d/index.htm") << "d";
    std::ofstream(root + "/page.asp") << "<% write(1); %>";
    std::ofstream(root + "/big.txt") << std::string(20000, 'b');
    auto* made = new wst::engine(root);
    websUrlHandlerDefine("/show", nullptr, nullptr, show, 0);
    return made;
  }();
  return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  wst::engine& e = engine();
  wst::client c(e, (data[0] & 1) ? "127.0.0.1" : "127.0.0.2");
  c.send(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  if (data[0] & 2) c.finish();
  if (!c.run(e, 20000, 2000)) std::abort();
  return 0;
}
