// The SNMP settings' page area.
#include "monitor/snmp/snmp-web.h"
#include "zlb/web/arguments.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace zt::qnv::snmp::web {

namespace {

// The store keeps this much of a record; "snmp-conf" must fit whole.
constexpr std::size_t RECORD_MAX = 196;
// The agent library refuses shorter pass phrases.
constexpr std::size_t PASS_MIN = 8;

using zt::qnv::web::is;
using zt::qnv::web::number;

// Returns the 1 that the handlers must return, so a branch can answer and leave in one statement.
// Text set here reaches the page with angle brackets turned into entities, as the tests read it
// back.
int answer(zlb::web::request& r, const std::string& text) {
  r.set_result(text, true);
  return 1;
}
int answer(zlb::web::request& r, int value) {
  r.set_result(value);
  return 1;
}

// A text that reaches the agent's configuration or the store: no control
// character, no record separator, and for names no blank either.
bool storable(const std::string& text, bool blanks) {
  // The bytes are taken as unsigned so that those above 0x7f, such as the parts of a UTF-8
  // character, pass. As signed values they would be negative and count as control characters. An
  // empty text passes too; a caller that needs a name must test for that itself.
  for (unsigned char c : text) {
    if (c < ' ' || c == 0x7f || c == ';') return false;
    if (c == ' ' && !blanks) return false;
  }
  return true;
}

// Zero counts as one digit, which matches the "0" written for a role without a community.
std::size_t digits(unsigned n) { return std::to_string(n).size(); }

// Whether "snmp-conf" holds the contact and location whole.
bool record_fits(const Service::Snapshot& s, const std::string& contact, const std::string& location) {
  // "c=" ";v=0" ";a=" ";b=" ";i=0" ";l=" and the two identifiers.
  const std::size_t length = 19 + digits(s.public_cid) + digits(s.private_cid) + contact.size() + location.size();
  // Exactly 196 still fits. With one-digit identifiers the two texts share 175 characters; with
  // identifiers 9 and 12 they share 174.
  return length <= RECORD_MAX;
}

// An empty pass phrase is not short but absent; whether it may be absent depends on the type, and
// the callers decide that.
bool short_pass(const std::string& pass) { return !pass.empty() && pass.size() < PASS_MIN; }

int get_users(zlb::web::request& r, int argc, char const** argv, Service& s) {
  if (argc < 2) return answer(r, "");
  if (is(argv[1], "count")) return answer(r, static_cast<int>(s.UserList().size()));
  if (is(argv[1], "enumlist")) {
    std::string list;
    int position = 0;
    // The list pairs each name with its position from 0, as in "0:alice,1:bob".
    for (const std::string& name : s.UserList()) {
      if (!list.empty()) list += ",";
      list += std::to_string(position++) + ":" + name;
    }
    return answer(r, list);
  }
  // A name without a field is answered with empty text whether or not the user exists; the name is
  // looked up only when a field is asked for.
  if (argc < 3) return answer(r, "");
  const Service::Snapshot snap = s.TakeSnapshot();
  for (const auto& u : snap.users) {
    if (u.name != argv[1]) continue;
    if (is(argv[2], "readWrite")) return answer(r, u.read_write ? 1 : 0);
    if (is(argv[2], "authType")) return answer(r, static_cast<int>(u.auth));
    if (is(argv[2], "privType")) return answer(r, static_cast<int>(u.priv));
    // The user exists but the field is not one that is told. "authPass" ends here, so a pass
    // phrase query gets "-1", while an unknown user gets "-3" below.
    return answer(r, "-1");
  }
  return answer(r, "-3");
}

int get_trap_sinks(zlb::web::request& r, int argc, char const** argv, Service& s) {
  if (argc < 2) return answer(r, "");
  const Service::Snapshot snap = s.TakeSnapshot();
  if (is(argv[1], "count")) return answer(r, std::to_string(snap.sinks.size()));
  // Exactly three words are accepted: a missing field and a surplus word both give "3".
  if (argc != 3) return answer(r, "3");
  const unsigned long index = number(argv[1]);
  // The index is compared in its full width before it is used, so a number past the end gives
  // empty text.
  if (index >= snap.sinks.size()) return answer(r, "");
  const auto& sink = snap.sinks[index];
  if (is(argv[2], "address")) return answer(r, sink.address);
  if (is(argv[2], "port")) return answer(r, std::to_string(sink.port));
  // A sink's community is a password as the agent's own are.
  if (is(argv[2], "community"))
    return answer(r, r.access_allowed(zlb::acl::perm_write) ? sink.community : std::string());
  return answer(r, "");
}

// The community rule of "rwcommunity" (private) and "rocommunity" (public).
int set_community(zlb::web::request& r, const std::string& name, bool read_write, Service& s) {
  if (!storable(name, false)) return answer(r, "-1");
  // Held from the snapshot to the setting of the identifier, so that another holder of this mutex
  // cannot act between the delete and the add.
  zlb::os::mutex_guard hold(s.Mutex());
  const Service::Snapshot snap = s.TakeSnapshot();
  const bool has = read_write ? s.HasPrivateCommunity() : s.HasPublicCommunity();
  // This refers into the local snapshot and not into the registry, so the name stays valid while
  // the community it belongs to is deleted.
  const std::string& current = read_write ? snap.private_name : snap.public_name;
  // Returns without setting a result, unlike the other outcomes.
  if (has && current == name) return 1;
  if (has) s.DeleteCommunityByName(current);
  // Identifier 0 stands for no community. An empty name gives it directly, and an add that yields
  // 0 leaves the role empty although the answer is "0".
  const unsigned cid = name.empty() ? 0 : s.AddCommunity(name, read_write);
  if (read_write)
    s.PrivateCommunity(cid);
  else
    s.PublicCommunity(cid);
  return answer(r, "0");
}

// Add and edit share one layout: name in argv[2], access in 3, authentication type and pass phrase
// in 4 and 5, privacy type and pass phrase in 6 and 7. The caller must have checked that argc is
// at least 8.
bool read_types(char const** argv, v3auth::AuthenticationType& auth, v3auth::PrivacyType& priv) {
  return v3auth::ConvertAuthenticationType(std::atoi(argv[4]), auth) &&
         v3auth::ConvertPrivacyType(std::atoi(argv[6]), priv);
}

int add_user(zlb::web::request& r, char const** argv, Service& s) {
  v3auth::AuthenticationType auth{};
  v3auth::PrivacyType priv{};
  if (!read_types(argv, auth, priv)) return answer(r, "-5");
  const std::string name = argv[2], auth_pass = argv[5], priv_pass = argv[7];
  if (!storable(name, false) || name.empty()) return answer(r, "-1");
  // The library would refuse these later, with nothing to show on the page.
  if (short_pass(auth_pass) || (auth != v3auth::AuthenticationType(0) && auth_pass.empty())) return answer(r, "-6");
  if (short_pass(priv_pass) || (priv != v3auth::PrivacyType(0) && priv_pass.empty())) return answer(r, "-7");
  // Refusals that only the registry can see end here, such as a name already taken, or privacy
  // without authentication: types 0 and 1 with a good privacy pass phrase pass the checks above
  // and get "-2".
  if (s.AddUser(name, number(argv[3]) != 0, auth, auth_pass, priv, priv_pass) == 0) return answer(r, "-2");
  return answer(r, "0");
}

int edit_user(zlb::web::request& r, char const** argv, Service& s) {
  // The pointer below leads into the registry, so the mutex stays held until the last use of it.
  zlb::os::mutex_guard hold(s.Mutex());
  // The cast of a null pointer is null, so an unknown name and a user of another kind both give
  // "-3".
  auto* user = dynamic_cast<v3auth::SimpleUser*>(s.UserByName(argv[2]));
  if (user == nullptr) return answer(r, "-3");
  v3auth::AuthenticationType auth{};
  v3auth::PrivacyType priv{};
  if (!read_types(argv, auth, priv)) return answer(r, "-5");
  const std::string auth_pass = argv[5], priv_pass = argv[7];
  // Both comparisons must be made before the setters below overwrite the old types.
  const bool auth_changed = auth != user->GetAuthenticationType();
  const bool priv_changed = priv != user->GetPrivacyType();
  // A new type needs its pass phrase: an empty one would leave no key.
  if (short_pass(auth_pass) || (auth_changed && auth != v3auth::AuthenticationType(0) && auth_pass.empty()))
    return answer(r, "-6");
  if (short_pass(priv_pass) || (priv_changed && priv != v3auth::PrivacyType(0) && priv_pass.empty()))
    return answer(r, "-7");
  v3auth::SecurityLevel level{};
  // The last check that can refuse. Nothing has been written up to here, so a refused edit leaves
  // even the access flag as it was.
  if (!v3auth::CalculateSecurityLevel(auth, priv, level)) return answer(r, "-2");
  user->SetReadWrite(number(argv[3]) != 0);
  if (auth_changed || priv_changed) s.ChangeUserSecurityGroup(*user, auth, priv);
  const std::string name = user->Name();
  // An empty pass phrase with an unchanged type means keep the key: for a user of types 2 and 1,
  // sending both types again with empty phrases changes only the access.
  if (auth_changed || !auth_pass.empty()) {
    user->SetAuthenticationType(auth);
    s.ChangeUserAuthentication(name, auth, auth_pass);
  }
  if (priv_changed || !priv_pass.empty()) {
    user->SetPrivacyType(priv);
    s.ChangeUserPrivacy(name, priv, priv_pass);
  }
  return answer(r, "0");
}

int set_users(zlb::web::request& r, int argc, char const** argv, Service& s) {
  // Eight words are needed because the privacy pass phrase is read from argv[7]; an empty phrase
  // must still be sent as a word.
  if (is(argv[1], "add")) return argc < 8 ? answer(r, "-1") : add_user(r, argv, s);
  if (is(argv[1], "edit")) return argc < 8 ? answer(r, "-1") : edit_user(r, argv, s);
  if (is(argv[1], "delete")) {
    if (argc < 3) return answer(r, "-1");
    return answer(r, s.DeleteUserByName(argv[2]) ? "0" : "-2");
  }
  return answer(r, "5");
}

int set_trap_sinks(zlb::web::request& r, int argc, char const** argv, Service& s) {
  if (is(argv[1], "add")) {
    if (argc < 5) return answer(r, "-1");
    const std::string host = argv[2], community = argv[3];
    if (!storable(host, false) || !storable(community, false)) return answer(r, "-1");
    zlb::tcpip::address destination;
    destination.set_address(host);
    destination.set_port(static_cast<int>(number(argv[4])));
    return answer(r, s.AddTrapSink(destination, community) ? "0" : "-1");
  }
  if (is(argv[1], "edit")) {
    if (argc < 6) return answer(r, "-1");
    const std::string host = argv[3], community = argv[4];
    if (!storable(host, false) || !storable(community, false)) return answer(r, "-1");
    zlb::os::mutex_guard hold(s.Mutex());
    class TrapSink* sink = s.TrapSink(static_cast<unsigned>(number(argv[2])));
    // The lookup used the index cut to unsigned. Where unsigned long has 64 bits, 4294967296 would
    // become 0 and find the first sink, so the full number is tested before anything is written.
    if (number(argv[2]) > 0xFFFFFFFFUL || sink == nullptr) return answer(r, "");
    sink->Address(host);
    sink->Port(static_cast<unsigned>(number(argv[5])));
    sink->Community(community);
    return answer(r, "0");
  }
  if (is(argv[1], "del")) {
    if (argc < 3) return answer(r, "-10");
    const unsigned long index = number(argv[2]);
    // The range test comes first, so an index that would wrap to an existing sink never reaches
    // the removal.
    return answer(r, index <= 0xFFFFFFFFUL && s.RemoveTrapSink(static_cast<unsigned>(index)) ? "0" : "-1");
  }
  return answer(r, "5");
}

}  // namespace

// Reading needs no write permission except for the community names. No words at all give "2" and
// an unknown key "3".
int GetHandler(zlb::web::request& r, int argc, char const** argv, Service& s) {
  if (argc <= 0) return answer(r, "2");
  const char* key = argv[0];
  if (is(key, "sysDescr")) return answer(r, s.SysDescr());
  if (is(key, "sysLocation")) return answer(r, s.SysLocation());
  if (is(key, "sysContact")) return answer(r, s.SysContact());
  if (is(key, "sysName")) return answer(r, s.SysName());
  if (is(key, "v12cenable")) return answer(r, s.V12cEnabled() ? 1 : 0);
  if (is(key, "rocommunity") || is(key, "rwcommunity")) {
    // The communities are the v1/v2c passwords.
    if (!r.access_allowed(zlb::acl::perm_write)) return answer(r, "");
    const Service::Snapshot snap = s.TakeSnapshot();
    return answer(r, is(key, "rocommunity") ? snap.public_name : snap.private_name);
  }
  if (is(key, "use-loopback")) return answer(r, s.UseLoopback() ? 1 : 0);
  if (is(key, "users")) return get_users(r, argc, argv, s);
  if (is(key, "trap2sink")) return get_trap_sinks(r, argc, argv, s);
  return answer(r, "3");
}

int SetHandler(zlb::web::request& r, int argc, char const** argv, Service& s) {
  // Tested before argc and the key, so a session without the right gets the same answer for every
  // command, even a malformed one.
  if (!r.access_allowed(zlb::acl::perm_write)) return answer(r, "access denied");
  if (argc <= 0) return answer(r, "5");
  const char* key = argv[0];
  // Handled before the check for a value because it takes none. Like "resetAgent", it returns
  // without setting a result.
  if (is(key, "reconfig")) {
    s.ReconfigureAgent();
    return 1;
  }
  // From here on argv[1] exists, which set_users and set_trap_sinks rely on when they read their
  // verb. "resetAgent" also needs a second word, though its content is not read.
  if (argc < 2) return answer(r, "1");
  if (is(key, "resetAgent")) {
    s.ResetAgent();
    return 1;
  }
  if (is(key, "use-loopback")) {
    s.UseLoopback(number(argv[1]) != 0);
    return answer(r, "0");
  }
  if (is(key, "sysLocation") || is(key, "sysContact")) {
    const std::string text = argv[1];
    if (!storable(text, true)) return answer(r, "-1");
    // The fit check and the write must be one step: a contact and a location set at the same time
    // could each fit beside the other's old value and together exceed the record.
    zlb::os::mutex_guard hold(s.Mutex());
    const Service::Snapshot snap = s.TakeSnapshot();
    const bool location = is(key, "sysLocation");
    // The new text is measured together with the stored other one, so a long contact shortens what
    // the location may be.
    if (!record_fits(snap, location ? snap.contact : text, location ? text : snap.location))
      return answer(r, "-1");
    if (location)
      s.Location(text);
    else
      s.Contact(text);
    return answer(r, "0");
  }
  if (is(key, "v12cenable")) {
    s.V12cEnabled(number(argv[1]) != 0);
    return answer(r, "0");
  }
  if (is(key, "rwcommunity")) return set_community(r, argv[1], true, s);
  if (is(key, "rocommunity")) return set_community(r, argv[1], false, s);
  if (is(key, "users")) return set_users(r, argc, argv, s);
  if (is(key, "trap2sink")) return set_trap_sinks(r, argc, argv, s);
  return answer(r, "5");
}

}  // namespace zt::qnv::snmp::web
