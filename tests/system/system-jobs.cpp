// The system tests' driver of the daemon's background jobs that no page
// asks for yet, run inside a unit's namespaces with its root:
//   zt-system-jobs download URL...  each address through a download client in
//                                   turn: "ok PATH" (the file's unit path) or
//                                   "failed", after the manager's own lines;
//   zt-system-jobs bundles N        N support bundles in a row, then the
//                                   archives kept ("kept ID PATH", unit
//                                   paths), and exits leaving them in place.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "monitor/system/download-manager.h"
#include "monitor/system/tech-support.h"

namespace dm = zt::downloadManager;

namespace {

struct waiter : dm::DownloadClientCb {
  void DownloadFinished(dm::DownloadClient&, bool ok, const std::string& file) override {
    std::lock_guard l(m);
    done = true;
    success = ok;
    path = file;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool success = false;
  std::string path;
};

int download(int argc, char** argv) {
  dm::DownloadManager manager;
  for (int i = 2; i < argc; ++i) {
    waiter w;
    dm::DownloadClient client(manager, w, argv[i]);
    if (!client.Start()) {
      std::cout << "not started" << std::endl;
      continue;
    }
    std::unique_lock l(w.m);
    w.cv.wait(l, [&] { return w.done; });
    std::cout << (w.success ? "ok " + w.path : std::string("failed")) << std::endl;
  }
  return 0;
}

int bundles(int count) {
  auto* manager = new zt::techSupport::TechSupportManager;
  unsigned ids[64];
  for (int i = 0; i < count && i < 64; ++i)
    if (!manager->GenerateSupportFile(ids[i])) std::cout << "bundle failed" << std::endl;
  for (int i = 0; i < count && i < 64; ++i) {
    std::string path = manager->GetFileNameById(ids[i]);
    if (!path.empty()) std::cout << "kept " << ids[i] << " " << path << std::endl;
  }
  // The archives stay for the test: the manager would take them with it.
  std::cout.flush();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "download") return download(argc, argv);
  if (argc == 3 && std::string(argv[1]) == "bundles") return bundles(std::atoi(argv[2]));
  std::cerr << "usage: zt-system-jobs download URL... | bundles N" << std::endl;
  return 2;
}
