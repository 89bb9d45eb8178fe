// The rule of the requests that change the unit: POST only, and from no
// other site's page.
#include "zlb/web/changes.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <iostream>
#include <string>

#include "zlb/log/outside-text.h"
#include "zlb/webserver/ws/webs.h"

namespace zlb::web {

namespace {

// Decides whether a request may change the unit, and logs and answers a refusal. change_refused
// tests the method first, then collects the Host, Origin and Referer headers through sender_of and
// has same_origin compare them as lower-case "host:port" texts. refuse_other_site_post joins the
// steps for a caller in front of the handlers: it decides, logs through log_refusal and answers
// with websError. Nothing is kept between calls, so the headers are read from the request again
// each time.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "scheme://host[:port][/...]" as "host:port" in lower case, the port the
// scheme's own when none is given; empty when it is no such text.
std::string origin_of(char const* url) {
  const std::string text = url;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return {};
  const std::string scheme = lower(text.substr(0, scheme_end));
  std::string rest = text.substr(scheme_end + 3);
  // Cuts path, query and fragment; when there is none, find_first_of gives npos and substr keeps
  // the whole rest.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty() || rest.find('@') != std::string::npos) return {};
  if (rest.find(':') == std::string::npos) {
    if (scheme == "http")
      rest += ":80";
    else if (scheme == "https")
      rest += ":443";
    else
      return {};
  }
  return lower(rest);
}

// One header's value from the request's header lines; false when absent.
bool header_value(websRec* wp, char const* name, std::string& value) {
  if (wp == nullptr || wp->header.readp == nullptr) return false;
  const int length = ringqLen(&wp->header);
  const char* start = reinterpret_cast<const char*>(wp->header.readp);
  // The copy ends at the first NUL or at the queue's length, whichever comes first; a length of
  // zero or less gives no lines.
  const std::string lines(start, strnlen(start, length > 0 ? static_cast<std::size_t>(length) : 0));
  const std::size_t name_length = std::strlen(name);
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The size test comes first, as it makes line[name_length] a valid index. The colon must
    // follow at once, so "host" matches "Host: unit" but not "Hostname: unit".
    if (line.size() <= name_length || line[name_length] != ':' ||
        strncasecmp(line.c_str(), name, name_length) != 0)
      continue;
    std::size_t v = name_length + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    // The first matching line wins. A header with nothing after the colon still counts as present,
    // with an empty value.
    value = line.substr(v);
    return true;
  }
  return false;
}

// The flags keep an absent header apart from an empty one: an empty Origin is still an Origin and
// is refused, while an absent one lets the Referer decide.
struct sender {
  bool has_host = false, has_origin = false, has_referer = false;
  std::string host, origin, referer;
};

sender sender_of(websRec* wp) {
  sender s;
  s.has_host = header_value(wp, "host", s.host);
  s.has_origin = header_value(wp, "origin", s.origin);
  s.has_referer = header_value(wp, "referer", s.referer);
  return s;
}

bool is_post(websRec* wp) { return wp != nullptr && (wp->flags & WEBS_POST_REQUEST) != 0; }

}  // namespace

bool same_origin(char const* host, char const* origin, char const* referer, bool secure) {
  char const* from = origin != nullptr ? origin : referer;
  // With neither header there is no page to compare, so the request passes before the host is even
  // looked at.
  if (from == nullptr) return true;
  if (host == nullptr || *host == '\0') return false;
  const std::string source = origin_of(from);
  if (source.empty()) return false;
  std::string target = lower(host);
  if (target.find(':') == std::string::npos) target += secure ? ":443" : ":80";
  return source == target;
}

change_refusal change_refused(websRec* wp) {
  // Also turns a null wp away, which the flags test below relies on.
  if (!is_post(wp)) return change_refusal::not_post;
  const sender s = sender_of(wp);
  const bool secure = (wp->flags & WEBS_SECURE) != 0;
  if (!same_origin(s.has_host ? s.host.c_str() : nullptr, s.has_origin ? s.origin.c_str() : nullptr,
                   s.has_referer ? s.referer.c_str() : nullptr, secure))
    return change_refusal::other_site;
  return change_refusal::none;
}

// Every value but not_post gives 403, none included, so ask only after a refusal.
int refusal_status(change_refusal why) { return why == change_refusal::not_post ? 405 : 403; }

char const* refusal_result(change_refusal why) {
  return why == change_refusal::not_post ? "Method Not Allowed" : "Forbidden";
}

char const* refusal_message(change_refusal why) {
  return why == change_refusal::not_post ? "Method Not Allowed\nA change to the unit takes a POST."
                                         : "Access Denied\nThe request came from another site's page.";
}

void log_refusal(websRec* wp, char const* what, change_refusal why) {
  std::cout << "WEB: " << zt::qnv::log::outside_text(what != nullptr ? what : "") << " refused: ";
  if (why == change_refusal::not_post) {
    std::cout << "a change takes a POST" << std::endl;
    return;
  }
  const sender s = sender_of(wp);
  std::cout << "sent by another site's page (";
  if (s.has_origin)
    std::cout << "Origin " << zt::qnv::log::outside_text(s.origin);
  else
    std::cout << "Referer " << zt::qnv::log::outside_text(s.referer);
  std::cout << ")" << std::endl;
}

bool refuse_other_site_post(websRec* wp) {
  // A GET or a null request gives false here and is left to the caller.
  if (!is_post(wp) || change_refused(wp) != change_refusal::other_site) return false;
  const std::string what = std::string("POST ") + (wp->path != nullptr ? wp->path : "");
  log_refusal(wp, what.c_str(), change_refusal::other_site);
  websError(wp, 403, "%s", refusal_message(change_refusal::other_site));
  return true;
}

}  // namespace zlb::web
