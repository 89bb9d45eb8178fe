// Joining the cloud management service: the page's group code and one-time
// password become a download from the provisioning host; the archive that
// comes back is unpacked into a private directory (no outside tools, no
// shell), its SSL-VPN client configuration imported, and RIP switched on for
// the VPN interfaces. The download runs on the download manager's thread and
// verifies the peer and its host name (libcurl's defaults, never relaxed).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "monitor/arena.h"
#include "monitor/service.h"
#include "monitor/utils.h"
#include "monitor/vpn/ssl-vpn-manager.h"
#include "monitor/web/web-service.h"
#include "monitor/web/web-uploads.h"
#include "platform/root.h"
#include "zlb/untar/untar.h"
#include "zlb/web/arguments.h"

#ifndef ZT_PROVISIONING_HOST
#error "the build gives the provisioning host"
#endif

namespace zt::qnv::web {

namespace {

constexpr char const* PROVISIONING_PATH = "/endpoints/api/manager/auto/?groupcode=";
// An archive unpacks into memory of at most this size.
constexpr std::size_t ARCHIVE_MAX = 16 * 1024 * 1024;
constexpr std::size_t INFLATE_PIECE = 16384;
// The routing class of the VPN interfaces among RIP's classes.
constexpr unsigned VPN_CLASS_BIT = 1u << 2;
constexpr unsigned RIP_VERSION = 2;

std::string url_encoded(std::string const& text) {
  std::string out;
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The SSL-VPN client import of the arena's SSL-VPN manager; empty while the
// unit has none (openvpn is not installed).
std::function<bool(std::string const&)> ssl_vpn_import(arena& a) {
  if (a.ssl_vpn == nullptr) return {};
  vpn::manager* m = a.ssl_vpn;
  return [m](std::string const& config) { return m->ImportOpenVPNConfiguration(config, "", ""); };
}

class OrvalinkAction : public zt::downloadManager::DownloadClientCb {
 public:
  explicit OrvalinkAction(arena& a) : arena_(a) {}
  void DownloadFinished(zt::downloadManager::DownloadClient&, bool success, std::string const& path) override {
    auto import = ssl_vpn_import(arena_);
    if (!import) import = [](std::string const&) { return false; };
    uploads::provisioning_finished(success, path, import, [this] {
      {
        zlb::os::mutex_guard g(arena_.services.get_lock());
        auto& z = arena_.services.zebra();
        z.rip_enabled = true;
        z.rip_version = RIP_VERSION;
        z.rip_classes |= VPN_CLASS_BIT;
      }
      arena_.owner.write_config();
    });
  }

 private:
  arena& arena_;
};

// The action and its client live until the result is in; the action's
// callback is their last use, after which the pair lets itself go.
struct provisioning_request : zt::downloadManager::DownloadClientCb {
  provisioning_request(arena& a, std::string const& url) : action(a), client(a.downloads, *this, url) {}
  void DownloadFinished(zt::downloadManager::DownloadClient& c, bool success, std::string const& path) override {
    action.DownloadFinished(c, success, path);
    // The client still returns into its own code after this call: it is
    // released by the next request or at the end of the process.
    retire(this);
  }
  static void retire(provisioning_request* done) {
    static zlb::os::mutex* lock = new zlb::os::mutex;
    static std::unique_ptr<provisioning_request>* finished = new std::unique_ptr<provisioning_request>;
    zlb::os::mutex_guard g(*lock);
    finished->reset(done);
  }
  OrvalinkAction action;
  zt::downloadManager::DownloadClient client;
};

}  // namespace

namespace uploads {

std::string provisioning_url(std::string const& host, std::string const& group, std::string const& otp) {
  return "https://" + host + PROVISIONING_PATH + url_encoded(group) + "&otp=" + url_encoded(otp) +
         "&requestedconfigversion=1.0";
}

void remove_tree(std::string const& directory) {
  if (directory.empty()) return;
  if (DIR* d = ::opendir(directory.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = directory + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode))
        remove_tree(path);
      else
        ::unlink(path.c_str());
    }
    ::closedir(d);
  }
  ::rmdir(directory.c_str());
}

std::string unpack_provisioning(std::string const& archive, std::string& directory) {
  directory.clear();
  // The whole archive inflated into memory, within its bound.
  gzFile in = gzopen(archive.c_str(), "rb");
  if (in == nullptr) return "";
  std::vector<unsigned char> data;
  bool ok = true;
  for (;;) {
    unsigned char piece[INFLATE_PIECE];
    const int n = gzread(in, piece, sizeof piece);
    if (n < 0 || data.size() + static_cast<std::size_t>(n) > ARCHIVE_MAX) {
      ok = false;
      break;
    }
    if (n == 0) break;
    data.insert(data.end(), piece, piece + n);
  }
  gzclose(in);
  if (!ok || data.empty()) return "";
  std::string pattern = zt::platform::unit_path("/tmp/provisioning.XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  directory = pattern;
  try {
    zlb::untar::from_memory(directory, data.data(), data.size());
  } catch (zlb::untar::error const&) {
    // What was unpacked before the fault is judged below like the rest.
  }
  const std::string member = directory + "/" + PROVISIONING_MEMBER;
  struct stat st {};
  if (::lstat(member.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return member;
}

void provisioning_finished(bool success, std::string const& path,
                           std::function<bool(std::string const&)> const& import,
                           std::function<void()> const& applied) {
  if (!success) {
    std::cout << "Orvalink: Unable to download configuration file" << std::endl;
    return;
  }
  const std::string archive = zt::platform::unit_path(path);
  std::string directory;
  const std::string configuration = unpack_provisioning(archive, directory);
  if (configuration.empty()) {
    std::cout << "Orvalink: Empty configuration file downloaded" << std::endl;
  } else if (!import(as_unit_path(configuration))) {
    std::cout << "Orvalink: Problem interpreting the downloaded configuration" << std::endl;
  } else {
    std::cout << "Orvalink: Configuration downloaded" << std::endl;
    applied();
  }
  ::unlink(archive.c_str());
  remove_tree(directory);
}

}  // namespace uploads

bool service::orvalink_set_handler(zlb::web::request& r, int argc, char const** argv) {
  if (arena_.factory_config.brand != CLOUD_BRAND || !ssl_vpn_import(arena_)) {
    r.set_result(-1);
    return true;
  }
  if (!check_argc_min(r, argc, argv, "orvalink", 3)) return true;
  const std::string url = uploads::provisioning_url(ZT_PROVISIONING_HOST, argv[1], argv[2]);
  auto* request = new provisioning_request(arena_, url);
  if (!request->client.Start()) delete request;
  r.set_result(0);
  return true;
}

}  // namespace zt::qnv::web
