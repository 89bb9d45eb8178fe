// Request targets: URL decoding, the split into host, port, path, query, tag
// and extension, the canonical path and the MIME type of a URL.
#include <cstring>

#include "zlb/webserver/ws/webs.h"

namespace {

constexpr int MAX_SEGMENTS = 64;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies n bytes to p and ends them; the place behind.
char* put(char* p, const char* s, std::size_t n) {
  std::memcpy(p, s, n);
  p[n] = '\0';
  return p + n + 1;
}

}  // namespace

void websDecodeUrl(char* decoded, const char* url, int length) {
  char* out = decoded;
  const char* in = url;
  const char* end = url + length;
  while (in < end && *in) {
    if (*in == '+') {
      *out++ = ' ';
      ++in;
    } else if (*in == '%' && end - in >= 3 && hex_value(in[1]) >= 0 && hex_value(in[2]) >= 0) {
      *out++ = static_cast<char>(hex_value(in[1]) * 16 + hex_value(in[2]));
      in += 3;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

int websUrlParse(const char* url, char** pbuf, char** phost, char** ppath, char** pport, char** pquery,
                 char** pproto, char** ptag, char** pext) {
  const std::size_t len = std::strlen(url);
  // Room for the decoded target, the query, the tag, a host copy, the
  // port text and the defaults, each with its NUL.
  char* buf = static_cast<char*>(balloc(static_cast<int>(4 * len + 64)));
  if (buf == nullptr) return -1;
  const std::size_t target_len = std::strcspn(url, "?#");
  char* p = buf;

  char* decoded = p;
  websDecodeUrl(decoded, url, static_cast<int>(target_len));
  p += std::strlen(decoded) + 1;

  char* query = p;
  char* tag;
  if (url[target_len] == '?') {
    const char* q = url + target_len + 1;
    const std::size_t qlen = std::strcspn(q, "#");
    p = put(p, q, qlen);
    tag = p;
    p = q[qlen] == '#' ? put(p, q + qlen + 1, std::strlen(q + qlen + 1)) : put(p, "", 0);
  } else {
    p = put(p, "", 0);
    tag = p;
    p = url[target_len] == '#' ? put(p, url + target_len + 1, std::strlen(url + target_len + 1)) : put(p, "", 0);
  }

  char* proto = p;
  p = put(p, "http", 4);
  char* host = p;
  p = put(p, "localhost", 9);
  char* port = p;
  p += fmtStatic(p, 11, "%d", websGetPort()) + 1;
  char* path = decoded;

  if (std::strncmp(decoded, "http://", 7) == 0) {
    char* h = decoded + 7;
    const std::size_t hlen = std::strcspn(h, "/");
    const std::size_t name_len = std::strcspn(h, ":/");
    if (h[hlen] == '/') {
      host = p;
      p = put(p, h, name_len);
      if (name_len < hlen) {
        port = p;
        p = put(p, h + name_len + 1, hlen - name_len - 1);
      }
      path = h + hlen;
    } else {
      // No path: the host is the rest of the URL.
      if (name_len < hlen) {
        port = h + name_len + 1;
        h[name_len] = '\0';
      }
      host = h;
      path = p;
      p = put(p, "/", 1);
    }
  }

  char* ext = p;
  p = put(p, ".htm", 4);
  if (pext != nullptr) {
    // From the last '.' up to a '/' or '\' that only separators follow;
    // those trailing separators are cut from the path.
    char* dot = std::strrchr(path, '.');
    if (dot != nullptr) {
      char* sep = dot + std::strcspn(dot, "/\\");
      if (sep[std::strspn(sep, "/\\")] == '\0') {
        ext = p;
        p = put(p, dot, static_cast<std::size_t>(sep - dot));
        *sep = '\0';
      }
    }
    *pext = ext;
  }
  *pbuf = buf;
  if (phost) *phost = host;
  if (ppath) *ppath = path;
  if (pport) *pport = port;
  if (pquery) *pquery = query;
  if (pproto) *pproto = proto;
  if (ptag) *ptag = tag;
  return 0;
}

int websCanonicalPath(const char* path, char* out) {
  // Segment starts and lengths of the kept segments.
  const char* starts[MAX_SEGMENTS];
  int lengths[MAX_SEGMENTS];
  int kept = 0;
  bool trailing = false;
  bool only_root = true;  // nothing but separators
  const char* p = path;
  for (;;) {
    while (*p == '/' || *p == '\\') ++p;
    if (*p == '\0') break;
    only_root = false;
    const char* s = p;
    while (*p && *p != '/' && *p != '\\') ++p;
    const int n = static_cast<int>(p - s);
    trailing = *p != '\0';
    if (n == 1 && s[0] == '.') {
      trailing = true;
    } else if (n == 2 && s[0] == '.' && s[1] == '.') {
      if (kept > 0) --kept;
      trailing = true;
    } else {
      if (kept == MAX_SEGMENTS) return -1;
      starts[kept] = s;
      lengths[kept] = n;
      ++kept;
    }
  }
  if (kept == 0 && !only_root) return -1;
  char* o = out;
  *o++ = '/';
  for (int i = 0; i < kept; ++i) {
    if (i > 0) *o++ = '/';
    std::memcpy(o, starts[i], static_cast<std::size_t>(lengths[i]));
    o += lengths[i];
  }
  if (trailing && kept > 0) *o++ = '/';
  *o = '\0';
  return 0;
}

int websUrlType(const char* url, char* buffer, int size) {
  if (buffer == nullptr || size < 1) return -1;
  const char* type = "text/plain";
  char* buf = nullptr;
  char* ext = nullptr;
  if (url != nullptr && *url && websUrlParse(url, &buf, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &ext) == 0) {
    strlower(ext);
    if (sym_t* s = symLookup(websMime, ext); s != nullptr && s->content.type == VALUE_STRING)
      type = s->content.payload.string;
  }
  std::strncpy(buffer, type, static_cast<std::size_t>(size));
  buffer[size - 1] = '\0';
  bfreeSafe(buf);
  return 0;
}
