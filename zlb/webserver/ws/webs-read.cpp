// Reading a request as its bytes arrive: a state machine over the request
// line, the header lines and the body, driven by readable events. A read
// event takes what the connection has and returns; nothing waits for more.
//
//   BEGIN --request line--> HEADER --empty line--> handlers
//                                              \-> POST_CLEN (Content-Length) --body complete--> handlers
//                                              \-> POST (no length) --peer ends its side--> handlers
//
// A POST to a spawn path goes to the handlers with its body unread. Lines
// longer than WEBS_LINE_MAX and bodies gathered into the query beyond
// WEBS_BODY_MAX are refused.
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "zlb/webserver/ws/cgi-stream.h"
#include "zlb/webserver/ws/credentials.h"
#include "zlb/webserver/ws/extensions.h"
#include "zlb/webserver/ws/handler.h"
#include "zlb/webserver/ws/webs.h"

namespace {

// Turns the bytes of a connection into a filled request record and starts the URL handlers once
// the request is complete. websReadEvent is called per readable event and keeps its place in
// wp->state, so a request may be spread over many calls. The first line goes through request_line,
// header lines are gathered in wp->header and parsed together at the empty line, and the body goes
// to the query or to a CGI stream. After websError, websDone or websUrlHandlerRequest the
// functions return without touching the record again.
constexpr int BODY_CHUNK = 256;
// Size of the buffer for decoded Basic credentials, user name, colon and password together with
// the closing NUL.
constexpr int BASIC_MAX = 254;

// The old text is freed before the new one is made, so value must not point into the field. When a
// header or parameter is repeated, the last one wins.
void replace(char*& field, const char* value, std::size_t n) {
  bfreeSafe(field);
  field = ballocAscToUni(value, static_cast<int>(n));
}

// Tells a peer that has ended its side from one that merely has no data at the moment; the readers
// return no bytes in both cases.
bool ended(websRec* wp) {
  if (wp->flags & WEBS_SECURE) return websSSLEof(wp->tls) == 1;
  return socketEof(wp->sid) == 1;
}

// The request line; false when it was refused (the error page is out and
// the record gone).
bool request_line(websRec* wp, char* text) {
  // strtok_r cuts the line in place, so method, url and version point into text, which stays the
  // caller's to free.
  char* save = nullptr;
  char* method = strtok_r(text, " \t", &save);
  if (method == nullptr) {
    websError(wp, 400, "Bad HTTP request");
    return false;
  }
  // GET needs no flag, being what remains when neither POST nor HEAD is set. The comparison
  // respects case, so "get" is refused.
  if (std::strcmp(method, "GET") == 0) {
  } else if (std::strcmp(method, "POST") == 0) {
    wp->flags |= WEBS_POST_REQUEST;
  } else if (std::strcmp(method, "HEAD") == 0) {
    wp->flags |= WEBS_HEAD_REQUEST;
  } else {
    websError(wp, 400, "Bad request type");
    return false;
  }
  websSetVar(wp, "REQUEST_METHOD", method);
  char* url = strtok_r(nullptr, " \t\n", &save);
  char* version = strtok_r(nullptr, " \t\n", &save);
  if (url == nullptr) {
    websError(wp, 400, "Bad HTTP request");
    return false;
  }
  // Keeps the target as it was sent, still encoded, while wp->path below gets the decoded and
  // canonical form.
  wp->url = bstrdup(url);
  char *buf = nullptr, *host, *path, *port, *query, *proto, *ext;
  // The parts all point into buf, so buf can only be freed after the last of them has been copied
  // or read. Asking for the extension also makes the parser cut trailing separators: "/x/a.asp/"
  // gives the path "/x/a.asp" and the extension ".asp".
  if (websUrlParse(url, &buf, &host, &path, &port, &query, &proto, nullptr, &ext) < 0) {
    websError(wp, 400, "Bad URL format");
    return false;
  }
  // Two extra bytes hold a leading "/" that the path may lack and the NUL: "index.htm" has 9
  // characters and becomes "/index.htm", which takes 11 bytes.
  char* canonical = static_cast<char*>(balloc(static_cast<int>(std::strlen(path)) + 2));
  if (canonical == nullptr) {
    bfree(buf);
    websError(wp, 503, "Insufficient memory");
    return false;
  }
  if (websCanonicalPath(path, canonical) < 0) {
    bfree(canonical);
    bfree(buf);
    websError(wp, 500, "Invalid URL");
    return false;
  }
  wp->path = canonical;
  wp->query = bstrdup(query);
  wp->host = bstrdup(host);
  wp->protocol = bstrdup(proto);
  if (version != nullptr) wp->protocolVersion = bstrdup(version);
  // Only a path that begins with the CGI prefix, as a whole segment, is a
  // CGI request: any other keeps its body in the query.
  const char* cgi = websGetCgiPath();
  // With a prefix "/cgi-bin", "/cgi-bin/x" matches and "/cgi-binary" does not, because the
  // character behind the prefix has to be the end or a "/". A prefix that itself ends in "/"
  // already closes the segment. The test uses the canonical path, so "." and ".." segments are
  // resolved by then.
  const std::size_t cgi_len = cgi != nullptr ? std::strlen(cgi) : 0;
  if (cgi_len > 0 && std::strncmp(wp->path, cgi, cgi_len) == 0 &&
      (wp->path[cgi_len] == '\0' || wp->path[cgi_len] == '/' || cgi[cgi_len - 1] == '/')) {
    wp->flags |= WEBS_CGI_REQUEST;
    if (wp->flags & WEBS_POST_REQUEST) {
      bfreeSafe(wp->cgiStdin);
      wp->cgiStdin = websGetCgiCommName();
    }
  }
  // The port of the listening socket takes precedence; the one from the URL is used only when the
  // socket gives a negative number.
  wp->port = socketGetPort(wp->listenSid);
  if (wp->port < 0) wp->port = std::atoi(port);
  if (std::strcmp(ext, ".asp") == 0) wp->flags |= WEBS_ASP;
  bfree(buf);
  websUrlType(wp->url, wp->mimeType, sizeof(wp->mimeType));
  // Empties the header buffer before websReadEvent starts to gather header lines in it.
  ringqFlush(&wp->header);
  return true;
}

bool is_param_char(char c, bool wide) {
  if (std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '.' || c == '-') return true;
  return wide && (c == '?' || c == '=' || c == '&' || c == '%');
}

// Digest parameters: name=value pairs after the scheme word, values quoted
// or not; uri and cnonce values may also hold '?', '=', '&' and '%'.
void digest_params(websRec* wp, const char* value) {
  // In: Digest username="ann", uri="/a?b=1" the scheme word is skipped first. Then username takes
  // ann up to the closing quote, and uri takes /a?b=1 whole because its value may hold the wider
  // set of characters.
  const char* p = value;
  while (std::isalpha(static_cast<unsigned char>(*p))) ++p;
  while (*p) {
    while (*p && !is_param_char(*p, false)) ++p;
    const char* name = p;
    while (is_param_char(*p, false)) ++p;
    const std::size_t name_len = static_cast<std::size_t>(p - name);
    // The loop above stops only at a name character or at the end of the text, so an empty name
    // means the end.
    if (name_len == 0) break;
    // A word without "=" is dropped. The position is already behind it, so the loop still moves
    // on.
    if (*p != '=') continue;
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '"') ++p;
    const bool wide = (name_len == 3 && strncasecmp(name, "uri", 3) == 0) ||
                      (name_len == 6 && strncasecmp(name, "cnonce", 6) == 0);
    const char* v = p;
    while (is_param_char(*p, wide)) ++p;
    const std::size_t n = static_cast<std::size_t>(p - v);
    struct field {
      const char* name;
      char** target;
    } const fields[] = {{"username", &wp->userName}, {"response", &wp->digestResponse}, {"opaque", &wp->digestOpaque},
                        {"uri", &wp->digestUri},     {"realm", &wp->digestRealm},       {"nonce", &wp->digestNonce},
                        {"nc", &wp->digestNc},       {"cnonce", &wp->digestCnonce},     {"qop", &wp->digestQop}};
    for (const auto& f : fields) {
      // The name is not NUL-terminated here, so its length is compared too; without that, "ncx"
      // would match "nc" on its first two letters.
      if (std::strlen(f.name) == name_len && strncasecmp(name, f.name, name_len) == 0) {
        replace(*f.target, v, n);
        break;
      }
    }
  }
}

void authorization(websRec* wp, const char* value) {
  std::size_t letters = 0;
  while (std::isalpha(static_cast<unsigned char>(value[letters]))) ++letters;
  // The leading letters choose the scheme. Anything other than "basic", in any case, is read as
  // Digest parameters.
  replace(wp->authType, value, letters);
  if (strcmpci(wp->authType, "basic") == 0) {
    const char* credentials = "";
    if (const char* space = std::strchr(value, ' ')) {
      replace(wp->authType, value, static_cast<std::size_t>(space - value));
      credentials = space + 1;
    }
    char decoded[BASIC_MAX];
    websDecode64(decoded, credentials, sizeof(decoded));
    // The split is at the first colon, so "ann:x:1" gives the user "ann" and the password "x:1".
    // Without a colon both fields become empty texts, replacing what an earlier header may have
    // set.
    const char* colon = std::strchr(decoded, ':');
    if (colon != nullptr) {
      replace(wp->userName, decoded, static_cast<std::size_t>(colon - decoded));
      replace(wp->password, colon + 1, std::strlen(colon + 1));
    } else {
      replace(wp->userName, "", 0);
      replace(wp->password, "", 0);
    }
    // Overwrites the stack copy of the clear password; wp->password keeps its own.
    std::memset(decoded, 0, sizeof(decoded));
    wp->flags |= WEBS_AUTH_BASIC;
  } else {
    digest_params(wp, value);
    wp->flags |= WEBS_AUTH_DIGEST;
  }
}

void header_line(websRec* wp, char* line) {
  char* key = line;
  // The key ends at a colon or at white space, so "Host: a" and "Host : a" both give the key
  // "Host" and the value "a". A line that starts with one of these characters has no key and is
  // ignored.
  char* p = key + std::strcspn(key, ": \t\n");
  if (p == key) return;
  const bool colon = *p == ':';
  if (*p) *p++ = '\0';
  while (*p == ' ' || *p == '\t') ++p;
  if (!colon && *p == ':') {
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
  }
  const char* value = p;
  // Lower case serves the comparisons below, and the variable name is made from the same key:
  // "User-Agent" becomes "user-agent" and then "HTTP_USER_AGENT".
  strlower(key);
  char* name = nullptr;
  fmtAlloc(&name, WEBS_LINE_MAX + 16, "HTTP_%s", key);
  if (name != nullptr) {
    strupper(name);
    for (char* c = name; *c; ++c)
      if (*c == '-') *c = '_';
    websSetVar(wp, name, value);
    bfree(name);
  }
  if (std::strcmp(key, "user-agent") == 0) {
    replace(wp->userAgent, value, std::strlen(value));
  } else if (std::strcmp(key, "authorization") == 0) {
    authorization(wp, value);
  } else if (std::strcmp(key, "content-length") == 0) {
    // Zero, a negative number and text that is no number all end as length 0 with hasContentLength
    // set, which websReadEvent treats as a POST without a body. Only a missing header leaves the
    // length open. Values above INT_MAX are clamped so that the int field cannot wrap to a
    // negative number.
    const long n = std::strtol(value, nullptr, 10);
    wp->hasContentLength = 1;
    if (n > 0) {
      wp->contentLength = n > INT_MAX ? INT_MAX : static_cast<int>(n);
      wp->flags |= WEBS_CLEN;
      websSetVar(wp, "CONTENT_LENGTH", value);
    } else {
      wp->contentLength = 0;
    }
  } else if (std::strcmp(key, "content-type") == 0) {
    websSetVar(wp, "CONTENT_TYPE", value);
  } else if (std::strcmp(key, "cookie") == 0) {
    wp->flags |= WEBS_COOKIE;
    replace(wp->cookie, value, std::strlen(value));
  } else if (std::strcmp(key, "if-modified-since") == 0) {
    char* date = bstrdup(value);
    if (date != nullptr) {
      // Text behind a semicolon is not part of the date. A date that parses to 0 leaves
      // WEBS_IF_MODIFIED unset.
      if (char* semi = std::strchr(date, ';')) *semi = '\0';
      wp->since = websDateParse(date);
      if (wp->since != 0) wp->flags |= WEBS_IF_MODIFIED;
      bfree(date);
    }
  }
}

void parse_headers(websRec* wp) {
  ringqAddNull(&wp->header);
  // Works on a copy because strtok_r and header_line write into the text, while wp->header keeps
  // the lines as they came.
  char* text = bstrdup(reinterpret_cast<char*>(wp->header.readp));
  if (text == nullptr) return;
  char* save = nullptr;
  for (char* line = strtok_r(text, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save))
    header_line(wp, line);
  bfree(text);
}

// Body text into the query: "&" after a query from the URL, directly behind
// earlier text of the same body; lines of a body without a length are
// joined by "&". False when the body has grown too large or memory ran out
// (the error page is out).
bool add_body(websRec* wp, const char* text, int n, bool line) {
  // The total is counted and tested before the query grows, so no memory is taken for the part
  // that exceeds the limit.
  wp->bodyBytes += n;
  if (wp->bodyBytes > WEBS_BODY_MAX) {
    websError(wp, 413, "Request body too large");
    return false;
  }
  const int old = wp->query ? static_cast<int>(std::strlen(wp->query)) : 0;
  // A query "a=1" from the URL and the body "b=2" give "a=1&b=2". A following chunk of the same
  // body is joined directly, since a chunk may end in the middle of a value.
  const bool separate = old > 0 && (!(wp->flags & WEBS_POST_DATA) || line);
  // The two extra bytes are for "&" and the NUL: 3 old and 3 new characters need 8 bytes. The
  // result goes to a separate variable so that the record's pointer is not overwritten by null on
  // failure.
  char* q = static_cast<char*>(brealloc(wp->query, old + n + 2));
  if (q == nullptr) {
    websError(wp, 503, "Insufficient memory");
    return false;
  }
  if (wp->query == nullptr) q[0] = '\0';
  char* end = q + old;
  if (separate) *end++ = '&';
  std::memcpy(end, text, static_cast<std::size_t>(n));
  end[n] = '\0';
  wp->query = q;
  wp->flags |= WEBS_POST_DATA;
  return true;
}

}  // namespace

void websReadEvent(websRec* wp) {
  websSetTimeMark(wp);
  bool stream_open = false;  // a CGI body stream opened by this call
  for (;;) {
    char* text = nullptr;
    int len;
    if (wp->state == WEBS_POST_CLEN && wp->contentLength > 0) {
      char chunk[BODY_CHUNK];
      // Asks for no more than the body still lacks, so bytes behind it are not consumed. A length
      // of 600 is read as 256, 256 and 88.
      const int want = wp->contentLength < BODY_CHUNK ? wp->contentLength : BODY_CHUNK;
      len = (wp->flags & WEBS_SECURE) ? websSSLRead(wp, chunk, want) : socketRead(wp->sid, chunk, want);
      if (len < 0 || (len == 0 && ended(wp))) {
        // Gone before the body was complete.
        websDone(wp, 0);
        return;
      }
      // Nothing more has arrived yet. The state and the remaining length stay in the record, and
      // the next event resumes here.
      if (len == 0) break;
      text = ballocAscToUni(chunk, len);
      if (text == nullptr) {
        websError(wp, 503, "Insufficient memory");
        return;
      }
    } else {
      len = (wp->flags & WEBS_SECURE) ? websSSLGets(wp, &text) : socketGets(wp->sid, &text);
      if (len < 0) {
        // A line that reaches the limit without its end would otherwise keep growing over further
        // events.
        if (socketLineLength(wp->sid) >= SOCKET_LINE_MAX) {
          websError(wp, 400, "Bad HTTP request");
          return;
        }
        // For a POST without a length the end of the peer's side is the normal end of the body, so
        // the handlers run. In other states the request is incomplete and is dropped.
        if (ended(wp)) {
          if (wp->state == WEBS_POST) {
            if (stream_open) websCGIStreamClose(wp, 0);
            websUrlHandlerRequest(wp);
          } else {
            websDone(wp, 0);
          }
          return;
        }
        break;
      }
      if (len > WEBS_LINE_MAX) {
        bfreeSafe(text);
        websError(wp, 400, "Bad HTTP request");
        return;
      }
      if (len == 0) {
        if (wp->state != WEBS_HEADER) break;
        // The end of the header.
        websSetVar(wp, "HTTP_AUTHORIZATION", "");
        // Has to run before the decisions below, which depend on the content length found in the
        // headers.
        parse_headers(wp);
        // A spawn path reads its body itself; any other POST, a local one
        // too, is read here first.
        bool spawn = false;
        if ((wp->flags & WEBS_POST_REQUEST) && websCGISpawnCheckRequest(wp)) {
          wp->flags |= WEBS_LOCAL_REQUEST;
          spawn = true;
        }
        // A request that is not a POST goes to the handlers here even if it announced a body.
        if (!(wp->flags & WEBS_POST_REQUEST) || spawn || (wp->hasContentLength && wp->contentLength == 0)) {
          websUrlHandlerRequest(wp);
          return;
        }
        if (wp->contentLength > 0) {
          // The announced length is tested before any of the body is read. That is why the
          // WEBS_POST_CLEN case writes to the CGI stream without counting bytes.
          const long most = (wp->flags & WEBS_CGI_REQUEST) ? websGetCgiBodyMax() : WEBS_BODY_MAX;
          if (wp->contentLength > most) {
            websError(wp, 413, "Request body too large");
            return;
          }
          wp->state = WEBS_POST_CLEN;
        } else {
          wp->state = WEBS_POST;
        }
        // Reads on in the same event, because the start of the body may have arrived together with
        // the header.
        continue;
      }
    }

    switch (wp->state) {
      case WEBS_BEGIN:
        if (!request_line(wp, text)) {
          bfree(text);
          return;
        }
        wp->state = WEBS_HEADER;
        break;
      case WEBS_HEADER:
        // Line reading removed the line ends; a newline goes between lines, not before the first,
        // so that parse_headers can split them again.
        if (ringqLen(&wp->header) > 0) ringqPutc(&wp->header, '\n');
        ringqPutStr(&wp->header, text);
        break;
      case WEBS_POST:
        // One line per read event; the handlers run when the peer ends.
        if (wp->flags & WEBS_CGI_REQUEST) {
          // The extra 1 counts the newline that is written behind the line again, so "a=1" adds 4
          // bytes.
          wp->bodyBytes += len + 1;
          if (wp->bodyBytes > websGetCgiBodyMax()) {
            bfree(text);
            if (stream_open) websCGIStreamClose(wp, 0);
            websError(wp, 413, "Request body too large");
            return;
          }
          if (!stream_open) {
            websCGIStreamOpen(wp);
            stream_open = true;
          }
          websCGIStreamWrite(wp, text, len);
          websCGIStreamWrite(wp, "\n", 1);
        } else if (!add_body(wp, text, len, wp->flags & WEBS_POST_DATA)) {
          bfree(text);
          return;
        }
        // add_body sets this flag itself; the CGI branch does not pass through it.
        wp->flags |= WEBS_POST_DATA;
        bfree(text);
        if (stream_open) websCGIStreamClose(wp, 0);
        return;
      case WEBS_POST_CLEN:
        if (wp->flags & WEBS_CGI_REQUEST) {
          if (!stream_open) {
            websCGIStreamOpen(wp);
            stream_open = true;
          }
          websCGIStreamWrite(wp, text, len);
        } else if (!add_body(wp, text, len, false)) {
          bfree(text);
          return;
        }
        wp->flags |= WEBS_POST_DATA;
        // The field counts down the bytes still to come, so it no longer holds the announced
        // length when the handlers run.
        wp->contentLength -= len;
        if (wp->contentLength <= 0) {
          bfree(text);
          // The second argument is 1 here alone, where the announced body is complete; closes
          // between events pass 0. The stream is closed before the handlers run.
          if (stream_open) websCGIStreamClose(wp, 1);
          websUrlHandlerRequest(wp);
          return;
        }
        break;
      default:
        bfreeSafe(text);
        websError(wp, 404, "Bad state");
        return;
    }
    bfreeSafe(text);
  }
  // The stream stays open across the chunks of one event and is closed before waiting for the
  // next, which opens it again.
  if (stream_open) websCGIStreamClose(wp, 0);
}
