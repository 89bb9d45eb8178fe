// Words, conversions and line writers of the agent's access settings.
#include "monitor/snmp/v3auth.h"

namespace zt::qnv::snmp::v3auth {

// The switch has no default, so a value outside the enum falls through to the last return. The
// texts are string literals: callers never free them, and they stay valid for the life of the
// process.
const char* SecurityModelWord(SecurityModel m) {
  switch (m) {
    case MODEL_V1:
      return "v1";
    case MODEL_V2C:
      return "v2c";
    case MODEL_USM:
      return "usm";
    case MODEL_ANY:
      return "any";
  }
  return "Invalid Security Model";
}

// These words go into the "rouser"/"rwuser" and "access" lines, so changing one changes the
// configuration file.
const char* SecurityLevelWord(SecurityLevel l) {
  switch (l) {
    case LEVEL_NOAUTH:
      return "noauth";
    case LEVEL_AUTH:
      return "auth";
    case LEVEL_PRIV:
      return "priv";
  }
  return "Invalid Style";
}

const char* MatchWord(MatchRequirements m) { return m == MATCH_EXACT ? "exact" : "Invalid Match Requirement"; }

// Without a line break find_first_of gives npos, and substr(0, npos) is the whole text.
// "eve\nrwcommunity x" becomes "eve"; text that starts with a break becomes empty.
std::string OneLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

// The level follows from the pair: MD5 with none is LEVEL_AUTH, SHA with AES is LEVEL_PRIV, none
// with none is LEVEL_NOAUTH.
bool CalculateSecurityLevel(AuthenticationType auth, PrivacyType priv, SecurityLevel& out) {
  if (auth != AUTH_NONE) {
    out = priv != PRIV_NONE ? LEVEL_PRIV : LEVEL_AUTH;
    return true;
  }
  // SNMPv3 has no level that encrypts without authenticating, so this pair is refused before out
  // is touched.
  if (priv != PRIV_NONE) return false;
  out = LEVEL_NOAUTH;
  return true;
}

// The cast folds both bounds into one comparison: -1 becomes 4294967295 and fails just as 3 does.
bool ValidateAuthenticationType(int value) { return static_cast<unsigned>(value) <= 2; }
bool ValidatePrivacyType(int value) { return static_cast<unsigned>(value) <= 2; }

// Checks before it casts, so on false the caller's value is unchanged.
bool ConvertAuthenticationType(int value, AuthenticationType& out) {
  if (!ValidateAuthenticationType(value)) return false;
  out = static_cast<AuthenticationType>(value);
  return true;
}

bool ConvertPrivacyType(int value, PrivacyType& out) {
  if (!ValidatePrivacyType(value)) return false;
  out = static_cast<PrivacyType>(value);
  return true;
}

const char* AuthenticationTypeString(AuthenticationType type) {
  switch (type) {
    case AUTH_NONE:
      return "none";
    case AUTH_MD5:
      return "md5";
    case AUTH_SHA:
      return "sha";
  }
  return "Invalid Authentication Type";
}

const char* PrivacyTypeString(PrivacyType type) {
  switch (type) {
    case PRIV_NONE:
      return "none";
    case PRIV_AES:
      return "aes";
    case PRIV_DES:
      return "des";
  }
  return "Invalid Privacy Type";
}

// Matches the exact lower-case words. Anything else, "SHA" and empty text included, gives
// AUTH_NONE, so a caller cannot tell a mistyped word from "none".
AuthenticationType ParseAuthenticationType(const std::string& text) {
  if (text == "md5") return AUTH_MD5;
  if (text == "sha") return AUTH_SHA;
  return AUTH_NONE;
}

// Same rule as for authentication: unknown text quietly means no privacy.
PrivacyType ParsePrivacyType(const std::string& text) {
  if (text == "aes") return PRIV_AES;
  if (text == "des") return PRIV_DES;
  return PRIV_NONE;
}

// Writes one line per entry in the order added; a view without entries writes nothing.
void View::WriteToFile(std::FILE* f) const {
  for (const auto& e : sub_trees_)
    std::fprintf(f, "view %s %s %s\n", OneLine(name_).c_str(), e.included ? "included" : "excluded",
                 OneLine(e.sub_tree).c_str());
}

// A user or community without a view is not written: the library would
// give it the whole tree, its own user and access tables included.
void SimpleUser::WriteToFile(std::FILE* f) const {
  if (view_ == nullptr) return;
  // Each OneLine result is a temporary that lives until the call ends, so its c_str() is valid
  // throughout fprintf.
  std::fprintf(f, "%s %s %s -V %s\n", read_write_ ? "rwuser" : "rouser", OneLine(name_).c_str(),
               SecurityLevelWord(level_), OneLine(view_->Name()).c_str());
}

void SimpleCommunity::WriteToFile(std::FILE* f) const {
  if (view_ == nullptr) return;
  // "default" stands in the source field and accepts the community from any address.
  std::fprintf(f, "%s %s default -V %s\n", read_write_ ? "rwcommunity" : "rocommunity", OneLine(name_).c_str(),
               OneLine(view_->Name()).c_str());
}

void Com2Sec::WriteToFile(std::FILE* f) const {
  std::fprintf(f, "com2sec %s %s %s\n", OneLine(security_name_).c_str(), OneLine(source_).c_str(),
               OneLine(community_).c_str());
}

void Group::WriteToFile(std::FILE* f) const {
  // The name is cut once here because it is repeated on every line below.
  std::string name = OneLine(name_);
  // Users come first, in the set's sorted order, then the com2sec entries in the order added. A
  // group with neither writes nothing.
  for (const auto& user : usm_users_) std::fprintf(f, "group %s usm %s\n", name.c_str(), OneLine(user).c_str());
  for (const auto& e : entries_)
    std::fprintf(f, "group %s %s %s\n", name.c_str(), SecurityModelWord(e.model),
                 OneLine(e.com2sec->SecurityName()).c_str());
}

void AccessList::WriteToFile(std::FILE* f) const {
  // A null view is a valid setting meaning no access of that kind, and is written as "none".
  auto view_name = [](const View* v) { return v != nullptr ? OneLine(v->Name()) : std::string("none"); };
  // The context is quoted so that an empty one still fills its field: access ops "" usm priv exact
  // generic none generic.
  for (const auto& e : entries_)
    std::fprintf(f, "access %s \"%s\" %s %s %s %s %s %s\n", OneLine(group_.Name()).c_str(),
                 OneLine(e.context).c_str(), SecurityModelWord(e.model), SecurityLevelWord(e.level),
                 MatchWord(e.match), view_name(e.read).c_str(), view_name(e.write).c_str(),
                 view_name(e.notify).c_str());
}

}  // namespace zt::qnv::snmp::v3auth
