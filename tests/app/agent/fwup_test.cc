// `agent fwup server` and `agent fwup` end to end, with recording stand-ins for the init
// script, kill, sysupgrade and reboot (the real tools never run).
#include "util/fwup/fwup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ctx.h"
#include "base/hex.h"
#include "support/assert_ok.h"
#include "support/require.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "util/log/logger.h"

namespace hubwarden::cmd {
namespace {

using ::testing::HasSubstr;
using testing::Proc;
using testing::RunProc;
using testing::TempDir;

class FwupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = dir_.File("record");
    dir_.StandIn("tools/sysupgrade", record_);
    dir_.StandIn("tools/reboot", record_);
    dir_.StandIn("tools/kill", record_, "exit 1");  // the daemon's process is gone
    init_ = dir_.StandIn("init/hubwarden", record_,
                         "while [ -e '" + dir_.File("hold") + "' ]; do sleep 0.05; done");
    pid_ = dir_.Write("hubwarden.pid", " 4242\n");
    image_ = dir_.Write("image.bin", std::string(100000, 'x') + "firmware");
    unsigned char d[SHA256_DIGEST_LENGTH];
    std::string data = TempDir::Read(image_);
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    good_hash_ = EncodeHex(std::string_view(reinterpret_cast<char*>(d), sizeof d));
    sock_ = dir_.File("fwup.sock");
  }
  std::vector<std::string> Env() { return {"HUBWARDEN_TOOL_DIR=" + dir_.File("tools")}; }
  std::unique_ptr<Proc> StartServer() {
    auto p =
        std::make_unique<Proc>(std::vector<std::string>{HW_AGENT_PATH, "fwup", "server", "-sock",
                                                        sock_, "-pid", pid_, "-init", init_},
                               Env());
    EXPECT_TRUE(TempDir::Eventually([&] { return access(sock_.c_str(), F_OK) == 0; }));
    return p;
  }
  testing::ProcResult Client(const std::string& hash) {
    std::vector<std::string> argv{HW_AGENT_PATH, "fwup", "-sock", sock_, "-file", image_};
    if (!hash.empty()) {
      argv.push_back("-sha256");
      argv.push_back(hash);
    }
    return RunProc(argv);
  }
  std::string Record() { return TempDir::Read(record_); }

  TempDir dir_;
  std::string record_, init_, pid_, image_, good_hash_, sock_;
};

TEST_F(FwupTest, GoodHashStopsTheDaemonAndFlashes) {
  auto server = StartServer();
  struct stat st;
  ASSERT_EQ(stat(sock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto r = Client(good_hash_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string want = "hubwarden stop\nkill -0 4242\nsysupgrade -v " + image_ + "\n";
  EXPECT_TRUE(TempDir::Eventually([&] { return Record() == want; })) << Record();
  server->Signal(SIGTERM);
  auto s = server->Wait();
  EXPECT_EQ(s.status, 1);
  EXPECT_THAT(s.err, HasSubstr("ERROR: context canceled"));
  EXPECT_NE(access(sock_.c_str(), F_OK), 0);  // the socket file is gone
  EXPECT_THAT(s.err, HasSubstr("msg=\"listen: " + sock_ + "\""));
}

TEST_F(FwupTest, WrongHashIsRefusedAndReboots) {
  auto server = StartServer();
  std::string wrong(64, '0');
  auto r = Client(wrong);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: verify firmware file: sha256 mismatch (want: " + wrong +
                       ", got: " + good_hash_ + ")\n");
  EXPECT_TRUE(TempDir::Eventually([&] { return Record() == "reboot \n"; })) << Record();
}

TEST_F(FwupTest, MissingHashAndMissingPidAreRefusedWithoutReboot) {
  auto server = StartServer();
  auto r = Client("");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: verify firmware file: missing sha256\n");
  unlink(pid_.c_str());
  r = Client(good_hash_);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("ERROR: read pid: "));
  server->Signal(SIGTERM);
  server->Wait();
  EXPECT_EQ(Record(), "");
}

TEST_F(FwupTest, StaleSocketIsRefused) {
  auto server = StartServer();
  auto second = RunProc(
      {HW_AGENT_PATH, "fwup", "server", "-sock", sock_, "-pid", pid_, "-init", init_}, Env());
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, HasSubstr("ERROR: listen " + sock_ + ": bind " + sock_ +
                                    ": Address already in use\n"));
}

TEST_F(FwupTest, SecondConcurrentRequestIsRefused) {
  dir_.Write("hold", "");
  auto server = StartServer();
  auto first = Client(good_hash_);  // accepted: the server then blocks in the init script
  EXPECT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(TempDir::Eventually([&] { return Record() == "hubwarden stop\n"; }));
  auto second = Client(good_hash_);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "ERROR: update in progress\n");
  unlink(dir_.File("hold").c_str());
  EXPECT_TRUE(
      TempDir::Eventually([&] { return Record().find("sysupgrade") != std::string::npos; }));
  EXPECT_EQ(Record(), "hubwarden stop\nkill -0 4242\nsysupgrade -v " + image_ + "\n");
}

// Memory mappings of the process, from /proc: a thread that ended but was never joined
// keeps its stack mapped (the kernel no longer lists the thread itself).
size_t MappingCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// One connection that sends no request: the server answers with an error and closes.
std::string RefusedConnection(const std::string& sock) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    shutdown(fd, SHUT_WR);
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

// A long-lived server joins each connection's thread once it ends: many connections one
// after another leave the process as it was (no stack of an ended thread left behind).
TEST_F(FwupTest, ThreadsOfEndedConnectionsAreReaped) {
  auto server = StartServer();
  for (int i = 0; i < 3; i++) ASSERT_FALSE(RefusedConnection(sock_).empty());
  const size_t before = MappingCount(server->pid());
  for (int i = 0; i < 40; i++) ASSERT_FALSE(RefusedConnection(sock_).empty()) << i;
  const size_t after = MappingCount(server->pid());
  EXPECT_LE(after, before + 10) << before;  // a thread left unjoined adds two (stack, guard)
  EXPECT_EQ(Record(), "");
  server->Signal(SIGTERM);
  server->Wait();
}

// A connection that never sends its request claims no update and does not hold the stop.
TEST_F(FwupTest, SilentConnectionHoldsNoUpdateNorTheStop) {
  auto server = StartServer();
  int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_.c_str());
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto r = Client(good_hash_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(TempDir::Eventually([&] { return Record().find("sysupgrade") != std::string::npos; }))
      << Record();
  server->Signal(SIGTERM);
  auto s = server->Wait();
  EXPECT_EQ(s.status, 1);
  EXPECT_THAT(s.err, HasSubstr("ERROR: context canceled"));
  close(silent);
}

// The server in process: a request has a deadline, connections beyond the limit are closed
// at once, and the end of Serve's context ends the request reads.
class AcceptingHandler : public fwup::Handler {
 public:
  std::pair<fwup::FollowUp, Error> Handle(fwup::ResponseWriter& w, const fwup::Request&) override {
    (void)w.Close();  // the client says what it got
    return {nullptr, {}};
  }
};

int DialSocket(const std::string& sock) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// What the server sends until it closes the connection.
std::string ReadToEnd(int fd) {
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

TEST_F(FwupTest, RequestReadsAreBoundedInProcess) {
  struct Case {
    std::chrono::milliseconds timeout;
    std::string reply;  // of a silent connection
  } cases[] = {{std::chrono::milliseconds(200), "read: i/o timeout"},
               {std::chrono::minutes(10), "read: server stopping"}};
  for (const auto& c : cases) {
    fwup::Server server(log::Silent(), std::make_shared<AcceptingHandler>());
    server.request_timeout = c.timeout;
    ASSERT_OK(server.Listen(sock_));
    auto [ctx, cancel] = WithCancel(Ctx::Background());
    std::thread serving([&, ctx = ctx] { (void)server.Serve(ctx); });
    std::vector<int> silent;
    for (size_t i = 0; i < fwup::Server::kMaxConnections; ++i) silent.push_back(DialSocket(sock_));
    if (c.timeout < std::chrono::minutes(1)) {
      for (int fd : silent) EXPECT_THAT(ReadToEnd(fd), HasSubstr(c.reply));
      auto client = fwup::Dial(sock_);  // their slots are free again
      ASSERT_TRUE(client);
      EXPECT_FALSE((*client)->Update(image_, std::string(32, 'a')));
    } else {
      int extra = DialSocket(sock_);  // beyond the limit: closed without a word
      EXPECT_EQ(ReadToEnd(extra), "");
      close(extra);
    }
    cancel();
    serving.join();
    if (c.timeout >= std::chrono::minutes(1)) {
      for (int fd : silent) EXPECT_THAT(ReadToEnd(fd), HasSubstr(c.reply));
    }
    for (int fd : silent) close(fd);
  }
}

// A server that takes the request and neither replies nor closes: the update fails at the
// client's reply time-out (no acceptance either) instead of waiting for good.
TEST_F(FwupTest, AServerThatNeverRepliesFailsTheUpdate) {
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);  // never accepted: the request waits in the queue
  auto client = fwup::Dial(sock_);
  ASSERT_TRUE(client) << client.error().Message();
  (*client)->reply_timeout = std::chrono::milliseconds(200);
  EXPECT_EQ((*client)->Update(image_, std::string(32, 'a')).Message(),
            "decode reply: read: i/o timeout");
  close(listener);
}

TEST_F(FwupTest, PeerOfAnotherUidIsRefused) {
  HW_REQUIRE(geteuid() == 0, "needs root to connect as another uid");
  auto server = StartServer();
  chmod(sock_.c_str(), 0666);  // let the other uid reach the socket at all
  chmod(dir_.path().c_str(), 0755);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    if (setuid(65534) != 0) _exit(3);
    auto client = fwup::Dial(sock_);
    if (!client) _exit(4);
    Error err = (*client)->Update(image_, std::string(32, 'a'));
    std::string msg = err ? err.Message() : "";
    (void)!write(fds[1], msg.data(), msg.size());
    _exit(0);
  }
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  int st = 0;
  waitpid(child, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "permission denied");
  EXPECT_EQ(Record(), "");
}

}  // namespace
}  // namespace hubwarden::cmd
