// The SNMP service: its registry of communities, users and trap sinks, and
// the agent's lifecycle through the controller.
#include "monitor/snmp/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "monitor/arena.h"
#include "monitor/file-writer.h"
#include "monitor/release.h"
#include "monitor/snmp/oids.h"
#include "platform/root.h"
#include "zlb/snmp/mib.h"

namespace zt::qnv::snmp {

namespace {

// Keeps the communities, users and trap sinks, writes them as the agent's settings file, and
// starts and stops the agent through the controller. One mutex guards the registry; methods call
// one another while holding it, so it must let the same thread lock it again. Init fills the
// identifiers, and Start writes the file before it starts the controller. A registry change
// reaches the file only at the next write, by Start or ReconfigureAgent, while AddUser and the
// user deletions also tell the controller at once. The wake pipe has a mutex of its own.
constexpr const char* CONFIG_PATH = "/etc/config/";
constexpr const char* APP_NAME = "snmpd";
constexpr const char* WAKE_PIPE = "/tmp/snmp-wake";

Identity identity_of(arena& a) { return {a.branding.get_product_full_name(), a.branding.get_snmp_base_oid()}; }

// The map is ordered, so its last key is the largest. Keys 1 and 3 give 4: gaps are not filled,
// but deleting the largest key frees its number. An empty map gives 1, which keeps 0 free to mean
// "none".
template <class Map>
unsigned next_id(const Map& m) {
  return m.empty() ? 1 : m.rbegin()->first + 1;
}

// A linear search by exact name, with 0 for no match. The result is unambiguous because the
// methods that add an entry refuse a name already taken.
template <class Map>
unsigned id_by_name(const Map& m, const std::string& name) {
  for (const auto& [id, object] : m)
    if (object->Name() == name) return id;
  return 0;
}

}  // namespace

// The other constructor runs to its end first, with arena_ null; only then is the arena set. A
// service built from an Identity alone keeps it null, and Init then leaves the identifiers alone.
Service::Service(arena& a) : Service(identity_of(a)) { arena_ = &a; }

Service::Service(const Identity& identity)
    : controller(*this, CONFIG_PATH, APP_NAME),
      arena_(nullptr),
      object_id(identity.object_id),
      sys_descr(identity.product_full_name + " (Release " + RELEASE_NUMBER + " " + build_date() + ")"),
      sys_name(identity.product_full_name) {
  InitVACM();
}

Service::~Service() {
  // The objects leave the library while it still runs; then the threads end
  // before the members they use go away.
  DestroyMibVariables();
  controller.Quit();
  zlb::os::mutex_guard hold(wake_mutex);
  if (wake_read >= 0) close(wake_read);
  if (wake_write >= 0) close(wake_write);
}

// The one view: everything but what a manager must neither read nor
// change: the SNMP framework's own tables (the agent's users and access
// control, its notification targets and tables, its community table) and
// the agent's own configuration (the SNMP library's enterprise trees:
// loadable modules, restarts, commands). The agent serves nothing of either;
// each sub-tree is one more entry that every access check the library makes
// per object walks, so the framework's tables are left out as one.
void Service::InitVACM() {
  // In SNMP's view-based access control the longest matching sub-tree decides, not the order of
  // entry: an object under .1.3.6.1.6.3 matches that exclusion more closely than .1 and is hidden,
  // while one under .1.3.6.1.2.1 matches only .1 and stays visible.
  view.AddSubTree(true, ".1");
  view.AddSubTree(false, ".1.3.6.1.6.3");       // the SNMP framework: users, access control, targets, communities
  view.AddSubTree(false, ".1.3.6.1.4.1.2021");  // the library's agent: modules, restart, commands
  view.AddSubTree(false, ".1.3.6.1.4.1.8072");  // the library's agent: modules, logging, commands
  // An access entry that grants nothing and belongs to no one: with no
  // community or user yet, the library still finds its access control
  // configured (and has nothing to warn about).
  no_access.AddAccessEntry("", v3auth::MODEL_ANY, v3auth::LEVEL_NOAUTH, v3auth::MATCH_EXACT, nullptr, nullptr,
                           nullptr);
}

// Tells whether a text cannot stand as one word in the settings file. An empty text counts as
// splitting, since its place in the line would be missing. The bytes are read as unsigned, so
// those of UTF-8 letters, 0x80 and above, pass; as signed chars they would be negative and fall
// under the blank test.
bool Service::SplitsLine(const std::string& text) {
  if (text.empty()) return true;
  for (unsigned char c : text)
    if (c <= ' ' || c == 0x7f) return true;
  return false;
}

// --- lifecycle ---

bool Service::Init() {
  if (arena_ != nullptr) initialise_oids(arena_->branding);
  return true;
}

bool Service::Start() {
  // The file comes first so that the agent starts with the registry as it is now. The controller
  // is initialised once; a restart after Stop goes straight to its Start.
  WriteSNMPConfigFiles();
  if (!controller.Initialised() && !controller.Init()) return false;
  return controller.Start();
}

bool Service::Stop() { return controller.Stop(); }

// Drops the users and the agent's store file, then starts again; communities, sinks and system
// texts stay. The agent is stopped before its store is removed, and the registry is unlocked
// before Start.
bool Service::ResetAgent() {
  Stop();
  {
    zlb::os::mutex_guard hold(mutex);
    while (!users.empty()) DeleteUserByUID(users.begin()->first);
  }
  std::string store = zt::platform::unit_path(std::string(CONFIG_PATH) + APP_NAME + ".conf");
  // The result is ignored: a store that does not exist is as good as one removed.
  std::remove(store.c_str());
  return Start();
}

void Service::ReconfigureAgent() {
  controller.DumpConfig(true, 3000000);
  // Written between the two controller calls, so that the file already shows the present registry
  // when UpdateConfig runs.
  WriteSNMPConfigFiles();
  controller.UpdateConfig(true, 1000000);
}

bool Service::HasMibVariables() const { return mib != nullptr; }

void Service::SetMibFactory(std::function<std::unique_ptr<MibVariables>()> factory) {
  mib_factory = std::move(factory);
}

void Service::DestroyMibVariables() {
  // The objects are released under the library's mutex, so that their destruction does not overlap
  // work done under it. Without objects this does nothing.
  zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
  mib.reset();
}

void Service::CreateMibVariables() {
  // Existing objects are kept, so a repeated call is harmless; they are built anew only after
  // DestroyMibVariables. Without a factory the service has no objects.
  if (mib != nullptr || !mib_factory) return;
  mib = mib_factory();
}

// Gives the read end of the wake pipe, making the pipe on the first call and returning the same
// descriptor afterwards, or -1 when it cannot be made.
int Service::PipeFD() {
  zlb::os::mutex_guard hold(wake_mutex);
  if (wake_read >= 0) return wake_read;
  if (wake_write >= 0) {
    close(wake_write);
    wake_write = -1;
  }
  std::string path = zt::platform::unit_path(WAKE_PIPE);
  zt::platform::make_parent_dirs(WAKE_PIPE);
  // A pipe left by an earlier run would make mkfifo fail because the name exists.
  unlink(path.c_str());
  if (mkfifo(path.c_str(), 0700) != 0) return -1;
  // The read end has to be opened first: a non-blocking open for writing fails on a FIFO that has
  // no reader, while one for reading succeeds at once.
  wake_read = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (wake_read < 0) return -1;
  wake_write = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  return wake_read;
}

// Returns 1 when the byte was written and a negative value before PipeFD has made the pipe or when
// the pipe is full. The write never blocks, and a full pipe still has bytes waiting for its
// reader.
int Service::Wake() {
  zlb::os::mutex_guard hold(wake_mutex);
  if (wake_write < 0) return wake_write;
  return static_cast<int>(write(wake_write, "U", 1));
}

// --- system texts ---

void Service::Contact(const std::string& text) {
  zlb::os::mutex_guard hold(mutex);
  // Kept as given, line breaks included; the text is cut to one line only when the file is
  // written, so SysContact returns it whole.
  sys_contact = text;
}

void Service::Location(const std::string& text) {
  zlb::os::mutex_guard hold(mutex);
  sys_location = text;
}

// Set when the service is built and not changed by the methods here, so these two read without the
// lock.
std::string Service::SysDescr() const { return sys_descr; }
std::string Service::SysName() const { return sys_name; }

std::string Service::SysContact() const {
  zlb::os::mutex_guard hold(mutex);
  return sys_contact;
}

std::string Service::SysLocation() const {
  zlb::os::mutex_guard hold(mutex);
  return sys_location;
}

void Service::V12cEnabled(bool enabled) {
  zlb::os::mutex_guard hold(mutex);
  v12c_enabled = enabled;
}

bool Service::V12cEnabled() const {
  zlb::os::mutex_guard hold(mutex);
  return v12c_enabled;
}

void Service::UseLoopback(bool use) {
  zlb::os::mutex_guard hold(mutex);
  use_loopback = use;
}

bool Service::UseLoopback() const {
  zlb::os::mutex_guard hold(mutex);
  return use_loopback;
}

// --- trap sinks ---

unsigned Service::TrapSinkCount() const {
  zlb::os::mutex_guard hold(mutex);
  return static_cast<unsigned>(trap_sinks.size());
}

// The sink stays the registry's. The pointer holds while other sinks are added, since only the
// owning pointers move, but ends when this sink is removed; the index may shift before that.
TrapSink* Service::TrapSink(unsigned index) {
  zlb::os::mutex_guard hold(mutex);
  return index < trap_sinks.size() ? trap_sinks[index].get() : nullptr;
}

const TrapSink* Service::TrapSink(unsigned index) const {
  zlb::os::mutex_guard hold(mutex);
  return index < trap_sinks.size() ? trap_sinks[index].get() : nullptr;
}

bool Service::AddTrapSink(const zlb::tcpip::address& destination, const std::string& community) {
  // SplitsLine also refuses an empty text, so the empty community, which a sink may have, is let
  // through first.
  if (!community.empty() && SplitsLine(community)) {
    std::printf("SNMP: Invalid Trap Community\n");
    return false;
  }
  zlb::os::mutex_guard hold(mutex);
  // The word class is needed: inside Service the name TrapSink means the method, which hides the
  // type.
  trap_sinks.push_back(std::make_unique<class TrapSink>(destination, community));
  return true;
}

bool Service::RemoveTrapSink(unsigned index) {
  zlb::os::mutex_guard hold(mutex);
  if (index >= trap_sinks.size()) return false;
  // Later sinks move down by one, so clearing the list means removing position 0 until the count
  // is 0.
  trap_sinks.erase(trap_sinks.begin() + index);
  return true;
}

// --- communities ---

unsigned Service::GenerateNewCID() const {
  zlb::os::mutex_guard hold(mutex);
  return next_id(communities);
}

v3auth::BasicCommunity* Service::CommunityByCID(unsigned cid) {
  zlb::os::mutex_guard hold(mutex);
  auto it = communities.find(cid);
  return it != communities.end() ? it->second.get() : nullptr;
}

unsigned Service::CIDByName(const std::string& name) const {
  zlb::os::mutex_guard hold(mutex);
  return id_by_name(communities, name);
}

v3auth::BasicCommunity* Service::CommunityByName(const std::string& name) {
  zlb::os::mutex_guard hold(mutex);
  // The lock spans both steps, so the community cannot be deleted between them. An unknown name
  // gives 0, which no community has, and so null.
  return CommunityByCID(CIDByName(name));
}

unsigned Service::AddCommunity(const std::string& name, bool read_write) {
  zlb::os::mutex_guard hold(mutex);
  if (SplitsLine(name)) {
    std::printf("SNMP: Invalid Community Name\n");
    return 0;
  }
  if (CIDByName(name) != 0) {
    std::printf("SNMP: Community already exists\n");
    return 0;
  }
  // The new entry points at this service's view, so the view must outlive it. The flags map has
  // the same keys as the communities and is changed together with them.
  unsigned cid = next_id(communities);
  communities[cid] = std::make_unique<v3auth::SimpleCommunity>(name, read_write, &view);
  community_flags[cid] = true;
  return cid;
}

// Takes an entry with the identifier and flag it already has, instead of a new number and a true
// flag. The first failing check decides the printed line, and nothing is stored before all have
// passed. After a stored 4, AddCommunity goes on with 5.
bool Service::StoreExistingCommunity(unsigned cid, bool flag, const std::string& name, bool read_write) {
  zlb::os::mutex_guard hold(mutex);
  if (cid == 0) {
    std::printf("SNMP: Invalid Community ID\n");
    return false;
  }
  if (SplitsLine(name)) {
    std::printf("SNMP: Invalid Community Name\n");
    return false;
  }
  if (CIDByName(name) != 0) {
    std::printf("SNMP: Community already exists\n");
    return false;
  }
  if (communities.count(cid) != 0) {
    std::printf("SNMP: Community ID already exists\n");
    return false;
  }
  communities[cid] = std::make_unique<v3auth::SimpleCommunity>(name, read_write, &view);
  community_flags[cid] = flag;
  return true;
}

bool Service::DeleteCommunityByCID(unsigned cid) {
  zlb::os::mutex_guard hold(mutex);
  auto it = communities.find(cid);
  if (it == communities.end()) return false;
  // The roles are plain pointers into the map. They must be cleared before the erase, or the next
  // snapshot or file write would use a deleted community.
  if (public_community == it->second.get()) public_community = nullptr;
  if (private_community == it->second.get()) private_community = nullptr;
  communities.erase(it);
  community_flags.erase(cid);
  return true;
}

bool Service::DeleteCommunityByName(const std::string& name) {
  zlb::os::mutex_guard hold(mutex);
  return DeleteCommunityByCID(CIDByName(name));
}

v3auth::BasicCommunity* Service::PublicCommunity(unsigned cid) {
  zlb::os::mutex_guard hold(mutex);
  // An unknown identifier, 0 included, clears the role and returns null; that is how a caller
  // unsets it. PrivateCommunity works the same way.
  public_community = CommunityByCID(cid);
  return public_community;
}

v3auth::BasicCommunity* Service::PrivateCommunity(unsigned cid) {
  zlb::os::mutex_guard hold(mutex);
  private_community = CommunityByCID(cid);
  return private_community;
}

std::vector<std::string> Service::CommunityList() const {
  zlb::os::mutex_guard hold(mutex);
  std::vector<std::string> names;
  for (const auto& [cid, c] : communities) names.push_back(c->Name());
  return names;
}

bool Service::HasPublicCommunity() const {
  zlb::os::mutex_guard hold(mutex);
  return public_community != nullptr;
}

bool Service::HasPrivateCommunity() const {
  zlb::os::mutex_guard hold(mutex);
  return private_community != nullptr;
}

// Copies the settings under one hold of the lock, so the parts agree with each other and the
// caller can use them without it. Users carry their types but no pass phrases, which the registry
// does not keep.
Service::Snapshot Service::TakeSnapshot() const {
  zlb::os::mutex_guard hold(mutex);
  Snapshot s;
  s.contact = sys_contact;
  s.location = sys_location;
  s.v12c_enabled = v12c_enabled;
  s.use_loopback = use_loopback;
  if (public_community != nullptr) {
    s.public_name = public_community->Name();
    // The role is a pointer without its identifier, so the identifier is found through the name,
    // which is unique.
    s.public_cid = id_by_name(communities, s.public_name);
  }
  if (private_community != nullptr) {
    s.private_name = private_community->Name();
    s.private_cid = id_by_name(communities, s.private_name);
  }
  for (const auto& sink : trap_sinks)
    s.sinks.push_back({sink->Destination().get_address_str(), sink->Destination().get_host_port(), sink->Community()});
  // Only entries of the simple kind have the read-write flag the snapshot needs; the cast gives
  // null for any other kind, and it is left out.
  for (const auto& [cid, c] : communities)
    if (auto* simple = dynamic_cast<const v3auth::SimpleCommunity*>(c.get()))
      s.communities.push_back({cid, simple->Name(), simple->ReadWrite()});
  for (const auto& [uid, u] : users)
    if (auto* simple = dynamic_cast<const v3auth::SimpleUser*>(u.get()))
      s.users.push_back({uid, simple->Name(), simple->GetAuthenticationType(), simple->GetPrivacyType(),
                         simple->ReadWrite()});
  return s;
}

// --- users ---

unsigned Service::GenerateNewUID() const {
  zlb::os::mutex_guard hold(mutex);
  return next_id(users);
}

v3auth::BasicUser* Service::UserByUID(unsigned uid) {
  zlb::os::mutex_guard hold(mutex);
  auto it = users.find(uid);
  return it != users.end() ? it->second.get() : nullptr;
}

unsigned Service::UIDByName(const std::string& name) const {
  zlb::os::mutex_guard hold(mutex);
  return id_by_name(users, name);
}

v3auth::BasicUser* Service::UserByName(const std::string& name) {
  zlb::os::mutex_guard hold(mutex);
  return UserByUID(UIDByName(name));
}

unsigned Service::AddUser(const std::string& name, bool read_write, v3auth::AuthenticationType auth,
                          const std::string& auth_pass, v3auth::PrivacyType priv, const std::string& priv_pass) {
  zlb::os::mutex_guard hold(mutex);
  if (SplitsLine(name)) {
    std::printf("SNMP: Invalid Username\n");
    return 0;
  }
  if (UIDByName(name) != 0) {
    std::printf("SNMP: Username already exists\n");
    return 0;
  }
  v3auth::SecurityLevel level;
  // Checked before anything is stored or sent to the controller. Privacy without authentication is
  // refused here, without a printed line.
  if (!v3auth::CalculateSecurityLevel(auth, priv, level)) return 0;
  unsigned uid = next_id(users);
  users[uid] = std::make_unique<v3auth::SimpleUser>(name, read_write, level, auth, priv, &view);
  // The pass phrases go to the controller only; the registry's user holds the name, the level and
  // the types.
  controller.AddUser(name, auth, auth_pass, priv, priv_pass);
  user_flags[uid] = true;
  return uid;
}

bool Service::StoreExistingUser(unsigned uid, bool flag, const std::string& name, bool read_write,
                                v3auth::AuthenticationType auth, v3auth::PrivacyType priv) {
  zlb::os::mutex_guard hold(mutex);
  if (uid == 0) {
    std::printf("SNMP: Invalid User ID\n");
    return false;
  }
  if (SplitsLine(name)) {
    std::printf("SNMP: Invalid Username\n");
    return false;
  }
  if (UIDByName(name) != 0) {
    std::printf("SNMP: Username already exists\n");
    return false;
  }
  if (users.count(uid) != 0) {
    std::printf("SNMP: User ID already exists\n");
    return false;
  }
  v3auth::SecurityLevel level;
  if (!v3auth::CalculateSecurityLevel(auth, priv, level)) return false;
  // No pass phrase comes with a stored user and the controller is not told of it, in contrast to
  // AddUser.
  users[uid] = std::make_unique<v3auth::SimpleUser>(name, read_write, level, auth, priv, &view);
  user_flags[uid] = flag;
  return true;
}

bool Service::DeleteUserByUID(unsigned uid) {
  zlb::os::mutex_guard hold(mutex);
  auto it = users.find(uid);
  if (it == users.end()) return false;
  // The name is read from the entry, so this must come before the erase.
  controller.DeleteUser(it->second->Name());
  users.erase(it);
  user_flags.erase(uid);
  return true;
}

bool Service::DeleteUserByName(const std::string& name) {
  zlb::os::mutex_guard hold(mutex);
  return DeleteUserByUID(UIDByName(name));
}

bool Service::ChangeUserSecurityGroup(v3auth::BasicUser& user, v3auth::AuthenticationType auth,
                                      v3auth::PrivacyType priv) {
  zlb::os::mutex_guard hold(mutex);
  v3auth::SecurityLevel level;
  // The level is worked out before the user is touched, so a refused pair leaves the user as it
  // was.
  if (!v3auth::CalculateSecurityLevel(auth, priv, level)) return false;
  user.SetSecurityLevel(level);
  return true;
}

void Service::ChangeUserAuthentication(const std::string& name, v3auth::AuthenticationType type,
                                       const std::string& pass) {
  // A new pass phrase concerns the controller alone: the registry is neither read nor changed, so
  // its lock is not taken. The same holds for privacy below.
  controller.ChangeUserAuthentication(name, type, pass);
}

void Service::ChangeUserPrivacy(const std::string& name, v3auth::PrivacyType type, const std::string& pass) {
  controller.ChangeUserPrivacy(name, type, pass);
}

std::vector<std::string> Service::UserList() const {
  zlb::os::mutex_guard hold(mutex);
  std::vector<std::string> names;
  for (const auto& [uid, u] : users) names.push_back(u->Name());
  return names;
}

// --- the agent's configuration file ---

bool Service::WriteSNMPConfigFiles() {
  using v3auth::OneLine;
  // The file's order is fixed: system texts, view, access entry, communities, users, sinks. The
  // view comes ahead of the community and user lines that name it.
  const std::string path = std::string(CONFIG_PATH) + APP_NAME + "-settings.conf";
  zt::platform::make_parent_dirs(path);
  // The file names the communities: its owner's alone.
  int fd = zt::qnv::open_for_writing(path, true, zt::qnv::PRIVATE_FILE_MODE);
  // A file that cannot be opened still gives true, so Start goes on without a new file.
  if (fd < 0) return true;
  // The mode given to an open counts only for a file it creates; this also sets it on one that was
  // already there.
  fchmod(fd, zt::qnv::PRIVATE_FILE_MODE);
  std::FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    // Until fdopen succeeds the descriptor is still this method's to close; afterwards fclose
    // closes it with the stream.
    close(fd);
    return true;
  }
  zlb::os::mutex_guard hold(mutex);
  std::fprintf(f, "sysObjectID %s\n", OneLine(object_id).c_str());
  std::fprintf(f, "sysDescr %s\n", OneLine(sys_descr).c_str());
  std::fprintf(f, "sysName %s\n", OneLine(sys_name).c_str());
  // The library takes no empty text (it would refuse the line, and a
  // manager could then write the object): empty is the unit's "Not set".
  auto text_or_unset = [](const std::string& text) {
    // The text is cut to its first line before the blank test, so "\nrwcommunity sneaky" leaves
    // nothing and becomes "Not set" as "   " does.
    const std::string line = OneLine(text);
    return line.find_first_not_of(" \t") == std::string::npos ? std::string("Not set") : line;
  };
  std::fprintf(f, "sysContact %s\n", text_or_unset(sys_contact).c_str());
  std::fprintf(f, "sysLocation %s\n\n\n", text_or_unset(sys_location).c_str());
  view.WriteToFile(f);
  no_access.WriteToFile(f);
  // Only the communities in the two roles are written, public first, and only with v1/v2c on. An
  // unset role is null, which the cast passes on as null, so it writes no line.
  if (v12c_enabled) {
    for (auto* c : {public_community, private_community})
      if (auto* simple = dynamic_cast<v3auth::SimpleCommunity*>(c)) simple->WriteToFile(f);
  }
  for (const auto& [uid, u] : users)
    if (auto* simple = dynamic_cast<v3auth::SimpleUser*>(u.get())) simple->WriteToFile(f);
  for (const auto& sink : trap_sinks) sink->WriteToFile(f);
  std::fclose(f);
  return true;
}

}  // namespace zt::qnv::snmp
