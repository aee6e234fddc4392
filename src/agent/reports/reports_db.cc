/*
 * Restores a missing or empty SQLite file from a backup, opens connections to it, and brings its
 * schema up to date from numbered SQL files. Restore works on bare paths and overwrites the live
 * file, so it belongs before Open. Open returns a connection and also keeps it in a list guarded
 * by mu_. Migrate takes a database that is already open and relies on ParseVersion to order the
 * scripts.
 */
#include "agent/reports/reports_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/text.h"

namespace hubwarden::agent::reports {

namespace fs = std::filesystem;

Result<std::shared_ptr<sqlite::DB>> Driver::Open(const std::string& path) {
  auto db = sqlite::DB::Open(path);
  if (!db) return std::unexpected(db.error());
  auto& d = *db;
  // The ping: opens the connection; reading the schema is what reveals a damaged file.
  Error err = sqlite::ErrorOf(d->Exec("PRAGMA busy_timeout = 5000;"));
  if (!err) {
    err = d->Query([](sqlite::Row&) { return Error(); }, "SELECT count(*) FROM sqlite_master");
  }
  if (err) {
    (void)d->Close();
    return std::unexpected(err);
  }
  // The lock is taken only once the open and the ping have succeeded, so a slow file does not hold
  // up Conns or Conn.
  std::lock_guard lock(mu_);
  conns_.push_back(d);
  return d;
}

size_t Driver::Conns() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

std::shared_ptr<sqlite::DB> Driver::Conn(size_t i) const {
  std::lock_guard lock(mu_);
  return i < conns_.size() ? conns_[i] : nullptr;
}

std::shared_ptr<Driver> Register(std::string name) {
  return std::make_shared<Driver>(std::move(name));
}

bool IsCorrupt(const Error& err) {
  auto c = FindCode(err, CodeDomain::kSQLite);
  return c && c->code == SQLITE_CORRUPT;
}

namespace {

// Runs argv as a child process; its standard output and error, together, in `out`.
Error RunCaptured(const std::vector<std::string>& argv, std::string& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Error::WithCode("pipe", ErrorCode{CodeDomain::kErrno, errno, 0});
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Error::WithCode(std::error_code(e, std::generic_category()).message(),
                           ErrorCode{CodeDomain::kErrno, e, 0});
  }
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[512];
  // Output is read to its end before waiting, because a child that fills the pipe would block and
  // never exit. The end arrives only because the parent closed its own write end.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // A program that could not be started also ends up here, with exit status 127.
  if (WIFEXITED(status)) return Errorf("exit status {}", WEXITSTATUS(status));
  return Errorf("signal: {}", WTERMSIG(status));
}

}  // namespace

Error Restore(const std::string& backup_path, const std::string& live_path) {
  std::error_code ec;
  fs::path dir = fs::path(live_path).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) {
      return Wrap(Error::WithCode(ec.message(), ErrorCode{CodeDomain::kErrno, ec.value(), 0}),
                  "create reports directory");
    }
    fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
    ec.clear();
  }
  struct stat st {};
  if (::stat(backup_path.c_str(), &st) != 0) {
    int e = errno;
    // A missing backup is success with nothing copied; other stat failures are reported.
    if (e == ENOENT) return {};
    return Error::WithCode(
        "stat " + backup_path + ": " + std::error_code(e, std::generic_category()).message(),
        ErrorCode{CodeDomain::kErrno, e, 0});
  }
  // A live file with content is at least as new as the backup: keep it.
  struct stat live {};
  if (::stat(live_path.c_str(), &live) == 0 && live.st_size > 0) return {};
  // Side files of the old database must go before the copy, since SQLite could apply a stale
  // journal or WAL to the restored file.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::remove(live_path + suffix, ec);
  }
  std::string out;
  if (Error err = RunCaptured({"cp", backup_path, live_path}, out)) {
    return Errorw(err, "restore {}: {}", Quote(out), err.Message());
  }
  ::chmod(live_path.c_str(), 0600);
  return {};
}

// Takes the number between an optional V and the first double underscore: V12__add_index.sql is
// cut to V12, then gives 12. Without the double underscore the suffix stays, so V12.sql is
// refused.
Result<int64_t> ParseVersion(std::string_view name) {
  if (auto cut = name.find("__"); cut != std::string_view::npos) name = name.substr(0, cut);
  if (name.starts_with("V")) name.remove_prefix(1);
  std::string_view digits = name;
  bool neg = false;
  // from_chars does not accept a plus sign, so the sign is taken off by hand.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    return std::unexpected(
        Errorf("strconv.Atoi: parsing {}: {}", Quote(name),
               ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  return neg ? -v : v;
}

Error Migrate(sqlite::DB& db) { return Migrate(db, MigrationFiles()); }

// With version 2 recorded and files 1 to 4, this runs 3 and then 4, whatever order the files come
// in. Names are parsed before the database is touched, so a bad one changes nothing.
Error Migrate(sqlite::DB& db, std::span<const EmbeddedFile> files) {
  std::map<int64_t, const EmbeddedFile*> by_version;
  int64_t highest = 0;
  for (const auto& f : files) {
    auto v = ParseVersion(f.name);
    if (!v) return v.error();
    by_version[*v] = &f;
    highest = std::max(highest, *v);
  }
  if (Error err =
          sqlite::ErrorOf(db.Exec("CREATE TABLE IF NOT EXISTS _migration (\n    version INT\n)"))) {
    return err;
  }
  int64_t current = 0;
  if (Error err = db.Query(
          [&](sqlite::Row& row) {
            // MAX over an empty table yields one row holding NULL, which becomes version 0.
            std::optional<int64_t> v;
            Error e = row.Scan(v);
            current = v.value_or(0);
            return e;
          },
          "SELECT MAX(version)\nFROM _migration\n")) {
    return err;
  }
  for (int64_t v = current + 1; v <= highest; ++v) {
    // A gap stops the run only when it is reached: with files 1 and 3 on a new database, 1 is
    // applied and 2 is the error.
    auto it = by_version.find(v);
    if (it == by_version.end()) {
      return Errorf("open V{}__*.sql: file does not exist", v);
    }
    const EmbeddedFile& f = *it->second;
    // The script and its version row share one transaction, so a script that fails is not recorded
    // as applied.
    Error err = db.With([&](sqlite::Tx& tx) -> Error {
      if (Error e = sqlite::ErrorOf(tx.Exec(f.text))) return e;
      return sqlite::ErrorOf(tx.Exec("INSERT INTO _migration (version)\nVALUES (?)\n", v));
    });
    if (err) return err;
  }
  return {};
}

}  // namespace hubwarden::agent::reports
