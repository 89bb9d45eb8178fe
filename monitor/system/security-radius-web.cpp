// The RADIUS client's page area.
#include "monitor/system/security-radius-web.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zlb/web/arguments.h"
#include "zlb/web/filters.h"

namespace zt::qnv::security::web {

namespace {

using zt::qnv::web::check_argc_min;

// Answers the page's reads and writes of the RADIUS settings by matching the first argument
// against fixed keys and calling the radius_database it is given. Each handler checks the argument
// count before it looks at the key, and SetHandler checks again per key because its keys need two
// or three arguments. A failed check ends the call at once with 1. Texts from the page pass
// through filtered() before they reach the database, and nothing is kept here between calls.
constexpr int DONE = 0;
constexpr int UNKNOWN_KEY = -10;
// A value the client refuses: a server without an address, a port above
// 65535, a group other than the administrators' or the guests'.
constexpr int REFUSED = -11;
constexpr int TEXT_MAX = 50;

using zt::qnv::web::is;
using zt::qnv::web::number;

// The filter needs a writable buffer, so the text is copied with its terminator; even an empty
// text gives a buffer of one byte. The text must not be null.
std::string filtered(const char* text, zt::qnv::web::filter_types filter) {
  std::vector<char> copy(text, text + std::strlen(text) + 1);
  return zt::qnv::web::trim_and_filter(copy.data(), TEXT_MAX, filter);
}

// Returns 1 for refusals too: only the number in the result tells them from DONE.
int answer(zlb::web::request& r, int value) {
  r.set_result(value);
  return 1;
}
int answer(zlb::web::request& r, const std::string& text) {
  r.set_result(text, true);
  return 1;
}

}  // namespace

int GetHandler(zlb::web::request& r, int argc, const char** argv, radius_database& radius) {
  if (!check_argc_min(r, argc, argv, "sec get", 1)) return 1;
  const char* key = argv[0];
  if (is(key, "enabled")) return answer(r, radius.Enabled() ? 1 : 0);
  if (is(key, "server")) {
    const zlb::tcpip::address server = radius.Server();
    return answer(r, server.is_valid() ? server.get_address_str() : std::string());
  }
  if (is(key, "server-port")) return answer(r, radius.Server().get_port_str());
  // The key is matched all the same, so the page gets an empty text and not UNKNOWN_KEY.
  if (is(key, "shared-sec")) return answer(r, std::string());
  if (is(key, "def-group")) return answer(r, static_cast<int>(radius.DefaultGroup()));
  return answer(r, UNKNOWN_KEY);
}

int SetHandler(zlb::web::request& r, int argc, const char** argv, radius_database& radius) {
  if (!check_argc_min(r, argc, argv, "sec set", 1)) return 1;
  const char* key = argv[0];
  if (is(key, "enabled")) {
    if (!check_argc_min(r, argc, argv, "sec enabled", 2)) return 1;
    radius.Enabled(number(argv[1]) != 0);
    return answer(r, DONE);
  }
  if (is(key, "server")) {
    if (!check_argc_min(r, argc, argv, "sec server", 3)) return 1;
    const unsigned long port = number(argv[2]);
    // The port is compared before the cast, which could wrap a large number into range. With 70000
    // the right side never runs, so the stored server stays.
    if (port > 65535 || !radius.Server(filtered(argv[1], zt::qnv::web::filter_name), static_cast<unsigned>(port)))
      return answer(r, REFUSED);
    return answer(r, DONE);
  }
  if (is(key, "shared-sec")) {
    if (!check_argc_min(r, argc, argv, "sec shared-sec", 2)) return 1;
    const std::string secret = filtered(argv[1], zt::qnv::web::filter_none);
    // The test is on the filtered text, and a kept secret still answers DONE.
    if (!secret.empty()) radius.SharedSecret(secret);
    return answer(r, DONE);
  }
  if (is(key, "def-group")) {
    if (!check_argc_min(r, argc, argv, "sec def-group", 2)) return 1;
    if (!radius.DefaultGroup(static_cast<unsigned>(number(argv[1])))) return answer(r, REFUSED);
    return answer(r, DONE);
  }
  return answer(r, UNKNOWN_KEY);
}

}  // namespace zt::qnv::security::web
