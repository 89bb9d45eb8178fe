// The engine's own user management: a small in-memory table database with a
// text file format, a store of users, groups and access limits on top of
// it, the URL handler that checks requests against that store, and the
// engine password. The store keeps, for each user, the digest of
// user ":" realm ":" password (the realm of the engine when it was set),
// never the password.
#pragma once

#include "zlb/webserver/ws/webs.h"

// --- table database ----------------------------------------------------------

inline constexpr int T_INT = 0;
inline constexpr int T_STRING = 1;

// Result codes.
inline constexpr int DB_OK = 0;
inline constexpr int DB_ERR_GENERAL = -1;
inline constexpr int DB_ERR_COL_NOT_FOUND = -2;
inline constexpr int DB_ERR_ROW_NOT_FOUND = -4;
inline constexpr int DB_ERR_ROW_DELETED = -5;
inline constexpr int DB_ERR_TABLE_NOT_FOUND = -6;
inline constexpr int DB_ERR_BAD_FORMAT = -8;

inline constexpr int DB_CASE_INSENSITIVE = 1;

struct dbTable_t {
  const char* name;
  int nColumns;
  const char* const* columnNames;
  const int* columnTypes;
};

int dbOpen(const char* table, const char* file, int (*gettime)(int did), int flags);
void dbClose(int did);
void dbZero(int did);
int dbRegisterDBSchema(const dbTable_t* schema);
int dbGetTableId(int did, const char* name);
const char* dbGetTableName(int did, int id);
int dbGetTableNrow(int did, const char* table);
int dbSetTableNrow(int did, const char* table, int n);
int dbAddRow(int did, const char* table);
int dbDeleteRow(int did, const char* table, int row);
int dbReadInt(int did, const char* table, const char* column, int row, int* value);
// A string column's text (owned by the database; null when unset).
int dbReadStr(int did, const char* table, const char* column, int row, const char** value);
int dbWriteInt(int did, const char* table, const char* column, int row, int value);
int dbWriteStr(int did, const char* table, const char* column, int row, const char* value);
int dbSearchStr(int did, const char* table, const char* column, const char* value, int flags);
// Written through "data.tmp" of the product directory, renamed over the
// file; owner-only.
int dbSave(int did, const char* file, int flags);
int dbLoad(int did, const char* file, int flags);
const char* basicGetProductDir();
void basicSetProductDir(const char* dir);

// --- user store --------------------------------------------------------------

inline constexpr int UM_OK = 0;
inline constexpr int UM_ERR_GENERAL = -1;
inline constexpr int UM_ERR_NOT_FOUND = -2;
inline constexpr int UM_ERR_PROTECTED = -3;
inline constexpr int UM_ERR_DUPLICATE = -4;
inline constexpr int UM_ERR_IN_USE = -5;
inline constexpr int UM_ERR_BAD_NAME = -6;
inline constexpr int UM_ERR_BAD_PASSWORD = -7;

// Access methods.
inline constexpr int AM_NONE = 0;
inline constexpr int AM_FULL = 1;
inline constexpr int AM_BASIC = 2;
inline constexpr int AM_DIGEST = 3;
inline constexpr int AM_INVALID = 4;

int umOpen();
void umClose();
int umRestore(const char* file);
int umCommit(const char* file);

int umAddUser(const char* user, const char* password, const char* group, int prot, int disable);
int umDeleteUser(const char* user);
// The stored digest (user:realm:password), allocated; null when missing.
char* umGetUserPassword(const char* user);
int umSetUserPassword(const char* user, const char* password);
char* umGetUserGroup(const char* user);
int umSetUserGroup(const char* user, const char* group);
int umGetUserEnabled(const char* user);
int umSetUserEnabled(const char* user, int enabled);
int umGetUserProtected(const char* user);
int umSetUserProtected(const char* user, int prot);
int umUserExists(const char* user);

int umAddGroup(const char* group, int priv, int method, int prot, int disable);
int umDeleteGroup(const char* group);
int umGroupExists(const char* group);
int umGetGroupInUse(const char* group);
int umGetGroupPrivilege(const char* group);
int umSetGroupPrivilege(const char* group, int priv);
int umGetGroupAccessMethod(const char* group);
int umSetGroupAccessMethod(const char* group, int method);
int umGetGroupEnabled(const char* group);
int umSetGroupEnabled(const char* group, int enabled);
int umGetGroupProtected(const char* group);
int umSetGroupProtected(const char* group, int prot);

int umAddAccessLimit(const char* url, int method, int secure, const char* group);
int umDeleteAccessLimit(const char* url);
int umAccessLimitExists(const char* url);
int umGetAccessLimitMethod(const char* url);
int umSetAccessLimitMethod(const char* url, int method);
int umGetAccessLimitSecure(const char* url);
int umSetAccessLimitSecure(const char* url, int secure);
char* umGetAccessLimitGroup(const char* url);
int umSetAccessLimitGroup(const char* url, const char* group);
// The access limit that governs a URL (allocated), or null.
char* umGetAccessLimit(const char* url);
int umGetAccessMethodForURL(const char* url);
int umUserCanAccessURL(const char* user, const char* url);

// Iteration in row order; allocated texts, null at the end.
char* umGetFirstUser();
char* umGetNextUser(const char* user);
char* umGetFirstGroup();
char* umGetNextGroup(const char* group);
char* umGetFirstAccessLimit();
char* umGetNextAccessLimit(const char* url);

// --- engine password and security handler ------------------------------------

inline constexpr int WEBS_PASSWORD_MAX = 31;
void websSetPassword(const char* password);
char* websGetPassword();
int websSecurityHandler(websRec* wp, char* prefix, char* webDir, void* arg, char* url, char* path, char* query);
void websSecurityDelete();
// Refusals counted by the security handler: access denied, and the two
// "requires" pages.
long websStatsAccessDenied();
long websStatsErrors();
