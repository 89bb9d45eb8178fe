// The file pages: the firmware image upload and the upgrade's script
// function, the radio-module firmware hand-over to its own program, the
// PKCS#12 certificate import, and the system log and support archive
// downloads. Every program here passes writer_allowed first.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "monitor/arena.h"
#include "monitor/service.h"
#include "monitor/utils.h"
#include "monitor/vpn/astaro-parser.h"
#include "monitor/vpn/ssl-vpn-manager.h"
#include "monitor/web/web-service.h"
#include "monitor/web/web-uploads.h"
#include "platform/root.h"
#include "zlb/web/arguments.h"
#include "zlb/web/filters.h"

namespace zt::qnv::web {

namespace uploads {

void take(zlb::web::request& request, char const* input_path, int envc, char const** envp, upload& out) {
  if (zlb::web::uploader* u = zlb::web::get_uploader(request)) {
    // The uploader keeps its lists; the handler deletes the files.
    out.files = u->files;
    out.fields = u->fields;
    if (!u->is_valid()) throw zlb::web::error(WHERE_UPLOAD, u->error);
    return;
  }
  const std::string temp = zt::platform::unit_path(service::TEMP_DIR);
  zlb::web::upload_decode(out.files, out.fields, request, false, input_path, temp.c_str(), envc, envp);
}

zlb::web::upload_file_info const& one_file(upload const& u) {
  if (u.files.empty()) throw zlb::web::error(WHERE_UPLOADED, NO_FILE);
  if (u.files.size() != 1) throw zlb::web::error(WHERE_UPLOADED, NOT_ONE_FILE);
  return u.files.front();
}

void delete_files(upload const& u) {
  for (auto const& f : u.files)
    if (!f.path.empty()) ::unlink(f.path.c_str());
}

std::string as_unit_path(std::string const& path) {
  std::string base = zt::platform::root();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/" || path.compare(0, base.size(), base) != 0 || path.size() <= base.size() ||
      path[base.size()] != '/')
    return path;
  return path.substr(base.size());
}

bool writer_allowed(zlb::web::request& request, char const* what) {
  if (request.access_allowed(zlb::acl::perm_write)) return true;
  std::cout << "WEB: " << what << " refused: no write permission" << std::endl;
  if (zlb::web::uploader* u = zlb::web::get_uploader(request)) {
    for (auto const& f : u->files)
      if (!f.path.empty()) ::unlink(f.path.c_str());
  }
  request.error(403, "Access denied");
  return false;
}

}  // namespace uploads

namespace {

constexpr char const* BACKUP_PAGE = "/config/backup.asp";
constexpr char const* CERTIFICATE_PAGE = "/config/vpn-cert.asp";
constexpr char const* ASTARO_IMPORTER = "Astaro SSL VPN importer";
constexpr char const* WEBSTREAMER = "/bin/webstreamer";
constexpr char const* RF_STATE = "/tmp/rf-upgrade-state";
// The state file is read in pieces of this size.
constexpr std::size_t RF_STATE_PIECE = 31;
constexpr char const* CERTIFICATE_PASSWORD_FIELD = "certpass";
constexpr std::size_t COPY_BLOCK = 1024;

// The last value of the field, empty when there is none.
std::string last_field(std::list<zlb::web::upload_field> const& fields, char const* name) {
  std::string value;
  for (auto const& f : fields)
    if (f.name == name) value = f.value;
  return value;
}

// Copies source to target (both resolved), created or emptied with mode
// 0700; false when either side fails.
bool copy_file(std::string const& source, std::string const& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = ::fchmod(out, 0700) == 0;
  char block[COPY_BLOCK];
  for (ssize_t n; ok && (n = ::read(in, block, sizeof block)) != 0;) {
    if (n < 0 || ::write(out, block, static_cast<std::size_t>(n)) != n) ok = false;
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  return ok;
}

std::string read_rf_state() {
  std::FILE* f = std::fopen(zt::platform::unit_path(RF_STATE).c_str(), "re");
  if (f == nullptr) return "";
  std::string text;
  char piece[RF_STATE_PIECE + 1];
  for (std::size_t n; (n = std::fread(piece, 1, RF_STATE_PIECE, f)) > 0;) text.append(piece, n);
  std::fclose(f);
  return text;
}

}  // namespace

bool service::upload_handler(zlb::web::request& r, char const* path, int, char const**, int envc,
                             char const** envp) {
  if (!uploads::writer_allowed(r, "firmware upload")) return true;
  uploads::upload u;
  try {
    uploads::take(r, path, envc, envp, u);
    auto const& file = uploads::one_file(u);
    if (!upgrader_.process_upgrade_file(uploads::as_unit_path(file.path).c_str()))
      throw zlb::web::error(uploads::WHERE_UPLOADED, uploads::PROCESSING_FAILED);
    // The upgrade program reads the image later: it stays.
    r.redirect(BACKUP_PAGE);
  } catch (zlb::web::error const& e) {
    std::cout << "WEB: UPGRADE: failed: " << e.where() << ": " << e.what() << std::endl;
    uploads::delete_files(u);
    r.redirect(BACKUP_PAGE);
  }
  return true;
}

bool upgrade_changes(int argc, char const** argv) {
  char const* key = argument(argc, argv, 0);
  if (key == nullptr) return false;
  const std::string k = key;
  if (k == "set" || k == "cancel") return true;
  char const* what = argument(argc, argv, 1);
  return k == "rf" && what != nullptr && std::string(what) == "clear";
}

bool service::upgrade_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!r.access_allowed(zlb::acl::perm_write)) {
    r.set_result("access denied", false);
    return true;
  }
  if (!check_argc_min(r, argc, argv, "upgrade", 1)) return true;
  const std::string key = argv[0];
  const upgrader::upgrade_file_info info = upgrader_.info();
  const bool valid = info.state == upgrader::ValidFile;
  if (key == "upgrade-state") {
    r.set_result(upgrader::UpgradeStateString(info.state), true);
  } else if (key == "fail-reason") {
    r.set_result(info.reason, true);
  } else if (key == "name") {
    r.set_result(valid ? info.name : std::string(), true);
  } else if (key == "release") {
    r.set_result(valid ? info.release : std::string(), true);
  } else if (key == "date") {
    r.set_result(valid ? info.date : std::string(), true);
  } else if (key == "set") {
    if (!valid)
      r.set_result(-1);
    else
      r.set_result(upgrader_.upgrade_qnv() ? 1 : 0);
  } else if (key == "cancel") {
    upgrader_.clear();
    r.set_result(0);
  } else if (key == "rf") {
    if (!check_argc_min(r, argc, argv, "upgrade rf", 2)) return true;
    const std::string what = argv[1];
    if (what == "in-prog") {
      if (check_process(WEBSTREAMER) != 0)
        r.set_result(2);
      else
        r.set_result(FileExists(RF_STATE) ? 1 : 0);
    } else if (what == "result") {
      r.set_result(read_rf_state(), true);
    } else if (what == "clear") {
      ::unlink(zt::platform::unit_path(RF_STATE).c_str());
      r.set_result(0);
    } else {
      r.set_result(-1);
    }
  } else {
    r.set_result(-10);
  }
  return true;
}

bool service::spawn_handler(zlb::web::request& r, char const*, char const*, char const*, char const*, char const*) {
  if (!uploads::writer_allowed(r, "radio firmware upload")) return true;
  const int fd = r.get_fd();
  const std::string program = zt::platform::unit_path(WEBSTREAMER);
  // A name of its own, so that two uploads never share their input.
  const std::string input = zt::platform::unit_path(short_lived_unique_temp_file());
  std::vector<char*> env;
  for (char const* name : {"CONTENT_TYPE", "CONTENT_LENGTH", "HTTP_HOST"})
    env.push_back(allocate_env(name, r.get_var(name, "")));
  env.push_back(nullptr);
  std::vector<char*> args = {const_cast<char*>(program.c_str()), const_cast<char*>("-i"),
                             const_cast<char*>(input.c_str()), nullptr};
  bool started = false;
  if (fd >= 0 && r.dump_input_to_file(input.c_str())) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The connection becomes descriptor 3; nothing else of the daemon's is
    // handed on beyond the standard three.
    posix_spawn_file_actions_adddup2(&actions, fd, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    pid_t pid = 0;
    started = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), env.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (started) {
      // Reaped when it ends, so that it never lingers as a zombie.
      std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    } else {
      ::unlink(input.c_str());
    }
  }
  for (char* e : env) delete[] e;
  if (!started) {
    r.redirect(BACKUP_PAGE);
    return true;
  }
  // The program answers the browser on its own copy of the connection.
  r.close_fd();
  r.done(0);
  return true;
}

bool service::certificate_handler(zlb::web::request& r, char const* path, int, char const**, int envc,
                                  char const** envp) {
  if (!uploads::writer_allowed(r, "certificate upload")) return true;
  uploads::upload u;
  const std::string staging =
      zt::platform::unit_path(std::string(Certificates::Manager::CERTIFICATE_TEMP_PATH) +
                              Certificates::Manager::P12_CERT_NAME);
  try {
    uploads::take(r, path, envc, envp, u);
    auto const& file = uploads::one_file(u);
    if (file.size > uploads::SMALL_FILE_MAX) throw zlb::web::error(uploads::WHERE_UPLOADED, uploads::OVERSIZE);
    bool full = true;
    for (int i = 0; i < Certificates::Manager::STORE_COUNT; ++i)
      if (arena_.certificates.Certificate(i) == nullptr) full = false;
    if (full) throw zlb::web::error(uploads::WHERE_UPLOADED, uploads::NO_SPACE);
    // No file an earlier import left behind may stand in for this one.
    ::unlink(staging.c_str());
    ::mkdir(zt::platform::unit_path(Certificates::Manager::CERTIFICATE_TEMP_PATH).c_str(), 0700);
    if (copy_file(file.path, staging)) {
      arena_.certificates.ImportCertificate(Certificates::IMPORT_P12, last_field(u.fields, CERTIFICATE_PASSWORD_FIELD));
    } else {
      std::cout << "Certificate upload error: " << uploads::WHERE_UPLOADED << ": the file could not be staged"
                << std::endl;
    }
  } catch (zlb::web::error const& e) {
    std::cout << "Certificate upload error: " << e.where() << ": " << e.what() << std::endl;
  }
  ::unlink(staging.c_str());
  uploads::delete_files(u);
  r.redirect(CERTIFICATE_PAGE);
  return true;
}

namespace {

// Every file the export's import wrote or staged: the credentials (a
// second copy of the password in the clear), the configuration, the PEM
// files with their private key, wherever the import stopped.
void remove_export_files() {
  for (char const* f : {Astaro::AUTH_OUTPUT, Astaro::CONFIG_OUTPUT, Astaro::CA_OUTPUT, Astaro::CERT_OUTPUT,
                        Astaro::KEY_OUTPUT})
    ::unlink(zt::platform::unit_path(f).c_str());
  for (char const* name : {Certificates::Manager::PUBLIC_CERT_NAME, Certificates::Manager::PRIVATE_KEY_NAME,
                           Certificates::Manager::CA_CERT_NAME})
    ::unlink(zt::platform::unit_path(std::string(Certificates::Manager::CERTIFICATE_TEMP_PATH) + name).c_str());
}

// Whether a configuration the export parser wrote names a credentials file.
bool names_credentials(char const* config) {
  std::ifstream in(zt::platform::unit_path(config));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("auth-user-pass ", 0) == 0) return true;
  return false;
}

}  // namespace

// An SSL-VPN client export of a security gateway: its certificates into a
// new store and its settings into the SSL VPN's. The page learns the outcome
// as "ret": 1 imported, -1 no store (or no SSL VPN on this unit), -2 the
// certificates could not be moved, -3 the file could not be parsed.
bool service::astaro_handler(zlb::web::request& r, char const* path, int, char const**, int envc,
                             char const** envp) {
  if (!uploads::writer_allowed(r, "SSL VPN export upload")) return true;
  // However the import ends, what it wrote in /tmp goes with it.
  struct cleanup {
    ~cleanup() { remove_export_files(); }
  } written;
  uploads::upload u;
  int outcome = 0;
  try {
    uploads::take(r, path, envc, envp, u);
    auto const& file = uploads::one_file(u);
    if (file.size > uploads::SMALL_FILE_MAX) throw zlb::web::error(uploads::WHERE_UPLOADED, uploads::OVERSIZE);
    if (!Astaro::ParseConfigFile(uploads::as_unit_path(file.path))) {
      std::cout << ASTARO_IMPORTER << ": Could not parse uploaded file" << std::endl;
      outcome = -3;
    } else if (!Astaro::MoveAstaroCertificates()) {
      std::cout << ASTARO_IMPORTER << ": Could not relocate certificates" << std::endl;
      outcome = -2;
    } else if (arena_.ssl_vpn == nullptr) {
      // Without openvpn the unit has no SSL VPN to take the settings.
      std::cout << ASTARO_IMPORTER << ": no SSL VPN on this unit" << std::endl;
      outcome = -1;
    } else {
      const int index = arena_.certificates.ImportCertificate(Certificates::IMPORT_PEM_SET, "");
      // The store's name is taken under the certificates' lock: enrolment
      // may replace or drop a store meanwhile.
      bool found = false;
      std::string common_name;
      {
        zlb::os::mutex_guard g(arena_.certificates.get_lock());
        if (Certificates::CertificateStore* store = index < 0 ? nullptr : arena_.certificates.Certificate(index)) {
          found = true;
          common_name = store->commonName;
        }
      }
      if (!found) {
        std::cout << ASTARO_IMPORTER << ": Could not import certificates" << std::endl;
        outcome = -1;
      } else {
        // The credentials file exists only for an export that had them; an
        // export without them would otherwise fail on the missing file.
        const std::string credentials = names_credentials(Astaro::CONFIG_OUTPUT) ? Astaro::AUTH_OUTPUT : "";
        if (arena_.ssl_vpn->ImportOpenVPNConfiguration(Astaro::CONFIG_OUTPUT, credentials, common_name)) {
          arena_.owner.write_config();
          outcome = 1;
        } else {
          std::cout << ASTARO_IMPORTER << ": Could not import the configuration" << std::endl;
          outcome = -1;
        }
      }
    }
  } catch (zlb::web::error const& e) {
    std::cout << ASTARO_IMPORTER << ": upload error: " << e.where() << ": " << e.what() << std::endl;
  }
  uploads::delete_files(u);
  char page[32];
  std::snprintf(page, sizeof page, "/config/vpn.asp?ret=%d", outcome);
  r.redirect(page);
  return true;
}

bool service::logger_handler(zlb::web::request& r, char const*, int, char const**, int, char const**) {
  if (!uploads::writer_allowed(r, "system log download")) return true;
  r.header("text/plain");
  for (char const* log : {"/var/log/messages.0", "/var/log/messages"}) r.copy(zt::platform::unit_path(log).c_str());
  r.done(200);
  return true;
}

bool service::tech_support_handler(zlb::web::request& r, char const*, int, char const**, int, char const**) {
  // The archive holds the store's copies, secrets included.
  if (!uploads::writer_allowed(r, "support archive download")) return true;
  unsigned id = 0;
  if (!arena_.tech_support.GenerateSupportFile(id)) {
    r.error(500, "Unable to generate technical support");
    return true;
  }
  const std::string file = arena_.tech_support.GetFileNameById(id);
  if (file.empty()) {
    r.error(500, "Unable to find the support file");
    return true;
  }
  r.header("application/octet-stream");
  r.copy(zt::platform::unit_path(file).c_str());
  r.done(200);
  arena_.tech_support.Delete(id);
  return true;
}

}  // namespace zt::qnv::web
