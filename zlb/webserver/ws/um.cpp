// The engine's store of users, groups and access limits over the table
// database. A user's password is kept as the digest of user ":" realm ":"
// password, the form a Digest login works from.
#include <cctype>
#include <cstring>
#include <string>

#include "zlb/webserver/ws/credentials.h"
#include "zlb/webserver/ws/um.h"

namespace {

// Keeps users, groups and URL access limits as rows of three tables and decides whether a user may
// reach a URL. The um functions find a row by its name column through row_of and then read or
// write one column, so a missing row turns into a default or an error code. They share one
// database handle, which umOpen sets and the last umClose resets, so umOpen has to come first.
// umCommit saves the tables to a file and umRestore loads them from one. Texts returned as char*
// are bstrdup copies that the caller frees.
const char* const UM_USER_TABLE = "users";
const char* const UM_GROUP_TABLE = "groups";
const char* const UM_ACCESS_TABLE = "access";
const char* const UM_NAME = "name";

// Names and types pair up by index, and the counts 5, 5 and 4 in the table records below must
// equal the array lengths. The functions below spell the column names out again as literals, so a
// renamed column has to change in both places.
const char* const user_columns[] = {"name", "password", "group", "prot", "disable"};
const int user_types[] = {T_STRING, T_STRING, T_STRING, T_INT, T_INT};
const char* const group_columns[] = {"name", "priv", "method", "prot", "disable"};
const int group_types[] = {T_STRING, T_INT, T_INT, T_INT, T_INT};
const char* const access_columns[] = {"name", "method", "secure", "group"};
const int access_types[] = {T_STRING, T_INT, T_INT, T_STRING};

const dbTable_t user_table = {UM_USER_TABLE, 5, user_columns, user_types};
const dbTable_t group_table = {UM_GROUP_TABLE, 5, group_columns, group_types};
const dbTable_t access_table = {UM_ACCESS_TABLE, 4, access_columns, access_types};

// Number of umOpen calls not yet matched by umClose. The database is opened on the step from 0 to
// 1 and closed on the step from 1 to 0.
int opens = 0;
// Handle passed to the db calls; negative while the store is closed.
int did = -1;
// The file name last given to umRestore or umCommit, kept so that a later call with a null or
// empty name goes to the same file.
std::string* store_file = nullptr;

// Refuses null, empty text and text with white space anywhere: "ann" passes, "ann lee" does not.
// The cast is needed because isspace is undefined for negative char values.
bool good_name(const char* s) {
  if (s == nullptr || *s == '\0') return false;
  for (const char* p = s; *p; ++p)
    if (std::isspace(static_cast<unsigned char>(*p))) return false;
  return true;
}

// Gives a negative number for a null name as well as for one that is not found, so callers need a
// single test for both. Callers look the row up afresh instead of keeping its index.
int row_of(const char* table, const char* name) {
  if (name == nullptr) return -1;
  return dbSearchStr(did, table, UM_NAME, name, 0);
}

// The missing value serves twice: it is returned when there is no row, and it is what v holds if
// the read leaves v unwritten. Callers choose it to suit the column, such as 1 for "disable", so
// that an unknown name counts as disabled.
int read_int(const char* table, const char* name, const char* column, int missing) {
  const int row = row_of(table, name);
  if (row < 0) return missing;
  int v = missing;
  dbReadInt(did, table, column, row, &v);
  return v;
}

int write_int(const char* table, const char* name, const char* column, int value) {
  const int row = row_of(table, name);
  if (row < 0) return UM_ERR_NOT_FOUND;
  return dbWriteInt(did, table, column, row, value);
}

// The text read belongs to the database, so a copy is handed out. Null stands alike for a missing
// row, a failed read and an unset column.
char* read_str(const char* table, const char* name, const char* column) {
  const int row = row_of(table, name);
  if (row < 0) return nullptr;
  const char* v = nullptr;
  if (dbReadStr(did, table, column, row, &v) != DB_OK || v == nullptr) return nullptr;
  return bstrdup(v);
}

int write_str(const char* table, const char* name, const char* column, const char* value) {
  const int row = row_of(table, name);
  if (row < 0) return UM_ERR_NOT_FOUND;
  return dbWriteStr(did, table, column, row, value);
}

// Rows that cannot be read or have no name are passed over, so the first name need not be in row
// 0. An empty table gives null.
char* first_name(const char* table) {
  const int n = dbGetTableNrow(did, table);
  for (int i = 0; i < n; ++i) {
    const char* v = nullptr;
    if (dbReadStr(did, table, UM_NAME, i, &v) == DB_OK && v != nullptr && *v) return bstrdup(v);
  }
  return nullptr;
}

// Finds the row of the given name again and scans on from the one behind it. A name that is no
// longer found ends the walk with null, so a caller that deletes while iterating has to fetch the
// next name before deleting the current one. Later rows with the same name are skipped.
char* next_name(const char* table, const char* after) {
  const int row = row_of(table, after);
  if (row < 0) return nullptr;
  const int n = dbGetTableNrow(did, table);
  for (int i = row + 1; i < n; ++i) {
    const char* v = nullptr;
    if (dbReadStr(did, table, UM_NAME, i, &v) == DB_OK && v != nullptr && *v && std::strcmp(v, after) != 0)
      return bstrdup(v);
  }
  return nullptr;
}

// For user "ann", realm "R" and password "x1" the hashed text is "ann:R:x1". The realm is read at
// the time of the call, so digests stored earlier do not follow a later change of realm. The
// joined text is overwritten before it is released because it holds the clear password.
std::string digest_of(const char* user, const char* password) {
  std::string text = std::string(user) + ":" + websGetRealm() + ":" + password;
  char* md5 = websMD5(text.c_str());
  std::string out = md5 ? md5 : "";
  bfreeSafe(md5);
  std::fill(text.begin(), text.end(), '\0');
  return out;
}

// Does not look for duplicates, so callers test that first. If the name cannot be written the new
// row is deleted again, since a row without a name could not be found by row_of.
int add_named_row(const char* table, const char* name) {
  const int row = dbAddRow(did, table);
  if (row < 0) return -1;
  if (dbWriteStr(did, table, UM_NAME, row, name) != DB_OK) {
    dbDeleteRow(did, table, row);
    return -1;
  }
  return row;
}

}  // namespace

int umOpen() {
  // Only the first of several nested opens does the work; the others just raise the count and get
  // the same handle.
  if (opens++ == 0) {
    if (did < 0) {
      did = dbOpen(nullptr, nullptr, nullptr, 0);
      dbRegisterDBSchema(&user_table);
      dbRegisterDBSchema(&group_table);
      dbRegisterDBSchema(&access_table);
    }
    if (store_file == nullptr) store_file = new std::string("umconfig.txt");
  }
  return did;
}

void umClose() {
  // A close without a matching open is ignored, and the count never falls below zero here. Setting
  // the handle back to -1 is what lets a later umOpen open the database again.
  if (opens <= 0 || --opens > 0) return;
  dbClose(did);
  did = -1;
  delete store_file;
  store_file = nullptr;
}

int umRestore(const char* file) {
  // A given name replaces the remembered one even if the load then fails, and later calls without
  // a name use it.
  if (file != nullptr && *file) {
    delete store_file;
    store_file = new std::string(file);
  }
  const char* name = store_file ? store_file->c_str() : "umconfig.txt";
  trace(3, "UM: Loading User Configuration from file <%s>\n", name);
  // The tables are zeroed before the load is tried, so this runs whatever result dbLoad then
  // returns.
  dbZero(did);
  return dbLoad(did, name, 0);
}

int umCommit(const char* file) {
  if (file != nullptr && *file) {
    delete store_file;
    store_file = new std::string(file);
  }
  const char* name = store_file ? store_file->c_str() : "umconfig.txt";
  trace(3, "UM: Writing User Configuration to file <%s>\n", name);
  return dbSave(did, name, 0);
}

// --- users -------------------------------------------------------------------

int umAddUser(const char* user, const char* password, const char* group, int prot, int disable) {
  trace(3, "UM: Adding User <%s>\n", user ? user : "");
  // The existence test comes before the name test, so it has to cope with null, which row_of
  // reports as not found; good_name then refuses it. All checks run before the row is added, so a
  // refused call leaves the table unchanged.
  if (umUserExists(user)) return UM_ERR_DUPLICATE;
  if (!good_name(user)) return UM_ERR_BAD_NAME;
  if (!good_name(password)) return UM_ERR_BAD_PASSWORD;
  if (!umGroupExists(group)) return UM_ERR_NOT_FOUND;
  const int row = add_named_row(UM_USER_TABLE, user);
  if (row < 0) return UM_ERR_GENERAL;
  // The digest needs the clear password and the user name together, so a row's name cannot be
  // changed without setting the password anew.
  const std::string digest = digest_of(user, password);
  dbWriteStr(did, UM_USER_TABLE, "password", row, digest.c_str());
  dbWriteStr(did, UM_USER_TABLE, "group", row, group);
  dbWriteInt(did, UM_USER_TABLE, "prot", row, prot);
  dbWriteInt(did, UM_USER_TABLE, "disable", row, disable);
  return UM_OK;
}

int umDeleteUser(const char* user) {
  trace(3, "UM: Deleting User <%s>\n", user ? user : "");
  const int row = row_of(UM_USER_TABLE, user);
  if (row < 0) return UM_ERR_NOT_FOUND;
  // A missing user has already been answered above, because umGetUserProtected gives 0 for one and
  // could not tell it from an unprotected user.
  if (umGetUserProtected(user)) return UM_ERR_PROTECTED;
  return dbDeleteRow(did, UM_USER_TABLE, row);
}

char* umGetUserPassword(const char* user) { return read_str(UM_USER_TABLE, user, "password"); }

int umSetUserPassword(const char* user, const char* password) {
  trace(3, "UM: Attempting to change the password for user <%s>\n", user ? user : "");
  if (!umUserExists(user)) return UM_ERR_NOT_FOUND;
  if (password == nullptr) return UM_ERR_BAD_PASSWORD;
  // The temporary string lives until the end of the full expression, so the pointer from c_str
  // stays valid during write_str.
  return write_str(UM_USER_TABLE, user, "password", digest_of(user, password).c_str());
}

char* umGetUserGroup(const char* user) { return read_str(UM_USER_TABLE, user, "group"); }
int umSetUserGroup(const char* user, const char* group) { return write_str(UM_USER_TABLE, user, "group", group); }
// The column stores the opposite of what the function reports: enabled 1 is kept as disable 0. An
// unknown user counts as not enabled.
int umGetUserEnabled(const char* user) { return umUserExists(user) && read_int(UM_USER_TABLE, user, "disable", 1) == 0; }
int umSetUserEnabled(const char* user, int enabled) {
  return write_int(UM_USER_TABLE, user, "disable", enabled == 0 ? 1 : 0);
}
int umGetUserProtected(const char* user) { return read_int(UM_USER_TABLE, user, "prot", 0); }
int umSetUserProtected(const char* user, int prot) { return write_int(UM_USER_TABLE, user, "prot", prot); }
int umUserExists(const char* user) { return row_of(UM_USER_TABLE, user) >= 0 ? 1 : 0; }

// --- groups ------------------------------------------------------------------

int umAddGroup(const char* group, int priv, int method, int prot, int disable) {
  trace(3, "UM: Adding group <%s>\n", group ? group : "");
  if (umGroupExists(group)) return UM_ERR_DUPLICATE;
  if (!good_name(group)) return UM_ERR_BAD_NAME;
  const int row = add_named_row(UM_GROUP_TABLE, group);
  if (row < 0) return UM_ERR_GENERAL;
  dbWriteInt(did, UM_GROUP_TABLE, "priv", row, priv);
  dbWriteInt(did, UM_GROUP_TABLE, "method", row, method);
  dbWriteInt(did, UM_GROUP_TABLE, "prot", row, prot);
  dbWriteInt(did, UM_GROUP_TABLE, "disable", row, disable);
  return UM_OK;
}

int umDeleteGroup(const char* group) {
  trace(3, "UM: Deleting Group <%s>\n", group ? group : "");
  // Usage is tested before existence, so a name that users or limits still refer to gives
  // UM_ERR_IN_USE even when the group has no row of its own.
  if (umGetGroupInUse(group)) return UM_ERR_IN_USE;
  const int row = row_of(UM_GROUP_TABLE, group);
  if (row < 0) return UM_ERR_NOT_FOUND;
  if (umGetGroupProtected(group)) return UM_ERR_PROTECTED;
  return dbDeleteRow(did, UM_GROUP_TABLE, row);
}

int umGroupExists(const char* group) { return row_of(UM_GROUP_TABLE, group) >= 0 ? 1 : 0; }

// A group is in use when at least one user row or one access limit names it. Null is answered
// before the searches and counts as not in use.
int umGetGroupInUse(const char* group) {
  if (group == nullptr) return 0;
  return dbSearchStr(did, UM_USER_TABLE, "group", group, 0) >= 0 ||
                 dbSearchStr(did, UM_ACCESS_TABLE, "group", group, 0) >= 0
             ? 1
             : 0;
}

// An unknown group gives -1, which differs from a stored privilege of 0; umUserCanAccessURL
// refuses on 0 and catches the unknown group by its enabled test.
int umGetGroupPrivilege(const char* group) { return read_int(UM_GROUP_TABLE, group, "priv", -1); }
int umSetGroupPrivilege(const char* group, int priv) { return write_int(UM_GROUP_TABLE, group, "priv", priv); }
int umGetGroupAccessMethod(const char* group) { return read_int(UM_GROUP_TABLE, group, "method", AM_INVALID); }
int umSetGroupAccessMethod(const char* group, int method) { return write_int(UM_GROUP_TABLE, group, "method", method); }
int umGetGroupEnabled(const char* group) {
  return umGroupExists(group) && read_int(UM_GROUP_TABLE, group, "disable", 1) == 0;
}
int umSetGroupEnabled(const char* group, int enabled) {
  return write_int(UM_GROUP_TABLE, group, "disable", enabled == 0 ? 1 : 0);
}
int umGetGroupProtected(const char* group) { return read_int(UM_GROUP_TABLE, group, "prot", 0); }
int umSetGroupProtected(const char* group, int prot) { return write_int(UM_GROUP_TABLE, group, "prot", prot); }

// --- access limits -----------------------------------------------------------

int umAddAccessLimit(const char* url, int method, int secure, const char* group) {
  trace(3, "UM: Adding Access Limit for <%s>\n", url ? url : "");
  if (umAccessLimitExists(url)) return UM_ERR_DUPLICATE;
  // Unlike user and group names, a URL may contain white space; only null and empty text are
  // refused.
  if (url == nullptr || *url == '\0') return UM_ERR_GENERAL;
  const int row = add_named_row(UM_ACCESS_TABLE, url);
  if (row < 0) return UM_ERR_GENERAL;
  dbWriteInt(did, UM_ACCESS_TABLE, "method", row, method);
  dbWriteInt(did, UM_ACCESS_TABLE, "secure", row, secure);
  dbWriteStr(did, UM_ACCESS_TABLE, "group", row, group);
  return UM_OK;
}

int umDeleteAccessLimit(const char* url) {
  trace(3, "UM: Deleting Access Limit for <%s>\n", url ? url : "");
  const int row = row_of(UM_ACCESS_TABLE, url);
  if (row < 0) return UM_ERR_NOT_FOUND;
  return dbDeleteRow(did, UM_ACCESS_TABLE, row);
}

int umAccessLimitExists(const char* url) { return row_of(UM_ACCESS_TABLE, url) >= 0 ? 1 : 0; }
int umGetAccessLimitMethod(const char* url) { return read_int(UM_ACCESS_TABLE, url, "method", AM_INVALID); }
int umSetAccessLimitMethod(const char* url, int method) { return write_int(UM_ACCESS_TABLE, url, "method", method); }
int umGetAccessLimitSecure(const char* url) { return read_int(UM_ACCESS_TABLE, url, "secure", -1); }
int umSetAccessLimitSecure(const char* url, int secure) { return write_int(UM_ACCESS_TABLE, url, "secure", secure); }
char* umGetAccessLimitGroup(const char* url) { return read_str(UM_ACCESS_TABLE, url, "group"); }
int umSetAccessLimitGroup(const char* url, const char* group) {
  return write_str(UM_ACCESS_TABLE, url, "group", group);
}

char* umGetAccessLimit(const char* url) {
  if (url == nullptr) return nullptr;
  // /a/b/c.asp, then /a/b/, /a/ and /.
  std::string u = url;
  // Tries the URL itself and then each parent directory with its closing separator, so the longest
  // match wins. From "/a/b/" the separator is stripped to give "/a/b", and cutting behind the last
  // separator left gives "/a/". From "/" stripping leaves nothing, which ends the loop. Each round
  // shortens the text, so the loop ends.
  while (!u.empty()) {
    if (umAccessLimitExists(u.c_str())) return bstrdup(u.c_str());
    while (!u.empty() && (u.back() == '/' || u.back() == '\\')) u.pop_back();
    const std::string::size_type sep = u.find_last_of("/\\");
    if (sep == std::string::npos)
      u.clear();
    else
      u.erase(sep + 1);
  }
  return nullptr;
}

int umGetAccessMethodForURL(const char* url) {
  char* limit = umGetAccessLimit(url);
  // A URL that no limit covers is open to all, hence AM_FULL and not AM_INVALID.
  if (limit == nullptr) return AM_FULL;
  int method = umGetAccessLimitMethod(limit);
  char* group = umGetAccessLimitGroup(limit);
  // A group on the limit overrides the limit's own method. If that group has no row the result is
  // AM_INVALID, not the limit's method.
  if (group != nullptr && *group) method = umGetGroupAccessMethod(group);
  bfreeSafe(group);
  bfree(limit);
  return method;
}

int umUserCanAccessURL(const char* user, const char* url) {
  if (!umUserExists(user) || !umGetUserEnabled(user)) return 0;
  char* group = umGetUserGroup(user);
  // Copied into a string so that the allocated text can be freed at once, ahead of the several
  // returns below.
  const std::string user_group = group ? group : "";
  bfreeSafe(group);
  if (!user_group.empty()) {
    // The user's own group is judged before the URL, so privilege 0, a disabled or missing group,
    // or AM_NONE refuses every URL, even one without a limit.
    if (umGetGroupPrivilege(user_group.c_str()) == 0 || !umGetGroupEnabled(user_group.c_str()) ||
        umGetGroupAccessMethod(user_group.c_str()) == AM_NONE)
      return 0;
  }
  char* limit = umGetAccessLimit(url);
  if (limit == nullptr) return 1;
  int result;
  if (umGetAccessLimitMethod(limit) == AM_NONE) {
    result = 0;
  } else {
    char* lg = umGetAccessLimitGroup(limit);
    // A limit without a group adds no group condition. Where both sides name a group the names
    // must be equal, case included.
    result = (lg == nullptr || *lg == '\0' || user_group.empty()) ? 1 : (user_group == lg ? 1 : 0);
    bfreeSafe(lg);
  }
  bfree(limit);
  return result;
}

char* umGetFirstUser() { return first_name(UM_USER_TABLE); }
char* umGetNextUser(const char* user) { return next_name(UM_USER_TABLE, user); }
char* umGetFirstGroup() { return first_name(UM_GROUP_TABLE); }
char* umGetNextGroup(const char* group) { return next_name(UM_GROUP_TABLE, group); }
char* umGetFirstAccessLimit() { return first_name(UM_ACCESS_TABLE); }
char* umGetNextAccessLimit(const char* url) { return next_name(UM_ACCESS_TABLE, url); }
