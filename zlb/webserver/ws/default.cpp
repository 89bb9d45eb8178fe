// The default handler: files from the web root, with the redirect of a
// directory to its default page, If-Modified-Since and the hand-over of
// ".asp" pages; the URL validation that keeps requests inside the web root;
// and the document access it reads files through, with the small cache of
// open files that spares each request an open and a close.
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zlb/webserver/ws/extensions.h"
#include "zlb/webserver/ws/handler.h"

namespace {

char* default_dir = nullptr;
char* default_page = nullptr;

constexpr int WRITE_PIECE = 16384;
// Bytes one sendfile call may move: the socket takes less.
constexpr std::size_t SEND_MAX = 1 << 30;
// A rest of a file this short goes in one read and one send.
constexpr int SHORT_FILE = 16384;
constexpr int REDIRECT_PATH_MAX = 4176;

void strip_one_separator(char* s) {
  const std::size_t n = s ? std::strlen(s) : 0;
  if (n > 0 && (s[n - 1] == '/' || s[n - 1] == '\\')) s[n - 1] = '\0';
}

enum class sent { more, done, failed, by_reads };

// sendfile has no MSG_NOSIGNAL: SIGPIPE is held for this thread while it
// runs, and one it raised at a peer gone is taken before it is let through.
class sigpipe_held {
 public:
  sigpipe_held() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~sigpipe_held() {
    // Held already by the thread: what is pending stays its own.
    if (raised_ && sigismember(&old_, SIGPIPE) != 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  sigpipe_held(const sigpipe_held&) = delete;
  sigpipe_held& operator=(const sigpipe_held&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_, old_;
  bool raised_ = false;
};

// The rest of a short file in one read, sent after the header still queued
// in the same call, without the signal mask sendfile needs.
sent send_short(websRec* wp, int& written, int rest) {
  char block[SHORT_FILE];
  const int got = websPageReadData(wp, block, rest);
  if (got < 0) return sent::failed;
  if (got == 0) return sent::done;
  const int taken = socketSendAfterQueued(wp->sid, block, got);
  if (taken < 0) return sent::failed;
  written += taken;
  // What the socket did not take is read again next time.
  if (taken < got) {
    websPageSeek(wp, taken - got);
    return sent::more;
  }
  return written >= websGetRequestBytes(wp) ? sent::done : sent::more;
}

// A plain connection: the kernel moves the file to the socket, as much as
// the socket takes; the header queued ahead goes first. by_reads when the
// file is of a kind the kernel can't send from.
sent send_file(websRec* wp, int& written) {
  // The length the header gave ends the file; without one, its end does.
  const int length = websGetRequestBytes(wp);
  if (length > written && length - written <= SHORT_FILE) return send_short(wp, written, length - written);
  if (socketFlush(wp->sid) < 0) return sent::failed;
  if (socketOutputPending(wp->sid) > 0) return sent::more;
  const int fd = socketGetHandle(wp->sid);
  sigpipe_held held;
  for (;;) {
    off_t offset = static_cast<off_t>(wp->docOffset);
    const ssize_t n = ::sendfile(fd, wp->docFd, &offset, length > 0 ? static_cast<std::size_t>(length - written) : SEND_MAX);
    if (n > 0) {
      wp->docOffset = offset;
      written += static_cast<int>(n);
      if (socket_t* sp = socketPtr(wp->sid)) sp->lastIoMs = emfNowMs();
      if (length > 0 && written >= length) return sent::done;
      continue;
    }
    if (n == 0) return sent::done;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return sent::more;
    if (errno == EPIPE) held.raised();
    return (errno == EINVAL || errno == ENOSYS) && written == websGetRequestWritten(wp) ? sent::by_reads : sent::failed;
  }
}

// Sends the file on writable events, as far as the connection takes it.
// Through the socket's queue (HTTPS, or a file the kernel can't send from):
// blocks read from the file, and what the connection does not take is read
// again next time.
void write_event(websRec* wp) {
  websSetTimeMark(wp);
  if (wp->flags & WEBS_ASP) return;
  int written = websGetRequestWritten(wp);
  sent result = sent::by_reads;
  if (!(wp->flags & WEBS_SECURE)) result = send_file(wp, written);
  if (result == sent::by_reads) {
    char* buf = static_cast<char*>(balloc(WRITE_PIECE));
    if (buf == nullptr) {
      websError(wp, 200, "Can't get memory");
      return;
    }
    for (;;) {
      const int len = websPageReadData(wp, buf, WRITE_PIECE);
      if (len == 0) {
        result = sent::done;
        break;
      }
      if (len < 0) {
        result = sent::failed;
        break;
      }
      const int taken = websWriteDataNonBlock(wp, buf, len);
      if (taken < 0) {
        result = sent::failed;
        break;
      }
      written += taken;
      if (taken < len) {
        websPageSeek(wp, taken - len);
        result = sent::more;
        break;
      }
    }
    bfree(buf);
  }
  if (result == sent::done) written = websGetRequestBytes(wp);
  websSetRequestWritten(wp, written);
  if (result != sent::more) websDone(wp, 200);
}

}  // namespace

namespace {

// A file of the web root kept open across requests, with the status it was
// opened with. A request reads it at offsets of its own (pread, sendfile
// with an offset), so requests in flight share the descriptor. Each open
// checks the path's status first: another file in its place, or a change
// of the file's status (its change time: a write, a chmod), opens it anew.
struct open_file {
  std::string path;
  int fd = -1;
  struct stat status {};
  unsigned users = 0;            // requests reading it now
  bool stale = false;            // replaced: closed when its last user is done
  unsigned long long used = 0;   // when it was last opened, for eviction
};

constexpr std::size_t OPEN_FILES = 16;

std::mutex& files_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<std::unique_ptr<open_file>>& files() {
  static auto* v = new std::vector<std::unique_ptr<open_file>>;
  return *v;
}
unsigned long long opens = 0;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Under the lock: the entry out of the list, its descriptor closed.
void drop(std::size_t i) {
  auto& list = files();
  ::close(list[i]->fd);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
}

// Under the lock: the path's entry is stale (closed now when unused).
void forget(const char* path) {
  auto& list = files();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i]->stale || list[i]->path != path) continue;
    if (list[i]->users == 0)
      drop(i);
    else
      list[i]->stale = true;
    return;
  }
}

// A regular file opened read-only through the cache: its descriptor, or -1
// with errno set (as open sets it).
int open_cached(websRec* wp, const char* path) {
  struct stat now;
  const bool exists = ::stat(path, &now) == 0;
  std::lock_guard<std::mutex> g(files_lock());
  auto& list = files();
  if (exists && S_ISREG(now.st_mode)) {
    for (auto& f : list) {
      if (f->stale || f->path != path) continue;
      if (!same_file(f->status, now)) break;
      f->status = now;  // size and times as they are now
      ++f->users;
      f->used = ++opens;
      wp->docEntry = f.get();
      return f->fd;
    }
  }
  forget(path);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return fd;  // not kept
  if (list.size() >= OPEN_FILES) {
    std::size_t oldest = list.size();
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i]->users == 0 && (oldest == list.size() || list[i]->used < list[oldest]->used)) oldest = i;
    if (oldest == list.size()) return fd;  // all in use: this one is not kept
    drop(oldest);
  }
  auto f = std::make_unique<open_file>();
  f->path = path;
  f->fd = fd;
  f->status = opened;
  f->users = 1;
  f->used = ++opens;
  wp->docEntry = f.get();
  list.push_back(std::move(f));
  return fd;
}

}  // namespace

void websSetDefaultDir(const char* dir) {
  bfreeSafe(default_dir);
  default_dir = bstrdup(dir);
}

void websSetDefaultPage(const char* page) {
  bfreeSafe(default_page);
  default_page = bstrdup(page);
}

const char* websGetDefaultDir() { return default_dir ? default_dir : ""; }
const char* websGetDefaultPage() { return default_page ? default_page : ""; }

void websDefaultClose() {
  bfreeSafe(default_dir);
  bfreeSafe(default_page);
  default_dir = default_page = nullptr;
  // The open files no request reads any more.
  std::lock_guard<std::mutex> g(files_lock());
  auto& list = files();
  for (std::size_t i = list.size(); i-- > 0;)
    if (list[i]->users == 0)
      drop(i);
    else
      list[i]->stale = true;
}

int websValidateUrl(websRec* wp, const char* path) {
  const char* dir = websGetRequestDir(wp);
  if (*dir == '\0' || path == nullptr) return -1;
  // The path is decoded already (once, when the request line was read).
  char* canonical = static_cast<char*>(balloc(static_cast<int>(std::strlen(path)) + 2));
  if (canonical == nullptr) return -1;
  if (websCanonicalPath(path, canonical) < 0) {
    bfree(canonical);
    return -1;
  }
  if (std::strcmp(canonical, "/") != 0) strip_one_separator(canonical);
  char* local = nullptr;
  fmtAlloc(&local, static_cast<int>(std::strlen(dir) + std::strlen(canonical)) + 64, "%s%s", dir, canonical);
  bfree(canonical);
  if (local == nullptr) return -1;
  websSetRequestLpath(wp, local);
  bfree(local);
  return 0;
}

int websDefaultHandler(websRec* wp, char*, char*, void*, char*, char* path, char*) {
  // A logged-in user needs the read right on the path that the access
  // control in front of this handler found.
  const char* uid = websGetVar(wp, "AUTH_UID", nullptr);
  const char* perms = websGetVar(wp, "AUTH_PERMS", nullptr);
  if (uid != nullptr && perms != nullptr && std::strcmp(uid, "-1") != 0 && perms[0] != 'r') {
    websError(wp, 403, "Access Denied\nInsufficient Permissions");
    return WEBS_HANDLED;
  }
  if (websValidateUrl(wp, path) < 0) {
    websError(wp, 500, "Invalid URL");
    return WEBS_HANDLED;
  }
  char* local = wp->localPath;
  strip_one_separator(local);
  // Opened first: the open document tells whether it is a directory, with
  // no second walk of the path.
  const bool opened = websPageOpen(wp, local, path, O_RDONLY, 0666) >= 0;
  websStatType sbuf;
  const bool stated = opened && websPageStat(wp, local, path, &sbuf) >= 0;
  if (stated ? sbuf.isDir != 0 : websPageIsDirectory(local)) {
    websPageClose(wp);
    char* dir_path = bstrdup(path);
    strip_one_separator(dir_path);
    char* target = nullptr;
    fmtAlloc(&target, REDIRECT_PATH_MAX, "%s/%s", dir_path ? dir_path : "", websGetDefaultPage());
    websRedirect(wp, target ? target : "/");
    bfreeSafe(target);
    bfreeSafe(dir_path);
    return WEBS_HANDLED;
  }
  if (!opened) {
    websError(wp, 400, "Cannot open URL");
    return WEBS_HANDLED;
  }
  if (!stated) {
    websError(wp, 400, "Cannot stat page for URL");
    return WEBS_HANDLED;
  }
  // The header lines and the file leave in full segments; the connection's
  // close sends the last one. A short file goes with its header in one send.
  const bool short_file = !(wp->flags & (WEBS_ASP | WEBS_SECURE)) && sbuf.size > 0 && sbuf.size <= SHORT_FILE;
  if (!short_file) {
    const int cork = 1;
    ::setsockopt(socketGetHandle(wp->sid), IPPROTO_TCP, TCP_CORK, &cork, sizeof(cork));
  }
  if ((wp->flags & WEBS_IF_MODIFIED) && !(wp->flags & WEBS_ASP) && sbuf.mtime <= wp->since) {
    websWrite(wp, "HTTP/1.0 304 Use local copy\r\n");
    websWrite(wp, "Server: %s\r\n", WEBS_NAME);
    websWrite(wp, "\r\n");
    wp->flags |= WEBS_HEADER_DONE;
    websDone(wp, 304);
    return WEBS_HANDLED;
  }
  // The status line goes out also when no date can be had.
  websWrite(wp, "HTTP/1.0 200 OK\r\n");
  if (char* date = websGetDateString(nullptr)) {
    websWrite(wp, "Date: %s\r\n", date);
    bfree(date);
  }
  websWrite(wp, "Server: %s\r\n", WEBS_NAME);
  if (wp->flags & WEBS_ASP) {
    websWrite(wp, "Pragma: no-cache\r\nCache-Control: no-cache\r\n");
  } else {
    struct stat st{};
    st.st_mtime = sbuf.mtime;
    if (char* modified = websGetDateString(&st)) {
      websWrite(wp, "Last-modified: %s\r\n", modified);
      bfree(modified);
    }
    if (sbuf.size > 0) {
      websWrite(wp, "Content-length: %ld\r\n", sbuf.size);
      websSetRequestBytes(wp, static_cast<int>(sbuf.size));
    }
  }
  websWrite(wp, "Content-type: %s\r\n", websGetRequestType(wp));
  websWrite(wp, "\r\n");
  wp->flags |= WEBS_HEADER_DONE;
  if (wp->flags & WEBS_HEAD_REQUEST) {
    websDone(wp, 200);
    return WEBS_HANDLED;
  }
  if (wp->flags & WEBS_ASP) {
    if (websAspRequest(wp, local) >= 0 && websValid(wp)) websDone(wp, 200);
    return WEBS_HANDLED;
  }
  if (wp->flags & WEBS_SECURE) {
    write_event(wp);
  } else {
    websSetRequestSocketHandler(wp, SOCKET_WRITABLE, write_event);
    // A fresh connection takes a short file at once, with the header still
    // queued; what it does not take goes on writable events.
    if (short_file) write_event(wp);
  }
  return WEBS_HANDLED;
}

// --- document access ---------------------------------------------------------


int websPageOpen(websRec* wp, const char* localPath, const char*, int mode, int perm) {
  wp->docOffset = 0;
  wp->docEntry = nullptr;
  wp->docFd = mode == O_RDONLY ? open_cached(wp, localPath) : ::open(localPath, mode | O_CLOEXEC, perm);
  return wp->docFd;
}

void websPageClose(websRec* wp) {
  if (wp->docEntry != nullptr) {
    std::lock_guard<std::mutex> g(files_lock());
    auto& list = files();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].get() != wp->docEntry) continue;
      if (--list[i]->users == 0 && list[i]->stale) drop(i);
      break;
    }
    wp->docEntry = nullptr;
    wp->docFd = -1;
  } else if (wp->docFd >= 0) {
    ::close(wp->docFd);
    wp->docFd = -1;
  }
  wp->docOffset = 0;
}

int websPageStat(websRec* wp, const char* localPath, const char*, websStatType* sbuf) {
  struct stat st;
  if (wp != nullptr && wp->docEntry != nullptr) {
    // The status the open found.
    std::lock_guard<std::mutex> g(files_lock());
    st = static_cast<open_file*>(wp->docEntry)->status;
  } else if ((wp != nullptr && wp->docFd >= 0 ? ::fstat(wp->docFd, &st) : ::stat(localPath, &st)) < 0) {
    // The open document itself when there is one: no second walk of the path.
    return -1;
  }
  sbuf->size = static_cast<long>(st.st_size);
  sbuf->isDir = S_ISDIR(st.st_mode) ? 1 : 0;
  sbuf->mtime = st.st_mtime;
  return 0;
}

int websPageIsDirectory(const char* localPath) {
  struct stat st;
  if (localPath == nullptr || ::stat(localPath, &st) < 0) return 0;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

int websPageReadData(websRec* wp, char* buffer, int n) {
  const ssize_t got = ::pread(wp->docFd, buffer, static_cast<std::size_t>(n), static_cast<off_t>(wp->docOffset));
  if (got > 0) wp->docOffset += got;
  return static_cast<int>(got);
}

void websPageSeek(websRec* wp, long offset) {
  wp->docOffset += offset;
  if (wp->docOffset < 0) wp->docOffset = 0;
}

void websHeader(websRec* wp) {
  websWrite(wp, "HTTP/1.0 200 OK\n");
  websWrite(wp, "Server: %s\r\n", WEBS_NAME);
  websWrite(wp, "Pragma: no-cache\n");
  websWrite(wp, "Cache-control: no-cache\n");
  websWrite(wp, "Content-Type: text/html\n");
  websWrite(wp, "\n");
  websWrite(wp, "<html>\n");
}

void websFooter(websRec* wp) { websWrite(wp, "</html>\n"); }
