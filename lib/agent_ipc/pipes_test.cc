#include "agent_ipc/pipes.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/format.h"
#include "testing/temp_dir.h"

namespace gw::agent_ipc {
namespace {

using namespace std::chrono_literals;

// The process id keeps parallel test processes apart and the counter keeps calls within one
// process apart. Only a name is made, no file.
std::string TempSocketPath(std::string_view tag) {
  static std::atomic<int> counter{0};
  return gw::Sprintf("/tmp/gwnp-%s-%d-%d.sock", tag, static_cast<int>(::getpid()), counter++);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A raw socket bound at `path`, listening with `backlog` (or not listening
// when backlog < 0). Returns the descriptor.
int RawSocket(const std::string& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed, so the copied path stays NUL-terminated as long as it is shorter than
  // sun_path; callers must pass a short one.
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  if (backlog >= 0) {
    EXPECT_EQ(::listen(fd, backlog), 0);
  }
  return fd;
}

TEST(CreatePipe, ReplacesStaleFilesAndCloseRemovesIt) {
  const struct {
    const char* name;
    bool staleSocket;  // else a stale regular file
  } cases[] = {{"stale socket", true}, {"stale regular file", false}};
  for (const auto& c : cases) {
    const std::string path = TempSocketPath("stale");
    if (c.staleSocket) {
      ::close(RawSocket(path, -1));  // the file stays behind, as after a crash
    } else {
      std::ofstream(path) << "x";
    }
    ASSERT_TRUE(Exists(path)) << c.name;

    auto l = CreatePipe(path, PipeConfig{});
    ASSERT_TRUE(l.has_value()) << c.name << ": " << l.error().Text();
    // The kernel completes the connect once it is queued in the backlog, so dialling before Accept
    // does not block this single thread.
    auto conn = DialPipe(path, 1s);
    ASSERT_TRUE(conn.has_value()) << c.name << ": " << conn.error().Text();
    auto accepted = (*l)->Accept();
    ASSERT_TRUE(accepted.has_value()) << c.name;

    EXPECT_TRUE((*l)->Close().ok()) << c.name;
    EXPECT_FALSE(Exists(path)) << c.name;
    const gw::Error again = (*l)->Close();
    EXPECT_NE(again.Text().find("use of closed network connection"), std::string::npos) << again.Text();
  }
}

TEST(CreatePipe, OwnerOnlyWhenADescriptorIsSet) {
  const gw::testing::TempDir tmp("gwnp-dir");
  const std::string dir = tmp.String();
  const std::string path = tmp.File("cmd.sock");
  const mode_t old = ::umask(0);  // would leave the socket world-writable
  auto l = CreatePipe(path, PipeConfig{.SecurityDescriptor = "D:P(A;OICI;GA;;;SY)"});
  ::umask(old);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto conn = DialPipe(path, 1s);
  EXPECT_TRUE(conn.has_value());

  // No private directory is left behind.
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++entries;
  }
  ::closedir(d);
  EXPECT_EQ(entries, 1);  // the socket itself
  ASSERT_TRUE((*l)->Close().ok());
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));  // closing removed the socket
}

TEST(CreatePipe, FailsOnUnusablePath) {
  auto tooLong = CreatePipe("/tmp/" + std::string(200, 'x'), PipeConfig{});
  EXPECT_FALSE(tooLong.has_value());
  auto noDir = CreatePipe("/nonexistent-dir-gw/x.sock", PipeConfig{});
  ASSERT_FALSE(noDir.has_value());
  EXPECT_NE(noDir.error().Text().find("bind"), std::string::npos) << noDir.error().Text();
}

TEST(DialPipe, FailsAtOnceWhenNobodyListens) {
  const std::string missing = TempSocketPath("missing");
  const std::string regular = TempSocketPath("regular");
  std::ofstream(regular) << "x";
  const std::string unlistened = TempSocketPath("unlistened");
  const int fd = RawSocket(unlistened, -1);

  for (const std::string& path : {missing, regular, unlistened}) {
    const auto start = Clock::now();
    // The one-minute timeout against the five-second limit below tells an immediate refusal from a
    // dial that waited its time out.
    auto conn = DialPipe(path, 1min);
    EXPECT_FALSE(conn.has_value()) << path;
    if (!conn) {
      EXPECT_TRUE(conn.error().Text().starts_with("dial unix " + path + ": connect: ")) << conn.error().Text();
    }
    EXPECT_LT(Clock::now() - start, 5s) << path;
  }
  ::close(fd);
  ::unlink(regular.c_str());
  ::unlink(unlistened.c_str());
}

TEST(DialPipe, TimesOutWhenTheQueueStaysFull) {
  const std::string path = TempSocketPath("full");
  const int fd = RawSocket(path, 0);  // room for one pending connection
  // This connection is never accepted, so it keeps the only queue place taken and the next dial
  // has to wait.
  auto first = DialPipe(path, 1s);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const auto start = Clock::now();
  auto second = DialPipe(path, 200ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "dial unix " + path + ": i/o timeout");
  // The lower bound lies 50 ms under the timeout to allow for timer slack, yet still rules out an
  // immediate failure.
  EXPECT_GE(took, 150ms);
  ::close(fd);
  ::unlink(path.c_str());
}

// Two ends of a connected socket pair, named a and b in error texts. Each Conn owns its
// descriptor, so no teardown is needed.
class ConnPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = std::make_shared<Conn>(fds[0], "a");
    b = std::make_shared<Conn>(fds[1], "b");
  }
  ConnPtr a, b;
};

TEST_F(ConnPair, ReadWriteEOFAndZeroByteProbe) {
  char buf[16];
  // Nothing has been sent yet, so a probe that waited for data would hang here.
  auto probe = a->Read(std::span<char>(buf, 0));
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(*probe, 0u);

  ASSERT_TRUE(b->Write("hello").ok());
  auto n = a->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string_view(buf, *n), "hello");

  ASSERT_TRUE(b->Close().ok());
  auto eof = a->Read(buf);
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(eof.error().Is(ErrEOF()));
  EXPECT_FALSE(b->Close().ok());  // second close fails
}

TEST_F(ConnPair, ReadDeadline) {
  a->SetReadDeadline(Clock::now() + 100ms);
  char buf[4];
  auto r = a->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "read unix a: i/o timeout");
  // Data that is already there is read even past the deadline's poll.
  a->SetReadDeadline(Clock::now() + 1s);
  ASSERT_TRUE(b->Write("x").ok());
  EXPECT_TRUE(a->Read(buf).has_value());
}

TEST_F(ConnPair, WriteToAClosedPeerFailsWithoutSignal) {
  b.reset();  // closes the descriptor
  const std::string big(1 << 20, 'x');
  // A SIGPIPE raised here would end the whole test process, so getting an error back at all is
  // part of the check.
  const gw::Error err = a->Write(big);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("write unix a:"), std::string::npos) << err.Text();
}

TEST_F(ConnPair, WriteTimeoutWhenThePeerDoesNotRead) {
  a->SetWriteTimeout(100ms);
  const std::string big(8 << 20, 'x');  // more than the socket buffers hold
  const gw::Error err = a->Write(big);
  EXPECT_EQ(err.Text(), "write unix a: i/o timeout");
}

TEST_F(ConnPair, ServesAsLoggerWriter) {
  std::shared_ptr<logger::Writer> w = a;
  ASSERT_TRUE(w->Write("line\n").ok());
  char buf[8];
  auto n = b->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string_view(buf, *n), "line\n");
  EXPECT_TRUE(w->Close().ok());
}

TEST(Listener, CloseWakesAWaitingAccept) {
  const std::string path = TempSocketPath("wake");
  auto l = CreatePipe(path, PipeConfig{});
  ASSERT_TRUE(l.has_value());
  std::atomic<bool> done{false};
  gw::Error acceptErr;
  std::thread t([&] {
    auto c = (*l)->Accept();
    if (!c) acceptErr = c.error();
    done = true;
  });
  // The pause gives the thread time to block in Accept; done still being false then shows that it
  // is waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  EXPECT_TRUE((*l)->Close().ok());
  // acceptErr is not atomic; the join orders the thread's write before the read below.
  t.join();
  EXPECT_EQ(acceptErr.Text(), "accept unix " + path + ": use of closed network connection");
  EXPECT_FALSE(Exists(path));
}

}  // namespace
}  // namespace gw::agent_ipc
