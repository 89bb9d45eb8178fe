// Downloads against a small HTTP server of the test's own on the loopback:
// ids and temporary names, a leftover file, error pages and dropped
// connections failing with no file left, a terminated transfer that tells
// nobody, and the client's states.
#include "monitor/system/download-manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp-root.h"

namespace zt::downloadManager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers GET requests by path: "/file" with BODY, "/missing" with a 404
// page, "/drop" by closing at once, "/hold" with BODY once released.
class http_server {
 public:
  // 18 bytes; the Content-Length header is computed from it, so the text can change freely.
  static constexpr const char* BODY = "line one\nline two\n";

  // The address is left with port 0, so the kernel picks a free one and parallel test runs do not
  // collide.
  http_server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    // getsockname fills in the port the kernel chose, which url() needs.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    // Started last, once the socket listens. The members declared after thread_ are already built,
    // since this is the constructor's body.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. Held answers are released first, or their threads would never end; then
  // shutdown makes the blocked accept4 fail and serve() return.
  ~http_server() {
    release();
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the loop below, because serve() adds to clients_ and the vector must no longer
    // change while it is walked.
    thread_.join();
    for (auto& t : clients_) t.join();
    ::close(fd_);
  }

  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // released_ is never reset, so a "/hold" request that comes in after this is answered at once.
  void release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until a held request has come in.
  bool wait_held() {
    std::unique_lock l(m_);
    // held_ only grows, so a request that came in before this call counts too. Gives false after
    // 10 seconds instead of hanging the test.
    return cv_.wait_for(l, 10s, [&] { return held_ > 0; });
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Reached when the destructor shuts the socket down; this is how the loop ends.
      if (c < 0) return;
      // A thread for each connection keeps a held request from blocking the others.
      clients_.emplace_back([this, c] { answer(c); });
    }
  }

  void answer(int c) {
    std::string request;
    char buf[1024];
    // Reads up to the blank line that ends the headers; one read may bring only part of them. A
    // GET has no body to wait for.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // Takes what stands between "GET " and the next space: in "GET /file HTTP/1.1" that space is
    // at 9, so 5 characters from position 4 give "/file".
    std::string path = request.substr(4, request.find(' ', 4) - 4);
    std::string reply;
    // Closing without a single byte is what libcurl reports as a server that returned nothing.
    if (path == "/drop") {
      ::close(c);
      return;
    }
    if (path == "/hold") {
      std::unique_lock l(m_);
      // Counted under the mutex before waiting, so wait_held() returns only once the request is
      // really here. The wait gives the mutex up, which lets release() take it.
      ++held_;
      cv_.notify_all();
      cv_.wait(l, [&] { return released_; });
    }
    if (path == "/file" || path == "/hold") {
      reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(std::strlen(BODY)) +
              "\r\nConnection: close\r\n\r\n" + BODY;
    } else {
      const std::string page = "<html>no such file</html>";
      reply = "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(page.size()) +
              "\r\nConnection: close\r\n\r\n" + page;
    }
    ssize_t ignored = ::write(c, reply.data(), reply.size());
    (void)ignored;
    ::close(c);
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::vector<std::thread> clients_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  int held_ = 0;
};

// A receiver that keeps each result with the file's content at that moment.
struct results : DownloadCb {
  struct result {
    unsigned id;
    bool success;
    std::string file;
    std::string content;
  };

  // Called on the download's own thread. The content is read before the lock is taken and before
  // the result is visible, so a test sees the file as it was when handed over.
  void DownloadGenerateResult(const DownloadObject& d, bool success) override {
    std::string content = root != nullptr ? root->read(d.FileName()) : "";
    std::lock_guard l(m);
    got.push_back({d.Id(), success, d.FileName(), content});
    cv.notify_all();
  }
  // n is the total so far, not the number of new results.
  bool wait(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 20s, [&] { return got.size() >= n; });
  }
  // A copy, so a test can walk the results while downloads may still add to them.
  std::vector<result> all() {
    std::lock_guard l(m);
    return got;
  }

  // Null skips reading the file; tests that care only about failure leave it so.
  const platform::testing::temp_root* root = nullptr;
  std::mutex m;
  std::condition_variable cv;
  std::vector<result> got;
};

// Cuts off the 14 characters of the prefix: "/tmp/download.7" gives 7.
unsigned name_number(const std::string& name) {
  return static_cast<unsigned>(std::stoul(name.substr(std::string("/tmp/download.").size())));
}

class download_test : public testing::Test {
 protected:
  void SetUp() override {
    // A download opens its file but creates no directory, so /tmp must exist under the test's root
    // first.
    fs::create_directories(root("/tmp"));
    receiver.root = &root;
  }
  // Polls for up to 400 times 25 ms, about 10 seconds, because the transfer's thread deletes the
  // file at a time the test cannot wait on.
  bool gone(const std::string& unit_path) {
    for (int i = 0; i < 400; ++i) {
      if (!fs::exists(root(unit_path))) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  platform::testing::temp_root root;
  http_server server;
  // Part of the fixture, so it outlives the managers, which are local to the tests.
  results receiver;
};

TEST_F(download_test, TwoDownloadsGetIdsOneAndTwoAndTheirOwnFiles) {
  DownloadManager manager;
  unsigned a = 0, b = 0;
  ASSERT_TRUE(manager.StartDownload(receiver, "", server.url("/file"), a));
  ASSERT_TRUE(manager.StartDownload(receiver, "", server.url("/file"), b));
  EXPECT_EQ(1u, a);
  EXPECT_EQ(2u, b);
  ASSERT_TRUE(receiver.wait(2));
  // Two threads deliver in either order, so the loop checks what holds for both and not which came
  // first.
  for (const auto& r : receiver.all()) {
    EXPECT_TRUE(r.success);
    EXPECT_EQ(http_server::BODY, r.content);
    // The file stays for the receiver, readable by its owner only.
    struct stat st;
    ASSERT_EQ(0, ::stat(root(r.file).c_str(), &st));
    // The mask drops the file type and keeps the permission bits, including set-user-id and the
    // like.
    EXPECT_EQ(0600u, st.st_mode & 07777);
  }
  std::string fa = manager.GetDownload(a)->FileName(), fb = manager.GetDownload(b)->FileName();
  // The name counter is shared by the whole process, so earlier tests have moved it on. Only the
  // step of one between the two names is fixed.
  EXPECT_EQ(name_number(fa) + 1, name_number(fb));
  // The state is set before the receiver is told, so after wait() it is already final.
  EXPECT_EQ(DownloadSucceeded, manager.GetDownload(a)->State());
  EXPECT_EQ(nullptr, manager.GetDownload(3));
}

TEST_F(download_test, ALeftoverTemporaryFileIsDeletedWithAMessage) {
  // Taking a name uses up its number: if this returns "/tmp/download.4", the next download gets 5,
  // and the leftover is put there.
  unsigned next = name_number(DownloadObject::TakeTemporaryName()) + 1;
  std::string leftover = "/tmp/download." + std::to_string(next);
  root.write(leftover, "from an earlier run");
  DownloadManager manager;
  unsigned id = 0;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(manager.StartDownload(receiver, "", server.url("/file"), id));
  // The capture can end before the transfer does: the name is taken in the DownloadObject's
  // constructor, on this thread, so the message is out when StartDownload returns.
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Download: temporary file " + leftover + " exists and is being deleted"))
      << out;
  ASSERT_TRUE(receiver.wait(1));
  EXPECT_EQ(leftover, receiver.all()[0].file);
  EXPECT_EQ(http_server::BODY, receiver.all()[0].content);
}

// The two ways a reachable server fails a download: an answer with an error status, and no answer
// at all. The error texts are libcurl's own.
TEST_F(download_test, ErrorPagesAndDroppedConnectionsFailWithTheirLineAndNoFile) {
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"/missing", "HTTP response code said error"},
      {"/drop", "Server returned nothing (no headers, no data)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Declared before the manager, so the manager is destroyed first and cannot leave a running
    // download with a dead receiver.
    results r;
    DownloadManager manager;
    unsigned id = 0;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(manager.StartDownload(r, "", server.url(c.path), id));
    ASSERT_TRUE(r.wait(1));
    // The message is printed before the receiver is told, so after wait() the capture holds it.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos,
              out.find("Download: " + server.url(c.path) + " failed with error - " + c.error))
        << out;
    EXPECT_FALSE(r.all()[0].success);
    // Likewise the file is deleted before the receiver is told, so no polling is needed here.
    EXPECT_FALSE(fs::exists(root(manager.GetDownload(id)->FileName())));
    EXPECT_EQ(DownloadFailedOrCancelled, manager.GetDownload(id)->State());
  }
}

TEST_F(download_test, AFailedURLIsShownFilteredOnItsLine) {
  // A URL from a page or a peer that would clear the screen and forge a line.
  results r;
  DownloadManager manager;
  unsigned id = 0;
  testing::internal::CaptureStdout();
  // The path holds a raw escape byte and a raw line feed.
  ASSERT_TRUE(manager.StartDownload(r, "", server.url("/\x1b[2J\nSYS: x"), id));
  ASSERT_TRUE(r.wait(1));
  std::string out = testing::internal::GetCapturedStdout();
  // Both control bytes must show as the visible texts \x1b and \x0a. The reason after "error - "
  // is left open, since only the filtering matters here.
  EXPECT_NE(std::string::npos, out.find("Download: " + server.url("/\\x1b[2J\\x0aSYS: x") + " failed with error - "))
      << out;
  EXPECT_EQ(std::string::npos, out.find('\x1b')) << out;
  EXPECT_FALSE(r.all()[0].success);
}

TEST_F(download_test, OnlyNetworkSchemesAreFetched) {
  // The file exists, so the failure below cannot come from a missing one.
  root.write("/etc/secret", "not for download");
  DownloadManager manager;
  unsigned id = 0;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(manager.StartDownload(receiver, "", "file://" + root("/etc/secret"), id));
  ASSERT_TRUE(receiver.wait(1));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("failed with error - ")) << out;
  EXPECT_FALSE(receiver.all()[0].success);
}

TEST_F(download_test, ATerminatedTransferRunsToItsEndDeletesItsFileAndTellsNobody) {
  DownloadManager manager;
  unsigned id = 0;
  ASSERT_TRUE(manager.StartDownload(receiver, "", server.url("/hold"), id));
  // Without this wait the download might be terminated before its request was sent. The file is
  // opened before the request goes out, so it exists from here on.
  ASSERT_TRUE(server.wait_held());
  // Copied now, because the object must not be used once the download is terminated.
  std::string file = manager.GetDownload(id)->FileName();
  EXPECT_TRUE(fs::exists(root(file)));
  manager.TerminateDownload(id);
  // The manager forgets the download at once, while its thread is still waiting for the held
  // answer.
  EXPECT_EQ(nullptr, manager.GetDownload(id));
  manager.TerminateDownload(id);  // unknown now: nothing
  server.release();
  EXPECT_TRUE(gone(file));
  // The file's end alone does not prove silence, since a failed download deletes its file before
  // telling the receiver. The pause gives such a call time to arrive.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(receiver.all().empty());
}

struct owner : DownloadClientCb {
  // Runs on the download's thread. SessionClosed() is read inside the call, so the test checks
  // what an owner sees at that moment.
  void DownloadFinished(DownloadClient& client, bool success, const std::string& path) override {
    std::lock_guard l(m);
    calls.push_back({client.Name(), success, path, client.SessionClosed()});
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock l(m);
    return cv.wait_for(l, 20s, [&] { return !calls.empty(); });
  }
  struct call {
    std::string name;
    bool success;
    std::string path;
    bool closed;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<call> calls;
};

TEST_F(download_test, AClientRunsThroughItsStatesAndHandsOverTheFile) {
  DownloadManager manager;
  // The same steps run once for a success and once for a failure; only the flag and the path
  // handed over may differ.
  for (const char* path : {"/file", "/missing"}) {
    SCOPED_TRACE(path);
    owner o;
    DownloadClient client(manager, o, server.url(path));
    EXPECT_EQ(DownloadClient::Created, client.State());
    EXPECT_EQ("Download " + server.url(path), client.Name());
    ASSERT_TRUE(client.Start());
    // 0 is never given to a download, so it can stand for no id.
    EXPECT_NE(0u, client.Id());
    ASSERT_TRUE(o.wait());
    // Holds even when the result beats Start() to its last step, because Start() moves the state
    // on only if it is still Starting.
    EXPECT_EQ(DownloadClient::ResultDelivered, client.State());
    const bool ok = std::string(path) == "/file";
    EXPECT_EQ(ok, o.calls[0].success);
    EXPECT_TRUE(o.calls[0].closed);
    // A successful file belongs to the receiver, so the test reads it and then deletes it; after a
    // failure there is none, and the path is empty.
    if (ok) {
      EXPECT_EQ(http_server::BODY, root.read(o.calls[0].path));
      ::unlink(root(o.calls[0].path).c_str());
    } else {
      EXPECT_EQ("", o.calls[0].path);
    }
    // Nothing sets a client's label: it cannot cancel.
    EXPECT_FALSE(client.Cancel());
    // Drops the finished download from the manager while the client it refers to still exists.
    manager.TerminateDownload(client.Id());
  }
}

TEST(DownloadValues, StatesAndMessagesAreValidatedAndConverted) {
  for (int v = -1; v <= 4; ++v) {
    SCOPED_TRACE(v);
    // Starts at 1, the value expected back for -1, 3 and 4, which are refused.
    DownloadState s = DownloadSucceeded;
    EXPECT_EQ(v >= 0 && v <= 2, ValidateDownloadState(v));
    EXPECT_EQ(v >= 0 && v <= 2, ConvertDownloadState(v, s));
    EXPECT_EQ(v >= 0 && v <= 2 ? v : 1, static_cast<int>(s));
    // Messages have one value more than states, so 3 is accepted here; again 1 must survive a
    // refusal.
    DownloadMessage m = DownloadMessageStarted;
    EXPECT_EQ(v >= 0 && v <= 3, ValidateDownloadMessage(v));
    EXPECT_EQ(v >= 0 && v <= 3, ConvertDowloadMessage(v, m));
    EXPECT_EQ(v >= 0 && v <= 3 ? v : 1, static_cast<int>(m));
  }
}

}  // namespace
}  // namespace zt::downloadManager
