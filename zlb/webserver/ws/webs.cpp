// The HTTP server's state: the listener, the request records, the MIME and
// status tables, the request variables and the request fields.
#include "zlb/webserver/ws/webs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "zlb/webserver/ws/extensions.h"
#include "zlb/webserver/ws/handler.h"

// Keeps the state of an HTTP server and the table of its request records, from opening the port to
// freeing the last record. websOpenServer fills the MIME table, opens the handlers and starts
// listening. The socket layer then calls websAccept, which makes a record, puts it under a timer
// and registers socket_event, and that passes readiness on to websReadEvent or to the record's own
// write routine. Request variables sit in a symbol table per record, filled by websSetVar and
// websSetEnv. The shared state is used without locks, so calls must come from one thread.
websRec** webs = nullptr;
int websMax = 0;
int websMime = -1;

namespace {

int opens = 0;
char host_name[64] = "";
char server_address[64] = "";
char* host_url = nullptr;
char* address_url = nullptr;
int listen_port = 0;
int listen_sid = -1;
char realm[64] = "Kelvane";
char* cgi_path = nullptr;

// Each run of websSetEnv marks the query variables it sets, so that a
// repeated name joins the values of this run and not those of a run before.
long env_run = 0;

constexpr int VALUE_JOIN_MAX = 256;
constexpr int SOFTWARE_MAX = 192;

struct mime_entry {
  const char* ext;
  const char* type;
};
// The keys include the leading dot, so a lookup in websMime has to pass ".htm" and not "htm".
const mime_entry MIME_TYPES[] = {
    {".class", "application/java"}, {".jar", "application/java"},
    {".asp", "text/html"},          {".htm", "text/html"},
    {".html", "text/html"},         {".xml", "text/xml"},
    {".gif", "image/gif"},          {".jpg", "image/jpeg"},
    {".css", "text/css"},           {".txt", "text/plain"},
    {".js", "application/x-javascript"}, {".swf", "application/x-shockwave-flash"},
};

struct status_entry {
  int code;
  const char* text;
};
const status_entry STATUS_TEXTS[] = {
    {200, "Data follows"},
    {204, "No Content"},
    {301, "Redirect"},
    {302, "Redirect"},
    {304, "Use local copy"},
    {400, "Page not found"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Site or Page Not Found"},
    {405, "Access Denied"},
    {413, "Request body too large"},
    {500, "Web Error"},
    {501, "Not Implemented"},
    {503, "Site Temporarily Unavailable. Try again."},
};

// strncpy writes no terminator when the source fills the buffer, so the last byte is set by hand:
// a 64-byte buffer keeps at most 63 characters. Null is stored as an empty string, and size must
// be at least 1.
void copy_text(char* to, std::size_t size, const char* from) {
  std::strncpy(to, from ? from : "", size - 1);
  to[size - 1] = '\0';
}

// The old string is freed before the new one is copied, so value must not point into the field
// being replaced. A null value leaves the field null.
void replace(char*& field, const char* value) {
  bfreeSafe(field);
  field = value ? bstrdup(value) : nullptr;
}

// Port 80 is the HTTP default and is left out: a host "unit" gives "unit" on port 80 and
// "unit:8080" on port 8080. The strings are built from the names as they stand now, so a later
// websSetHost or websSetIpaddr does not reach them until the next websOpenListen.
void rebuild_urls() {
  bfreeSafe(host_url);
  bfreeSafe(address_url);
  if (listen_port == 80) {
    host_url = bstrdup(host_name);
    address_url = bstrdup(server_address);
  } else {
    fmtAlloc(&host_url, 256, "%s:%d", host_name, listen_port);
    fmtAlloc(&address_url, 256, "%s:%d", server_address, listen_port);
  }
}

// The connection's event routine.
void socket_event(int, int events, void* data) {
  websRec* wp = static_cast<websRec*>(data);
  if (!websValid(wp)) return;
  if (events & SOCKET_READABLE) websReadEvent(wp);
  // websReadEvent may finish the request and free the record, so its validity is checked again
  // before wp is dereferenced for the write.
  if ((events & SOCKET_WRITABLE) && websValid(wp) && wp->writeRoutine != nullptr) wp->writeRoutine(wp);
}

}  // namespace

// --- server ------------------------------------------------------------------

int websOpenServer(const char* address, int port, int retries) {
  // Opens are counted: the first call does the work, and a later one ignores its arguments and
  // returns the port already in use.
  if (opens++ > 0) return listen_port;
  websMime = symOpen(256);
  for (const auto& m : MIME_TYPES) symEnter(websMime, m.ext, valueString(m.type, 1), 0);
  websUrlHandlerOpen();
  websFormOpen();
  return websOpenListen(address, port, retries);
}

int websOpenListen(const char* address, int port, int retries) {
  int sid = -1, i;
  for (i = 0; i <= retries; ++i) {
    // Tries retries + 1 ports in a row: port 80 with 2 retries means 80, 81 and 82. The break
    // leaves i at the offset that worked, which listen_port is computed from below.
    sid = socketOpenConnection(address, port + i, websAccept, 0);
    if (sid >= 0) break;
  }
  if (sid < 0) {
    error(__FILE__, __LINE__, E_USER, "Couldn't open a socket on ports %d - %d", port, port + retries);
    return -1;
  }
  listen_sid = sid;
  listen_port = port + i;
  rebuild_urls();
  trace(0, "webs: Listening for HTTP requests at address %s for host %s\n", address_url, host_name);
  return listen_port;
}

void websCloseListen() {
  if (listen_sid >= 0) {
    socketCloseConnection(listen_sid);
    listen_sid = -1;
  }
  bfreeSafe(host_url);
  bfreeSafe(address_url);
  // The getters test these pointers and fall back to the bare host name and address, so they must
  // be null once freed. listen_port keeps its last value.
  host_url = address_url = nullptr;
}

void websCloseServer() {
  // Only the close that matches the first open goes on: after two opens, the first close brings
  // the count to 1 and returns. Extra closes leave the count at 0.
  if (opens <= 0 || --opens > 0) return;
  // The listener goes first, so that no new connection adds a record while the existing ones are
  // being freed.
  websCloseListen();
  for (int i = websMax - 1; i >= 0; --i) {
    // websFree can lower websMax and change the table through hFree, so the bounds and the slot
    // are tested afresh on each pass. Counting down keeps the indexes still to visit unaffected by
    // a shorter table.
    if (webs == nullptr || i >= websMax || webs[i] == nullptr) continue;
    websRec* wp = webs[i];
    socketCloseConnection(wp->sid);
    websFree(wp);
  }
  symClose(websMime);
  websMime = -1;
  websFormClose();
  websUrlHandlerClose();
}

void websSetHost(const char* name) { copy_text(host_name, sizeof(host_name), name); }
void websSetIpaddr(const char* address) { copy_text(server_address, sizeof(server_address), address); }

// The next websOpenListen rebuilds this URL and websCloseListen drops it, so a custom one has to
// be set after the listener is open.
void websSetHostUrl(const char* url) {
  bfreeSafe(host_url);
  host_url = bstrdup(url);
}

const char* websGetHost() { return host_name; }
const char* websGetHostUrl() { return host_url ? host_url : host_name; }
const char* websGetIpaddrUrl() { return address_url ? address_url : server_address; }
int websGetPort() { return listen_port; }
void websSetRealm(const char* r) { copy_text(realm, sizeof(realm), r); }
const char* websGetRealm() { return realm; }

void websSetCgiPath(const char* prefix) {
  bfreeSafe(cgi_path);
  cgi_path = prefix ? bstrdup(prefix) : nullptr;
}

const char* websGetCgiPath() { return cgi_path; }

const char* websErrorMsg(int code) {
  for (const auto& s : STATUS_TEXTS)
    if (s.code == code) return s.text;
  // An unlisted code gives an empty string, never null, so the result can be printed directly.
  return "";
}

// --- connection and record ---------------------------------------------------

int websAlloc(int sid) {
  const int id = hAllocEntry(reinterpret_cast<void***>(&webs), &websMax, sizeof(websRec));
  if (id < 0) return -1;
  websRec* wp = webs[id];
  wp->state = WEBS_BEGIN;
  // -1 means "none" for handles here, since 0 counts as a valid one. These marks are set before
  // anything below can fail, because websFree tests timeout and cgiVars to decide what to release.
  wp->timeout = -1;
  wp->docFd = -1;
  wp->docOffset = 0;
  wp->docEntry = nullptr;
  wp->sid = sid;
  wp->id = id;
  wp->listenSid = -1;
  wp->cgiVars = -1;
  // If ringqOpen fails, symOpen is not called and cgiVars stays -1, so websFree skips the symbol
  // table.
  if (ringqOpen(&wp->header, 512, 5120) < 0 || (wp->cgiVars = symOpen(64)) < 0) {
    websFree(wp);
    return -1;
  }
  return id;
}

// Releases what the record owns but does not close its socket; websCloseServer closes that just
// before calling this. Null is accepted.
void websFree(websRec* wp) {
  if (wp == nullptr) return;
  // A record never outlives its timer.
  websTimeoutCancel(wp);
  // An input file no CGI call took over (the body was cut or refused) goes
  // with its request.
  if (wp->cgiStdin != nullptr) ::unlink(wp->cgiStdin);
  // The strings go after the unlink above, which still needs the path in cgiStdin. Each pointer is
  // cleared because the record is handed on to websCGIStreamCleanup afterwards.
  for (char** field : {&wp->webDir, &wp->path, &wp->url, &wp->host, &wp->localPath, &wp->query,
                       &wp->decodedQuery, &wp->authType, &wp->password, &wp->userName, &wp->cookie,
                       &wp->userAgent, &wp->protocol, &wp->protocolVersion, &wp->cgiStdin, &wp->digestRealm,
                       &wp->digestNonce, &wp->digestResponse, &wp->digestUri, &wp->digestOpaque, &wp->digestNc,
                       &wp->digestCnonce, &wp->digestQop}) {
    bfreeSafe(*field);
    *field = nullptr;
  }
  websCGIStreamCleanup(wp);
  if (wp->tls != nullptr) websSSLFree(wp->tls);
  wp->tls = nullptr;
  if (wp->cgiVars >= 0) symClose(wp->cgiVars);
  ringqClose(&wp->header);
  const int id = wp->id;
  // The slot is given up only if it still holds this very record, and before the memory goes, so
  // websValid no longer finds wp. hFree returns the new table limit.
  if (webs != nullptr && id >= 0 && id < websMax && webs[id] == wp) websMax = hFree(reinterpret_cast<void***>(&webs), id);
  bfree(wp);
}

// Compares exact text without resolving names. peer must not be null.
int websIsLocalPeer(const char* peer) {
  return std::strcmp(peer, "127.0.0.1") == 0 || std::strcmp(peer, server_address) == 0 ||
         std::strcmp(peer, host_name) == 0;
}

// Compares addresses only and never reads through wp, so it can be asked about a pointer whose
// record has already been freed.
int websValid(websRec* wp) {
  if (wp == nullptr || webs == nullptr) return 0;
  for (int i = 0; i < websMax; ++i)
    if (webs[i] == wp) return 1;
  return 0;
}

// On failure the record is freed and -1 returned, while the socket itself is left to the caller.
int websAccept(int sid, char* peer, int, int listenSid) {
  const int id = websAlloc(sid);
  if (id < 0) return -1;
  websRec* wp = webs[id];
  wp->listenSid = listenSid;
  copy_text(wp->peerAddr, sizeof(wp->peerAddr), peer);
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  if (::getsockname(socketGetHandle(sid), reinterpret_cast<sockaddr*>(&local), &len) < 0) {
    websFree(wp);
    return -1;
  }
  // localAddr later becomes SERVER_ADDR, the address this connection actually reached. For a
  // socket that is not IPv4 it stays empty.
  if (local.sin_family != AF_INET || ::inet_ntop(AF_INET, &local.sin_addr, wp->localAddr, sizeof(wp->localAddr)) == nullptr)
    wp->localAddr[0] = '\0';
  if (websIsLocalPeer(wp->peerAddr)) wp->flags |= WEBS_LOCAL_REQUEST;
  // Without its timer a connection could be held for ever: refused.
  wp->timeout = websSchedCallBack(WEBS_TIMEOUT_MS, websTimeout, wp);
  if (wp->timeout < 0) {
    websFree(wp);
    return -1;
  }
  // Registered last, so that no event meets a record without its addresses, flags or timer.
  socketCreateHandler(sid, SOCKET_READABLE, socket_event, wp);
  websSetTimeMark(wp);
  trace(8, "webs: accept http request from %s\n", wp->peerAddr);
  return 0;
}

void websSetTimeMark(websRec* wp) { wp->timestamp = emfNowMs(); }

void websTimeoutCancel(websRec* wp) {
  if (wp->timeout >= 0) {
    websUnschedCallBack(wp->timeout);
    wp->timeout = -1;
  }
}

// The routine is stored before the handler is registered, because socket_event calls whatever
// writeRoutine holds once the socket is writable.
void websSetRequestSocketHandler(websRec* wp, int mask, websWriteRoutine routine) {
  wp->writeRoutine = routine;
  socketCreateHandler(wp->sid, mask, socket_event, wp);
  // A connection takes output until its send buffer is full: the routine
  // runs on the next pass without waiting for a poll to say so.
  if (socket_t* sp = socketPtr(wp->sid)) sp->events |= mask & SOCKET_WRITABLE;
}

// --- variables ---------------------------------------------------------------

void websSetVar(websRec* wp, const char* name, const char* value) {
  value_t v = valueString(value ? value : "", 1);
  if (symEnter(wp->cgiVars, name, v, 0) == nullptr) valueFree(&v);
}

// The default is for a missing variable only; one that exists without a usable string gives "".
// The result points into the table, so do not keep it past a change to that variable.
const char* websGetVar(websRec* wp, const char* name, const char* defaultValue) {
  sym_t* s = symLookup(wp->cgiVars, name);
  if (s == nullptr) return defaultValue;
  if (s->content.valid && s->content.type == VALUE_STRING && s->content.payload.string) return s->content.payload.string;
  return "";
}

int websTestVar(websRec* wp, const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  return symLookup(wp->cgiVars, name) != nullptr ? 1 : 0;
}

int websCompareVar(websRec* wp, const char* name, const char* value) {
  // The odd default keeps a missing variable from matching an empty value: comparing an unset name
  // with "" gives 0, while a name set to "" gives 1.
  return std::strcmp(websGetVar(wp, name, " __UNDEF__ "), value ? value : "") == 0 ? 1 : 0;
}

void websDeleteVar(websRec* wp, const char* name) { symDelete(wp->cgiVars, name); }

void websSetEnv(websRec* wp) {
  const long run = ++env_run;
  char number[16];
  websSetVar(wp, "QUERY_STRING", wp->query);
  websSetVar(wp, "GATEWAY_INTERFACE", "CGI/1.1");
  websSetVar(wp, "SERVER_HOST", host_name);
  websSetVar(wp, "SERVER_NAME", host_name);
  websSetVar(wp, "SERVER_URL", websGetHostUrl());
  websSetVar(wp, "REMOTE_HOST", wp->peerAddr);
  websSetVar(wp, "REMOTE_ADDR", wp->peerAddr);
  websSetVar(wp, "PATH_INFO", wp->path);
  fmtStatic(number, sizeof(number), "%d", listen_port);
  websSetVar(wp, "SERVER_PORT", number);
  websSetVar(wp, "SERVER_ADDR", wp->localAddr);
  char* software = nullptr;
  fmtAlloc(&software, SOFTWARE_MAX, "%s/%s", WEBS_NAME, WEBS_VERSION);
  websSetVar(wp, "SERVER_SOFTWARE", software);
  bfreeSafe(software);
  websSetVar(wp, "SERVER_PROTOCOL", wp->protocolVersion);
  websSetVar(wp, "SESSION_SECURE", (wp->flags & WEBS_SECURE) ? "1" : "0");

  // strtok_r and the decoding write into their buffer, so they work on this copy and wp->query
  // stays as sent.
  replace(wp->decodedQuery, wp->query ? wp->query : "");
  if (wp->decodedQuery == nullptr) return;
  char* save = nullptr;
  for (char* piece = strtok_r(wp->decodedQuery, "&", &save); piece != nullptr; piece = strtok_r(nullptr, "&", &save)) {
    char* value = std::strchr(piece, '=');
    if (value != nullptr)
      *value++ = '\0';
    else
      value = piece + std::strlen(piece);
    // Decoding comes after the split, so an encoded separator stays inside its value: "a=x%26y"
    // sets a to "x&y" and does not start a second variable.
    websDecodeUrl(piece, piece, static_cast<int>(std::strlen(piece)));
    websDecodeUrl(value, value, static_cast<int>(std::strlen(value)));
    // A piece without a name, such as "=5", is dropped.
    if (*piece == '\0') continue;
    sym_t* s = symLookup(wp->cgiVars, piece);
    // "a=1&a=2" gives "1 2". When the request runs again the old mark differs from run, so a
    // starts over at "1" instead of growing to "1 2 1 2". A query name equal to one set by
    // websSetVar is appended after that value.
    if (s != nullptr && (s->arg == 0 || s->arg == run) && s->content.valid && s->content.type == VALUE_STRING) {
      char* joined = nullptr;
      fmtAlloc(&joined, VALUE_JOIN_MAX, "%s %s", s->content.payload.string, value);
      value_t v = valueString(joined, 0);
      // The value takes over the joined buffer, which is why nothing here frees joined by itself.
      v.owned = 1;
      if (symEnter(wp->cgiVars, piece, v, run) == nullptr) valueFree(&v);
    } else {
      value_t v = valueString(value, 1);
      if (symEnter(wp->cgiVars, piece, v, run) == nullptr) valueFree(&v);
    }
  }
}

// --- request fields ----------------------------------------------------------

void websSetRequestPath(websRec* wp, const char* dir, const char* path) {
  if (dir != nullptr) replace(wp->webDir, dir);
  if (path != nullptr) {
    replace(wp->path, path);
    websSetVar(wp, "PATH_INFO", path);
  }
}

void websSetRequestLpath(websRec* wp, const char* path) {
  replace(wp->localPath, path);
  websSetVar(wp, "PATH_TRANSLATED", path);
}

const char* websGetRequestPath(websRec* wp) { return wp->path ? wp->path : ""; }
// Unlike the path and directory getters, this one returns null when no local path is set.
const char* websGetRequestLpath(websRec* wp) { return wp->localPath; }
const char* websGetRequestDir(websRec* wp) { return wp->webDir ? wp->webDir : ""; }
const char* websGetRequestType(websRec* wp) { return wp->mimeType; }
const char* websGetRequestIpaddr(websRec* wp) { return wp->peerAddr; }
const char* websGetRequestUserName(websRec* wp) { return wp->userName; }
const char* websGetRequestPassword(websRec* wp) { return wp->password; }
int websGetRequestFlags(websRec* wp) { return wp->flags; }
// Replaces the whole word. To add a flag, start from websGetRequestFlags, or marks such as
// WEBS_LOCAL_REQUEST from websAccept are lost.
void websSetRequestFlags(websRec* wp, int flags) { wp->flags = flags; }
int websGetRequestBytes(websRec* wp) { return wp->bytesToSend; }
void websSetRequestBytes(websRec* wp, int bytes) { wp->bytesToSend = bytes; }
int websGetRequestWritten(websRec* wp) { return wp->bytesSent; }
void websSetRequestWritten(websRec* wp, int written) { wp->bytesSent = written; }
