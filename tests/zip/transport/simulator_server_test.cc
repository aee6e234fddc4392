// The simulator's executable: JSON configuration, control socket, against the library.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "zip/support/transport_fixture.h"
#include "zipsim/peer_process.h"
#include "zipsim/test_net.h"

namespace hubwarden::zwave::lib::testing {
namespace {

// Runs the simulator as a separate process and checks it from two sides: the library's transport
// exchanges datagrams with it, while a text control socket reads its log and injects traffic. The
// test writes the JSON configuration, waits for the ready line before connecting, and finishes
// with a quit command and an exit status of 0. Control opens a new connection for each command and
// collects the reply until the caller's end marker, end of stream or a read error; a failed
// connect comes back as text, so it shows up in the comparison.
std::string Control(const std::string& path, const std::string& cmd, const std::string& end) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return "connect failed";
  }
  (void)!write(fd, cmd.data(), cmd.size());
  std::string reply;
  char buf[1024];
  ssize_t n;
  while (reply.find(end) == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0)
    reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply;
}

TEST(ZipsimServer, ConfigControlSocketAndTraffic) {
  char dir[] = "/tmp/zipsimXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string cfg = std::string(dir) + "/sim.json", sock = std::string(dir) + "/ctl.sock";
  std::ofstream(cfg) << R"({"addresses": [")" << zipsim::TestAddr("127.0.60.1")
                     << R"("], "dtls": false})";
  zipsim::PeerProcess sim({HW_BINARY_DIR "/tests/support/zipsim/zipsim", cfg, sock});
  ASSERT_TRUE(sim.WaitOutput("ready")) << sim.Output();

  TptHarness h;
  ASSERT_EQ(h.Start(zipsim::TestAddr("127.0.60.1"), 0), 0);
  // Flag byte 0x80 requests an acknowledgement and 0x09 is the sequence number, which the answer
  // below must repeat beside its 0x40 acknowledgement flag.
  ASSERT_EQ(h.Send(zipsim::TestAddr("127.0.60.1"), kZipPort,
                   {0x23, 0x02, 0x80, 0x40, 0x09, 0x00, 0x00, 0x20, 0x02}),
            0);
  ASSERT_TRUE(h.WaitRx(1));
  EXPECT_EQ(h.Received()[0].data, (std::vector<uint8_t>{0x23, 0x02, 0x40, 0x00, 0x09, 0x00, 0x00}));

  std::string log = Control(sock, "log\n", ".\n");
  EXPECT_NE(log.find(" in udp " + zipsim::TestAddr("127.0.60.1") + " "), std::string::npos) << log;
  // The hex text covers the first eight of the nine bytes sent.
  EXPECT_NE(log.find("2302804009000020"), std::string::npos) << log;
  std::string port = std::to_string(h.tpt_.host_port);
  EXPECT_EQ(Control(sock,
                    "send " + zipsim::TestAddr("127.0.60.1") + " 127.0.0.1 " + port +
                        " 230200400A00002503FF\n",
                    "\n"),
            "ok\n");
  // WaitRx counts from the start of the harness, so 2 means the acknowledgement plus this injected
  // report.
  ASSERT_TRUE(h.WaitRx(2));
  EXPECT_EQ(h.Received()[1].via_host, 1);
  EXPECT_EQ(Control(sock, "quit\n", "\n"), "ok\n");
  EXPECT_EQ(sim.Wait(), 0);
  unlink(cfg.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace hubwarden::zwave::lib::testing
