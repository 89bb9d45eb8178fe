// The SNMP manager of the arena: the system texts, the SNMPv1/v2c switch and
// communities, the SNMPv3 users, the trap sinks and the view of the agent,
// the agent's lifecycle and its wake pipe. Pass phrases never enter the
// registry: they go straight into the agent thread's requests.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitor/snmp/agent-controller.h"
#include "monitor/snmp/trap-sink.h"
#include "monitor/snmp/v3auth.h"
#include "zlb/os/mutex.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::snmp {

// The product's MIB objects; they register themselves when made.
class MibVariables {
 public:
  virtual ~MibVariables() = default;
};

// What the service needs of the unit's identity.
struct Identity {
  std::string product_full_name;
  std::string object_id;  // dotted, without a leading dot
};

class Service {
 public:
  explicit Service(arena& a);
  explicit Service(const Identity& identity);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Lifecycle.
  bool Init();
  bool Start();
  bool Stop();
  bool ResetAgent();
  void ReconfigureAgent();
  bool HasMibVariables() const;
  void CreateMibVariables();
  // The objects leave the library (their owners are going).
  void DestroyMibVariables();
  // Made by the agent thread at the first initialisation; set once before.
  void SetMibFactory(std::function<std::unique_ptr<MibVariables>()> factory);
  int PipeFD();
  int Wake();
  bool ReadConfigData() { return true; }
  void WriteConfigData() {}
  bool WriteSNMPConfigFiles();
  AgentController& Controller() { return controller; }

  // System texts.
  void Contact(const std::string& text);
  void Location(const std::string& text);
  std::string SysDescr() const;
  std::string SysName() const;
  std::string SysContact() const;
  std::string SysLocation() const;
  void V12cEnabled(bool enabled);
  bool V12cEnabled() const;
  void UseLoopback(bool use);
  bool UseLoopback() const;

  // Trap sinks. A community that would not stay one word is refused.
  unsigned TrapSinkCount() const;
  class TrapSink* TrapSink(unsigned index);
  const class TrapSink* TrapSink(unsigned index) const;
  bool AddTrapSink(const zlb::tcpip::address& destination, const std::string& community);
  bool RemoveTrapSink(unsigned index);

  // Communities.
  unsigned GenerateNewCID() const;
  v3auth::BasicCommunity* CommunityByCID(unsigned cid);
  unsigned CIDByName(const std::string& name) const;
  v3auth::BasicCommunity* CommunityByName(const std::string& name);
  unsigned AddCommunity(const std::string& name, bool read_write);
  bool StoreExistingCommunity(unsigned cid, bool flag, const std::string& name, bool read_write);
  bool DeleteCommunityByCID(unsigned cid);
  bool DeleteCommunityByName(const std::string& name);
  v3auth::BasicCommunity* PublicCommunity(unsigned cid);
  v3auth::BasicCommunity* PrivateCommunity(unsigned cid);
  std::vector<std::string> CommunityList() const;

  // SNMPv3 users.
  unsigned GenerateNewUID() const;
  v3auth::BasicUser* UserByUID(unsigned uid);
  unsigned UIDByName(const std::string& name) const;
  v3auth::BasicUser* UserByName(const std::string& name);
  unsigned AddUser(const std::string& name, bool read_write, v3auth::AuthenticationType auth,
                   const std::string& auth_pass, v3auth::PrivacyType priv, const std::string& priv_pass);
  bool StoreExistingUser(unsigned uid, bool flag, const std::string& name, bool read_write,
                         v3auth::AuthenticationType auth, v3auth::PrivacyType priv);
  bool DeleteUserByUID(unsigned uid);
  bool DeleteUserByName(const std::string& name);
  bool ChangeUserSecurityGroup(v3auth::BasicUser& user, v3auth::AuthenticationType auth, v3auth::PrivacyType priv);
  void ChangeUserAuthentication(const std::string& name, v3auth::AuthenticationType type, const std::string& pass);
  void ChangeUserPrivacy(const std::string& name, v3auth::PrivacyType type, const std::string& pass);
  std::vector<std::string> UserList() const;

  bool HasPublicCommunity() const;
  bool HasPrivateCommunity() const;

  // A consistent copy of the registry, taken under its lock, for the store
  // and the web pages.
  struct Snapshot {
    struct Sink {
      std::string address;
      unsigned port = 0;
      std::string community;
    };
    struct Community {
      unsigned id = 0;
      std::string name;
      bool read_write = false;
    };
    struct User {
      unsigned id = 0;
      std::string name;
      v3auth::AuthenticationType auth{};
      v3auth::PrivacyType priv{};
      bool read_write = false;
    };
    std::string contact, location;
    bool v12c_enabled = false, use_loopback = false;
    unsigned public_cid = 0, private_cid = 0;
    std::string public_name, private_name;
    std::vector<Sink> sinks;
    std::vector<Community> communities;  // in identifier order
    std::vector<User> users;             // in identifier order
  };
  Snapshot TakeSnapshot() const;
  // The registry's lock, for a caller that changes several things at once.
  zlb::os::mutex& Mutex() const { return mutex; }

  // A name, community or user that the agent's configuration would split:
  // empty, or with a blank or a control character.
  static bool SplitsLine(const std::string& text);

 private:
  void InitVACM();

  AgentController controller;
  arena* arena_;
  std::unique_ptr<MibVariables> mib;
  std::string object_id;
  std::string sys_descr;
  std::string sys_location = "Not set";
  std::string sys_contact = "Not set";
  std::string sys_name;
  bool use_loopback = false;
  v3auth::View view{"generic"};
  v3auth::Group no_access_group{"noaccess"};
  v3auth::AccessList no_access{no_access_group};
  bool v12c_enabled = false;
  std::map<unsigned, std::unique_ptr<v3auth::BasicCommunity>> communities;
  std::map<unsigned, bool> community_flags;
  v3auth::BasicCommunity* public_community = nullptr;
  v3auth::BasicCommunity* private_community = nullptr;
  std::map<unsigned, std::unique_ptr<v3auth::BasicUser>> users;
  std::map<unsigned, bool> user_flags;
  std::vector<std::unique_ptr<class TrapSink>> trap_sinks;
  mutable zlb::os::mutex mutex;
  int wake_read = -1;
  int wake_write = -1;
  zlb::os::mutex wake_mutex;
  std::function<std::unique_ptr<MibVariables>()> mib_factory;
};

}  // namespace zt::qnv::snmp
