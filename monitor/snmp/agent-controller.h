// The in-process SNMP agent: an agent thread that makes every library call
// that initialises the agent or edits its users, served from a queue of
// requests, and a select thread that serves the network between a start and
// a stop and shuts the library down.
//
// Every call into the library holds zlb::snmp::library_mutex(); the select
// thread lets it go while it waits in select, and a stop wakes that wait
// through the service's wake pipe. Each Init, Start and Stop waits on a
// completion of its own, for a bounded time.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "monitor/snmp/v3auth.h"
#include "zlb/os/condition.h"
#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"

namespace zt::qnv::snmp {

// The engine identifier the library's store file keeps ("oldEngineID 0x..."
// in the text): its octets into out, and their count, or 0 when the text
// holds none of 5 to 32 octets.
unsigned StoredEngineID(const std::string& text, unsigned char* out, unsigned size);

// The library's log callback: each line of a message becomes a record of
// the unit's log at its own priority, as text from outside.
int LibraryLogLine(int major, int minor, void* message, void* client);

class Service;

class AgentController {
 public:
  enum RequestTypes : int32_t {
    REQ_INIT = 0,
    REQ_START = 1,
    REQ_STOP = 2,
    REQ_UPDATE_CONFIG = 3,
    REQ_DUMP_CONFIG = 4,
    REQ_ADD_USER = 5,
    REQ_DELETE_USER = 6,
    REQ_RENAME_USER = 7,
    REQ_CHANGE_USER_AUTH = 8,
    REQ_CHANGE_USER_PRIV = 9,
    REQ_CALL = 10,
  };

  // Told once when its request has been carried out; the poster may have
  // stopped waiting by then.
  struct Completion {
    zlb::os::event::logged_condition done;
    std::atomic<bool> succeeded{false};
  };

  struct RequestEntry {
    RequestTypes type;
    std::string args[5];
    std::shared_ptr<Completion> completion;
    std::function<void()> job;  // REQ_CALL
  };

  static constexpr const char* BASE_USER_NAME = "baseUser";
  // How long Init, Start and Stop wait for their completion.
  static constexpr unsigned long INIT_WAIT_US = 60'000'000;
  static constexpr unsigned long START_WAIT_US = 30'000'000;
  static constexpr unsigned long STOP_WAIT_US = 15'000'000;

  AgentController(Service& service, std::string config_path, std::string app_name);
  ~AgentController();
  // Ends both threads (the daemon never does; its owner's destructor does,
  // before the rest of the owner goes away). A serving agent is stopped.
  void Quit();
  AgentController(const AgentController&) = delete;
  AgentController& operator=(const AgentController&) = delete;

  void AddRequest(RequestTypes type);
  void AddRequest(RequestTypes type, const std::string& a1);
  void AddRequest(RequestTypes type, const std::string& a1, const std::string& a2);
  void AddRequest(RequestTypes type, const std::string& a1, const std::string& a2, const std::string& a3);
  void AddRequest(RequestTypes type, const std::string& a1, const std::string& a2, const std::string& a3,
                  const std::string& a4);
  void AddRequest(RequestTypes type, const std::string& a1, const std::string& a2, const std::string& a3,
                  const std::string& a4, const std::string& a5);

  // False when the request failed or did not complete in its time.
  bool Init();
  bool Start();
  bool Stop();
  void Restart();
  void DumpConfig(bool wait, unsigned timeout_us);
  void UpdateConfig(bool wait, unsigned timeout_us);

  void AddUser(const std::string& name, v3auth::AuthenticationType auth, const std::string& auth_pass,
               v3auth::PrivacyType priv, const std::string& priv_pass);
  void DeleteUser(const std::string& name);
  void RenameUser(const std::string& old_name, const std::string& new_name);
  void ChangeUserAuthentication(const std::string& name, v3auth::AuthenticationType type,
                                const std::string& pass);
  void ChangeUserPrivacy(const std::string& name, v3auth::PrivacyType type, const std::string& pass);

  // Runs the job in the agent thread, whose stack is deep enough for the
  // library's send paths (a notification from a thread with a small stack).
  void Call(std::function<void()> job);

  // The agent's transports, in the library's form ("udp:127.0.0.1:9161");
  // empty for the library's own, UDP 161. Taken at the next initialisation.
  void SetListenAddress(const std::string& ports);

  bool Initialised() const { return initialised_.load(); }
  bool Serving() const { return serving_.load(); }
  bool DumpPending() const { return dump_pending_.load(); }
  const std::string& ConfigPath() const { return config_path_; }
  const std::string& AppName() const { return app_name_; }

  void AgentControllerThreadMain();
  void SelectThreadMain();

 private:
  void Queue(std::unique_ptr<RequestEntry> entry);
  bool Post(RequestTypes type, unsigned long wait_us);
  void Handle(RequestEntry& entry);
  bool InitLibrary();
  bool AddInitialUser();
  void StopRequest(const std::shared_ptr<Completion>& completion);
  void InternalAddUser(const std::string* args);
  void InternalDeleteUser(const std::string& name);
  void InternalRenameUser(const std::string& old_name, const std::string& new_name);
  void InternalChangeUserAuthentication(const std::string& name, const std::string& type,
                                        const std::string& pass);
  void InternalChangeUserPrivacy(const std::string& name, const std::string& type, const std::string& pass);
  void Shutdown();
  void Complete(const std::shared_ptr<Completion>& c, bool ok);

  std::string config_path_;
  std::string app_name_;
  unsigned char engine_id_[256] = {};
  unsigned engine_id_length_ = 0;
  zlb::os::thread<AgentController> agent_thread_;
  std::list<std::unique_ptr<RequestEntry>> requests_;
  zlb::os::thread<AgentController> select_thread_;
  zlb::os::mutex request_mutex_;
  zlb::os::event::condition request_signal_;
  zlb::os::event::logged_condition select_signal_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> update_pending_{false};
  std::atomic<bool> dump_pending_{false};
  std::atomic<bool> initialised_{false};
  std::atomic<bool> serving_{false};
  // Guards the hand-over between a stop and the select thread's shutdown.
  zlb::os::mutex state_mutex_;
  std::shared_ptr<Completion> stop_completion_;
  std::string ports_;  // under request_mutex_
  std::atomic<bool> quitting_{false};
  Service& service_;
};

}  // namespace zt::qnv::snmp
