// The `daemon` command from outside: the real executable, its flags and exit codes, the
// start-up failures, and a whole run in a private network namespace with a veth interface
// of a known MAC address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "front/rpc/server.h"
#include "ostrelpb/pubsub.pb.h"
#include "services/reports/reports_db.h"
#include "support/ble_console.h"
#include "support/damaged_page.h"
#include "support/nats/nats_server.h"
#include "support/nomap_disk.h"
#include "support/pty_pair.h"
#include "support/require.h"
#include "support/shell.h"
#include "support/small_disk.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace hubwarden::cmd {
namespace {

using ::testing::HasSubstr;
using testing::Ip;
using ::testing::Not;
using testing::Proc;
using testing::RunProc;
using testing::TempDir;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// True when the line is a sequence of key=value pairs, values bare or double-quoted.
bool IsLogfmt(const std::string& line) {
  size_t i = 0;
  bool any = false;
  while (i < line.size()) {
    size_t key_start = i;
    while (i < line.size() && line[i] != '=' && line[i] != ' ' && line[i] != '"') ++i;
    if (i == key_start || i >= line.size() || line[i] != '=') return false;
    ++i;
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
      if (i >= line.size()) return false;
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '"' && line[i] != '=') ++i;
    }
    if (i < line.size() && line[i] != ' ') return false;
    if (i < line.size()) ++i;
    any = true;
  }
  return any;
}

int64_t CountRows(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// The daemon's waits: up to a minute.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::seconds bound = std::chrono::seconds(60)) {
  return TempDir::Eventually(cond, bound);
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Makes the network namespace `ns` for a daemon: loopback up and "hw0", an interface with a
// MAC address, which names the gateway (a home cannot be registered without one).
std::string MakeHomeNamespace(const std::string& ns) {
  return "ip netns add " + ns + " && ip -n " + ns + " link set lo up && ip -n " + ns +
         " link add hw0 address 02:ab:cd:0e:f1:30 type veth peer name hw1";
}

// A daemon run whose standard error goes to a file, so that a test can follow it.
struct DaemonRun {
  std::string log;
  std::unique_ptr<Proc> proc;
  std::chrono::steady_clock::time_point started;

  std::string own_ns;  // the namespace made for a run without a prefix of its own

  // Without a prefix the daemon runs in a network namespace of its own (loopback only), so
  // that its DNS-SD announcement and metrics port stay off the machine's networks.
  DaemonRun(const TempDir& dir, std::string prefix, const std::vector<std::string>& args,
            std::vector<std::string> env = {}) {
    static int runs = 0;
    if (prefix.empty()) {
      own_ns = "hwl" + std::to_string(getpid()) + "_" + std::to_string(++runs);
      if (std::system(MakeHomeNamespace(own_ns).c_str()) != 0) {
        ADD_FAILURE() << "cannot create the network namespace " << own_ns;
      }
      prefix = "ip netns exec " + own_ns;
    }
    log = dir.File("daemon.log");
    // The router's tools that the Wi-Fi driver and the network check run are recording
    // stand-ins: no real ping, ip, uci or wifi runs.
    for (const char* tool : {"ping", "ip", "iw", "uci", "wifi", "ifconfig"}) {
      dir.StandIn(std::string("tools/") + tool, dir.File("tools.log"));
    }
    env.push_back("HUBWARDEN_TOOL_DIR=" + dir.File("tools"));
    std::string cmd = "exec " + prefix + " " + ShellQuote(HW_AGENT_PATH) + " daemon";
    for (const auto& a : args) cmd += " " + ShellQuote(a);
    cmd += " 2>" + ShellQuote(log);
    started = std::chrono::steady_clock::now();
    proc = std::make_unique<Proc>(std::vector<std::string>{"/bin/sh", "-c", cmd}, std::move(env));
  }
  ~DaemonRun() {
    if (!own_ns.empty()) Ip("netns del " + own_ns);
  }
  std::string Log() const { return TempDir::Read(log); }
  bool WaitLog(const std::string& text) const {
    return WaitFor([&] { return Log().find(text) != std::string::npos; });
  }
};

std::vector<std::string> LocalArgs(const TempDir& dir) {
  // The Z-Wave task is not started: its gateway discovery would reach the host's networks.
  return {
      "-i",         "hw0",         "-db-path",       dir.File("main.db"), "-http-tls-addr=",
      "-http-addr", "127.0.0.1:0", "-zwave-workdir", dir.File("zw/a/b"),  "-zwave-autostart=false"};
}

TEST(DaemonFlagsTest, HelpAndBadFlag) {
  auto help = RunProc({HW_AGENT_PATH, "daemon", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("-db-path"));
  EXPECT_THAT(help.out, HasSubstr("Database path"));
  EXPECT_THAT(help.out, HasSubstr("-reports-backup-period 1h0m0s"));
  EXPECT_THAT(help.out, HasSubstr("-db-backup-delay 5m0s"));
  auto bad = RunProc({HW_AGENT_PATH, "daemon", "-no-such-flag"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("flag provided but not defined: -no-such-flag"));
  EXPECT_THAT(bad.err, HasSubstr("USAGE"));
  auto bad_value = RunProc({HW_AGENT_PATH, "daemon", "-watchdog", "soon"});
  EXPECT_EQ(bad_value.status, 2);
  // Periods and time limits where zero means nothing sound (a zero publish period spun a
  // core) are refused when the flags are read.
  for (const char* flag :
       {"-metrics-publish", "-request-timeout", "-ble-timeout", "-status-duration"}) {
    for (const char* value : {"0s", "-1s"}) {
      auto r = RunProc({HW_AGENT_PATH, "daemon", flag, value});
      EXPECT_EQ(r.status, 2) << flag << " " << value;
      EXPECT_THAT(r.err, HasSubstr(std::string("invalid value \"") + value + "\" for flag " + flag +
                                   ": must be positive"));
    }
  }
}

TEST(DaemonStartupTest, FailuresExitOneWithTheError) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-i", "lo"}, "ERROR: open: db path is mandatory\n"},
      {{"-i", "no-such-if0", "-db-path", dir.File("x.db")}, "ERROR: read iface mac: "},
      {{"-db-path", dir.File("x.db")}, "ERROR: read iface mac: "},
      // A database that cannot be opened: named, with the folder that is missing.
      {{"-i", "lo", "-db-path", dir.File("missing/dir/x.db")},
       "ERROR: open: " + dir.File("missing/dir/x.db") +
           ": migrate: begin: unable to open database file (no folder " + dir.File("missing/dir") +
           ")\n"},
      {{"-i", "lo", "-db-path", dir.File("w.db"), "-db-backup", dir.File("./w.db")},
       "ERROR: db backup " + dir.File("./w.db") + " is another data file\n"},
      // A damaged main database and no backup: no new, empty home over it.
      {{"-i", "lo", "-db-path", dir.Write("text.db", std::string(4096, 'z'))},
       "ERROR: main database damaged and no sound backup (no file " + dir.File("text.db.backup") +
           "): check " + dir.File("text.db") + ": file is not a database\n"},
      // The HTTPS listener by default, without its files: named by their options.
      {{"-i", "lo", "-db-path", dir.File("y.db"), "-zwave-workdir", dir.File("zw")},
       "ERROR: -http-cert \"\", -http-key \"\" (the HTTPS listener on -http-tls-addr \":443\" "
       "needs -http-cert and -http-key (-http-tls-addr= for none)): open : no such file or "
       "directory\n"},
      // A CA file is optional, but one given must be there.
      {{"-i", "lo", "-db-path", dir.File("y.db"), "-zwave-workdir", dir.File("zw"), "-http-ca",
        dir.File("no-ca.pem")},
       "ERROR: -http-ca \"" + dir.File("no-ca.pem") +
           "\" (the HTTPS listener on -http-tls-addr \":443\" needs -http-cert and -http-key "
           "(-http-tls-addr= for none)): open " +
           dir.File("no-ca.pem") + ": no such file or directory\n"},
      {{"-i", "lo", "-db-path", dir.File("y.db"), "-http-secrets",
        dir.Write("open.toml", "", 0644)},
       "ERROR: http secrets "},
      // A listen address that cannot be had, named by its option before anything starts.
      {{"-i", "lo", "-db-path", dir.File("l.db"), "-http-addr", "127.0.0.1:99999"},
       "ERROR: -http-addr \"127.0.0.1:99999\": listen tcp 127.0.0.1:99999: address "
       "127.0.0.1:99999: invalid port\n"},
      {{"-i", "lo", "-db-path", dir.File("l.db"), "-addr", "127.0.0.1:99999"},
       "ERROR: -addr \"127.0.0.1:99999\": listen tcp 127.0.0.1:99999: address 127.0.0.1:99999: "
       "invalid port\n"},
      {{"-i", "lo", "-db-path", dir.File("l.db"), "-log-level", "verbose"},
       "ERROR: -log-level \"verbose\": want debug, info, warn or error\n"},
      {{"-i", "lo", "-db-path", dir.File("l.db"), "-addr", "garbage"},
       "ERROR: -addr \"garbage\": listen tcp garbage: address garbage: missing port in address\n"},
      {{"-i", "lo", "-db-path", dir.File("l.db"), "-metrics-listen", "gateway.local:3333"},
       "ERROR: -metrics-listen \"gateway.local:3333\": listen tcp gateway.local:3333: lookup "
       "gateway.local: no such host\n"},
      {{"-i", "lo", "-db-path", dir.File("z.db"), "-http-tls-addr=", "-serial-skip=no",
        "-serial-writelog", dir.File("missing/write.log")},
       "ERROR: cannot create write log: open "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{HW_AGENT_PATH, "daemon"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProc(argv);
    EXPECT_EQ(r.status, 1) << r.err;
    auto lines = Lines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back() + "\n", ::testing::StartsWith(c.error)) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("l.db")));
  EXPECT_EQ(TempDir::Read(dir.File("text.db")), std::string(4096, 'z'));
  EXPECT_FALSE(std::filesystem::exists(dir.File("text.db.damaged-1")));
}

// DNS-SD announces only an HTTP API that the network can reach.
TEST(DaemonStartupTest, AnnouncesNothingForAnAPIOnLoopback) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in a network namespace");
  TempDir dir;
  auto args = LocalArgs(dir);  // -http-addr 127.0.0.1:0, -dnssd-service at its default
  DaemonRun run(dir, "", args, {"SKIP_ZWAVE=yes"});
  ASSERT_TRUE(run.WaitLog("msg=\"supervisor start\"")) << run.Log();
  run.proc->Signal(SIGTERM);
  EXPECT_EQ(run.proc->Wait().status, 0) << run.Log();
  EXPECT_THAT(run.Log(), HasSubstr("skip dnssd: the HTTP API listens on loopback only"));
  EXPECT_THAT(run.Log(), Not(HasSubstr("task=dnssd")));
}

TEST(DaemonStartupTest, SkipZWaveOnlyForLowerCaseYes) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in a network namespace");
  struct Case {
    const char* value;
    bool workdir_made;
  } cases[] = {{"yes", false}, {"YES", true}, {"1", true}};
  for (const auto& c : cases) {
    TempDir dir;
    DaemonRun run(dir, "", LocalArgs(dir), {std::string("SKIP_ZWAVE=") + c.value});
    ASSERT_TRUE(run.WaitLog("msg=\"supervisor start\"")) << run.Log();
    run.proc->Signal(SIGTERM);
    EXPECT_EQ(run.proc->Wait().status, 0) << run.Log();
    EXPECT_EQ(std::filesystem::is_directory(dir.File("zw/a/b")), c.workdir_made) << c.value;
  }
}

// The serial console with BLE skipped: the task "serial" opens a pseudo-terminal whose far
// side answers the shell probe; its output is discarded and no BLE task exists.
TEST(DaemonStartupTest, SerialConsoleWithoutBLE) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in a network namespace");
  hubwarden::testing::PtyPair pty;
  HW_REQUIRE(pty.Ok(), "no pseudo-terminal");
  std::atomic<bool> stop{false};
  std::thread console([&] {
    std::string seen;
    while (!stop) {
      seen += pty.Receive(20);
      if (seen.find("foo\r\n") != std::string::npos) {
        seen.clear();
        pty.Send("foo\r\nfoo: command not found\r\n# ");
      }
    }
  });
  TempDir dir;
  std::vector<std::string> args = LocalArgs(dir);
  args.insert(args.end(), {"-serial-skip=no", "-serial-port", pty.SlavePath(), "-serial-readlog",
                           dir.File("read.log")});
  DaemonRun run(dir, "", args, {"SKIP_ZWAVE=yes", "SKIP_BLE=yes"});
  EXPECT_TRUE(run.WaitLog("task=serial message=opened")) << run.Log();
  run.proc->Signal(SIGTERM);
  EXPECT_EQ(run.proc->Wait().status, 0) << run.Log();
  stop = true;
  console.join();
  std::string log = run.Log();
  EXPECT_THAT(log, HasSubstr("msg=\"skip ble\""));
  EXPECT_THAT(log, Not(HasSubstr("task=ble")));
  EXPECT_THAT(TempDir::Read(dir.File("read.log")), HasSubstr("00000000  66 6f 6f "));  // "foo"
  struct stat st {};
  ASSERT_EQ(stat(dir.File("read.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// How often `text` occurs in `log`.
size_t Occurrences(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The serial console with BLE: the co-processor's stand-in answers the probe and the
// commands. Advertising is switched on at the first "opened" and off after its duration.
// Then the console holds its answers back and sends three requests and a line that is
// not a message: the reader waits with the third request while the first one's command
// waits for its answer, so the console's next output waits in the worker's pipe; at the
// first command's time-out the reader reaches the bad line and ends the run, which
// releases that write with an error and ends the serial task too. Both are restarted;
// advertising is not switched on a second time.
// A listen address another program holds: said once with the option that moves it, tried
// again until it is free, then served; a stop during the retries ends the daemon.
TEST(DaemonStartupTest, ABusyPortIsSaidOnceAndTriedUntilFree) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in a network namespace");
  TempDir dir;
  const std::string ns = "hwb" + std::to_string(getpid());
  ASSERT_EQ(std::system(MakeHomeNamespace(ns).c_str()), 0);
  testing::DeleteNetns cleanup{ns};
  // Another program holds the port until it is told to let go.
  const std::string held = dir.File("held"), go = dir.File("go");
  Proc holder({"/usr/bin/env", "ip", "netns", "exec", ns, "/usr/bin/python3", "-c",
               "import socket,os,sys,time\n"
               "s=socket.socket(); s.bind(('127.0.0.1', 18123)); s.listen()\n"
               "open(sys.argv[1], 'w').close()\n"
               "while not os.path.exists(sys.argv[2]): time.sleep(0.05)\n",
               held, go});
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(held); }));
  auto args = LocalArgs(dir);
  for (auto& a : args) {
    if (a == "127.0.0.1:0") a = "127.0.0.1:18123";  // -http-addr
  }
  DaemonRun run(dir, "ip netns exec " + ns, args, {"SKIP_ZWAVE=yes"});
  const std::string said = "cannot listen on -http-addr \\\"127.0.0.1:18123\\\": another program";
  ASSERT_TRUE(run.WaitLog(said)) << run.Log();
  dir.Write("go", "");
  EXPECT_EQ(holder.Wait().status, 0);
  ASSERT_TRUE(run.WaitLog("msg=listen addr=127.0.0.1:18123")) << run.Log();
  EXPECT_EQ(Occurrences(run.Log(), said), 1u) << run.Log();
  EXPECT_THAT(run.Log(), Not(HasSubstr("task=http status=stopped")));
  run.proc->Signal(SIGTERM);
  EXPECT_EQ(run.proc->Wait().status, 0) << run.Log();
}

TEST(DaemonStartupTest, SerialConsoleWithBLE) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in a network namespace");
  HW_REQUIRE_PROGRAM(hubwarden::testing::kSystemPython);
  hubwarden::testing::PtyPair pty;
  HW_REQUIRE(pty.Ok(), "no pseudo-terminal");
  hubwarden::testing::BleConsole console(pty);
  ASSERT_TRUE(console.Ready());
  TempDir dir;
  std::vector<std::string> args = LocalArgs(dir);
  args.insert(args.end(), {"-serial-skip=no", "-serial-port", pty.SlavePath(),
                           "-ble-advertising-timeout", "300ms", "-ble-timeout", "5s"});
  DaemonRun run(dir, "", args, {"SKIP_ZWAVE=yes"});
  ASSERT_TRUE(run.WaitLog("task=serial message=opened")) << run.Log();
  ASSERT_TRUE(run.WaitLog("task=ble-autostart status=stopped err=null")) << run.Log();

  const std::string kScanned = "CMD ble_set_networks_scanning_status 2";
  const std::string request = R"({"type":2,"actionId":0})";
  console.Control("hold");
  console.Control("send " + request + "\\n" + request + "\\n" + request + "\\nlogin: root");
  ASSERT_TRUE(console.WaitCount(kScanned, 1)) << run.Log();
  console.Control("send more output");
  ASSERT_TRUE(WaitFor([&] {
    return Occurrences(run.Log(), "task=serial message=opened") >= 2 &&
           Occurrences(run.Log(), "msg=\"ble service, run\"") >= 2;
  })) << run.Log();
  EXPECT_THAT(run.Log(),
              HasSubstr("task=serial status=stopped err=\"io: read/write on closed pipe\""));
  // The restarted worker answers a networks request (the scan's stand-in sees nothing).
  console.Control("drop");
  size_t scanned = 0;
  for (const auto& c : console.Commands()) scanned += "CMD " + c == kScanned;
  console.Control("send " + request);
  ASSERT_TRUE(console.WaitCount(kScanned, scanned + 1)) << run.Log();

  run.proc->Signal(SIGTERM);
  EXPECT_EQ(run.proc->Wait().status, 0) << run.Log();
  std::string log = run.Log();
  auto commands = console.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "ble_advertise on"), 1) << log;
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "ble_advertise off"), 1) << log;
  EXPECT_EQ(Occurrences(log, "msg=\"enable ble advertising, duration=300ms\""), 1u) << log;
  EXPECT_THAT(log, HasSubstr("task=ble status=running"));
  EXPECT_THAT(log, Not(HasSubstr("msg=\"skip ble")));
}

// A small valid SQLite file.
void MakeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// A SQLite file whose first page (the schema table) has a damaged b-tree page type.
std::string Corrupted(const TempDir& scratch) {
  std::string path = scratch.File("corrupt-source.db");
  MakeDatabase(path);
  std::string bytes = TempDir::Read(path);
  bytes[100] = '\x55';
  return bytes;
}

// A reports file that SQLite finds corrupt or not a database is kept beside its path, never
// deleted, and the start goes on: over the backup's history when the live file was its own,
// over a new, empty database when the damaged file was the backup's copy (both kept).
// Each case starts the daemon once, so each is a test of its own (they run side by side).
enum class ReportsBytes { kNone, kEmpty, kCorrupt, kGood, kText };
struct DamagedCase {
  const char* name;
  ReportsBytes live, backup;
  bool live_kept, backup_kept;  // beside their paths as ".damaged-1"
  bool history;                 // the backup's rows are back in the live file
};
const DamagedCase kDamagedCases[] = {
    {"CorruptedLiveGoodBackup", ReportsBytes::kCorrupt, ReportsBytes::kGood, true, false, true},
    {"CorruptedLiveNoBackup", ReportsBytes::kCorrupt, ReportsBytes::kNone, true, false, false},
    {"CorruptedBackupOverMissingLive", ReportsBytes::kNone, ReportsBytes::kCorrupt, true, true,
     false},
    {"CorruptedBackupOverEmptyLive", ReportsBytes::kEmpty, ReportsBytes::kCorrupt, true, true,
     false},
    {"TextLiveGoodBackup", ReportsBytes::kText, ReportsBytes::kGood, true, false, true},
    {"TextLiveNoBackup", ReportsBytes::kText, ReportsBytes::kNone, true, false, false},
    {"TextBackup", ReportsBytes::kNone, ReportsBytes::kText, true, true, false},
};

class DamagedReportsFiles : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedReportsFiles, KeptAsideAndTheStartGoesOn) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in a network namespace");
  TempDir scratch;
  MakeDatabase(scratch.File("good.db"));
  auto bytes = [&](ReportsBytes what) -> std::optional<std::string> {
    switch (what) {
      case ReportsBytes::kNone:
        return std::nullopt;
      case ReportsBytes::kEmpty:
        return std::string();
      case ReportsBytes::kCorrupt:
        return Corrupted(scratch);
      case ReportsBytes::kGood:
        return TempDir::Read(scratch.File("good.db"));
      case ReportsBytes::kText:
        return std::string(4096, 'z');
    }
    return std::nullopt;
  };
  const DamagedCase& p = GetParam();
  const struct {
    std::optional<std::string> live, backup;
    bool live_kept, backup_kept, history;
  } c{bytes(p.live), bytes(p.backup), p.live_kept, p.backup_kept, p.history};
  {
    TempDir dir;
    const std::string live = dir.File("reports/reports.db");
    const std::string backup = dir.File("reports.bak");
    std::filesystem::create_directories(dir.File("reports"));
    if (c.live) dir.Write("reports/reports.db", *c.live);
    if (c.backup) dir.Write("reports.bak", *c.backup);
    std::vector<std::string> args = LocalArgs(dir);
    args.insert(args.end(), {"-reports-live", live, "-reports-backup", backup});
    DaemonRun run(dir, "", args, {"SKIP_ZWAVE=yes"});
    ASSERT_TRUE(run.WaitLog("msg=\"supervisor start\"")) << run.Log();
    run.proc->Signal(SIGTERM);
    EXPECT_EQ(run.proc->Wait().status, 0) << run.Log();
    const std::string log = run.Log();
    EXPECT_THAT(log, Not(HasSubstr("msg=\"remove reports")));
    // The damaged files beside their paths, as they were.
    const std::string damaged = c.backup_kept ? *c.backup : c.live.value_or("");
    if (c.live_kept) {
      EXPECT_THAT(log, HasSubstr("msg=\"keep damaged reports file\" path=" + live +
                                 " kept=" + live + ".damaged-1 cause="));
      EXPECT_EQ(TempDir::Read(live + ".damaged-1"), damaged);
    }
    if (c.backup_kept) {
      EXPECT_THAT(log, HasSubstr("msg=\"keep damaged reports backup file\" path=" + backup +
                                 " kept=" + backup + ".damaged-1 cause="));
      EXPECT_EQ(TempDir::Read(backup + ".damaged-1"), *c.backup);
      EXPECT_THAT(log, HasSubstr("msg=\"new reports file\" path=" + live));
    } else {
      EXPECT_FALSE(std::filesystem::exists(backup + ".damaged-1"));
    }
    if (c.history) {
      EXPECT_THAT(log, HasSubstr("msg=\"restore reports file from backup\" path=" + live +
                                 " backup=" + backup));
    }
    // The store opened and migrated; the backup is the live database's again.
    EXPECT_EQ(CountRows(live, "SELECT COUNT(*) FROM _migration"), 21);
    EXPECT_EQ(CountRows(backup, "SELECT COUNT(*) FROM _migration"), 21);
    EXPECT_EQ(CountRows(live, "SELECT COUNT(*) FROM t"), c.history ? 2 : -1);
  }
}
INSTANTIATE_TEST_SUITE_P(DaemonStartupTest, DamagedReportsFiles, ::testing::ValuesIn(kDamagedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A page of the temperature table overwritten in the reports file (its root, or a leaf in the
// middle), before a start or while the daemon runs. The damaged file is kept aside, never
// copied over the backup; the backup's history is the live one again, and both files are
// whole.
struct DamagedPageCase {
  const char* name;
  testing::Page page;
  bool running;  // damaged while the daemon runs (found by the backup's check)
};
const DamagedPageCase kDamagedPageCases[] = {
    {"RootBeforeStart", testing::Page::kRoot, false},
    {"MiddleLeafBeforeStart", testing::Page::kMiddleLeaf, false},
    {"RootWhileRunning", testing::Page::kRoot, true},
    {"MiddleLeafWhileRunning", testing::Page::kMiddleLeaf, true},
};

class DamagedReportsPage : public ::testing::TestWithParam<DamagedPageCase> {};

TEST_P(DamagedReportsPage, NeverCopiedOverTheBackupAndTheHistoryKept) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in a network namespace");
  const DamagedPageCase& c = GetParam();
  TempDir dir;
  const std::string live = dir.File("reports.db");
  const std::string backup = dir.File("reports.bak");
  std::vector<std::string> args = LocalArgs(dir);
  args.insert(args.end(), {"-reports-live", live, "-reports-backup", backup,
                           "-reports-backup-period", "100ms"});
  auto stop = [&](DaemonRun& run) {
    run.proc->Signal(SIGTERM);
    EXPECT_EQ(run.proc->Wait().status, 0) << run.Log();
    return run.Log();
  };
  {
    // The schema, then a history of 2000 temperatures, and its backup.
    DaemonRun run(dir, "", args, {"SKIP_ZWAVE=yes"});
    ASSERT_TRUE(run.WaitLog("msg=\"supervisor start\"")) << run.Log();
    stop(run);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(live.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO zwave_metadata (device_id, channel_id) VALUES (3, 0);"
                         "INSERT INTO device (zwave_id) VALUES (1);"
                         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < "
                         "2000) INSERT INTO temperature_data (device_id, timestamp, value, unit) "
                         "SELECT 1, x, 20.5, 'C' FROM n;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::filesystem::remove(backup);
  ASSERT_EQ(sqlite3_exec(db, ("VACUUM INTO '" + backup + "'").c_str(), nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ASSERT_EQ(CountRows(backup, "SELECT count(*) FROM temperature_data"), 2000);
  const int64_t page = testing::FindPage(live, "temperature_data", c.page);
  if (!c.running) testing::Damage(live, page);
  std::filesystem::remove(dir.File("daemon.log"));  // the first run's
  DaemonRun run(dir, "", args, {"SKIP_ZWAVE=yes"});
  ASSERT_TRUE(run.WaitLog("msg=\"supervisor start\"")) << run.Log();
  auto found = std::chrono::steady_clock::now();
  if (c.running) {
    ASSERT_TRUE(run.WaitLog("msg=\"backup complete\"")) << run.Log();
    testing::Damage(live, page);
    found = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.WaitLog("msg=\"reports database recovered\"")) << run.Log();
    std::printf("damage while running: found and recovered in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - found)
                                           .count()));
  }
  // Copies of the restored file follow.
  const size_t copies = Occurrences(run.Log(), "msg=\"backup complete\"");
  ASSERT_TRUE(WaitFor([&] { return Occurrences(run.Log(), "msg=\"backup complete\"") > copies; }))
      << run.Log();
  const std::string log = stop(run);
  EXPECT_THAT(log, HasSubstr(c.running ? "msg=\"reports database damaged\" path=" + live +
                                             " kept=" + live + ".damaged-1 restored=" + backup
                                       : "msg=\"keep damaged reports file\" path=" + live +
                                             " kept=" + live + ".damaged-1"))
      << log;
  EXPECT_THAT(log, Not(HasSubstr("cannot recover")));
  EXPECT_TRUE(std::filesystem::exists(live + ".damaged-1"));
  EXPECT_EQ(testing::Integrity(live), "ok");
  EXPECT_EQ(testing::Integrity(backup), "ok");
  EXPECT_EQ(CountRows(live, "SELECT count(*) FROM temperature_data"), 2000);
  EXPECT_EQ(CountRows(backup, "SELECT count(*) FROM temperature_data"), 2000);
  std::printf("%s: rows kept %lld of 2000\n", c.name,
              static_cast<long long>(CountRows(live, "SELECT count(*) FROM temperature_data")));
}
INSTANTIATE_TEST_SUITE_P(DaemonStartupTest, DamagedReportsPage,
                         ::testing::ValuesIn(kDamagedPageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A page of the main database damaged after a registration was answered and its backup made:
// the site's page before a start; or, while the daemon runs, after a sign-in and locations were
// answered and copied, a page that the backup's check finds after the next write (a location)
// or that a store's read meets (the scenes' listing) first. Said once; from then on every write
// is refused (503, "main database damaged"), and the damaged state is never copied over the
// backup, not even at stop. The next start keeps the damaged file aside and puts the backup in
// its place with what the damaged file still reads: every answered write is there.
struct DamagedMainCase {
  const char* name;
  const char* table;  // whose root page is damaged
  bool running;
  bool list_scenes;   // a read of the scenes after the damage
  const char* cause;  // of the record while running: who found it
};
const DamagedMainCase kDamagedMainCases[] = {
    {"SiteBeforeStart", "site", false, false, ""},
    {"FoundByTheBackupsCheck", "beacon", true, false,
     "database disk image is malformed (quick check: "},
    {"MetByAStoresRead", "scene", true, true, "database disk image is malformed\""},
};

class DamagedMainPage : public ::testing::TestWithParam<DamagedMainCase> {};

TEST_P(DamagedMainPage, TheBackupComesBackAtTheNextStart) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in a network namespace");
  HW_REQUIRE_PROGRAM("curl");
  const DamagedMainCase& c = GetParam();
  TempDir dir;
  const std::string live = dir.File("main.db");
  const std::string backup = live + ".backup";
  const std::string secrets = dir.Write("secrets.toml", "mobile_secret = \"m0bile\"\n", 0600);
  std::vector<std::string> args = LocalArgs(dir);
  args.insert(args.end(), {"-http-addr", "127.0.0.1:8080", "-http-secrets", secrets,
                           "-db-backup-delay", "100ms"});
  auto curl = [](const DaemonRun& run, std::vector<std::string> curl_args) {
    std::vector<std::string> argv = {"/usr/sbin/ip",  "netns", "exec", run.own_ns,
                                     "/usr/bin/curl", "-sS",   "-w",   " %{http_code}"};
    argv.insert(argv.end(), curl_args.begin(), curl_args.end());
    return RunProc(argv).out;
  };
  auto sign_in = [&](const DaemonRun& run) {
    return curl(run, {"-u", "mobile:m0bile", "-d", "grant_type=password", "-d", "username=o", "-d",
                      "password=p", "http://127.0.0.1:8080/oauth/token"});
  };
  auto start = [&] {
    std::filesystem::remove(dir.File("daemon.log"));
    auto run =
        std::make_unique<DaemonRun>(dir, "", args, std::vector<std::string>{"SKIP_ZWAVE=yes"});
    EXPECT_TRUE(run->WaitLog("msg=\"supervisor start\"")) << run->Log();
    // The HTTP API listens a little after the supervisor starts; the sign-in is not retried.
    EXPECT_TRUE(run->WaitLog("component=http msg=listen addr=127.0.0.1:8080")) << run->Log();
    return run;
  };
  auto stop = [](DaemonRun& run) {
    run.proc->Signal(SIGTERM);
    EXPECT_EQ(run.proc->Wait().status, 0) << run.Log();
    return run.Log();
  };
  const char* kUsers = "SELECT count(*) FROM user WHERE login = 'o'";
  {
    auto run = start();
    ASSERT_TRUE(WaitFor([&] {
      return curl(*run, {"-H", "Content-Type: application/json", "-d",
                         R"({"site":"Home","login":"o","password":"p"})",
                         "http://127.0.0.1:8080/register"}) == "[]\n 200";
    })) << run->Log();
    // The answered write in the backup, one delay later.
    ASSERT_TRUE(WaitFor([&] { return CountRows(backup, kUsers) == 1; })) << run->Log();
    stop(*run);
  }
  const int64_t page = testing::FindPage(live, c.table, testing::Page::kRoot);
  if (!c.running) testing::Damage(live, page);
  auto run = start();
  int64_t answered = 0;  // locations answered as stored
  if (c.running) {
    const std::string granted = sign_in(*run);
    ASSERT_THAT(granted, HasSubstr(" 200"));
    const std::string token =
        nlohmann::json::parse(granted.substr(0, granted.rfind(' ')))["access_token"];
    auto add_location = [&](int i) {
      const std::string out =
          curl(*run, {"-H", "Authorization: Bearer " + token, "-d", "name=l" + std::to_string(i),
                      "http://127.0.0.1:8080/api/v1/sites/1/locations"});
      answered += out.ends_with(" 201") || out.ends_with(" 200");
      return out;
    };
    for (int i = 0; i < 3; ++i) EXPECT_THAT(add_location(i), HasSubstr(" 20"));
    ASSERT_TRUE(WaitFor([&] { return CountRows(backup, "SELECT count(*) FROM token") == 1; }))
        << run->Log();
    testing::Damage(live, page);
    if (c.list_scenes) {
      (void)curl(*run, {"-H", "Authorization: Bearer " + token,
                        "http://127.0.0.1:8080/api/v1/sites/1/scenes"});
    } else {
      // A write elsewhere in the file, answered: its copy's check, a delay later, finds it.
      EXPECT_THAT(add_location(3), HasSubstr(" 20"));
    }
    ASSERT_TRUE(run->WaitLog("msg=\"main database damaged\" path=" + live + " backup=" + backup +
                             " cause=\"" + c.cause))
        << run->Log();
    // Known damaged: every write refused, through the REST API and the sign-in alike.
    const std::string refused = add_location(4);
    EXPECT_THAT(refused, HasSubstr("main database damaged"));
    EXPECT_THAT(refused, ::testing::EndsWith(" 503"));
    const std::string refused_sign_in = sign_in(*run);
    EXPECT_THAT(refused_sign_in, HasSubstr("temporarily_unavailable"));
    EXPECT_THAT(refused_sign_in, ::testing::EndsWith(" 503"));
    // And over gRPC: a password change refused (UNAVAILABLE), so the old password stays.
    auto changed = RunProc({"/usr/sbin/ip", "netns", "exec", run->own_ns, HW_AGENT_PATH, "-addr",
                            "127.0.0.1:3001", "user", "set-password", "o", "changed"});
    EXPECT_NE(changed.status, 0);
    EXPECT_THAT(changed.out + changed.err, HasSubstr("main database damaged"));
    EXPECT_THAT(changed.out + changed.err, HasSubstr("Unavailable"));
    const std::string log = stop(*run);
    EXPECT_EQ(Occurrences(log, "msg=\"main database damaged\""), 1u) << log;
    run = start();
  }
  const std::string log = stop(*run);
  EXPECT_THAT(log, HasSubstr("msg=\"main database damaged: restored from backup\" path=" + live +
                             " kept=" + live + ".damaged-1 restored=" + backup + " cause="))
      << log;
  EXPECT_TRUE(std::filesystem::exists(live + ".damaged-1"));
  EXPECT_EQ(testing::Integrity(live), "ok");
  EXPECT_EQ(testing::Integrity(backup), "ok");
  EXPECT_EQ(CountRows(live, kUsers), 1);
  EXPECT_EQ(CountRows(live, "SELECT count(*) FROM site"), 1);
  // Every write answered as stored is there, none that was refused.
  EXPECT_EQ(CountRows(live, "SELECT count(*) FROM token"), c.running ? 1 : 0);
  EXPECT_EQ(CountRows(live, "SELECT count(*) FROM location"), answered);
  if (c.running) {
    EXPECT_EQ(answered, c.list_scenes ? 3 : 4);
    // The password whose change was refused still signs in.
    run = start();
    EXPECT_THAT(sign_in(*run), HasSubstr(" 200"));
    (void)stop(*run);
  }
}
INSTANTIATE_TEST_SUITE_P(DaemonStartupTest, DamagedMainPage, ::testing::ValuesIn(kDamagedMainCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A box upgraded with a history far above its bound (files of an older version: no
// incremental vacuum, 4 KiB pages, the backup as large): in its first minute the daemon
// deletes the oldest rows, gives the room back and copies the backup again, both files
// within the bound, the newest report kept.
TEST(DaemonStartupTest, AnUpgradedHistoryIsBroughtWithinItsBound) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in a network namespace");
  HW_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  const std::string live = dir.File("reports.db");
  const std::string backup = dir.File("reports.bak");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(live.c_str(), &db), SQLITE_OK);
    std::string sql;
    for (const auto& f : reports::MigrationFiles()) sql += std::string(f.Text) + ";\n";
    sql += "CREATE TABLE _migration (version INT);";
    for (size_t v = 1; v <= reports::MigrationFiles().size(); ++v) {
      sql += "INSERT INTO _migration VALUES (" + std::to_string(v) + ");";
    }
    sql +=
        "CREATE INDEX switch_data_device_time ON switch_data (device_id, timestamp);"
        "INSERT INTO zwave_metadata (id, device_id, channel_id) VALUES (1, 5, 0);"
        "INSERT INTO device (id, zwave_id) VALUES (1, 1);"
        "INSERT INTO switch_data (device_id, timestamp, value) WITH RECURSIVE n(t) AS "
        "(SELECT 1 UNION ALL SELECT t + 1 FROM n WHERE t < 150000) SELECT 1, t, t % 2 FROM n;";
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << msg;
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
  }
  std::filesystem::copy_file(live, backup);
  ASSERT_GT(std::filesystem::file_size(live), uintmax_t{3} << 20);
  constexpr uintmax_t kBound = 256 << 10;
  std::vector<std::string> args = LocalArgs(dir);
  const std::string kib = std::to_string(kBound / 1024);
  args.insert(args.end(),
              {"-reports-live", live, "-reports-backup", backup, "-reports-history-kib", kib});
  DaemonRun run(dir, "", args, {"SKIP_ZWAVE=yes"});
  ASSERT_TRUE(run.WaitLog("reports file gave its free pages back")) << run.Log();
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::file_size(backup) <= kBound; }))
      << std::filesystem::file_size(backup) << "\n"
      << run.Log();
  EXPECT_LE(std::filesystem::file_size(live), kBound);
  run.proc->Signal(SIGTERM);
  EXPECT_EQ(run.proc->Wait().status, 0) << run.Log();
  auto sql = [&](const std::string& file, const std::string& query) {
    return RunProc({"/usr/bin/sqlite3", file, query}).out;
  };
  EXPECT_EQ(sql(live, "PRAGMA auto_vacuum"), "2\n");
  EXPECT_EQ(sql(live, "SELECT max(timestamp) FROM switch_data"), "150000\n");
  EXPECT_EQ(sql(live, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sql(backup, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sql(backup, "SELECT max(timestamp) FROM switch_data"), "150000\n");
}

// Starts on a disk with no room, or too little for the new databases, fail with the error
// and leave what SQLite left (an empty main.db, a half-migrated file, a journal); once there
// is room the next start takes those files as they are and starts cleanly, with both
// schemas whole and the home's data kept.
TEST(DaemonStartupTest, StartsCleanlyAfterStartsOnAFullDisk) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in network and mount namespaces");
  HW_REQUIRE_PROGRAM("nsenter");
  HW_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  // The network namespace first: the disk's mount namespace copies its mount.
  const std::string ns = "hwfd" + std::to_string(getpid());
  ASSERT_EQ(std::system(MakeHomeNamespace(ns).c_str()), 0);
  testing::DeleteNetns drop{ns};
  std::filesystem::create_directories(dir.File("data"));
  testing::SmallDisk disk(dir.File("data"), 4 << 20);
  if (!disk.Ok()) HW_SKIP_OR_FAIL(disk.Reason());
  const std::string data = dir.File("data");
  std::vector<std::string> args = LocalArgs(dir);
  args.insert(args.end(), {"-db-path", data + "/main.db", "-reports-live", data + "/reports.db",
                           "-reports-backup", data + "/reports.bak"});
  auto start = [&](const std::string& what) {
    std::filesystem::remove(dir.File("daemon.log"));  // the last run's
    DaemonRun run(dir, disk.Prefix() + " ip netns exec " + ns, args, {"SKIP_ZWAVE=yes"});
    const bool started = WaitFor([&] {
      return run.Log().find("msg=\"supervisor start\"") != std::string::npos ||
             run.Log().find("ERROR: ") != std::string::npos;
    });
    EXPECT_TRUE(started) << what << "\n" << run.Log();
    // A failed start ends by itself; a started one at SIGTERM.
    if (run.Log().find("ERROR: ") == std::string::npos) run.proc->Signal(SIGTERM);
    const int status = run.proc->Wait().status;
    std::string files;
    for (const auto& e : std::filesystem::directory_iterator(disk.Path(""))) {
      // The files (the tunnels' socket has no size).
      if (e.path().filename() != "filler" && e.is_regular_file()) {
        files += " " + e.path().filename().string() + "=" + std::to_string(e.file_size());
      }
    }
    std::printf("%s: exit %d,%s\n", what.c_str(), status, files.c_str());
    return std::pair{status, run.Log()};
  };
  // No room at all, then a little (the schemas begin and stop part-way).
  for (size_t room : {size_t{0}, size_t{8} << 10, size_t{48} << 10, size_t{160} << 10}) {
    ASSERT_TRUE(disk.Leave(room));
    auto [status, log] = start("room " + std::to_string(room));
    if (status != 0) {
      EXPECT_EQ(status, 1) << log;
      EXPECT_THAT(log, HasSubstr("ERROR: ")) << log;
    }
    disk.Free();
  }
  auto [status, log] = start("room again");
  EXPECT_EQ(status, 0) << log;
  EXPECT_THAT(log, HasSubstr("msg=\"supervisor start\"")) << log;
  EXPECT_THAT(log, Not(HasSubstr("keep damaged"))) << log;
  // SQLite resolves the holder's /proc/<pid>/root to "/": the files are read in its namespace.
  auto sql = [&](const std::string& file, const std::string& query) {
    return RunProc({"/bin/sh", "-c",
                    disk.Prefix() + " sqlite3 " + ShellQuote(data + "/" + file) + " " +
                        ShellQuote(query)})
        .out;
  };
  EXPECT_EQ(sql("main.db", "SELECT COUNT(*) FROM _migration"), "27\n");
  EXPECT_EQ(sql("reports.db", "SELECT COUNT(*) FROM _migration"), "21\n");
  EXPECT_EQ(sql("reports.db", "PRAGMA integrity_check"), "ok\n");
  // A site written now is there at the next start on a full disk, and after it.
  EXPECT_EQ(sql("main.db", "INSERT INTO site (name) VALUES ('Home'); SELECT COUNT(*) FROM site"),
            "1\n");
  ASSERT_TRUE(disk.Fill());
  auto [full_status, full_log] = start("full with a home");
  // A start that fails for the room says so (SQLite alone says "disk I/O error").
  if (full_status != 0) {
    EXPECT_THAT(full_log, HasSubstr("no space left on device")) << full_log;
  }
  disk.Free();
  auto [again_status, again_log] = start("room with a home");
  EXPECT_EQ(again_status, 0) << again_log;
  EXPECT_EQ(sql("main.db", "SELECT COUNT(*) FROM site"), "1\n");
  EXPECT_EQ(sql("main.db", "PRAGMA integrity_check"), "ok\n");
}

// Sign-in while the disk is full: the token cannot be stored, and the answer says why (503,
// "temporarily_unavailable"), not a bare "unexpected condition"; once there is room again
// the same sign-in succeeds.
TEST(DaemonStartupTest, SignInOnAFullDiskSaysWhatIsWrong) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in network and mount namespaces");
  HW_REQUIRE_PROGRAM("nsenter");
  HW_REQUIRE_PROGRAM("curl");
  TempDir dir;
  const std::string ns = "hwsf" + std::to_string(getpid());
  ASSERT_EQ(std::system(MakeHomeNamespace(ns).c_str()), 0);
  testing::DeleteNetns drop{ns};
  std::filesystem::create_directories(dir.File("data"));
  testing::SmallDisk disk(dir.File("data"), 8 << 20);
  if (!disk.Ok()) HW_SKIP_OR_FAIL(disk.Reason());
  const std::string data = dir.File("data");
  const std::string secrets = dir.Write("secrets.toml", "mobile_secret = \"m0bile\"\n", 0600);
  std::vector<std::string> args = LocalArgs(dir);
  args.insert(args.end(), {"-db-path", data + "/main.db", "-reports-live", data + "/reports.db",
                           "-reports-backup", data + "/reports.bak", "-http-addr", "127.0.0.1:8080",
                           "-http-secrets", secrets});
  DaemonRun run(dir, disk.Prefix() + " ip netns exec " + ns, args, {"SKIP_ZWAVE=yes"});
  ASSERT_TRUE(run.WaitLog("msg=\"supervisor start\"")) << run.Log();
  auto curl = [&](std::vector<std::string> curl_args) {
    std::vector<std::string> argv = {"/usr/sbin/ip",  "netns", "exec", ns,
                                     "/usr/bin/curl", "-sS",   "-w",   " %{http_code}"};
    argv.insert(argv.end(), curl_args.begin(), curl_args.end());
    return RunProc(argv).out;
  };
  ASSERT_TRUE(WaitFor([&] {
    return curl({"-H", "Content-Type: application/json", "-d",
                 R"({"site":"Home","login":"o","password":"p"})",
                 "http://127.0.0.1:8080/register"}) == "[]\n 200";
  })) << run.Log();
  auto grant = [&] {
    return curl({"-u", "mobile:m0bile", "-d", "grant_type=password", "-d", "username=o", "-d",
                 "password=p", "http://127.0.0.1:8080/oauth/token"});
  };
  ASSERT_THAT(grant(), HasSubstr(" 200"));
  ASSERT_TRUE(disk.Fill());
  const std::string full = grant();
  EXPECT_THAT(full, HasSubstr(" 503")) << full;
  EXPECT_THAT(full, HasSubstr("\"error\":\"temporarily_unavailable\"")) << full;
  EXPECT_THAT(full, HasSubstr("its data storage is full or read-only")) << full;
  EXPECT_THAT(full, Not(HasSubstr("unexpected condition"))) << full;
  disk.Free();
  EXPECT_THAT(grant(), HasSubstr(" 200"));
  run.proc->Signal(SIGTERM);
  EXPECT_EQ(run.proc->Wait().status, 0) << run.Log();
}

// The data folder on a file system that refuses shared writable maps, as the board's JFFS2
// does (the FUSE stand-in, support/nomap_disk.h): the daemon starts without a failure of
// either database or their copies, serves a registration and sign-ins, and after a kill -9,
// or a power cut under the stand-in (its backing folder an ext4 image that the kernel is told
// has failed: read-only at once, what was not flushed lost), the next start has every write
// it answered (the owner signs in, each token granted before is accepted); neither database
// has a write-ahead log or its index there.
struct NoMapCase {
  const char* name;
  bool power_cut;
};
const NoMapCase kNoMapCases[] = {{"KillNine", false}, {"PowerCut", true}};
void PrintTo(const NoMapCase& c, std::ostream* os) { *os << c.name; }

class NoSharedWritableMaps : public ::testing::TestWithParam<NoMapCase> {};

TEST_P(NoSharedWritableMaps, TheDaemonKeepsWhatItAnswered) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in network and mount namespaces");
  HW_REQUIRE_PROGRAM("nsenter");
  HW_REQUIRE_PROGRAM("unshare");
  HW_REQUIRE_PROGRAM("curl");
  HW_REQUIRE_PROGRAM("sqlite3");
  const bool power_cut = GetParam().power_cut;
  if (power_cut) {
    HW_REQUIRE_PROGRAM("mkfs.ext4");
    HW_REQUIRE_PROGRAM("losetup");
    HW_REQUIRE_PROGRAM("e2fsck");
  }
  TempDir dir;
  // The network namespace first: the disk's mount namespace copies its mount.
  const std::string ns = "hwnm" + std::to_string(getpid());
  ASSERT_EQ(std::system(MakeHomeNamespace(ns).c_str()), 0);
  testing::DeleteNetns drop{ns};
  const std::string data = dir.File("data");
  const std::string backing = dir.File("backing");
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(backing);
  // The power cut's device: an ext4 image on a loop device, mounted with errors=remount-ro in
  // the stand-in's namespace alone (gone with it), detached at the end.
  struct Loop {
    std::string dev;
    ~Loop() {
      if (!dev.empty()) (void)testing::Shell("losetup -d " + dev);
    }
    // The file system's error trigger; its folder exists while the file system is mounted.
    std::string Knob() const {
      return "/sys/fs/ext4/" + std::filesystem::path(dev).filename().string() + "/trigger_fs_error";
    }
  } loop;
  std::string mount_first;
  if (power_cut) {
    const std::string image = dir.File("disk.img");
    ASSERT_EQ(
        testing::Shell("truncate -s 64M '" + image + "' && mkfs.ext4 -q -F '" + image + "'").status,
        0);
    auto [rc, dev] = testing::Shell("losetup -f --show '" + image + "'");
    while (!dev.empty() && dev.back() == '\n') dev.pop_back();
    if (rc != 0 || !dev.starts_with("/dev/loop")) {
      HW_SKIP_OR_FAIL("cannot attach a loop device (needs root): " + dev);
    }
    loop.dev = dev;
    mount_first = "mount -o errors=remount-ro " + dev + " '" + backing + "'";
  }
  auto disk = std::make_unique<testing::NoMapDisk>(data, backing, mount_first);
  if (!disk->Ok()) HW_SKIP_OR_FAIL(disk->Reason());
  const std::string secrets = dir.Write("secrets.toml", "mobile_secret = \"m0bile\"\n", 0600);
  std::vector<std::string> args = LocalArgs(dir);
  args.insert(args.end(), {"-db-path", data + "/main.db", "-reports-live", data + "/reports.db",
                           "-reports-backup", data + "/reports.bak", "-http-addr", "127.0.0.1:8080",
                           "-http-secrets", secrets, "-db-backup-delay", "100ms"});
  auto curl = [&](std::vector<std::string> curl_args) {
    std::vector<std::string> argv = {"/usr/sbin/ip",  "netns", "exec", ns,
                                     "/usr/bin/curl", "-sS",   "-w",   " %{http_code}"};
    argv.insert(argv.end(), curl_args.begin(), curl_args.end());
    return RunProc(argv).out;
  };
  auto sign_in = [&] {
    return curl({"-u", "mobile:m0bile", "-d", "grant_type=password", "-d", "username=o", "-d",
                 "password=p", "http://127.0.0.1:8080/oauth/token"});
  };
  auto scenes = [&](const std::string& token) {
    return curl(
        {"-H", "Authorization: Bearer " + token, "http://127.0.0.1:8080/api/v1/sites/1/scenes"});
  };
  // The files as SQLite reads them in the stand-in's namespace.
  auto sql = [&](const std::string& file, const std::string& query) {
    return RunProc({"/bin/sh", "-c",
                    disk->Prefix() + " sqlite3 " + ShellQuote(data + "/" + file) + " " +
                        ShellQuote(query)})
        .out;
  };
  auto start = [&] {
    std::filesystem::remove(dir.File("daemon.log"));
    auto run = std::make_unique<DaemonRun>(dir, disk->Prefix() + " ip netns exec " + ns, args,
                                           std::vector<std::string>{"SKIP_ZWAVE=yes"});
    // The HTTP API listens a little after the supervisor starts (on a loaded machine the
    // first request could come before it).
    EXPECT_TRUE(WaitFor([&] {
      const std::string log = run->Log();
      return log.find("component=http msg=listen addr=127.0.0.1:8080") != std::string::npos ||
             log.find("ERROR: ") != std::string::npos;
    }));
    EXPECT_THAT(run->Log(), HasSubstr("msg=\"supervisor start\"")) << run->Log();
    EXPECT_THAT(run->Log(), HasSubstr("msg=\"db open complete\" journal=rollback")) << run->Log();
    return run;
  };
  // What the board's start said before: "main database backup failed: backup source: disk
  // I/O error", "cannot open reports reader: disk I/O error".
  auto expect_sound = [](const std::string& log) {
    EXPECT_THAT(log, Not(HasSubstr("disk I/O error"))) << log;
    EXPECT_THAT(log, Not(HasSubstr("backup failed"))) << log;
    EXPECT_THAT(log, Not(HasSubstr("cannot open reports reader"))) << log;
    EXPECT_THAT(log, Not(HasSubstr("damaged"))) << log;
  };
  std::vector<std::string> tokens;
  {
    auto run = start();
    ASSERT_TRUE(WaitFor([&] {
      return curl({"-H", "Content-Type: application/json", "-d",
                   R"({"site":"Home","login":"o","password":"p"})",
                   "http://127.0.0.1:8080/register"}) == "[]\n 200";
    })) << run->Log();
    for (int i = 0; i < 5; ++i) {
      const std::string granted = sign_in();
      ASSERT_THAT(granted, HasSubstr(" 200")) << run->Log();
      tokens.push_back(
          nlohmann::json::parse(granted.substr(0, granted.rfind(' ')))["access_token"]);
    }
    EXPECT_THAT(scenes(tokens.back()), HasSubstr(" 200"));
    // Both copies made on the stand-in (the main database's one delay after the writes).
    ASSERT_TRUE(WaitFor([&] {
      return sql("main.db.backup", "SELECT count(*) FROM user WHERE login = 'o'") == "1\n";
    })) << run->Log();
    expect_sound(run->Log());
    if (power_cut) {
      // Told of an error, the kernel turns the file system read-only at once: what was
      // written but not flushed never reaches the image.
      {
        std::ofstream knob(loop.Knob());
        knob << "1\n";
        ASSERT_TRUE(knob.flush()) << loop.Knob();
      }
      ASSERT_TRUE(WaitFor([&] {
        std::ifstream mounts("/proc/" + std::to_string(disk->Pid()) + "/mounts");
        for (std::string line; std::getline(mounts, line);) {
          std::stringstream ss(line);
          std::string dev, at, type, opts;
          ss >> dev >> at >> type >> opts;
          if (dev == loop.dev && at == backing) {
            return opts.starts_with("ro") || opts.find("emergency_ro") != std::string::npos;
          }
        }
        return false;
      }));
    }
    run->proc->Signal(SIGKILL);
    EXPECT_EQ(run->proc->Wait().status, 128 + SIGKILL);
  }
  if (power_cut) {
    // The namespace goes with the stand-in, and the file system with it; checked, mounted
    // again under a new stand-in.
    disk.reset();
    ASSERT_TRUE(WaitFor([&] {
      return !std::filesystem::exists(std::filesystem::path(loop.Knob()).parent_path());
    })) << "the image is still mounted";
    const auto fsck = testing::Shell("e2fsck -fy " + loop.dev);
    EXPECT_LE(fsck.status, 1) << fsck.text;
    disk = std::make_unique<testing::NoMapDisk>(data, backing, mount_first);
    ASSERT_TRUE(disk->Ok()) << disk->Reason();
  }
  auto run = start();
  EXPECT_THAT(sign_in(), HasSubstr(" 200")) << run->Log();
  for (const auto& token : tokens) EXPECT_THAT(scenes(token), HasSubstr(" 200")) << token;
  EXPECT_EQ(sql("main.db", "SELECT count(*) FROM site"), "1\n");
  EXPECT_EQ(sql("main.db", "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sql("reports.db", "PRAGMA integrity_check"), "ok\n");
  run->proc->Signal(SIGTERM);
  EXPECT_EQ(run->proc->Wait().status, 0) << run->Log();
  expect_sound(run->Log());
  EXPECT_THAT(run->Log(), HasSubstr("msg=\"backup complete\"")) << run->Log();  // the reports'
  for (const char* file : {"main.db", "main.db.backup", "reports.db", "reports.bak"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(std::filesystem::exists(disk->Backing(file)));
    EXPECT_FALSE(std::filesystem::exists(disk->Backing(std::string(file) + "-wal")));
    EXPECT_FALSE(std::filesystem::exists(disk->Backing(std::string(file) + "-shm")));
  }
  disk.reset();
  if (power_cut) {
    EXPECT_TRUE(WaitFor([&] {
      return !std::filesystem::exists(std::filesystem::path(loop.Knob()).parent_path());
    }));
  }
}
INSTANTIATE_TEST_SUITE_P(DaemonStartupTest, NoSharedWritableMaps, ::testing::ValuesIn(kNoMapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The data file system turned read-only under the running daemon, as the kernel does after
// an I/O error (an ext4 image on a loop device, mounted with errors=remount-ro in a mount
// namespace of the test's own, its error triggered through sysfs): the daemon says so once,
// with the path, and its failing writes name the cause.
TEST(DaemonStartupTest, AReadOnlyDataFileSystemIsSaidOnceWithThePath) {
  HW_REQUIRE(geteuid() == 0, "needs root for a loop device and network and mount namespaces");
  HW_REQUIRE_PROGRAM("nsenter");
  HW_REQUIRE_PROGRAM("mkfs.ext4");
  HW_REQUIRE_PROGRAM("losetup");
  TempDir dir;
  const std::string ns = "hwro" + std::to_string(getpid());
  ASSERT_EQ(std::system(MakeHomeNamespace(ns).c_str()), 0);
  testing::DeleteNetns drop{ns};
  const std::string image = dir.File("disk.img");
  const std::string data = dir.File("data");
  std::filesystem::create_directories(data);
  ASSERT_EQ(RunProc({"/usr/bin/truncate", "-s", "32M", image}).status, 0);
  ASSERT_EQ(RunProc({"/usr/sbin/mkfs.ext4", "-q", "-F", image}).status, 0);
  Proc holder({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
               "mount -o loop,errors=remount-ro " + ShellQuote(image) + " " + ShellQuote(data) +
                   " && exec sleep 100000"});
  struct EndHolder {
    Proc& p;
    ~EndHolder() {
      p.Signal(SIGKILL);
      (void)p.Wait();
    }
  } end_holder{holder};
  // The loop device behind the mount, for its ext4 error trigger.
  std::string device;
  ASSERT_TRUE(WaitFor([&] {
    const std::string out = RunProc({"/usr/sbin/losetup", "-j", image}).out;
    if (out.rfind("/dev/", 0) != 0) return false;
    device = out.substr(5, out.find(':') - 5);
    return std::filesystem::exists("/sys/fs/ext4/" + device + "/trigger_fs_error");
  })) << "no ext4 mount of "
      << image;
  const std::string prefix = "nsenter -t " + std::to_string(holder.pid()) + " -m";
  std::vector<std::string> args = LocalArgs(dir);
  args.insert(args.end(),
              {"-db-path", data + "/main.db", "-reports-live", data + "/reports.db",
               "-reports-backup", data + "/reports.bak", "-reports-backup-period", "100ms"});
  DaemonRun run(dir, prefix + " ip netns exec " + ns, args, {"SKIP_ZWAVE=yes"});
  ASSERT_TRUE(run.WaitLog("msg=\"supervisor start\"")) << run.Log();
  ASSERT_TRUE(run.WaitLog("msg=\"backup complete\"")) << run.Log();
  {
    std::ofstream trigger("/sys/fs/ext4/" + device + "/trigger_fs_error");
    trigger << "1\n";
  }
  const std::string said = "msg=\"data file system is read-only\" path=" + data + "/reports.bak";
  ASSERT_TRUE(run.WaitLog(said)) << run.Log();
  // Later copies fail the same way, and say nothing more of it.
  const size_t failed = Occurrences(run.Log(), "reports backup failed");
  ASSERT_TRUE(WaitFor([&] {
    return Occurrences(run.Log(), "reports backup failed") >= failed + 3;
  })) << run.Log();
  run.proc->Signal(SIGTERM);
  (void)run.proc->Wait();
  const std::string log = run.Log();
  EXPECT_EQ(Occurrences(log, said), 1u) << log;
  EXPECT_THAT(log, HasSubstr("(read-only file system)")) << log;
}

TEST(DaemonStartupTest, ZeroBackupPeriodHasNoBackupTask) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in a network namespace");
  TempDir dir;
  std::vector<std::string> args = LocalArgs(dir);
  // And an empty main database backup path: no copy of it either.
  args.insert(args.end(), {"-reports-live", dir.File("reports.db"), "-reports-backup",
                           dir.File("reports.bak"), "-reports-backup-period", "0s", "-db-backup="});
  DaemonRun run(dir, "", args, {"SKIP_ZWAVE=yes"});
  ASSERT_TRUE(run.WaitLog("msg=\"supervisor start\"")) << run.Log();
  run.proc->Signal(SIGTERM);
  EXPECT_EQ(run.proc->Wait().status, 0) << run.Log();
  EXPECT_THAT(run.Log(), Not(HasSubstr("task=reports-backup")));
  EXPECT_THAT(run.Log(), Not(HasSubstr("task=db-backup")));
  EXPECT_THAT(run.Log(), HasSubstr("module=db path=" + dir.File("main.db") + " backup= "));
  EXPECT_FALSE(std::filesystem::exists(dir.File("reports.bak")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("main.db.backup")));
  EXPECT_EQ(CountRows(dir.File("reports.db"), "SELECT COUNT(*) FROM _migration"), 21);
}

// The data files of a folder (the databases, their journals and the reports backup), each
// with its bytes.
std::map<std::string, std::string> DataFiles(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.File(""))) {
    std::string name = e.path().filename().string();
    bool data = name.rfind("main.db", 0) == 0 || name.rfind("reports.", 0) == 0;
    if (data && name != "main.db.lock" && e.is_regular_file())
      files[name] = TempDir::Read(e.path().string());
  }
  return files;
}

// One daemon per data folder: a second start on the folder of a running daemon is refused
// before it opens anything (no migration, no backup restored over the live file, no task),
// naming the first one's process; the first daemon's files are byte for byte as they were,
// it still stops cleanly, and a later start takes the folder over.
TEST(DaemonStartupTest, SecondDaemonOnTheSameDataIsRefused) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in a network namespace");
  TempDir dir;
  std::vector<std::string> args = LocalArgs(dir);
  args.insert(args.end(), {"-reports-live", dir.File("reports.db"), "-reports-backup",
                           dir.File("reports.bak")});
  {
    DaemonRun once(dir, "", args, {"SKIP_ZWAVE=yes"});  // leaves a backup for the second to restore
    ASSERT_TRUE(once.WaitLog("msg=\"supervisor start\"")) << once.Log();
    once.proc->Signal(SIGTERM);
    ASSERT_EQ(once.proc->Wait().status, 0) << once.Log();
  }
  ASSERT_TRUE(std::filesystem::exists(dir.File("reports.bak")));

  TempDir first_dir, second_dir;  // each run's own log and stand-ins, one data folder
  DaemonRun first(first_dir, "", args, {"SKIP_ZWAVE=yes"});
  ASSERT_TRUE(first.WaitLog("msg=\"supervisor start\"")) << first.Log();
  std::string pid = TempDir::Read(dir.File("main.db.lock"));
  ASSERT_FALSE(pid.empty());
  pid.pop_back();  // the newline
  EXPECT_EQ(TempDir::Read("/proc/" + pid + "/comm"), "agent\n");
  auto before = DataFiles(dir);
  ASSERT_TRUE(before.count("main.db") && before.count("reports.db") && before.count("reports.bak"));

  DaemonRun second(second_dir, "", args, {"SKIP_ZWAVE=yes"});
  auto refused = second.proc->Wait(std::chrono::seconds(120));
  EXPECT_EQ(refused.status, 1) << second.Log();
  auto lines = Lines(second.Log());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "ERROR: another daemon uses " + dir.File("main.db") + " (pid " + pid + ")");
  for (const char* never : {"migrat", "restore", "supervisor", "task="}) {
    EXPECT_THAT(second.Log(), Not(HasSubstr(never))) << never;
  }
  EXPECT_EQ(DataFiles(dir), before);

  first.proc->Signal(SIGTERM);
  EXPECT_EQ(first.proc->Wait().status, 0) << first.Log();
  // The backup the first daemon wrote as it stopped is whole.
  EXPECT_EQ(CountRows(dir.File("reports.bak"), "SELECT COUNT(*) FROM _migration"), 21);
  DaemonRun later(second_dir, "", args, {"SKIP_ZWAVE=yes"});
  ASSERT_TRUE(later.WaitLog("msg=\"supervisor start\"")) << later.Log();
  later.proc->Signal(SIGTERM);
  EXPECT_EQ(later.proc->Wait().status, 0) << later.Log();
}

// One daemon per data, whatever the folder: a lock that cannot be made (a directory in its
// place) stops the start as a held one does, before any database is opened; and two daemons
// with main databases of their own never share one reports file.
TEST(DaemonStartupTest, AnUnlockableOrSharedDatabaseStopsTheStart) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in a network namespace");
  {
    TempDir dir;
    std::filesystem::create_directory(dir.File("main.db.lock"));
    DaemonRun run(dir, "", LocalArgs(dir), {"SKIP_ZWAVE=yes"});
    auto r = run.proc->Wait(std::chrono::seconds(120));
    EXPECT_EQ(r.status, 1) << run.Log();
    auto lines = Lines(run.Log());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERROR: cannot lock the data: open lock " + dir.File("main.db.lock") +
                                ": Is a directory");
    EXPECT_FALSE(std::filesystem::exists(dir.File("main.db")));
  }
  TempDir shared, first_dir, second_dir;
  auto args = [&](const TempDir& own) {
    std::vector<std::string> a = LocalArgs(own);
    a.insert(a.end(), {"-reports-live", shared.File("reports.db")});
    return a;
  };
  DaemonRun first(first_dir, "", args(first_dir), {"SKIP_ZWAVE=yes"});
  ASSERT_TRUE(first.WaitLog("msg=\"supervisor start\"")) << first.Log();
  std::string pid = TempDir::Read(shared.File("reports.db.lock"));
  ASSERT_FALSE(pid.empty());
  pid.pop_back();
  DaemonRun second(second_dir, "", args(second_dir), {"SKIP_ZWAVE=yes"});
  auto refused = second.proc->Wait(std::chrono::seconds(120));
  EXPECT_EQ(refused.status, 1) << second.Log();
  auto lines = Lines(second.Log());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "ERROR: another daemon uses " + shared.File("reports.db") + " (pid " + pid + ")");
  EXPECT_FALSE(std::filesystem::exists(second_dir.File("main.db")));
  first.proc->Signal(SIGTERM);
  EXPECT_EQ(first.proc->Wait().status, 0) << first.Log();
}

// The start-up says when the HTTP API has no settings file or a client's secret is missing
// or empty (an error: that client's sign-ins are refused), and names every key of the file
// that it does not read; a complete file gives none of these.
TEST(DaemonStartupTest, WarnsOfMissingOrUnknownHTTPSettings) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in a network namespace");
  const std::string missing = "no -http-secrets file";
  const std::string unknown = "unknown key in the HTTP API settings file";
  const std::string no_secret = "has no secret for this client";
  struct Case {
    const char* file;  // nullptr: no -http-secrets
    std::vector<std::string> want, not_want;
  } cases[] = {
      {nullptr, {missing}, {unknown}},
      {"mobile_secret = \"m\"\nmobile_secert = \"typo\"\n",
       {unknown, "key=mobile_secert"},
       {missing}},
      {"mobile_secret = \"m\"\ninitial_password = \"p\"\n", {}, {missing, unknown}},
      // What a first start cut short could leave: the phone app's client is off, said once.
      {"", {"level=error", no_secret, "client=mobile", "client=postman"}, {missing}},
      {"mobile_secret = \"\"\npostman_secret = \"p\"\n",
       {no_secret, "client=mobile"},
       {"client=postman"}},
      {"mobile_secret = \"m\"\npostman_secret = \"p\"\n", {}, {missing, unknown, no_secret}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> args = LocalArgs(dir);
    if (c.file) args.insert(args.end(), {"-http-secrets", dir.Write("secrets.toml", c.file, 0600)});
    DaemonRun run(dir, "", args, {"SKIP_ZWAVE=yes"});
    ASSERT_TRUE(run.WaitLog("msg=\"supervisor start\"")) << run.Log();
    run.proc->Signal(SIGTERM);
    EXPECT_EQ(run.proc->Wait().status, 0) << run.Log();
    const std::string log = run.Log();
    for (const auto& w : c.want) EXPECT_THAT(log, HasSubstr(w)) << (c.file ? c.file : "(none)");
    for (const auto& w : c.not_want)
      EXPECT_THAT(log, Not(HasSubstr(w))) << (c.file ? c.file : "(none)");
  }
}

// Runs `ip` with these arguments; true on status 0.
// The log at the level the board writes (info), from outside: one line per HTTP request
// (method, route, status, time, user), none of the authentication's steps; gRPC calls one
// line each, at most kCallLinesPerSecond a second whatever their rate, the others counted
// in a line said with the next one written.
TEST(DaemonLogTest, OneLinePerRequestAndBoundedCallLines) {
  HW_REQUIRE(geteuid() == 0, "needs root to run the daemon in a network namespace");
  HW_REQUIRE_PROGRAM("curl");
  HW_REQUIRE(RunProc({"/usr/bin/python3", "-c", "import grpc"}).status == 0,
             "/usr/bin/python3 lacks grpc (python3-grpcio)");
  HW_REQUIRE(Ip("netns list"), "ip netns does not work here (iproute2)");
  // An interface with a MAC: the gateway's name, which registration needs.
  const std::string ns = "hwg" + std::to_string(getpid());
  ASSERT_TRUE(Ip("netns add " + ns));
  testing::DeleteNetns cleanup{ns};
  ASSERT_TRUE(Ip("-n " + ns + " link add hw0 address 02:ab:cd:0e:f1:34 type veth peer name hw1"));
  ASSERT_TRUE(Ip("-n " + ns + " link set lo up"));
  TempDir dir;
  const std::string secrets = dir.Write("secrets.toml", "mobile_secret = \"m0bile\"\n", 0600);
  std::vector<std::string> args = LocalArgs(dir);
  args[1] = "hw0";  // -i
  args.insert(args.end(), {"-http-addr", "127.0.0.1:8080", "-http-secrets", secrets, "-addr",
                           "127.0.0.1:3001", "-log-level", "info"});
  DaemonRun run(dir, "ip netns exec " + ns, args, {"SKIP_ZWAVE=yes"});
  ASSERT_TRUE(run.WaitLog("msg=\"supervisor start\"")) << run.Log();
  auto in_ns = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns});
    return RunProc(argv);
  };
  ASSERT_TRUE(WaitFor([&] {
    return in_ns({"/usr/bin/curl", "-sS", "-H", "Content-Type: application/json", "-d",
                  R"({"site":"Home","login":"o","password":"p"})",
                  "http://127.0.0.1:8080/register"})
               .out == "[]\n";
  })) << run.Log();
  const std::string granted =
      in_ns({"/usr/bin/curl", "-sS", "-u", "mobile:m0bile", "-d", "grant_type=password", "-d",
             "username=o", "-d", "password=p", "http://127.0.0.1:8080/oauth/token"})
          .out;
  const std::string token = nlohmann::json::parse(granted)["access_token"];
  // Five signed-in requests on one connection.
  std::vector<std::string> five = {"/usr/bin/curl",  "-sS", "-w",
                                   "%{http_code}\n", "-H",  "Authorization: Bearer " + token};
  for (int i = 0; i < 5; ++i) {
    five.insert(five.end(), {"-o", "/dev/null", "http://127.0.0.1:8080/api/v1/sites/1/users/1"});
  }
  EXPECT_EQ(in_ns(five).out, "200\n200\n200\n200\n200\n");

  // Calls far beyond the bound: four threads of one outside client.
  const std::string burst = dir.Write("burst.py", R"PY(
import sys, threading, grpc
channel = grpc.insecure_channel(sys.argv[1])
grpc.channel_ready_future(channel).result(timeout=60)
info = channel.unary_unary("/ostrelpb.Info/Info")
def calls(n):
    for _ in range(n):
        info(b"", timeout=60)
threads = [threading.Thread(target=calls, args=(int(sys.argv[2]),)) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
)PY");
  constexpr int kCalls = 4 * 150;
  auto calls_start = std::chrono::steady_clock::now();
  ASSERT_EQ(in_ns({"/usr/bin/python3", burst, "127.0.0.1:3001", std::to_string(kCalls / 4)}).status,
            0);
  // The lines written and the lines said left out; every call is one or the other once a
  // call of a later second has said the last count.
  auto tally = [&](const std::string& log, int& written, int64_t& left_out) {
    written = 0;
    left_out = 0;
    for (const auto& line : Lines(log)) {
      if (line.find("msg=\"RPC, method=/ostrelpb.Info/Info,") != std::string::npos) ++written;
      if (line.find("msg=\"lines left out\" kind=RPC count=") != std::string::npos) {
        left_out += std::stoll(line.substr(line.find("count=") + 6));
      }
    }
  };
  int calls = kCalls, written = 0;
  int64_t left_out = 0;
  const bool settled = WaitFor([&] {
    EXPECT_EQ(in_ns({HW_AGENT_PATH, "-addr", "127.0.0.1:3001", "info"}).status, 0);
    ++calls;
    tally(run.Log(), written, left_out);
    return written + left_out == calls;
  });
  ASSERT_TRUE(settled) << written << " + " << left_out << " != " << calls;
  const auto seconds =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - calls_start);
  EXPECT_GT(left_out, 0);
  // Each second that passed (and the one begun) wrote at most the bound.
  EXPECT_LE(written, rpc::kCallLinesPerSecond * (seconds.count() + 1)) << seconds.count() << " s";

  run.proc->Signal(SIGTERM);
  EXPECT_EQ(run.proc->Wait().status, 0) << run.Log();
  const std::string log = run.Log();
  std::vector<std::string> requests;
  for (const auto& line : Lines(log)) {
    if (line.find(" uri=/api/v1/sites/1/users/1 ") != std::string::npos) requests.push_back(line);
  }
  ASSERT_EQ(requests.size(), 5u) << log;
  for (const auto& line : requests) {
    EXPECT_THAT(line, ::testing::StartsWith("level=info ")) << line;
    EXPECT_THAT(line, HasSubstr(" method=GET uri=/api/v1/sites/1/users/1 status=200 duration="))
        << line;
    EXPECT_THAT(line,
                HasSubstr(" route=/api/v1/sites/:siteId/users/:userId user=1 remote-ip=127.0.0.1 "))
        << line;
  }
  EXPECT_EQ(Occurrences(log, " uri=/oauth/token "), 1u) << log;
  for (const char* step : {"validate token", "find user", "set user"}) {
    EXPECT_THAT(log, Not(HasSubstr(step))) << log;
  }
}

TEST(DaemonEndToEndTest, RunsInANamespaceAndStopsOnSigterm) {
  HW_REQUIRE(geteuid() == 0, "needs root to create a network namespace");
  HW_REQUIRE(Ip("netns list"), "ip netns does not work here (iproute2)");
  const std::string ns = "hwd" + std::to_string(getpid());
  ASSERT_TRUE(Ip("netns add " + ns));
  testing::DeleteNetns cleanup{ns};
  ASSERT_TRUE(Ip("-n " + ns + " link add hw0 address 02:ab:cd:0e:f1:29 type veth peer name hw1"));
  ASSERT_TRUE(Ip("-n " + ns + " link set lo up"));

  TempDir dir;
  HW_REQUIRE_PROGRAM("openssl");
  HW_REQUIRE_PROGRAM("curl");
  auto sh = [&dir](const std::string& cmd) {
    return RunProc({"/bin/sh", "-c", "cd " + dir.path() + " && " + cmd + " 2>/dev/null"}).status ==
           0;
  };
  ASSERT_TRUE(sh(
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=ca"));
  ASSERT_TRUE(
      sh("openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost"));
  dir.Write("ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  ASSERT_TRUE(
      sh("openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
         "-days 2 -extfile ext.cnf"));
  // The settings file of an older version, with the shared starting password it gave every
  // user made through the API; two servers, each with a password.
  const std::string secrets = dir.Write("http-secrets.toml",
                                        "mobile_secret = \"MobileSecret0001\"\n"
                                        "initial_password = \"Shared-Start-1\"\n",
                                        0600);
  const std::string servers = "nats://gw:s3cret@127.0.0.1:4222,nats://gw2:s3cond@127.0.0.1:4223";
  std::vector<std::string> args = {"-i",
                                   "hw0",
                                   "-db-path",
                                   dir.File("main.db"),
                                   "-http-tls-addr",
                                   "127.0.0.1:8443",
                                   "-http-cert",
                                   dir.File("srv.pem"),
                                   "-http-key",
                                   dir.File("srv.key"),
                                   "-addr",
                                   "127.0.0.1:3001",
                                   "-http-addr",
                                   ":8080",  // beyond loopback, so DNS-SD announces it
                                   "-metrics-listen",
                                   "127.0.0.1:3333",
                                   "-reports-live",
                                   dir.File("reports.db"),
                                   "-reports-backup",
                                   dir.File("reports.bak"),
                                   "-zwave-psk",
                                   "00112233445566778899aabbccddeeff",
                                   "-http-secrets",
                                   secrets,
                                   "-server",
                                   servers,
                                   "-http-hosts",
                                   "hub.test, hub2.test"};
  // The tasks of this configuration; each later subsystem adds its own here.
  // The Z-Wave driver runs too: its discovery stays inside the namespace.
  // No broker answers at 127.0.0.1:4222: the cloud link connects in the background and
  // the start-up completes.
  const std::set<std::string> expected_tasks = {"automation",
                                                "reports-backup",
                                                "rpc",
                                                "http",
                                                "https",
                                                "nats-presence",
                                                "nats-metrics",
                                                "nats-handler",
                                                "nats-http",
                                                "nats-ws",
                                                "dnssd",
                                                "metrics",
                                                "wifi",
                                                "zwave",
                                                "netcheck",
                                                "status",
                                                "db-backup",
                                                "db-prune",
                                                "reports-retention"};
  DaemonRun run(dir, "ip netns exec " + ns, args, {"ZWAVE_DISCOVERY_DELAY=1s"});
  ASSERT_TRUE(run.WaitLog("msg=\"supervisor start\"")) << run.Log();
  auto startup = std::chrono::steady_clock::now() - run.started;
  for (const auto& t : expected_tasks) {
    EXPECT_TRUE(run.WaitLog("task=" + t + " status=running")) << t << "\n" << run.Log();
  }
  auto running = std::chrono::steady_clock::now() - run.started;
  // The HTTP API in the namespace: the catalogues without token, the first registration.
  auto in_ns = [&ns](std::vector<std::string> curl_args) {
    std::vector<std::string> argv = {"/usr/sbin/ip",  "netns", "exec", ns,
                                     "/usr/bin/curl", "-sS",   "-w",   " %{http_code}"};
    argv.insert(argv.end(), curl_args.begin(), curl_args.end());
    return RunProc(argv).out;
  };
  EXPECT_THAT(in_ns({"http://127.0.0.1:8080/api/v1/i18n/devices"}),
              HasSubstr("\"key\":\"device.switch\""));
  EXPECT_EQ(
      in_ns({"-H", "Content-Type: application/json", "-d",
             R"({"site":"Home","login":"o","password":"p"})", "http://127.0.0.1:8080/register"}),
      "[]\n 200");
  // A user made by the owner starts with a password of its own, given once in the answer;
  // the shared one of the settings file (older versions gave it to every such user) signs
  // nobody in.
  {
    auto grant = [&](const std::string& login, const std::string& password) {
      return in_ns({"-u", "mobile:MobileSecret0001", "-d", "grant_type=password",
                    "--data-urlencode", "username=" + login, "--data-urlencode",
                    "password=" + password, "http://127.0.0.1:8080/oauth/token"});
    };
    auto owner = grant("o", "p");
    ASSERT_THAT(owner, HasSubstr(" 200"));
    const std::string token =
        nlohmann::json::parse(owner.substr(0, owner.rfind(' ')))["access_token"];
    auto made = in_ns({"-H", "Authorization: Bearer " + token, "-d", "login=dora&role=read",
                       "http://127.0.0.1:8080/api/v1/sites/1/users"});
    ASSERT_THAT(made, HasSubstr(" 201"));
    const std::string given =
        nlohmann::json::parse(made.substr(0, made.rfind(' ')))["initial_password"];
    EXPECT_EQ(given.size(), 16u);
    EXPECT_THAT(grant("dora", "Shared-Start-1"), Not(HasSubstr(" 200")));
    EXPECT_THAT(grant("dora", given), HasSubstr(" 200"));
  }
  // A password changed over gRPC (the command line's user set-password) ends the owner's
  // browser sessions on both listeners, which share one store, as the HTTP routes do: a
  // consent page shown before the change grants no code after it, and the old token is gone.
  {
    // A browser on `base` with its cookie jar: an app's authorization request, the login
    // form, and the consent page's form token.
    auto signed_in = [&](const std::string& base, const std::string& jar) {
      const std::vector<std::string> browser = {"--cacert", dir.File("ca.pem"), "-b", jar, "-c",
                                                jar};
      auto with = [&in_ns, browser](std::vector<std::string> more) {
        more.insert(more.begin(), browser.begin(), browser.end());
        return in_ns(more);
      };
      static const std::regex kToken(R"re(name="csrf_token" value="([^"]*)")re");
      std::smatch m;
      EXPECT_THAT(with({base + "/oauth/authorize?client_id=mobile&response_type=code&state=s"
                               "&redirect_uri=http://127.0.0.1:53682/cb&code_challenge_method=S256"
                               "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"}),
                  ::testing::EndsWith(" 302"));
      const std::string page = with({base + "/login"});
      EXPECT_TRUE(std::regex_search(page, m, kToken)) << page;
      EXPECT_THAT(with({"-d", "login=o&password=p&csrf_token=" + m[1].str(), base + "/login"}),
                  ::testing::EndsWith(" 302"));
      const std::string consent = with({base + "/auth"});
      EXPECT_TRUE(std::regex_search(consent, m, kToken)) << consent;
      const std::string csrf = m[1].str();
      // Its Allow: the status and where it leads (the code's redirect, or not).
      return [with, base, csrf] {
        return with({"-o", "/dev/null", "-w", " %{http_code} %{redirect_url}", "-d",
                     "consent=allow&csrf_token=" + csrf, base + "/oauth/authorize"});
      };
    };
    auto control = signed_in("http://127.0.0.1:8080", dir.File("control.jar"));
    EXPECT_THAT(control(), HasSubstr("code=")) << "without a change the consent grants";
    auto plain = signed_in("http://127.0.0.1:8080", dir.File("plain.jar"));
    auto tls = signed_in("https://localhost:8443", dir.File("tls.jar"));
    auto owner = in_ns({"-u", "mobile:MobileSecret0001", "-d", "grant_type=password", "-d",
                        "username=o", "-d", "password=p", "http://127.0.0.1:8080/oauth/token"});
    ASSERT_THAT(owner, HasSubstr(" 200"));
    const std::string token =
        nlohmann::json::parse(owner.substr(0, owner.rfind(' ')))["access_token"];
    auto changed = RunProc({"/usr/sbin/ip", "netns", "exec", ns, HW_AGENT_PATH, "-addr",
                            "127.0.0.1:3001", "user", "set-password", "o", "p2"});
    ASSERT_EQ(changed.status, 0) << changed.out << changed.err;
    for (auto* allow : {&plain, &tls}) {
      const std::string got = (*allow)();
      EXPECT_THAT(got, Not(HasSubstr("code="))) << got;
      EXPECT_THAT(got, Not(HasSubstr(" 5"))) << got;
    }
    EXPECT_THAT(in_ns({"-o", "/dev/null", "-H", "Authorization: Bearer " + token,
                       "http://127.0.0.1:8080/api/v1/auth/me"}),
                ::testing::EndsWith(" 401"));
  }
  // The event websocket: once registered, the gateway's device is known and a
  // python3-websockets client gets "gatewayOnline" on its channel.
  {
    std::string out = dir.File("ws.json");
    auto ws = RunProc({"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/python3", HW_WS_CLIENT,
                       "ws://127.0.0.1:8080/app/x", out, "--count", "1"});
    EXPECT_EQ(ws.status, 0) << ws.err;
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, HasSubstr(R"(\"event\":\"gatewayOnline\")")) << text;
  }
  EXPECT_THAT(
      in_ns({"--cacert", dir.File("ca.pem"), "https://localhost:8443/api/v1/i18n/zwave?lang=pl"}),
      HasSubstr(" 200"));
  // The metrics endpoint: the host metrics pass promtool; the command line shows no secret.
  auto metrics = in_ns({"http://127.0.0.1:3333/metrics"});
  EXPECT_THAT(metrics, HasSubstr("node_load1 "));
  EXPECT_THAT(metrics, HasSubstr(" 200"));
  std::string exposition = dir.Write("metrics.txt", metrics.substr(0, metrics.rfind('\n') + 1));
  auto lint = RunProc({"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + exposition});
  EXPECT_THAT(lint.out + lint.err, Not(HasSubstr("parsing error"))) << lint.out << lint.err;
  auto cmdline = in_ns({"http://127.0.0.1:3333/debug/pprof/cmdline"});
  EXPECT_THAT(cmdline, HasSubstr(std::string("-zwave-psk\0"
                                             "16\0",
                                             14)));
  EXPECT_THAT(cmdline, HasSubstr("nats://gw:xxxxx@127.0.0.1:4222,nats://gw2:xxxxx@127.0.0.1:4223"));
  EXPECT_THAT(cmdline, Not(HasSubstr("00112233445566778899aabbccddeeff")));
  EXPECT_THAT(cmdline, Not(HasSubstr("s3cret")));
  EXPECT_THAT(cmdline, Not(HasSubstr("s3cond")));
  EXPECT_THAT(cmdline, Not(HasSubstr("MobileSecret0001")));
  EXPECT_THAT(in_ns({"http://127.0.0.1:3333/debug/pprof/profile"}), HasSubstr(" 501"));
  // Every browser-facing listener answers the board's names only (DNS rebinding): its host
  // name, that in .local, the names of -http-hosts; any other Host is 421.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string label = std::string(host).substr(0, std::string(host).find('.'));
  for (std::string url : {"http://127.0.0.1:8080/login", "http://127.0.0.1:8080/app/x",
                          "https://localhost:8443/login", "http://127.0.0.1:3333/metrics"}) {
    for (std::string name : {std::string("evil.example:8080"), std::string("hub.test"),
                             std::string("HUB2.test"), label, label + ".local:8080"}) {
      auto got =
          in_ns({"--cacert", dir.File("ca.pem"), "-o", "/dev/null", "-H", "Host: " + name, url});
      EXPECT_EQ(got, name.starts_with("evil")  ? " 421"
                     : url.ends_with("/app/x") ? " 400"
                                               : " 200")
          << url << " " << name;
    }
  }
  auto ms = [](auto d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("start-up to \"supervisor start\": %lld ms, to every task running: %lld ms\n",
              ms(startup), ms(running));
  run.proc->Signal(SIGTERM);
  auto result = run.proc->Wait();
  std::string log = run.Log();
  EXPECT_EQ(result.status, 0) << log;

  EXPECT_THAT(log, HasSubstr(" mac=02:AB:CD:0E:F1:29\n"));
  EXPECT_THAT(log, HasSubstr("module=zwave workdir= psk=16 "));
  EXPECT_THAT(log, Not(HasSubstr("00112233445566778899aabbccddeeff")));
  EXPECT_THAT(log, Not(HasSubstr("s3cret")));
  EXPECT_THAT(log, Not(HasSubstr("s3cond")));
  EXPECT_THAT(log,
              HasSubstr("server=nats://gw:xxxxx@127.0.0.1:4222,nats://gw2:xxxxx@127.0.0.1:4223"));
  EXPECT_THAT(log, HasSubstr("cert-server=null"));
  size_t pos = 0;
  for (const char* want :
       {"msg=\"skip ble\"", "msg=\"skip serial\"", "msg=\"skip ble autostart\"",
        "msg=\"supervisor start\"", "msg=\"supervisor stop\"", "msg=\"supervisor wait\"",
        "msg=\"supervisor shutdown\"", "msg=\"supervisor done\""}) {
    size_t at = log.find(want, pos);
    EXPECT_NE(at, std::string::npos) << want << "\n" << log;
    if (at != std::string::npos) pos = at;
  }
  for (const auto& line : Lines(log)) EXPECT_TRUE(IsLogfmt(line)) << line;

  struct stat st {};
  ASSERT_EQ(stat(dir.File("main.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(CountRows(dir.File("main.db"), "SELECT COUNT(*) FROM _migration"), 27);
  ASSERT_EQ(stat(dir.File("reports.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(CountRows(dir.File("reports.db"), "SELECT COUNT(*) FROM _migration"), 21);

  // Exactly the expected tasks appear in the log.
  std::set<std::string> tasks;
  for (const auto& line : Lines(log)) {
    size_t at = line.find(" task=");
    if (at == std::string::npos) continue;
    at += 6;
    tasks.insert(line.substr(at, line.find(' ', at) - at));
  }
  EXPECT_EQ(tasks, expected_tasks);
  const size_t stop_at = log.find("msg=\"supervisor stop\"");
  // A clean stop logs no error ("http: Server closed" and its kind are the stop itself).
  for (const auto& line : Lines(log.substr(stop_at)))
    EXPECT_THAT(line, Not(HasSubstr("level=error"))) << line;

  // The final copy at stop: the backup file holds the migrated database.
  size_t complete = log.find("msg=\"backup complete\"", stop_at);
  EXPECT_NE(complete, std::string::npos) << log;
  EXPECT_LT(complete, log.find("msg=\"supervisor done\""));
  EXPECT_EQ(CountRows(dir.File("reports.bak"), "SELECT COUNT(*) FROM _migration"), 21);
}

// The cloud link of the real daemon over TLS: the home works while the broker and the
// certificate server are down; once they are up, the certificates arrive (one request),
// presence is published and commands are answered; the next start asks for nothing; the
// link survives a broker restart; without "nats-autostart" the three cloud tasks stay idle.
// SIGTERM while a Wi-Fi connect from the command line waits on a router tool that never
// ends and the network check waits on a ping that never ends: both end with the daemon's
// stop (the tools are killed), and the daemon exits 0.
TEST(DaemonEndToEndTest, SigtermEndsHungRouterToolsInFlight) {
  HW_REQUIRE(geteuid() == 0, "needs root to create network namespaces");
  TempDir dir;
  auto args = LocalArgs(dir);
  for (const char* a : {"-netcheck-period", "100ms", "-metrics-listen="}) args.push_back(a);
  DaemonRun run(dir, "", args);
  const std::string calls = dir.File("tools.log");
  for (const char* tool : {"uci", "ping"}) {
    dir.StandIn(std::string("tools/") + tool, calls, "sleep 600");
  }
  ASSERT_TRUE(run.WaitLog("task=rpc status=running")) << run.Log();
  Proc client({"/usr/sbin/ip", "netns", "exec", run.own_ns, HW_AGENT_PATH, "-addr",
               "127.0.0.1:3001", "wifi", "connect", "Home", "secret"});
  ASSERT_TRUE(WaitFor([&] { return TempDir::Read(calls).find("uci set") != std::string::npos; }))
      << TempDir::Read(calls) << run.Log();
  ASSERT_TRUE(WaitFor([&] { return TempDir::Read(calls).find("ping -c3") != std::string::npos; }))
      << TempDir::Read(calls) << run.Log();
  run.proc->Signal(SIGTERM);
  auto result = run.proc->Wait(std::chrono::seconds(120));
  EXPECT_EQ(result.status, 0) << run.Log();
  EXPECT_THAT(run.Log(), HasSubstr("msg=\"supervisor done\""));
  EXPECT_THAT(run.Log(), Not(HasSubstr("tasks did not end")));
  EXPECT_NE(client.Wait(std::chrono::seconds(60)).status, 0);  // its call ended unanswered
}

TEST(DaemonCloudTest, TheHomeWorksWithoutTheCloudAndJoinsItWhenItComes) {
  HW_REQUIRE(geteuid() == 0, "needs root to create a network namespace");
  HW_REQUIRE(Ip("netns list"), "ip netns does not work here (iproute2)");
  HW_REQUIRE_PROGRAM("nats-server");
  HW_REQUIRE_PROGRAM("openssl");
  HW_REQUIRE_PROGRAM("curl");
  HW_REQUIRE_PROGRAM("/usr/bin/python3");
  const std::string ns = "hwc" + std::to_string(getpid());
  ASSERT_TRUE(Ip("netns add " + ns));
  testing::DeleteNetns cleanup{ns};
  ASSERT_TRUE(Ip("-n " + ns + " link add hw0 address 02:ab:cd:0e:f1:31 type veth peer name hw1"));
  ASSERT_TRUE(Ip("-n " + ns + " link set lo up"));
  const std::string in_ns = "ip netns exec " + ns + " ";

  TempDir dir;
  auto sh = [&dir](const std::string& cmd) {
    return RunProc({"/bin/sh", "-c", "cd " + dir.path() + " && " + cmd + " 2>/dev/null"}).status ==
           0;
  };
  ASSERT_TRUE(sh(
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=ca"));
  dir.Write("ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  for (const char* who : {"srv", "gw"}) {
    std::string w = who;
    ASSERT_TRUE(sh("openssl req -newkey rsa:2048 -nodes -keyout " + w + ".key -out " + w +
                   ".csr -subj /CN=" + w));
    ASSERT_TRUE(sh("openssl x509 -req -in " + w +
                   ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + w +
                   ".pem -days 2 -extfile ext.cnf"));
  }
  dir.Write("nats.conf", "tls {\n  cert_file: \"" + dir.File("srv.pem") + "\"\n  key_file: \"" +
                             dir.File("srv.key") + "\"\n  ca_file: \"" + dir.File("ca.pem") +
                             "\"\n  verify: true\n}\n");
  dir.Write("answer.json",
            R"({"CACert":")" + Base64Encode(TempDir::Read(dir.File("ca.pem"))) +
                R"(","GatewayCert":")" + Base64Encode(TempDir::Read(dir.File("gw.pem"))) +
                R"(","GatewayKey":")" + Base64Encode(TempDir::Read(dir.File("gw.key"))) + R"("})");
  dir.Write("certs.py", R"PY(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        open(sys.argv[2], "a").write(self.path + "\n")
        body = open(sys.argv[1], "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", 8099), H).serve_forever()
)PY");
  auto nats_server = [&] {
    return std::make_unique<Proc>(std::vector<std::string>{
        "/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/nats-server", "-a", "127.0.0.1", "-p",
        "4222", "-c", dir.File("nats.conf"), "-l", dir.File("nats.log")});
  };
  const std::vector<std::string> tls_env = {"HW_NATS_TLS_CA=" + dir.File("ca.pem"),
                                            "HW_NATS_TLS_CERT=" + dir.File("gw.pem"),
                                            "HW_NATS_TLS_KEY=" + dir.File("gw.key")};
  // The cloud asks for the gateway's build; true when ACK and DATA come back.
  auto command_answered = [&] {
    ostrelpb::CommandRequest req;
    req.set_method("Info/Info");
    std::string bytes;
    req.SerializeToString(&bytes);
    auto r = RunProc(
        {"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/python3", testing::PeerScript(), "request",
         "127.0.0.1:4222", "commands.02:ab:cd:0e:f1:31", testing::ToHex(bytes), "2", "5"},
        tls_env);
    return Lines(r.out).size() == 2;
  };
  std::vector<std::string> args = {"-i",
                                   "hw0",
                                   "-db-path",
                                   dir.File("main.db"),
                                   "-http-tls-addr=",
                                   "-http-addr",
                                   "127.0.0.1:8080",
                                   "-zwave-autostart=false",
                                   "-server",
                                   "tls://127.0.0.1:4222",
                                   "-tls",
                                   "-ca",
                                   dir.File("gw/ca.pem"),
                                   "-cert",
                                   dir.File("gw/cert.pem"),
                                   "-key",
                                   dir.File("gw/key.pem"),
                                   "-cert-server",
                                   "http://127.0.0.1:8099/certs?site=1"};
  std::filesystem::create_directories(dir.File("gw"));
  {
    DaemonRun run(dir, in_ns, args, {"SKIP_ZWAVE=yes"});
    ASSERT_TRUE(run.WaitLog("msg=\"supervisor start\"")) << run.Log();
    ASSERT_TRUE(run.WaitLog("generate certificate: generate certificate: Post")) << run.Log();
    // The HTTP task listens on its own thread: on a loaded machine it may not be bound yet.
    std::string code;
    EXPECT_TRUE(WaitFor([&] {
      code =
          RunProc({"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/curl", "-sS", "-o", "/dev/null",
                   "-w", "%{http_code}", "http://127.0.0.1:8080/api/v1/i18n/devices"})
              .out;
      return code == "200";
    })) << code;

    auto certs = std::make_unique<Proc>(std::vector<std::string>{
        "/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/python3", dir.File("certs.py"),
        dir.File("answer.json"), dir.File("requests")});
    auto broker = nats_server();
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir.File("gw/key.pem")); }))
        << run.Log();
    EXPECT_EQ(TempDir::Read(dir.File("requests")),
              "/certs?mac=02%3AAB%3ACD%3A0E%3AF1%3A31&site=1\n");
    struct stat st {};
    ASSERT_EQ(stat(dir.File("gw/key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Presence every 10 s on the gateway's subject.
    auto presence = RunProc(
        {"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/python3", testing::PeerScript(), "sub",
         "127.0.0.1:4222", "presence.02:ab:cd:0e:f1:31", "1", "40", dir.File("ready")},
        tls_env);
    ASSERT_EQ(Lines(presence.out).size(), 1u) << presence.err << run.Log();
    EXPECT_TRUE(WaitFor([&] { return command_answered(); })) << run.Log();

    // The broker goes away and comes back: the link follows.
    broker.reset();
    broker = nats_server();
    EXPECT_TRUE(WaitFor([&] { return command_answered(); })) << run.Log();
    run.proc->Signal(SIGTERM);
    EXPECT_EQ(run.proc->Wait().status, 0) << run.Log();
    std::string log = run.Log();
    EXPECT_THAT(log, HasSubstr("task=nats-handler status=running"));
    EXPECT_THAT(log, Not(HasSubstr("PRIVATE KEY")));
    for (const auto& line : Lines(log)) EXPECT_TRUE(IsLogfmt(line)) << line;
  }
  {
    // The next start finds the three files: no request; commands answered.
    auto broker = nats_server();
    DaemonRun run(dir, in_ns, args, {"SKIP_ZWAVE=yes"});
    ASSERT_TRUE(run.WaitLog("msg=\"supervisor start\"")) << run.Log();
    EXPECT_TRUE(WaitFor([&] { return command_answered(); })) << run.Log();
    run.proc->Signal(SIGTERM);
    EXPECT_EQ(run.proc->Wait().status, 0) << run.Log();
    EXPECT_EQ(Lines(TempDir::Read(dir.File("requests"))).size(), 1u);
    EXPECT_THAT(run.Log(), Not(HasSubstr("msg=\"generate certificate\"")));
  }
  {
    // Without auto-start the tunnels run, the three cloud tasks stay idle.
    auto broker = nats_server();
    auto idle = args;
    idle.push_back("-nats-autostart=no");
    DaemonRun run(dir, in_ns, idle, {"SKIP_ZWAVE=yes"});
    ASSERT_TRUE(run.WaitLog("task=nats-ws status=running")) << run.Log();
    ASSERT_TRUE(run.WaitLog("task=nats-http status=running")) << run.Log();
    EXPECT_FALSE(command_answered());
    run.proc->Signal(SIGTERM);
    EXPECT_EQ(run.proc->Wait().status, 0) << run.Log();
    for (const char* task : {"nats-presence", "nats-metrics", "nats-handler"}) {
      EXPECT_THAT(run.Log(), Not(HasSubstr(std::string("task=") + task + " status=running")))
          << task;
    }
  }
}

// The token endpoints reached through the cloud's HTTP tunnel: the creation is answered
// (the tunnel once waited for itself there, and the daemon then never stopped), the new
// token's tunnel serves, and SIGTERM ends the daemon.
TEST(DaemonCloudTest, ATokenCreatedThroughTheTunnelIsAnsweredAndTheDaemonStops) {
  HW_REQUIRE(geteuid() == 0, "needs root to create a network namespace");
  HW_REQUIRE(Ip("netns list"), "ip netns does not work here (iproute2)");
  HW_REQUIRE_PROGRAM("nats-server");
  HW_REQUIRE_PROGRAM("curl");
  HW_REQUIRE_PROGRAM("/usr/bin/python3");
  const std::string ns = "hwt" + std::to_string(getpid());
  ASSERT_TRUE(Ip("netns add " + ns));
  testing::DeleteNetns cleanup{ns};
  ASSERT_TRUE(Ip("-n " + ns + " link add hw0 address 02:ab:cd:0e:f1:33 type veth peer name hw1"));
  ASSERT_TRUE(Ip("-n " + ns + " link set lo up"));
  TempDir dir;
  const std::string secrets = dir.Write("secrets.toml", "mobile_secret = \"m0bile\"\n", 0600);
  Proc broker({"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/nats-server", "-a", "127.0.0.1",
               "-p", "4222", "-l", dir.File("nats.log")});
  DaemonRun run(dir, "ip netns exec " + ns + " ",
                {"-i", "hw0", "-db-path", dir.File("main.db"), "-http-tls-addr=", "-http-addr",
                 "127.0.0.1:8080", "-zwave-autostart=false", "-server", "nats://127.0.0.1:4222",
                 "-http-secrets", secrets},
                {"SKIP_ZWAVE=yes"});
  ASSERT_TRUE(run.WaitLog("task=nats-http status=running")) << run.Log();
  ASSERT_TRUE(run.WaitLog("task=http status=running")) << run.Log();
  auto curl = [&ns](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/sbin/ip",  "netns", "exec", ns,
                                     "/usr/bin/curl", "-sS",   "-m",   "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProc(argv).out;
  };
  // The JSON text value of `key` in `json`.
  auto field = [](const std::string& json, const std::string& key) {
    std::string at = "\"" + key + "\":\"";
    size_t start = json.find(at);
    if (start == std::string::npos) return std::string();
    start += at.size();
    return json.substr(start, json.find('"', start) - start);
  };
  auto tunnelled = [&](const std::string& token, const std::string& request) {
    auto r = RunProc({"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/python3",
                      testing::PeerScript(), "request", "127.0.0.1:4222", "proxy.http." + token,
                      testing::ToHex(request), "1", "10"});
    auto lines = Lines(r.out);
    return lines.empty() ? std::string() : testing::FromHex(lines[0]);
  };
  ASSERT_TRUE(WaitFor([&] {
    return curl({"-H", "Content-Type: application/json", "-d",
                 R"({"site":"Home","login":"o","password":"p"})",
                 "http://127.0.0.1:8080/register"}) == "[]\n";
  })) << run.Log();
  const std::string bearer =
      field(curl({"-u", "mobile:m0bile", "-d", "grant_type=password", "-d", "username=o", "-d",
                  "password=p", "http://127.0.0.1:8080/oauth/token"}),
            "access_token");
  ASSERT_FALSE(bearer.empty()) << run.Log();
  const std::string create_body = R"({"scopes":["proxy"]})";
  const std::string first =
      field(curl({"-H", "Authorization: Bearer " + bearer, "-H", "Content-Type: application/json",
                  "-d", create_body, "http://127.0.0.1:8080/api/v1/token"}),
            "token");
  ASSERT_FALSE(first.empty()) << run.Log();

  // A token made through the first one's tunnel.
  const std::string create =
      "POST /api/v1/token HTTP/1.1\r\nHost: cloud\r\nAuthorization: Bearer " + bearer +
      "\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(create_body.size()) + "\r\n\r\n" + create_body;
  std::string reply;
  ASSERT_TRUE(WaitFor([&] { return !(reply = tunnelled(first, create)).empty(); })) << run.Log();
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200 OK\r\n"));
  const std::string second = field(reply, "token");
  ASSERT_FALSE(second.empty()) << reply;
  // Local requests are still served, and the new token's tunnel serves.
  EXPECT_THAT(curl({"-H", "Authorization: Bearer " + bearer, "http://127.0.0.1:8080/api/v1/token"}),
              HasSubstr("\"scopes\":[\"proxy\"]"));
  const std::string list =
      "GET /api/v1/token HTTP/1.1\r\nAuthorization: Bearer " + bearer + "\r\n\r\n";
  ASSERT_TRUE(WaitFor([&] { return tunnelled(second, list).find("HTTP/1.1 200 OK") == 0; }))
      << run.Log();

  auto stopping = std::chrono::steady_clock::now();
  run.proc->Signal(SIGTERM);
  auto result = run.proc->Wait(std::chrono::seconds(60));
  std::printf("SIGTERM to exit: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - stopping)
                                         .count()));
  EXPECT_EQ(result.status, 0) << run.Log();
  EXPECT_THAT(run.Log(), HasSubstr("msg=\"supervisor done\""));
  // The cloud link's tasks halt as cleanly as the rest.
  const std::string log = run.Log();
  for (const auto& line : Lines(log.substr(log.find("msg=\"supervisor stop\""))))
    EXPECT_THAT(line, Not(HasSubstr("level=error"))) << line;
  EXPECT_THAT(run.Log(), Not(HasSubstr(first)));
  EXPECT_THAT(run.Log(), Not(HasSubstr(second)));
}

}  // namespace
}  // namespace hubwarden::cmd
