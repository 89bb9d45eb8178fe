// The URL handler chain: a table of handlers by URL prefix, sorted so that
// the first-flagged handler (access control) runs first, the prefixed ones
// follow in descending prefix order and the last-flagged one (the default
// handler, which serves files from the web root) ends the chain. Also the
// form handler, URL validation and the document access of the default
// handler.
#pragma once

#include "zlb/webserver/ws/webs.h"

// Handler results.
inline constexpr int WEBS_NOT_HANDLED = 0;
inline constexpr int WEBS_HANDLED = 1;
inline constexpr int WEBS_RUN_AGAIN = 2;

// Handler flags.
inline constexpr int WEBS_HANDLER_FIRST = 1;
inline constexpr int WEBS_HANDLER_LAST = 2;

using websUrlHandlerType = int (*)(websRec* wp, char* prefix, char* webDir, void* arg, char* url, char* path,
                                   char* query);
using websFormType = void (*)(websRec* wp, char* formName, char* query, void* arg);

struct websUrlHandler {
  websUrlHandlerType handler;
  char* webDir;
  char* urlPrefix;
  int len;
  void* arg;
  int flags;
};

int websUrlHandlerOpen();
void websUrlHandlerClose();
int websUrlHandlerDefine(const char* prefix, const char* webDir, void* arg, websUrlHandlerType handler, int flags);
int websUrlHandlerDelete(websUrlHandlerType handler);
int websUrlArgHandlerDelete(void* arg, websUrlHandlerType handler);
int websUrlHandlerRequest(websRec* wp);
int websPublish(const char* prefix, const char* dir);
const char* websGetPublishDir(const char* path, const char** prefix);

int websFormOpen();
void websFormClose();
int websFormDefine(const char* name, websFormType fn, void* arg);
int websFormHandler(websRec* wp, char* prefix, char* webDir, void* arg, char* url, char* path, char* query);

void websSetDefaultDir(const char* dir);
void websSetDefaultPage(const char* page);
const char* websGetDefaultDir();
const char* websGetDefaultPage();
void websDefaultClose();
int websDefaultHandler(websRec* wp, char* prefix, char* webDir, void* arg, char* url, char* path, char* query);
int websValidateUrl(websRec* wp, const char* path);

struct websStatType {
  long size;
  int isDir;
  time_t mtime;
};

int websPageOpen(websRec* wp, const char* localPath, const char* path, int mode, int perm);
void websPageClose(websRec* wp);
int websPageStat(websRec* wp, const char* localPath, const char* path, websStatType* sbuf);
int websPageIsDirectory(const char* localPath);
int websPageReadData(websRec* wp, char* buffer, int n);
void websPageSeek(websRec* wp, long offset);
void websHeader(websRec* wp);
void websFooter(websRec* wp);
