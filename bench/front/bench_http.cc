// The HTTP API's hot path: a bearer GET ("/api/v1/auth/me": token lookup, user lookup,
// answer) with 10, 100 and 10,000 grants stored, as p50/p99 latency over one keep-alive
// connection; the bearer token's lookup alone (the token store's one query per request)
// with 10 and 10,000 grants, which must stay close: the hashed token columns are indexed
// (both also over a file without the indexes, the table scan they spare); and password-grant logins
// per second (bcrypt bound).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "front/rest/server.h"
#include "front/signin/oauth.h"
#include "services/authz/casbin_enforcer.h"
#include "services/store/gateway_store.h"
#include "services/store/open.h"
#include "services/store/site_store.h"
#include "services/store/token_store.h"
#include "services/store/user_store.h"
#include "support/temp_dir.h"

namespace {

using namespace hubwarden;  // NOLINT

struct Api {
  testing::TempDir dir;
  rest::Server server;
  std::thread runner;
  std::string token;

  // Without `indexed` the token table's indexes are dropped again: the file as the
  // migrations alone (or an older program) leave it, whose every lookup scans.
  explicit Api(int grants, bool indexed = true) {
    auto db = *store::Open(*log::Silent(), dir.File("main.db"));
    if (!indexed) {
      for (const char* index : {"token_code", "token_access", "token_refresh"}) {
        if (!db->Exec(std::string("DROP INDEX ") + index)) std::abort();
      }
    }
    auto users = store::NewUserService(db);
    auto tokens = store::NewTokenService(db);
    auto reg = store::NewRegistrationService(db, "AA:BB:CC:DD:EE:FF");
    if (!reg->Register({"Home", "owner", "owner-pass"})) std::abort();
    signin::TokenStore store(tokens);
    for (int i = 0; i < grants; ++i) {
      signin::TokenInfo t;
      t.ClientID = "mobile";
      t.UserID = "owner";
      t.Access = signin::RandomToken();
      t.AccessCreateAt = Time::Now();
      t.AccessExpiresIn = std::chrono::hours(2);
      if (store.Create(Ctx::Background(), t)) std::abort();
      if (i == grants / 2) token = t.Access;
    }
    server.Logger = log::Silent();
    server.Addr = "127.0.0.1:0";
    server.Services.TokenService = tokens;
    server.Services.RegistrationService = reg;
    server.Services.SiteService = store::NewSiteService(db);
    server.Services.UserService = users;
    server.Services.Enforcer = *authz::NewCasbinEnforcer(log::Silent(), users);
    server.Secrets.MobileSecret = "RfT8bWq3NcY6sVx1";
    runner = std::thread([this] { (void)server.Run(); });
    while (server.Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Api() {
    server.Stop();
    runner.join();
  }
};

// One keep-alive connection; Send returns the status of the answer.
struct Conn {
  int fd;
  explicit Conn(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { close(fd); }
  int Send(const std::string& req) {
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::abort();
    std::string in;
    char buf[8192];
    size_t want = std::string::npos;
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) std::abort();
      in.append(buf, static_cast<size_t>(n));
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        auto cl = in.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        want = end + 4 + len;
      }
      if (want != std::string::npos && in.size() >= want) break;
    }
    return std::stoi(in.substr(9, 3));
  }
};

// Arguments: grants stored, whether the token columns are indexed.
void BM_BearerGet(benchmark::State& state) {
  Api api(static_cast<int>(state.range(0)), state.range(1) != 0);
  Conn conn(api.server.Port());
  std::string req = "GET /api/v1/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                    api.token + "\r\n\r\n";
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (conn.Send(req) != 200) std::abort();
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_BearerGet)
    ->Args({10, 1})
    ->Args({100, 1})
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2)
    ->UseRealTime();

// The bearer token's lookup without the network: the one token-store query the
// authentication middleware makes per request, over the server's own database.
void BM_BearerValidate(benchmark::State& state) {
  Api api(static_cast<int>(state.range(0)), state.range(1) != 0);
  signin::TokenStore store(api.server.Services.TokenService);
  for (auto _ : state) {
    auto info = store.GetByAccess(Ctx::Background(), api.token);
    if (!info || info->UserID != "owner") std::abort();
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_BearerValidate)
    ->Args({10, 1})
    ->Args({10000, 1})
    ->Args({10, 0})
    ->Args({10000, 0})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1);

void BM_PasswordLogin(benchmark::State& state) {
  Api api(0);
  Conn conn(api.server.Port());
  std::string body = "grant_type=password&username=owner&password=owner-pass";
  std::string req =
      "POST /oauth/token HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic "
      "bW9iaWxlOlJmVDhiV3EzTmNZNnNWeDE=\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  for (auto _ : state) {
    if (conn.Send(req) != 200) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PasswordLogin)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace
