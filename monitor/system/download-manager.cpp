// The download manager, its downloads and clients.
#include "monitor/system/download-manager.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "platform/root.h"
#include "zlb/log/outside-text.h"
#include "zlb/log/report.h"

namespace zt::downloadManager {

namespace {

// Only what the manager is for: no local files, no other schemes.
constexpr const char* PROTOCOLS = "http,https,ftp";
// A path as the unit sees it; unit_path() turns it into the host's path before any file call.
constexpr const char* TEMPORARY_PREFIX = "/tmp/download.";

// libcurl's global set-up belongs to the process, so all managers share this flag.
std::once_flag curl_set_up;
constexpr char const* TRUSTED_AUTHORITIES = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

// The range holds only while DownloadInProgress is the first state and DownloadFailedOrCancelled
// the last.
bool ValidateDownloadState(int value) { return value >= DownloadInProgress && value <= DownloadFailedOrCancelled; }

bool ValidateDownloadMessage(int value) { return value >= DownloadMessageNone && value <= DownloadMessageFailed; }

// Leaves out unchanged when the value is refused.
bool ConvertDownloadState(int value, DownloadState& out) {
  if (!ValidateDownloadState(value)) return false;
  out = static_cast<DownloadState>(value);
  return true;
}

bool ConvertDowloadMessage(int value, DownloadMessage& out) {
  if (!ValidateDownloadMessage(value)) return false;
  out = static_cast<DownloadMessage>(value);
  return true;
}

// --- DownloadObject

std::string DownloadObject::TakeTemporaryName() {
  // Never deleted, so a thread still running while the process exits can lock it.
  static zlb::os::mutex* lock = new zlb::os::mutex(false);  // lives as long as the process
  // Shared by all managers, whose ids may be equal; this is what keeps their files apart.
  static unsigned counter = 0;
  unsigned n;
  {
    // Only the counter needs the lock; once taken, the number is this caller's alone and the file
    // can be looked at outside it.
    zlb::os::mutex_guard g(*lock);
    n = ++counter;
  }
  std::string name = TEMPORARY_PREFIX + std::to_string(n);
  std::string host = zt::platform::unit_path(name);
  struct stat st;
  // lstat sees a symbolic link itself, even one that leads nowhere, and unlink then removes the
  // link and not its target. Left in place, it would make the O_EXCL open in ThreadMain fail.
  if (::lstat(host.c_str(), &st) == 0) {
    std::cout << "Download: temporary file " << name << " exists and is being deleted" << std::endl;
    ::unlink(host.c_str());
  }
  return name;
}

DownloadObject::DownloadObject(DownloadCb& receiver, const std::string& label, unsigned id, const std::string& url)
    : receiver_(receiver),
      thread_(new zt::qnv::utils::Thread<DownloadObject>(this, &DownloadObject::ThreadMain, true)),
      label_(label),
      id_(id),
      url_(url),
      file_(TakeTemporaryName()) {
  // Started in the body, when every member is set, because ThreadMain uses them at once.
  thread_->StartNewThread();
}

DownloadObject::~DownloadObject() = default;

// Succeeds only while the download is in progress. ThreadMain ends with the same exchange, so
// exactly one of the two decides the final state. It does not interrupt the transfer.
bool DownloadObject::Cancel() {
  DownloadState expected = DownloadInProgress;
  return state_.compare_exchange_strong(expected, DownloadFailedOrCancelled);
}

void DownloadObject::AsyncDelete() { thread_->AsyncDelete(); }

// Runs the whole download: opens the file, transfers into it, closes it, then settles the final
// state against Cancel().
void DownloadObject::ThreadMain(zt::qnv::utils::Thread<DownloadObject>&) {
  const std::string host = zt::platform::unit_path(file_);
  // The file is new (a leftover was deleted when the name was taken) and
  // its owner's alone: a configuration may hold secrets.
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::FILE* out = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (out == nullptr) {
    // fdopen takes over the descriptor only when it succeeds; otherwise it is still to be closed
    // here.
    if (fd >= 0) ::close(fd);
    std::cout << "Download: Unable to open " << file_ << std::endl;
    state_.store(DownloadFailedOrCancelled);
    return;
  }

  bool ok = false;
  if (CURL* curl = curl_easy_init()) {
    curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    // No write callback is set, so libcurl writes the body to this FILE* with fwrite.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    // An error page is no download.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, PROTOCOLS);
    // Many threads: no signals for name look-up time-outs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Servers are checked against the unit's own trusted authorities where
    // its root has them, else libcurl's default bundle.
    const std::string authorities = zt::platform::unit_path(TRUSTED_AUTHORITIES);
    struct stat st;
    // stat follows links, so a link to the bundle counts, while a directory of that name does not.
    if (::stat(authorities.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      curl_easy_setopt(curl, CURLOPT_CAINFO, authorities.c_str());
    // Blocks this thread until the transfer ends, even if the download is cancelled meanwhile.
    CURLcode result = curl_easy_perform(curl);
    // The URL may come from outside and is filtered before it reaches the terminal: an escape byte
    // shows as \x1b.
    if (result != CURLE_OK)
      std::cout << "Download: " << zt::qnv::log::outside_text(url_) << " failed with error - "
                << curl_easy_strerror(result) << std::endl;
    ok = result == CURLE_OK;
    curl_easy_cleanup(curl);
  } else {
    std::cout << "Download: " << zt::qnv::log::outside_text(url_) << " failed with error - "
              << curl_easy_strerror(CURLE_FAILED_INIT)
              << std::endl;
  }
  // The last of the body reaches the file here: a failure now (a full
  // disk) leaves a cut file, no download.
  if (std::fclose(out) != 0 && ok) {
    // fclose stands first in the condition, so the stream is closed after a failed transfer as
    // well. This message is only for a transfer that had worked; a failed one has printed its own.
    std::cout << "Download: Unable to write " << file_ << std::endl;
    ok = false;
  }

  DownloadState expected = DownloadInProgress;
  // Decides the race with Cancel(). If the state is still in progress, the result is published and
  // the receiver told; otherwise the receiver is not called.
  if (state_.compare_exchange_strong(expected, ok ? DownloadSucceeded : DownloadFailedOrCancelled)) {
    // Deleted before the receiver is told, so it never finds a partial file. After a success the
    // file is the receiver's to delete.
    if (!ok) ::unlink(host.c_str());
    receiver_.DownloadGenerateResult(*this, ok);
    return;
  }
  // Cancelled meanwhile: nobody wants the file.
  ::unlink(host.c_str());
}

// --- DownloadManager

DownloadManager::DownloadManager() {
  // curl_global_init has to run before the first easy handle is made; later managers skip it.
  std::call_once(curl_set_up, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

DownloadManager::~DownloadManager() {
  // release() needs the mutex held and removes the entry it is given, so the loop ends with an
  // empty map.
  zlb::os::mutex_guard g(mutex_);
  while (!downloads_.empty()) release(downloads_.begin());
}

bool DownloadManager::StartDownload(DownloadCb& receiver, const std::string& label, const std::string& url,
                                    unsigned& id) {
  zlb::os::mutex_guard g(mutex_);
  // Stays 0 when no id is free.
  id = 0;
  // The search starts after the last id given, so a freed id is not reused straight away. After
  // 4294967295 the count wraps to 0, which is skipped, and goes on at 1.
  unsigned candidate = last_id_;
  for (;;) {
    ++candidate;
    // Back at the start: every other id was tried and taken.
    if (candidate == last_id_) return false;
    // 0 is no download's.
    if (candidate != 0 && downloads_.find(candidate) == downloads_.end()) break;
  }
  last_id_ = candidate;
  // Set before the object is made, because its constructor starts the thread and the result may
  // arrive before this function returns.
  id = candidate;
  // The mutex is still held, so a receiver that calls GetDownload() straight away waits until the
  // entry is in the map.
  downloads_[candidate] = new DownloadObject(receiver, label, candidate, url);
  return true;
}

// An unknown id is ignored, so terminating twice does no harm.
void DownloadManager::TerminateDownload(unsigned id) {
  zlb::os::mutex_guard g(mutex_);
  auto entry = downloads_.find(id);
  if (entry == downloads_.end()) return;
  if (!ZT_ASSERT(entry->second != nullptr)) return;
  release(entry);
}

// The caller holds mutex_. The object is read first, since erase invalidates the iterator.
// Cancel() comes before AsyncDelete(), so that a transfer still running ends without telling its
// receiver; one already finished keeps its state and its file.
void DownloadManager::release(std::map<unsigned, DownloadObject*>::iterator entry) {
  DownloadObject* d = entry->second;
  downloads_.erase(entry);
  if (d == nullptr) return;
  d->Cancel();
  d->AsyncDelete();
}

// The lock covers only the look-up. The pointer stays the manager's and must not be used after
// TerminateDownload() or the manager's end.
DownloadObject* DownloadManager::GetDownload(unsigned id) const {
  zlb::os::mutex_guard g(mutex_);
  auto entry = downloads_.find(id);
  return entry == downloads_.end() ? nullptr : entry->second;
}

// --- DownloadClient

DownloadClient::DownloadClient(DownloadManager& manager, DownloadClientCb& owner, const std::string& url)
    : name_("Download " + url), manager_(&manager), owner_(&owner), url_(url) {}

bool DownloadClient::Start() {
  // Set before the download exists: its thread may deliver the result before StartDownload
  // returns, and a later store would overwrite ResultDelivered.
  state_.store(Starting);
  unsigned id = 0;
  // The client is its own receiver, so it must live until the result is in or the download is
  // terminated.
  if (!manager_->StartDownload(*this, label_, url_, id)) return false;
  id_.store(id);
  // The result may already be in.
  ClientState expected = Starting;
  // Moves on to Running only from Starting; if the state is already ResultDelivered, the exchange
  // fails and leaves it.
  state_.compare_exchange_strong(expected, Running);
  return true;
}

// Called on the download's thread. The state changes first, so the owner already sees
// ResultDelivered inside its callback; a failure hands over an empty path.
void DownloadClient::DownloadGenerateResult(const DownloadObject& download, bool success) {
  state_.store(ResultDelivered);
  owner_->DownloadFinished(*this, success, success ? download.FileName() : std::string());
}

bool DownloadClient::Cancel() {
  // A client without a label refuses to cancel, whatever its state.
  if (label_.empty()) return false;
  switch (state_.load()) {
    case Starting:
      return true;
    case Running:
      // A transfer still in progress is marked cancelled by this and ends without a call to
      // DownloadGenerateResult.
      manager_->TerminateDownload(id_.load());
      return true;
    default:
      return false;
  }
}

}  // namespace zt::downloadManager
