// The connection rules in the program's own socket calls, without the library: one end of a
// socket pair registered as a server's connection, its reads and writes through this
// program's recvmsg and sendmsg (the calls the library makes), frames written at the
// other end as a client would.
#include "front/rpc/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "front/rpc/acceptor.h"
#include "support/temp_dir.h"

namespace hubwarden::rpc::testing {
namespace {

using hubwarden::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kHost[] = "127.0.0.9";

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream) {
  return {'\0',
          '\0',
          '\0',
          static_cast<char>(type),
          static_cast<char>(flags),
          static_cast<char>(stream >> 24),
          static_cast<char>(stream >> 16),
          static_cast<char>(stream >> 8),
          static_cast<char>(stream)};
}
std::string Frames(size_t n, uint8_t type, uint8_t flags = 0, uint32_t stream = 0) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += Frame(type, flags, stream);
  return out;
}
constexpr uint8_t kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1;

// A server's connection (`server`, registered) and its client (`client`), both non-blocking.
class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    server_ = sv[0];
    client_ = sv[1];
    ASSERT_TRUE(conns_->Register(server_, kHost));
    Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  }
  void TearDown() override {
    ::close(server_);
    ::close(client_);
  }
  void Send(const std::string& bytes) const {
    ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // What the library does: reads what waits (true), until a read fails (false, errno kept).
  bool Read() const {
    char buf[4096];
    for (;;) {
      iovec iov{buf, sizeof buf};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      ssize_t n = ::recvmsg(server_, &m, 0);
      if (n > 0) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  // The library's answer, sent whole in two buffers.
  void Answer(const std::string& bytes) const {
    const size_t half = bytes.size() / 2;
    iovec iov[2] = {{const_cast<char*>(bytes.data()), half},
                    {const_cast<char*>(bytes.data() + half), bytes.size() - half}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    ASSERT_EQ(::sendmsg(server_, &m, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // The client sees the server's end shut down (after what was answered).
  bool ShutDown() const {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(client_, buf, sizeof buf, 0);
      if (n > 0) continue;
      return n == 0;
    }
  }

  std::shared_ptr<log::MemoryWriter> log_ = std::make_shared<log::MemoryWriter>();
  std::shared_ptr<Connections> conns_ = std::make_shared<Connections>(log::NewLogfmt(log_), 1);
  int server_ = -1, client_ = -1;
};

// Each rule broken in what the client sends: the read fails with ECONNRESET, the socket is
// shut down, the reason logged, and the connection no longer counts.
TEST_F(FilterTest, ARuleBrokenFailsTheReadAndShutsTheSocket) {
  struct Case {
    const char* name;
    std::string frames;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"streams beyond twice the bound",
       Frame(kHeaders, 0, 1) + Frame(kHeaders, 0, 3) + Frame(kHeaders, 0, 5),
       "too many open streams"},
      {"pings", Frames(kMaxUnanswered + 1, kPing), "too many unanswered pings"},
      {"settings", Frames(kMaxUnanswered + 1, kSettings), "too many unanswered pings"},
      {"resets", Frame(kHeaders, 0, 1) + Frames(kResetBurst + 1, kRstStream, 0, 1),
       "too many streams reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    log_->Clear();
    conns_ = std::make_shared<Connections>(log::NewLogfmt(log_), 1);
    SetUp();
    EXPECT_EQ(conns_->Open(kHost).FromHost, 1u);
    Send(c.frames);
    EXPECT_FALSE(Read());
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_TRUE(ShutDown());
    EXPECT_THAT(log_->Text(), HasSubstr(std::string("why=\"") + c.why + "\""));
    EXPECT_THAT(log_->Text(), HasSubstr("remote-ip=127.0.0.9"));
    EXPECT_EQ(conns_->Open(kHost).Total, 0u);
  }
}

// What the server sends is read too: streams it ends and PINGs and SETTINGS it answers no
// longer count against the client.
TEST_F(FilterTest, TheServersAnswersAreCounted) {
  Send(Frame(kHeaders, 0, 1) + Frame(kHeaders, 0, 3) + Frames(kMaxUnanswered, kPing));
  ASSERT_TRUE(Read());
  Answer(Frame(kHeaders, kEndStream, 1) + Frame(0x0, kEndStream, 3) +
         Frames(kMaxUnanswered, kPing, kAck));
  Send(Frame(kHeaders, 0, 5) + Frame(kHeaders, 0, 7) + Frames(kMaxUnanswered, kPing));
  EXPECT_TRUE(Read());
  EXPECT_EQ(log_->Text(), "");
}

// A client whose socket takes nothing more of its answers and that sends on after the grace
// is disconnected.
TEST_F(FilterTest, AClientThatSendsOnWithoutReadingIsDisconnected) {
  const std::string answer(4096, '\0');
  iovec iov{const_cast<char*>(answer.data()), answer.size()};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  // Frames of a stream that never ends (a DATA payload the scan skips).
  const std::string head = std::string("\x7f\xff\xff", 3) + Frame(0x0, 0, 1).substr(3);
  Answer(head);
  while (::sendmsg(server_, &m, MSG_NOSIGNAL) > 0) {
  }
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  EXPECT_TRUE(TempDir::Eventually(
      [&] {
        Send(Frame(kPing, 0, 0));
        return !Read() && errno == ECONNRESET;
      },
      kUnreadGrace * 4));
  EXPECT_THAT(log_->Text(), HasSubstr("why=\"answers left unread\""));
}

// A registered socket closed (as the library closes it) is forgotten at once: an eviction
// never shuts the unrelated socket that gets its number next. A registered one without a
// stream is shut; one with an open stream is not idle.
TEST_F(FilterTest, AClosedNumberReusedIsNeverShutByAnEviction) {
  const int number = server_;
  ::close(server_);
  EXPECT_EQ(conns_->Open(kHost).Total, 0u);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  server_ = sv[0];
  ::close(client_);
  client_ = sv[1];
  ASSERT_EQ(server_, number) << "the number was not reused";
  EXPECT_FALSE(conns_->GiveIdleSlot("", 0ms));
  Answer("still open");
  char buf[16];
  EXPECT_EQ(::recv(client_, buf, sizeof buf, 0), 10);

  ASSERT_TRUE(conns_->Register(server_, kHost));
  Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(kHeaders, 0, 1));
  ASSERT_TRUE(Read());
  EXPECT_FALSE(conns_->GiveIdleSlot(kHost, 0ms));  // a stream is open
  Answer(Frame(kHeaders, kEndStream, 1));
  EXPECT_TRUE(conns_->GiveIdleSlot(kHost, 0ms));
  EXPECT_TRUE(ShutDown());
  EXPECT_EQ(conns_->Open(kHost).Total, 0u);
  EXPECT_THAT(log_->Text(), HasSubstr("why=\"idle, its slot given to a new client\""));
}

// A child between its fork and exec closes every descriptor it inherited (util/exec): the
// close of a registered one takes no lock there, though another thread of the parent held
// the registry's at the fork, and leaves the parent's connection registered.
TEST_F(FilterTest, AForkedChildClosesARegisteredSocketWithoutTheRegistrysLock) {
  pid_t child;
  {
    MutexLock l(filter_registry_mu);
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(::close(server_) == 0 ? 0 : 1);
  }
  int status = 0;
  bool exited = TempDir::Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(exited) << "the child hung in its close";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(conns_->Open(kHost).Total, 1u);
}

}  // namespace
}  // namespace hubwarden::rpc::testing
