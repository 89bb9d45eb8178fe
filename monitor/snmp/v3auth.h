// The agent's access settings: SNMPv3 users, communities and the view they
// are bound to, with the writers of their lines in the agent's
// configuration file. The library keeps users' keys; nothing here holds a
// pass phrase.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace zt::qnv::snmp::v3auth {

// ValidateAuthenticationType accepts 0 to 2 by number, so a new enumerator also needs that bound,
// the text and the parser extended.
enum AuthenticationType : uint32_t { AUTH_NONE = 0, AUTH_MD5 = 1, AUTH_SHA = 2 };
// AES is 1 and DES is 2; the numbers pass through ConvertPrivacyType unchanged, so reordering them
// would change what a given number means.
enum PrivacyType : uint32_t { PRIV_NONE = 0, PRIV_AES = 1, PRIV_DES = 2 };
enum SecurityLevel : uint32_t { LEVEL_NOAUTH = 0, LEVEL_AUTH = 1, LEVEL_PRIV = 2 };
enum SecurityModel : uint32_t { MODEL_V1 = 0, MODEL_V2C = 1, MODEL_USM = 2, MODEL_ANY = 3 };
enum MatchRequirements : uint32_t { MATCH_EXACT = 0 };

// The three word functions return literals, with an "Invalid ..." text rather than null for a
// value outside the enum.
const char* SecurityModelWord(SecurityModel m);
const char* SecurityLevelWord(SecurityLevel l);
const char* MatchWord(MatchRequirements m);

// The text up to its first line break, so that it stays on its line.
std::string OneLine(const std::string& text);

// Returns false for privacy without authentication; out is written only when the result is true.
bool CalculateSecurityLevel(AuthenticationType auth, PrivacyType priv, SecurityLevel& out);
bool ValidateAuthenticationType(int value);
bool ValidatePrivacyType(int value);
// On false, out keeps what it held; the same goes for ConvertPrivacyType.
bool ConvertAuthenticationType(int value, AuthenticationType& out);
bool ConvertPrivacyType(int value, PrivacyType& out);
const char* AuthenticationTypeString(AuthenticationType type);
const char* PrivacyTypeString(PrivacyType type);
// Has no failure result: unknown text gives AUTH_NONE.
AuthenticationType ParseAuthenticationType(const std::string& text);
PrivacyType ParsePrivacyType(const std::string& text);

// A named list of included and excluded subtrees. Users, communities and access entries hold plain
// pointers to a View and read its name when they write their lines, so it must outlive them and
// stay at its address.
class View {
 public:
  struct SubTreeEntry {
    bool included;
    std::string sub_tree;
  };

  explicit View(std::string name) : name_(std::move(name)) {}
  // Neither duplicates nor the text's form are checked; entries are written in the order they were
  // added.
  void AddSubTree(bool included, const std::string& sub_tree) { sub_trees_.push_back({included, sub_tree}); }
  const std::string& Name() const { return name_; }
  void WriteToFile(std::FILE* f) const;

 private:
  std::string name_;
  std::vector<SubTreeEntry> sub_trees_;
};

// The settings common to a user, without a writer. The four values are stored independently of one
// another.
class BasicUser {
 public:
  BasicUser(std::string name, SecurityLevel level, AuthenticationType auth, PrivacyType priv)
      : name_(std::move(name)), level_(level), auth_(auth), priv_(priv) {}
  virtual ~BasicUser() = default;
  virtual const std::string& Name() const { return name_; }
  // The setters neither check nor recalculate: changing the authentication or privacy type leaves
  // the level as it was. CalculateSecurityLevel gives the level that fits a pair.
  virtual void SetSecurityLevel(SecurityLevel l) { level_ = l; }
  virtual SecurityLevel GetSecurityLevel() const { return level_; }
  virtual void SetAuthenticationType(AuthenticationType a) { auth_ = a; }
  virtual AuthenticationType GetAuthenticationType() const { return auth_; }
  virtual void SetPrivacyType(PrivacyType p) { priv_ = p; }
  virtual PrivacyType GetPrivacyType() const { return priv_; }

 protected:
  std::string name_;
  SecurityLevel level_;
  AuthenticationType auth_;
  PrivacyType priv_;
};

// A user bound to a view. Its line carries the name, the level and the view's name; the
// authentication and privacy types are kept but not written.
class SimpleUser : public BasicUser {
 public:
  SimpleUser(std::string name, bool read_write, SecurityLevel level, AuthenticationType auth, PrivacyType priv,
             View* view)
      : BasicUser(std::move(name), level, auth, priv), read_write_(read_write), view_(view) {}
  bool ReadWrite() const { return read_write_; }
  void SetReadWrite(bool rw) { read_write_ = rw; }
  // May be null; WriteToFile then writes no line for this user.
  const View* GetView() const { return view_; }
  // "rouser NAME LEVEL -V VIEW" (or "rwuser ...").
  void WriteToFile(std::FILE* f) const;

 private:
  bool read_write_;
  // Not owned: the view must live at least as long as this user.
  View* view_;
};

// The same four values as BasicUser, but without setters, view or writer, and not related to it by
// inheritance.
class V3User {
 public:
  V3User(std::string name, SecurityLevel level, AuthenticationType auth, PrivacyType priv)
      : name_(std::move(name)), level_(level), auth_(auth), priv_(priv) {}
  virtual ~V3User() = default;
  const std::string& Name() const { return name_; }
  SecurityLevel GetSecurityLevel() const { return level_; }
  AuthenticationType GetAuthenticationType() const { return auth_; }
  PrivacyType GetPrivacyType() const { return priv_; }

 private:
  std::string name_;
  SecurityLevel level_;
  AuthenticationType auth_;
  PrivacyType priv_;
};

// Holds the name on its own; the access mode and the view come with SimpleCommunity.
class BasicCommunity {
 public:
  explicit BasicCommunity(std::string name) : name_(std::move(name)) {}
  virtual ~BasicCommunity() = default;
  virtual const std::string& Name() const { return name_; }

 protected:
  std::string name_;
};

// The community's counterpart of SimpleUser. Its access mode is set at construction and has no
// setter.
class SimpleCommunity : public BasicCommunity {
 public:
  SimpleCommunity(std::string name, bool read_write, View* view)
      : BasicCommunity(std::move(name)), read_write_(read_write), view_(view) {}
  bool ReadWrite() const { return read_write_; }
  const View* GetView() const { return view_; }
  // "rocommunity NAME default -V VIEW" (or "rwcommunity ...").
  void WriteToFile(std::FILE* f) const;

 private:
  bool read_write_;
  // Not owned, and may be null, in which case no line is written.
  View* view_;
};

// Ties a community and a source address to a security name. A Group refers to it by that name, so
// the "com2sec" and "group" lines fit together only through identical text.
class Com2Sec {
 public:
  Com2Sec(std::string security_name, std::string source, std::string community)
      : security_name_(std::move(security_name)), source_(std::move(source)), community_(std::move(community)) {}
  const std::string& SecurityName() const { return security_name_; }
  void WriteToFile(std::FILE* f) const;

 private:
  std::string security_name_;
  std::string source_;
  std::string community_;
};

// Collects two kinds of members: USM users by name, and Com2Sec objects with the model they are
// used under.
class Group {
 public:
  struct Com2SecEntry {
    // Not owned. AddCom2Sec keeps the address of the caller's object, which must neither move nor
    // be destroyed before the group's last write.
    Com2Sec* com2sec;
    SecurityModel model;
  };

  explicit Group(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  // Adding a name twice keeps one, and removing an unknown name does nothing.
  void AddUsmUser(const std::string& name) { usm_users_.insert(name); }
  void RemoveUsmUser(const std::string& name) { usm_users_.erase(name); }
  // Clears only the USM users; the com2sec entries stay.
  void ClearUsers() { usm_users_.clear(); }
  // Unlike users, entries are not checked for duplicates: adding the same pair twice writes its
  // line twice.
  void AddCom2Sec(Com2Sec& c, SecurityModel model) { entries_.push_back({&c, model}); }
  void WriteToFile(std::FILE* f) const;

 private:
  std::string name_;
  std::set<std::string> usm_users_;
  std::vector<Com2SecEntry> entries_;
};

// The access rules of one group. Each entry becomes one "access" line that starts with the group's
// name.
class AccessList {
 public:
  struct AccessEntry {
    std::string context;
    SecurityModel model;
    SecurityLevel level;
    MatchRequirements match;
    // Each of the three views may be null, which is written as "none"; none of them is owned.
    View* read;
    View* write;
    View* notify;
  };

  explicit AccessList(Group& group) : group_(group) {}
  void AddAccessEntry(const std::string& context, SecurityModel model, SecurityLevel level,
                      MatchRequirements match, View* read, View* write, View* notify) {
    // Filled by position, so the order must match AccessEntry. The three views share a type, and
    // the compiler would not notice two of them swapped.
    entries_.push_back({context, model, level, match, read, write, notify});
  }
  void WriteToFile(std::FILE* f) const;

 private:
  // A reference, so the group must outlive the list; its name is read at each write.
  Group& group_;
  std::vector<AccessEntry> entries_;
};

}  // namespace zt::qnv::snmp::v3auth
