// The engine's HTTP server side: the listening port, one request record per
// connection, the reading of the request line, headers and body as socket
// events arrive, the request variables, and the response functions every
// handler answers with. Each connection carries one request and is closed
// when the request is done.
#pragma once

#include <sys/stat.h>

#include <ctime>

#include "zlb/webserver/ws/runtime.h"
#include "zlb/webserver/ws/socket.h"

// The engine's name and version: the Server header, SERVER_SOFTWARE and the
// first realm.
inline constexpr const char* WEBS_NAME = "Kelvane";
inline constexpr const char* WEBS_VERSION = "1.0";

// Request states.
inline constexpr int WEBS_BEGIN = 1;        // reading the request line
inline constexpr int WEBS_HEADER = 2;       // reading header lines
inline constexpr int WEBS_POST = 4;         // reading a POST body without a length
inline constexpr int WEBS_POST_CLEN = 8;    // reading a POST body of known length
inline constexpr int WEBS_PROCESSING = 16;  // handlers running
inline constexpr int WEBS_RERUN = 32;       // waiting to run the handlers again

// Request flags.
inline constexpr int WEBS_KEEP_ALIVE = 0x2;  // never set
inline constexpr int WEBS_COOKIE = 0x8;
inline constexpr int WEBS_IF_MODIFIED = 0x10;
inline constexpr int WEBS_POST_REQUEST = 0x20;
inline constexpr int WEBS_LOCAL_REQUEST = 0x40;  // local peer, or a spawn path
inline constexpr int WEBS_ASP = 0x100;
inline constexpr int WEBS_HEAD_REQUEST = 0x200;
inline constexpr int WEBS_CLEN = 0x400;
inline constexpr int WEBS_POST_DATA = 0x2000;
inline constexpr int WEBS_CGI_REQUEST = 0x4000;
inline constexpr int WEBS_SECURE = 0x8000;
inline constexpr int WEBS_AUTH_BASIC = 0x10000;
inline constexpr int WEBS_AUTH_DIGEST = 0x20000;
inline constexpr int WEBS_HEADER_DONE = 0x40000;
inline constexpr int WEBS_HANDSHAKE_DONE = 0x80000;
// The Digest challenge of a 401 says stale="TRUE": the nonce given was not
// (or no longer) one of ours, so the client asks again with the new one.
inline constexpr int WEBS_AUTH_STALE = 0x100000;

// Limits: request and header lines, the body gathered into the query, the
// idle time of a connection and the re-runs of a rescheduled request.
inline constexpr int WEBS_LINE_MAX = SOCKET_LINE_MAX - 1;
inline constexpr int WEBS_BODY_MAX = 64 * 1024;
inline constexpr int WEBS_TIMEOUT_MS = 60000;
inline constexpr int WEBS_MAX_RERUNS = 30;

struct websRec;
using websWriteRoutine = void (*)(websRec* wp);

struct websRec {
  ringq header;           // the header lines, joined by line feeds
  time_t since;           // If-Modified-Since
  int cgiVars;            // symbol table of the request variables
  long timestamp;         // last activity, milliseconds of the monotonic clock
  int timeout;            // timer id, -1 when none
  char peerAddr[32];
  char localAddr[32];
  char mimeType[64];
  char* webDir;
  char* path;             // decoded once, canonical (websCanonicalPath)
  char* url;              // as the request line gave it
  char* host;
  char* localPath;
  char* query;            // as sent; decoded per variable by websSetEnv
  char* decodedQuery;
  char* authType;
  char* password;
  char* userName;
  char* cookie;
  char* userAgent;
  char* protocol;
  char* protocolVersion;
  int sid;
  int listenSid;
  int port;
  int state;
  int flags;
  int contentLength;      // still to read
  int id;
  char* cgiStdin;
  int docFd;
  long long docOffset;    // where the next read of the document starts
  void* docEntry;         // the open-file cache's entry docFd belongs to, or null
  int bytesToSend;
  int bytesSent;
  websWriteRoutine writeRoutine;
  int reruns;
  void* stream;           // owned by the streaming hooks
  char* digestRealm;
  char* digestNonce;
  char* digestResponse;
  char* digestUri;
  char* digestOpaque;
  char* digestNc;
  char* digestCnonce;
  char* digestQop;
  void* tls;              // owned by the HTTPS extension
  // Internal: whether a Content-Length header came, and the body bytes
  // added to the query so far.
  int hasContentLength;
  int bodyBytes;
};

extern websRec** webs;
extern int websMax;
extern int websMime;  // symbol table: extension to MIME type

// --- server ------------------------------------------------------------------

int websOpenServer(const char* address, int port, int retries);
int websOpenListen(const char* address, int port, int retries);
void websCloseListen();
void websCloseServer();
void websSetHost(const char* name);
void websSetIpaddr(const char* address);
void websSetHostUrl(const char* url);
const char* websGetHost();
const char* websGetHostUrl();
const char* websGetIpaddrUrl();
int websGetPort();
void websSetRealm(const char* realm);
const char* websGetRealm();

// --- connection and record ---------------------------------------------------

int websAccept(int sid, char* peer, int port, int listenSid);
int websAlloc(int sid);
void websFree(websRec* wp);
int websValid(websRec* wp);
// The peer is the unit itself: 127.0.0.1, the server's address or its name.
int websIsLocalPeer(const char* peer);
void websReadEvent(websRec* wp);
void websTimeout(void* arg, int id);
void websTimeoutCancel(websRec* wp);
void websSetTimeMark(websRec* wp);

// --- responses ---------------------------------------------------------------

int websWrite(websRec* wp, const char* format, ...) __attribute__((format(printf, 2, 3)));
int websWriteBlock(websRec* wp, const char* data, int n);
int websWriteDataNonBlock(websRec* wp, const char* data, int n);
void websResponse(websRec* wp, int code, const char* message, const char* redirect);
void websError(websRec* wp, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
void websRedirect(websRec* wp, const char* url);
void websDone(websRec* wp, int code);
void websSetRequestSocketHandler(websRec* wp, int mask, websWriteRoutine routine);
char* websGetDateString(const struct stat* st);
const char* websErrorMsg(int code);

// --- variables ---------------------------------------------------------------

void websSetVar(websRec* wp, const char* name, const char* value);
const char* websGetVar(websRec* wp, const char* name, const char* defaultValue);
int websTestVar(websRec* wp, const char* name);
int websCompareVar(websRec* wp, const char* name, const char* value);
void websDeleteVar(websRec* wp, const char* name);
void websSetEnv(websRec* wp);

// --- request fields ----------------------------------------------------------

void websSetRequestPath(websRec* wp, const char* dir, const char* path);
void websSetRequestLpath(websRec* wp, const char* path);
const char* websGetRequestPath(websRec* wp);
const char* websGetRequestLpath(websRec* wp);
const char* websGetRequestDir(websRec* wp);
const char* websGetRequestType(websRec* wp);
const char* websGetRequestIpaddr(websRec* wp);
const char* websGetRequestUserName(websRec* wp);
const char* websGetRequestPassword(websRec* wp);
int websGetRequestFlags(websRec* wp);
void websSetRequestFlags(websRec* wp, int flags);
int websGetRequestBytes(websRec* wp);
void websSetRequestBytes(websRec* wp, int bytes);
int websGetRequestWritten(websRec* wp);
void websSetRequestWritten(websRec* wp, int written);

// --- URLs --------------------------------------------------------------------

void websDecodeUrl(char* decoded, const char* url, int length);
// Splits a request target into its parts, all pointing into one allocated
// buffer that the caller frees. The part ahead of the query is URL-decoded;
// the query and tag are left as sent (websSetEnv decodes each variable
// once). 0, or -1 when memory runs out.
int websUrlParse(const char* url, char** buffer, char** host, char** path, char** port, char** query,
                 char** protocol, char** tag, char** extension);
int websUrlType(const char* url, char* buffer, int size);
// The one form of a decoded path that every handler sees: '\' becomes '/',
// runs of '/' become one, "." segments go and ".." drops the segment before
// it (nothing at the top); a trailing '/' stays. Written to out, which holds
// strlen(path) + 2 bytes. -1 when no segment is left of a path other than
// "/" (so "/.." and "/a/.." are refused) or when it has over 64 segments.
int websCanonicalPath(const char* path, char* out);

// --- If-Modified-Since dates -------------------------------------------------

// Seconds since 1970 of an HTTP date (time zones ignored); 0 when it is no
// date, -1 when a part cannot be read.
time_t websDateParse(const char* text);
long FixedFromGregorian(int month, int day, int year);
int GregorianLeapYearP(int year);
int GregorianYearFromFixed(long fixed);
long GregorianDateDifference(int month1, int day1, int year1, int month2, int day2, int year2);
