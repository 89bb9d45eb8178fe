// The agent thread's requests and the select thread's serving of the
// network, over the Net-SNMP agent library.
#include "monitor/snmp/agent-controller.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/mib_modules.h>
extern "C" {
#include <tcpd.h>
}
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include "monitor/snmp/service.h"
#include "platform/root.h"
#include "platform/system-log.h"
#include "zlb/log/outside-text.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"
#include "zlb/snmp/mib.h"

namespace zt::qnv::snmp {

namespace {

constexpr int USM_PROTOCOL_LENGTH = 10;

// The MIB modules of the library the agent initialises: the system and
// interfaces groups, the keywords of the access configuration and of the
// users' store. Nothing else: the other modules would let a manager with a
// write community load code, restart the agent or redirect its
// notifications.
char agent_modules[] = "system_mib,sysORTable,vacm_conf,usmConf,ifTable,ifXTable";
// Numeric identifiers only: the agent reads no MIB file.
char no_mib_modules[] = "[snmp] mibs :";

// A line on standard output, at once: the daemon's tee sends it on to the
// system log.
__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// A copy of the text the library frees with free().
char* library_copy(const std::string& s) { return strdup(s.c_str()); }

bool set_protocol(oid*& protocol, size_t& length, const oid* value) {
  if (protocol == nullptr || length != USM_PROTOCOL_LENGTH) {
    oid* copy = snmp_duplicate_objid(value, USM_PROTOCOL_LENGTH);
    if (copy == nullptr) return false;
    SNMP_FREE(protocol);
    protocol = copy;
    length = USM_PROTOCOL_LENGTH;
    return true;
  }
  std::memcpy(protocol, value, USM_PROTOCOL_LENGTH * sizeof(oid));
  return true;
}

// Sets a key from a pass phrase; false when the library made no key (a
// pass phrase shorter than it accepts), so that no user is left with a
// protocol and an empty key.
bool set_password(usmUser* user, const char* token, const std::string& pass, bool privacy) {
  if (pass.size() < USM_LENGTH_P_MIN) return false;
  // The library takes the whole text as the pass phrase.
  std::string word = pass;
  usm_set_user_password(user, token, word.data());
  // The word held the pass phrase.
  std::fill(word.begin(), word.end(), '\0');
  return (privacy ? user->privKeyLen : user->authKeyLen) != 0;
}

// "none", "md5", "sha"; another text keeps the protocol and still sets the
// pass phrase.
bool set_authentication(usmUser* user, const std::string& type, const std::string& pass) {
  if (type == "none") return set_protocol(user->authProtocol, user->authProtocolLen, usmNoAuthProtocol);
  if (type == "md5" && !set_protocol(user->authProtocol, user->authProtocolLen, usmHMACMD5AuthProtocol))
    return false;
  if (type == "sha" && !set_protocol(user->authProtocol, user->authProtocolLen, usmHMACSHA1AuthProtocol))
    return false;
  return set_password(user, "userSetAuthPass", pass, false);
}

bool set_privacy(usmUser* user, const std::string& type, const std::string& pass) {
  if (type == "none") return set_protocol(user->privProtocol, user->privProtocolLen, usmNoPrivProtocol);
  if (type == "aes" && !set_protocol(user->privProtocol, user->privProtocolLen, usmAESPrivProtocol)) return false;
  if (type == "des" && !set_protocol(user->privProtocol, user->privProtocolLen, usmDESPrivProtocol)) return false;
  return set_password(user, "userSetPrivPass", pass, true);
}

// The library makes two views of its own at every reading of its
// configuration, "_all_" and "_none_" of three sub-trees each, for lines
// that name no view. The unit's lines always name its own view, so the two
// serve nothing, while every access check (several per object served) walks
// every entry of every view: they are dropped after each reading.
int DropLibraryViews(int, int, void*, void*) {
  for (const char* name : {"_all_", "_none_"}) {
    // At most as many passes as there were entries: each removes one.
    for (int left = 64; left > 0; --left) {
      vacm_viewEntry* found = nullptr;
      vacm_scanViewInit();
      while (vacm_viewEntry* e = vacm_scanViewNext()) {
        if (std::strcmp(e->viewName + 1, name) == 0) {
          found = e;
          break;
        }
      }
      if (found == nullptr) break;
      vacm_destroyViewEntry(name, found->viewSubtree, found->viewSubtreeLen);
    }
  }
  return 0;
}

std::string without_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

int LibraryLogLine(int, int, void* server_arg, void*) {
  auto* m = static_cast<snmp_log_message*>(server_arg);
  if (m == nullptr || m->msg == nullptr) return 0;
  const std::string_view text = m->msg;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start)
      zt::platform::system_log(LOG_NOTICE, "qnv: " + zt::qnv::log::outside_text(text.substr(start, end - start)));
    start = end + 1;
  }
  return 0;
}

unsigned StoredEngineID(const std::string& text, unsigned char* out, unsigned size) {
  static const char KEY[] = "oldEngineID 0x";
  constexpr unsigned MIN_OCTETS = 5, MAX_OCTETS = 32;
  std::size_t at = 0;
  unsigned found = 0;
  // The last line of the key counts, as when the library reads the file.
  while ((at = text.find(KEY, at)) != std::string::npos) {
    const bool line_start = at == 0 || text[at - 1] == '\n';
    at += sizeof KEY - 1;
    if (!line_start) continue;
    unsigned char octets[MAX_OCTETS];
    unsigned n = 0;
    std::size_t p = at;
    bool good = true;
    while (p < text.size() && std::isxdigit(static_cast<unsigned char>(text[p]))) {
      if (p + 1 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[p + 1])) || n == MAX_OCTETS) {
        good = false;
        break;
      }
      octets[n++] = static_cast<unsigned char>(std::stoi(text.substr(p, 2), nullptr, 16));
      p += 2;
    }
    if (p < text.size() && text[p] != '\n' && text[p] != ' ' && text[p] != '\r') good = false;
    if (good && n >= MIN_OCTETS && n <= size) {
      std::memcpy(out, octets, n);
      found = n;
    }
  }
  return found;
}

AgentController::AgentController(Service& service, std::string config_path, std::string app_name)
    : config_path_(std::move(config_path)), app_name_(std::move(app_name)), service_(service) {
  // The library's notification path keeps over 320 KiB on the stack (the
  // target sessions' lookup): notifications are sent from this thread, so
  // it has 1 MiB.
  agent_thread_.insert("snmp agent ", *this, &AgentController::AgentControllerThreadMain, 80, 0x100000, 0);
  select_thread_.insert("snmp select ", *this, &AgentController::SelectThreadMain, 80, 4096, 0);
}

AgentController::~AgentController() { Quit(); }

void AgentController::Quit() {
  if (quitting_.exchange(true)) return;
  {
    zlb::os::mutex_guard hold(state_mutex_);
    if (serving_) stop_requested_ = true;
  }
  service_.Wake();
  {
    zlb::os::mutex_guard hold(request_mutex_);
    request_signal_.signal();
  }
  select_signal_.signal();
  zlb::os::thread_erased(agent_thread_, 10000, 1500);
  zlb::os::thread_erased(select_thread_, 10000, 1500);
}

void AgentController::Queue(std::unique_ptr<RequestEntry> entry) {
  zlb::os::mutex_guard hold(request_mutex_);
  requests_.push_back(std::move(entry));
  request_signal_.signal();
}

void AgentController::Call(std::function<void()> job) {
  auto entry = std::make_unique<RequestEntry>();
  entry->type = REQ_CALL;
  entry->job = std::move(job);
  Queue(std::move(entry));
}

void AgentController::AddRequest(RequestTypes type) { AddRequest(type, "", "", "", "", ""); }
void AgentController::AddRequest(RequestTypes type, const std::string& a1) { AddRequest(type, a1, "", "", "", ""); }
void AgentController::AddRequest(RequestTypes type, const std::string& a1, const std::string& a2) {
  AddRequest(type, a1, a2, "", "", "");
}
void AgentController::AddRequest(RequestTypes type, const std::string& a1, const std::string& a2,
                                 const std::string& a3) {
  AddRequest(type, a1, a2, a3, "", "");
}
void AgentController::AddRequest(RequestTypes type, const std::string& a1, const std::string& a2,
                                 const std::string& a3, const std::string& a4) {
  AddRequest(type, a1, a2, a3, a4, "");
}
void AgentController::AddRequest(RequestTypes type, const std::string& a1, const std::string& a2,
                                 const std::string& a3, const std::string& a4, const std::string& a5) {
  auto entry = std::make_unique<RequestEntry>();
  entry->type = type;
  entry->args[0] = a1;
  entry->args[1] = a2;
  entry->args[2] = a3;
  entry->args[3] = a4;
  entry->args[4] = a5;
  Queue(std::move(entry));
}

bool AgentController::Post(RequestTypes type, unsigned long wait_us) {
  auto entry = std::make_unique<RequestEntry>();
  entry->type = type;
  auto completion = std::make_shared<Completion>();
  entry->completion = completion;
  Queue(std::move(entry));
  if (!completion->done.wait(wait_us, nullptr)) return false;
  return completion->succeeded.load();
}

bool AgentController::Init() { return Post(REQ_INIT, INIT_WAIT_US); }
bool AgentController::Start() { return Post(REQ_START, START_WAIT_US); }
bool AgentController::Stop() { return Post(REQ_STOP, STOP_WAIT_US); }

void AgentController::Restart() {
  AddRequest(REQ_STOP);
  AddRequest(REQ_INIT);
  AddRequest(REQ_START);
}

void AgentController::DumpConfig(bool wait, unsigned timeout_us) {
  dump_pending_ = true;
  AddRequest(REQ_DUMP_CONFIG);
  if (!wait) return;
  for (unsigned i = 0; i < timeout_us / 10000; ++i) {
    if (!dump_pending_) return;
    zlb::os::delay(10000);
  }
}

void AgentController::UpdateConfig(bool wait, unsigned timeout_us) {
  update_pending_ = true;
  AddRequest(REQ_UPDATE_CONFIG);
  if (!wait) return;
  for (unsigned i = 0; i < timeout_us / 10000; ++i) {
    if (!update_pending_) return;
    zlb::os::delay(10000);
  }
}

void AgentController::AddUser(const std::string& name, v3auth::AuthenticationType auth,
                              const std::string& auth_pass, v3auth::PrivacyType priv,
                              const std::string& priv_pass) {
  AddRequest(REQ_ADD_USER, name, v3auth::AuthenticationTypeString(auth), auth_pass, v3auth::PrivacyTypeString(priv),
             priv_pass);
}

void AgentController::DeleteUser(const std::string& name) { AddRequest(REQ_DELETE_USER, name); }

void AgentController::RenameUser(const std::string& old_name, const std::string& new_name) {
  AddRequest(REQ_RENAME_USER, old_name, new_name);
}

void AgentController::ChangeUserAuthentication(const std::string& name, v3auth::AuthenticationType type,
                                               const std::string& pass) {
  AddRequest(REQ_CHANGE_USER_AUTH, name, v3auth::AuthenticationTypeString(type), pass);
}

void AgentController::ChangeUserPrivacy(const std::string& name, v3auth::PrivacyType type,
                                        const std::string& pass) {
  AddRequest(REQ_CHANGE_USER_PRIV, name, v3auth::PrivacyTypeString(type), pass);
}

void AgentController::SetListenAddress(const std::string& ports) {
  zlb::os::mutex_guard hold(request_mutex_);
  ports_ = ports;
}

void AgentController::Complete(const std::shared_ptr<Completion>& c, bool ok) {
  if (c == nullptr) return;
  c->succeeded = ok;
  c->done.signal();
}

void AgentController::AgentControllerThreadMain() {
  for (;;) {
    std::unique_ptr<RequestEntry> entry;
    {
      zlb::os::mutex_guard hold(request_mutex_);
      while (requests_.empty()) {
        if (quitting_) return;
        request_signal_.wait(0, &request_mutex_);
      }
      entry = std::move(requests_.front());
      requests_.pop_front();
    }
    if (quitting_) {
      Complete(entry->completion, false);
      continue;
    }
    try {
      Handle(*entry);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (std::exception& e) {
      say("AgentController: Unhandled Exception %s\n", e.what());
      Complete(entry->completion, false);
    } catch (...) {
      say("AgentController: Unhandled Exception \n");
      Complete(entry->completion, false);
    }
  }
}

void AgentController::Handle(RequestEntry& entry) {
  const std::string* a = entry.args;
  switch (entry.type) {
    case REQ_INIT:
      Complete(entry.completion, InitLibrary());
      break;
    case REQ_START: {
      if (!initialised_) {
        Complete(entry.completion, false);
        break;
      }
      {
        zlb::os::mutex_guard hold(state_mutex_);
        if (!serving_) {
          serving_ = true;
          select_signal_.signal();
        }
      }
      {
        zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
        AddInitialUser();
      }
      Complete(entry.completion, true);
      break;
    }
    case REQ_STOP:
      StopRequest(entry.completion);
      break;
    case REQ_UPDATE_CONFIG: {
      zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
      if (initialised_) update_config();
      update_pending_ = false;
      break;
    }
    case REQ_DUMP_CONFIG: {
      zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
      if (initialised_) snmp_store(app_name_.c_str());
      dump_pending_ = false;
      break;
    }
    case REQ_CALL:
      if (entry.job) entry.job();
      break;
    case REQ_ADD_USER: {
      zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
      InternalAddUser(a);
      break;
    }
    case REQ_DELETE_USER: {
      zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
      InternalDeleteUser(a[0]);
      break;
    }
    case REQ_RENAME_USER: {
      zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
      InternalRenameUser(a[0], a[1]);
      break;
    }
    case REQ_CHANGE_USER_AUTH: {
      zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
      InternalChangeUserAuthentication(a[0], a[1], a[2]);
      break;
    }
    case REQ_CHANGE_USER_PRIV: {
      zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
      InternalChangeUserPrivacy(a[0], a[1], a[2]);
      break;
    }
    default:
      Complete(entry.completion, false);
      break;
  }
}

bool AgentController::InitLibrary() {
  zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
  initialised_ = true;
  if (netsnmp_find_loghandler("qnv") == nullptr) {
    netsnmp_log_handler* logh = netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_INFO);
    if (!ZT_ASSERT(logh != nullptr)) {
    } else {
      logh->enabled = 1;
      logh->token = strdup("qnv");
      logh->imagic = 1;
    }
  }
  // A shutdown clears the library's callbacks; each initialisation adds it.
  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, LibraryLogLine, nullptr);
  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_POST_READ_CONFIG, DropLibraryViews, nullptr);
  // The library's files are the unit's: its configuration and its store
  // under the root's configuration directory, never the host's /etc/snmp,
  // the user's ~/.snmp or the host's MIB directories.
  std::string dir = zt::platform::unit_path(without_slash(config_path_));
  // Each would make the library read another directory or MIB files.
  for (const char* variable : {"SNMPCONFPATH", "SNMP_PERSISTENT_FILE", "SNMP_PERSISTENT_DIR", "MIBS", "MIBDIRS",
                               "MIBFILES"})
    unsetenv(variable);
  zt::platform::make_parent_dirs(config_path_ + app_name_ + ".conf");
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CONFIGURATION_DIR, dir.c_str());
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, dir.c_str());
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "");
  netsnmp_config_remember(no_mib_modules);
  // Nor per-peer settings ("hosts/NAME.conf"): the unit's hosts is a file.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
  // The library makes its certificate index directory at each start where
  // it is missing, and says so in the log.
  mkdir((dir + "/cert_indexes").c_str(), 0700);
  std::string optional = zt::platform::unit_path(config_path_ + app_name_ + "-settings.conf");
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_OPTIONALCONFIG, optional.c_str());
  {
    zlb::os::mutex_guard ports_hold(request_mutex_);
    if (!ports_.empty()) netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS, ports_.c_str());
  }
  // The library checks every request against the TCP wrappers' files (the
  // unit's, not the host's) and would log each one it lets through.
  static const std::string allow = zt::platform::unit_path("/etc/hosts.allow");
  static const std::string deny = zt::platform::unit_path("/etc/hosts.deny");
  hosts_allow_table = const_cast<char*>(allow.c_str());
  hosts_deny_table = const_cast<char*>(deny.c_str());
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_DONT_LOG_TCPWRAPPERS_CONNECTS, 1);
  init_agent(app_name_.c_str());
  // The list is the library's for the process: given once.
  static bool modules_listed = false;
  if (!modules_listed) add_to_init_list(agent_modules);
  modules_listed = true;
  init_mib_modules();
  if (!service_.HasMibVariables()) service_.CreateMibVariables();
  // The identifier the store file kept from the last run: the stored users'
  // keys belong to it, so the unit keeps it over a restart.
  if (engine_id_length_ == 0) {
    std::ifstream file(zt::platform::unit_path(config_path_ + app_name_ + ".conf"));
    std::ostringstream stored;
    stored << file.rdbuf();
    if (file) engine_id_length_ = StoredEngineID(stored.str(), engine_id_, sizeof engine_id_);
  }
  init_snmp(app_name_.c_str());
  // After a shutdown, or on a fresh start beside a store file, the library
  // does not always set its engine identifier up again; the unit keeps the
  // one it had.
  u_char engine[sizeof engine_id_];
  const int now = snmpv3_get_engineID(engine, sizeof engine);
  if (engine_id_length_ != 0 &&
      (now != static_cast<int>(engine_id_length_) || std::memcmp(engine, engine_id_, engine_id_length_) != 0))
    set_exact_engineID(engine_id_, engine_id_length_);
  else if (now == 0)
    setup_engineID(nullptr, nullptr);
  int listening = init_master_agent();
  snmp_store(app_name_.c_str());
  if (listening != 0) say("SNMP: the agent could not open its transports\n");
  return listening == 0;
}

bool AgentController::AddInitialUser() {
  update_config();
  usmUser* user = usm_get_user(engine_id_, engine_id_length_, BASE_USER_NAME);
  if (user == nullptr || engine_id_length_ == 0) {
    // The initial user exists in memory only (read-only storage): it is
    // never written to the store, so every start makes exactly one.
    user = usm_create_user();
    if (user != nullptr) {
      u_char engine[sizeof engine_id_];
      int length = snmpv3_get_engineID(engine, sizeof engine);
      user->name = library_copy(BASE_USER_NAME);
      user->secName = library_copy(BASE_USER_NAME);
      user->engineID = length > 0 ? static_cast<u_char*>(netsnmp_memdup(engine, length)) : nullptr;
      user->engineIDLen = length > 0 ? static_cast<size_t>(length) : 0;
      if (user->name == nullptr || user->secName == nullptr || user->engineID == nullptr ||
          !set_protocol(user->authProtocol, user->authProtocolLen, usmNoAuthProtocol) ||
          !set_protocol(user->privProtocol, user->privProtocolLen, usmNoPrivProtocol)) {
        usm_free_user(user);
        user = nullptr;
      } else {
        user->userStorageType = ST_READONLY;
        user->userStatus = RS_ACTIVE;
      }
    }
    if (user == nullptr) {
      say("No intial User set\n");
      return false;
    }
    std::memcpy(engine_id_, user->engineID, user->engineIDLen);
    engine_id_length_ = static_cast<unsigned>(user->engineIDLen);
    if (usm_add_user(user) == nullptr) {
      say("SNMP: Error with adding Initial User\n");
      return false;
    }
  }
  return true;
}

void AgentController::StopRequest(const std::shared_ptr<Completion>& completion) {
  bool handed_over = false;
  {
    zlb::os::mutex_guard hold(state_mutex_);
    if (serving_) {
      stop_completion_ = completion;
      stop_requested_ = true;
      handed_over = true;
    }
  }
  if (handed_over) {
    // The select pass wakes at once, shuts the library down and completes.
    service_.Wake();
    return;
  }
  // Not serving: an initialised library is shut down here.
  if (initialised_) {
    zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
    Shutdown();
  }
  Complete(completion, true);
}

void AgentController::Shutdown() {
  snmp_shutdown(app_name_.c_str());
  shutdown_master_agent();
  shutdown_agent();
  initialised_ = false;
}

void AgentController::SelectThreadMain() {
  for (;;) {
    select_signal_.wait(0, nullptr);
    if (quitting_) return;
    while (!stop_requested_) {
      fd_set set;
      FD_ZERO(&set);
      int count = 0;
      int block = 0;
      timeval timeout{0x7fffffff, 0};
      {
        zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
        snmp_select_info(&count, &set, &timeout, &block);
      }
      int wake = service_.PipeFD();
      if (wake >= 0 && wake < FD_SETSIZE) {
        FD_SET(wake, &set);
        if (count <= wake) count = wake + 1;
      }
      if (block != 0 || timeout.tv_sec >= 4) timeout = {4, 0};
      // The library lock is let go while waiting, so that the agent
      // thread's requests and notifications are not held up for a pass.
      int result = select(count, &set, nullptr, nullptr, &timeout);
      if (result < 0) {
        say("SNMP: select failed (%s), the agent stops\n", std::strerror(errno));
        break;
      }
      if (wake >= 0 && wake < FD_SETSIZE && FD_ISSET(wake, &set)) {
        char drain[64];
        while (read(wake, drain, sizeof drain) > 0) {
        }
        FD_CLR(wake, &set);
        --result;
      }
      zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
      if (result == 0 && block == 0)
        snmp_timeout();
      else if (result > 0)
        snmp_read(&set);
      run_alarms();
      netsnmp_check_outstanding_agent_requests();
    }
    std::shared_ptr<Completion> waiting;
    {
      zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
      Shutdown();
    }
    {
      zlb::os::mutex_guard hold(state_mutex_);
      stop_requested_ = false;
      serving_ = false;
      waiting = std::move(stop_completion_);
    }
    Complete(waiting, true);
    if (quitting_) return;
  }
}

void AgentController::InternalAddUser(const std::string* args) {
  usmUser* source = usm_get_user(engine_id_, engine_id_length_, BASE_USER_NAME);
  if (source == nullptr || engine_id_length_ == 0) {
    say("Unable to find clone source\n");
    return;
  }
  usmUser* user = usm_create_user();
  if (user == nullptr) {
    say("Unable to create new user\n");
    return;
  }
  usm_cloneFrom_user(source, user);
  SNMP_FREE(user->name);
  SNMP_FREE(user->secName);
  SNMP_FREE(user->engineID);
  user->name = library_copy(args[0]);
  user->secName = library_copy(args[0]);
  user->engineID = static_cast<u_char*>(netsnmp_memdup(engine_id_, engine_id_length_));
  user->engineIDLen = engine_id_length_;
  if (user->name == nullptr || user->secName == nullptr || user->engineID == nullptr) {
    say("SNMP: Out of memory\n");
    usm_free_user(user);
    return;
  }
  // Authentication first: the library derives both keys with the user's
  // authentication protocol.
  if (!set_authentication(user, args[1], args[2]) || !set_privacy(user, args[3], args[4])) {
    say("SNMP: Pass phrase refused for %s\n", args[0].c_str());
    usm_free_user(user);
    return;
  }
  if (usm_add_user(user) == nullptr) {
    say("ERROR: Unable to add %s\n", args[0].c_str());
    usm_free_user(user);
  }
}

void AgentController::InternalDeleteUser(const std::string& name) {
  usmUser* user = usm_get_user(engine_id_, engine_id_length_, name.c_str());
  if (user == nullptr) {
    say("Unable to find user %s\n", name.c_str());
    return;
  }
  usm_remove_user(user);
  usm_free_user(user);
}

void AgentController::InternalRenameUser(const std::string& old_name, const std::string& new_name) {
  usmUser* user = usm_get_user(engine_id_, engine_id_length_, old_name.c_str());
  if (user == nullptr) {
    say("Unable to find user %s\n", old_name.c_str());
    return;
  }
  // Out of the list while its name changes: the list is sorted by name.
  usm_remove_user(user);
  char* name = library_copy(new_name);
  char* sec_name = library_copy(new_name);
  if (name == nullptr || sec_name == nullptr) {
    say("%s\n", name == nullptr ? "Unable to assign name to new user" : "Unable to assign secure name to new user");
    std::free(name);
    std::free(sec_name);
    usm_free_user(user);
    return;
  }
  SNMP_FREE(user->name);
  SNMP_FREE(user->secName);
  user->name = name;
  user->secName = sec_name;
  usm_add_user(user);
}

void AgentController::InternalChangeUserAuthentication(const std::string& name, const std::string& type,
                                                       const std::string& pass) {
  usmUser* user = usm_get_user(engine_id_, engine_id_length_, name.c_str());
  if (user == nullptr) {
    say("Unable to find user %s\n", name.c_str());
    return;
  }
  if (!set_authentication(user, type, pass)) say("SNMP: Pass phrase refused for %s\n", name.c_str());
}

void AgentController::InternalChangeUserPrivacy(const std::string& name, const std::string& type,
                                                const std::string& pass) {
  usmUser* user = usm_get_user(engine_id_, engine_id_length_, name.c_str());
  if (user == nullptr) {
    say("Unable to find user %s\n", name.c_str());
    return;
  }
  if (!set_privacy(user, type, pass)) say("SNMP: Pass phrase refused for %s\n", name.c_str());
}

}  // namespace zt::qnv::snmp
