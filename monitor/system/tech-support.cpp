// Support bundles and their archives, built with tar through a command
// runner.
#include "monitor/system/tech-support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "monitor/file-writer.h"
#include "monitor/process.h"
#include "monitor/release.h"
#include "monitor/shell-escape.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "zlb/log/report.h"

namespace zt::techSupport {

namespace {

// More than this many bundles: the oldest goes before a new one is made.
constexpr std::size_t KEPT_BUNDLES = 4;
constexpr const char* STORE_DIRECTORY = "/etc/config";
constexpr const char* STORE_COPY_PREFIX = "qnv.";

// A unit path on a command line: its place on this machine, as one word.
std::string word(const std::string& unit_path) {
  return zt::qnv::EscapeShellCharacters(zt::platform::unit_path(unit_path));
}

// The store's copies, each as "./etc/config/qnv.N" relative to the unit
// root (tar runs there with -C), in name order.
std::string store_copies() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(zt::platform::unit_path(STORE_DIRECTORY).c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.compare(0, std::char_traits<char>::length(STORE_COPY_PREFIX), STORE_COPY_PREFIX) == 0)
        names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += " " + zt::qnv::EscapeShellCharacters(std::string(".") + STORE_DIRECTORY + "/" + n);
  return out;
}

}  // namespace

Details::Details(unsigned id) : id_(id), file_(zt::qnv::short_lived_unique_temp_file()) {}

Details::~Details() { ::unlink(zt::platform::unit_path(file_).c_str()); }

bool Details::BuildFile() {
  const std::string dir = file_ + ".dir";
  zt::qnv::process runner;
  struct stat st;
  ZT_ASSERT(::stat(zt::platform::unit_path(dir).c_str(), &st) != 0);
  runner.start(("rm -rf " + word(dir)).c_str(), 0, false);
  runner.start(("mkdir " + word(dir)).c_str(), 0, false);

  zt::qnv::FileWriter details("TechSupport", dir + "/imageDetails", false);
  if (details.Open(true)) {
    details.WriteLine("Image Details");
    details.WriteLine("");
    details.WriteFormattedLine("Version: %s", zt::qnv::RELEASE_NUMBER);
    details.WriteFormattedLine("Build Date: %s", zt::qnv::build_date());
    details.Close();
  }

  // The archive exists before tar writes into it, so that it is never
  // readable by others.
  const std::string archive = zt::platform::unit_path(file_);
  int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  runner.start(("tar -acpf " + word(file_) + " -C " + zt::qnv::EscapeShellCharacters(zt::platform::root()) +
                store_copies() + " ./var/log ./home/logs " + zt::qnv::EscapeShellCharacters("." + dir))
                   .c_str(),
               0, false);
  ::chmod(archive.c_str(), 0600);
  runner.start(("rm -rf " + word(dir)).c_str(), 0, false);
  return true;
}

TechSupportManager::TechSupportManager() {
  unsigned seed = static_cast<unsigned>(::getpid());
  next_id_ = static_cast<unsigned>(::rand_r(&seed));
}

bool TechSupportManager::GenerateSupportFile(unsigned& id) {
  if (details_.size() > KEPT_BUNDLES) {
    std::cout << "TechSupport: garbage collecting id " << details_.front()->Id() << std::endl;
    details_.pop_front();
  }

  unsigned chosen = next_id_;
  while (FindDetails(chosen) != details_.end()) {
    ++chosen;
    if (chosen == next_id_) {
      // Every id is taken: the bundle holding this one goes.
      ZT_ASSERT(false);
      details_.erase(FindDetails(chosen));
      break;
    }
  }
  next_id_ = chosen + 1;

  auto d = std::make_unique<Details>(chosen);
  if (!d->BuildFile()) return false;
  details_.push_back(std::move(d));
  id = chosen;
  return true;
}

std::string TechSupportManager::GetFileNameById(unsigned id) const {
  auto d = FindDetails(id);
  return d == details_.end() ? std::string() : (*d)->FileName();
}

void TechSupportManager::Delete(unsigned id) {
  auto d = FindDetails(id);
  if (d != details_.end()) details_.erase(d);
}

TechSupportManager::details_list::iterator TechSupportManager::FindDetails(unsigned id) {
  return std::find_if(details_.begin(), details_.end(), [id](const auto& d) { return d->Id() == id; });
}

TechSupportManager::details_list::const_iterator TechSupportManager::FindDetails(unsigned id) const {
  return std::find_if(details_.begin(), details_.end(), [id](const auto& d) { return d->Id() == id; });
}

}  // namespace zt::techSupport
