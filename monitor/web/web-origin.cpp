// The same-origin rule of the requests that change the unit.
#include "monitor/web/web-origin.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "zlb/webserver/ws/webs.h"

namespace zt::qnv::web {

namespace {

// "scheme://host[:port][/...]" as "host:port" in lower case, the port the
// scheme's own when none is given; empty when it is no such text.
std::string origin_of(char const* url) {
  std::string text = url;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return {};
  std::string scheme = text.substr(0, scheme_end);
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = text.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // In a URL the text before an '@' is user information, not the host, so such a text is refused
  // whole.
  if (rest.empty() || rest.find('@') != std::string::npos) return {};
  if (rest.find(':') == std::string::npos) {
    if (scheme == "http")
      rest += ":80";
    else if (scheme == "https")
      rest += ":443";
    else
      return {};
  }
  for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return rest;
}

// One header's value from the request's header lines; null when absent.
bool header_value(websRec* wp, char const* name, std::string& value) {
  if (wp == nullptr || wp->header.readp == nullptr) return false;
  const int length = ringqLen(&wp->header);
  const char* start = reinterpret_cast<const char*>(wp->header.readp);
  // The scan ends at the ring's length or at the first NUL, whichever comes first; a negative
  // length counts as 0.
  const std::string lines(start, strnlen(start, length > 0 ? static_cast<std::size_t>(length) : 0));
  const std::size_t name_length = std::strlen(name);
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(at, end - at);
    // Moved on before the tests below, so that their continue cannot loop on the same line.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The colon must follow the name directly, so "hostname: x" does not answer for "host"; the
    // size test keeps the index in range.
    if (line.size() <= name_length || line[name_length] != ':' ||
        strncasecmp(line.c_str(), name, name_length) != 0)
      continue;
    std::size_t v = name_length + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    value = line.substr(v);
    return true;
  }
  return false;
}

}  // namespace

bool same_origin(char const* host, char const* origin, char const* referer, bool secure) {
  // The Referer counts only when Origin is absent: an Origin of "null" is refused even beside a
  // matching Referer.
  char const* from = origin != nullptr ? origin : referer;
  if (from == nullptr) return true;
  if (host == nullptr || *host == '\0') return false;
  const std::string source = origin_of(from);
  if (source.empty()) return false;
  std::string target = host;
  for (char& c : target) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (target.find(':') == std::string::npos) target += secure ? ":443" : ":80";
  return source == target;
}

bool same_origin(zlb::web::request& request) {
  websRec* wp = request.engine_request();
  std::string host, origin, referer;
  const bool has_host = header_value(wp, "host", host);
  const bool has_origin = header_value(wp, "origin", origin);
  const bool has_referer = header_value(wp, "referer", referer);
  // Absent headers go as null and empty ones as "": without a Referer, no Origin passes, but an
  // empty one is refused.
  return same_origin(has_host ? host.c_str() : nullptr, has_origin ? origin.c_str() : nullptr,
                     has_referer ? referer.c_str() : nullptr, request.is_secure());
}

}  // namespace zt::qnv::web
