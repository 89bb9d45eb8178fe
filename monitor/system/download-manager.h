// Downloads of files from HTTP, HTTPS or FTP addresses in the background,
// one job thread each, over libcurl's easy interface. Each download goes to
// a fresh temporary file "/tmp/download.N"; on success its receiver is told
// the file's path and takes the file over, on failure (an HTTP error
// included) the file is deleted and the receiver told so.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "monitor/job-thread.h"
#include "zlb/os/mutex.h"

namespace zt::downloadManager {

enum DownloadState : int {
  DownloadInProgress = 0,
  DownloadSucceeded = 1,
  DownloadFailedOrCancelled = 2,
};

enum DownloadMessage : int {
  DownloadMessageNone = 0,
  DownloadMessageStarted = 1,
  DownloadMessageFinished = 2,
  DownloadMessageFailed = 3,
};

bool ValidateDownloadState(int value);
bool ValidateDownloadMessage(int value);
// Store the value and answer true when it is valid; otherwise false.
bool ConvertDownloadState(int value, DownloadState& out);
bool ConvertDowloadMessage(int value, DownloadMessage& out);

class DownloadObject;

// The receiver of one download's result.
class DownloadCb {
 public:
  virtual ~DownloadCb() = default;
  // On the download's own thread, once; with success the object's file is
  // the receiver's.
  virtual void DownloadGenerateResult(const DownloadObject& download, bool success) = 0;
};

// One download, owned by its job thread.
class DownloadObject {
 public:
  // Takes the temporary file name and starts the thread at once.
  DownloadObject(DownloadCb& receiver, const std::string& label, unsigned id, const std::string& url);
  ~DownloadObject();
  DownloadObject(const DownloadObject&) = delete;
  DownloadObject& operator=(const DownloadObject&) = delete;

  // The transfer, on the download's own thread.
  void ThreadMain(zt::qnv::utils::Thread<DownloadObject>& thread);
  // Marks the download cancelled unless it has already ended; true when it
  // was still in progress.
  bool Cancel();
  // Lets go of the download: its thread object deletes it (and itself) once
  // the thread has ended, at once when none runs. Not to be touched after.
  void AsyncDelete();

  const std::string& Label() const { return label_; }
  unsigned Id() const { return id_; }
  const std::string& Url() const { return url_; }
  // The temporary file, a path of the unit.
  const std::string& FileName() const { return file_; }
  DownloadState State() const { return state_.load(); }

  // The next temporary name, "/tmp/download.N" with N counted from 1 for
  // the whole process; a file left there is deleted with a message.
  static std::string TakeTemporaryName();

 private:
  DownloadCb& receiver_;
  zt::qnv::utils::Thread<DownloadObject>* thread_;
  const std::string label_;
  const unsigned id_;
  const std::string url_;
  const std::string file_;
  // Written by the download's thread and by a cancellation.
  std::atomic<DownloadState> state_{DownloadInProgress};
};

// The table of downloads by id.
class DownloadManager {
 public:
  // The first manager of the process sets libcurl up for the whole process.
  DownloadManager();
  // Lets go of every download as TerminateDownload does.
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Starts a download under the next free id (stored in id; 0 when none is
  // free, and then false).
  bool StartDownload(DownloadCb& receiver, const std::string& label, const std::string& url, unsigned& id);
  // Cancels a download still in progress and lets go of it: a transfer
  // already running goes on to its end, deletes its file and tells nobody.
  void TerminateDownload(unsigned id);
  // The download, or null; valid until it is terminated.
  DownloadObject* GetDownload(unsigned id) const;

 private:
  void release(std::map<unsigned, DownloadObject*>::iterator entry);

  std::map<unsigned, DownloadObject*> downloads_;
  mutable zlb::os::mutex mutex_{false};
  unsigned last_id_ = 0;
};

class DownloadClient;

// The owner of a client, told when its download has ended.
class DownloadClientCb {
 public:
  virtual ~DownloadClientCb() = default;
  // On the download's thread; path is the unit path of the file, now the
  // owner's, or empty on failure.
  virtual void DownloadFinished(DownloadClient& client, bool success, const std::string& path) = 0;
};

// One request for a download, as a page makes it.
class DownloadClient : public DownloadCb {
 public:
  enum ClientState : int { Created = 0, Starting = 1, Running = 2, ResultDelivered = 3 };

  DownloadClient(DownloadManager& manager, DownloadClientCb& owner, const std::string& url);

  // Asks the manager for the download; false (state stays Starting) when it
  // cannot start one.
  bool Start();
  void DownloadGenerateResult(const DownloadObject& download, bool success) override;
  virtual const std::string& Name() const { return name_; }
  bool SessionClosed() const { return state_.load() == ResultDelivered; }
  bool Cancel();

  ClientState State() const { return state_.load(); }
  unsigned Id() const { return id_.load(); }

 private:
  const std::string name_;
  DownloadManager* manager_;
  DownloadClientCb* owner_;
  const std::string url_;
  // The download's thread delivers the result while the owner looks on.
  std::atomic<ClientState> state_{Created};
  const std::string label_;
  std::atomic<unsigned> id_{0};
};

}  // namespace zt::downloadManager
