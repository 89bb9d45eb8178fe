// Configuration backups and their restore. A backup holds every secret of
// the unit: it is made owner-only, only administrators may fetch it, it is
// served once and deleted, and the next backup deletes any left over.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "monitor/arena.h"
#include "monitor/service.h"
#include "monitor/web/web-service.h"
#include "monitor/web/web-uploads.h"
#include "platform/clock.h"
#include "platform/root.h"
#include "zlb/web/arguments.h"

namespace zt::qnv::web {

namespace {

// Whatever web root the daemon serves, backups go here.
constexpr char const* BACKUP_DIRECTORY = "/web";
constexpr char const* BACKUP_SUFFIX = ".zcb";
constexpr std::size_t HOST_NAME_MAX_CHARS = 64;
constexpr char const* RESTORE_DONE = "/config/backup.asp?ret=1";
constexpr char const* RESTORE_FAILED = "/config/backup.asp?ret=0";

}  // namespace

namespace uploads {

std::string backup_file_name(std::string const& host, std::tm const& t) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "-%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return host.substr(0, HOST_NAME_MAX_CHARS) + stamp + BACKUP_SUFFIX;
}

void delete_backups(std::string const& directory) {
  DIR* d = ::opendir(directory.c_str());
  if (d == nullptr) return;
  const std::string suffix = BACKUP_SUFFIX;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const auto first = name.find(suffix);
    if (first == std::string::npos || first != name.size() - suffix.size()) continue;
    ::unlink((directory + "/" + name).c_str());
  }
  ::closedir(d);
}

}  // namespace uploads

std::string service::pending_backup() const { return backup_name_; }

bool service::backup_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!require_write_access(r)) return true;
  if (argc >= 2) {
    // The reason the last restore was refused, for the page it returns to.
    if (std::string(argv[1]) == "restore-refusal")
      r.set_result(restore_refusal_, true);
    else
      print_unknown_argv_argc(r, argc, argv, "backup_handler");
    return true;
  }
  const std::string directory = zt::platform::unit_path(BACKUP_DIRECTORY);
  uploads::delete_backups(directory);
  backup_name_.clear();

  char host[HOST_NAME_MAX_CHARS + 1] = {};
  if (::gethostname(host, HOST_NAME_MAX_CHARS) != 0) host[0] = '\0';
  const std::time_t now = zt::platform::current_clock().wall().tv_sec;
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string name = uploads::backup_file_name(host, local);
  const std::string path = std::string(BACKUP_DIRECTORY) + "/" + name;
  if (!arena_.owner.export_config(path.c_str())) {
    std::cout << "backup: configuration export failed: " << path << std::endl;
    ::unlink(zt::platform::unit_path(path).c_str());
    // Nothing to fetch: the page learns of it from the empty name.
    r.set_result("", false);
    return true;
  }
  backup_name_ = "/" + name;
  server_.insert_access_limit(backup_name_.c_str(), &admin_only_acl, zlb::web::access_login);
  r.set_result(name, true);
  return true;
}

bool service::backup_download_handler(zlb::web::request& r, char const*, char const*, char const* url,
                                      char const* path, char const*) {
  const char* asked = path != nullptr ? path : url;
  if (backup_name_.empty() || asked == nullptr || backup_name_ != asked) return false;
  // The path's administrators-only limit leaves a guest no rights on it.
  if (!r.access_allowed(zlb::acl::perm_read)) {
    r.error(403, "Access denied");
    return true;
  }
  const std::string file = zt::platform::unit_path(std::string(BACKUP_DIRECTORY) + backup_name_);
  backup_name_.clear();
  r.header("application/octet-stream");
  r.copy(file.c_str());
  r.done(200);
  ::unlink(file.c_str());
  return true;
}

bool service::restore_handler(zlb::web::request& r, char const* path, int, char const**, int envc,
                              char const** envp) {
  if (!uploads::writer_allowed(r, "configuration restore")) return true;
  uploads::upload u;
  // What the page shows after a refusal: the import's reason, else the
  // upload's own.
  std::string reason;
  try {
    uploads::take(r, path, envc, envp, u);
    auto const& file = uploads::one_file(u);
    if (arena_.owner.import_config(uploads::as_unit_path(file.path).c_str(), reason) == 0)
      throw zlb::web::error(uploads::WHERE_UPLOADED, uploads::INVALID_FILE);
    restore_refusal_.clear();
    uploads::delete_files(u);
    r.redirect(RESTORE_DONE);
  } catch (zlb::web::error const& e) {
    std::cout << "config-restore: failed: " << e.where() << ": " << e.what() << std::endl;
    restore_refusal_ = reason.empty() ? e.what() : reason;
    uploads::delete_files(u);
    r.redirect(RESTORE_FAILED);
  }
  return true;
}

}  // namespace zt::qnv::web
