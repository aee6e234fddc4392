// What a client can make the server do with one request, from outside: JSON nested
// thousands deep, charts cut into hundreds of thousands of windows, unbounded log pages,
// bad escapes in forms, queries and paths, and a digest that cannot be made.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <fstream>

#include "front/rest/home_fixture.h"

namespace hubwarden::rest::testing_api {

using http::Context;
using http::FormatID;
using http::Router;
namespace {

// The home's report history, counting the history reads.
class CountingReports final : public core::ReportService {
 public:
  explicit CountingReports(std::shared_ptr<core::ReportService> inner) : inner_(std::move(inner)) {}
  Error Create(const ostrelpb::DeviceReport& report, const core::ReportMapper& mapper) override {
    return inner_->Create(report, mapper);
  }
  Result<std::shared_ptr<const ostrelpb::DeviceReport>> Last(
      const core::Metadata& metadata, const core::ReportMapper& mapper) override {
    return inner_->Last(metadata, mapper);
  }
  Error Range(const core::Metadata& metadata, const Time& from, const Time& to,
              const core::ReportMapper& mapper, const core::Pagination& pagination,
              const RangeFunc& callback) override {
    ++ranges;
    return inner_->Range(metadata, from, to, mapper, pagination, callback);
  }
  std::atomic<int> ranges{0};

 private:
  std::shared_ptr<core::ReportService> inner_;
};

// SHA-256 unavailable while it lives: every fetch of the digest asks for a provider that
// does not exist, as when the crypto library cannot give it.
class DigestOutage {
 public:
  DigestOutage() { EXPECT_EQ(EVP_set_default_properties(nullptr, "provider=hubwarden-none"), 1); }
  ~DigestOutage() { EVP_set_default_properties(nullptr, ""); }
};

// `depth` arrays or objects, one inside the other.
std::string Nested(size_t depth, bool objects) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  s += "1";
  for (size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

class LimitsTest : public HomeFixture {
 protected:
  void Customize() override {
    // A route whose key shows what the router made of the path.
    server_.ConfigureHook = [](Router& r) {
      r.Root().GET("/app/:key",
                   [](Context& c) -> Error { return c.String(200, "key=" + c.Param("key")); });
    };
  }
  void SetUp() override {
    HomeFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    counting_ = std::make_shared<CountingReports>(reports_);
    server_.Services.ReportService = counting_;
  }
  // curl with a JSON body from a file (the deep texts are longer than a handy argument).
  // A file holding `text`.
  std::string BodyFile(const std::string& text) {
    std::string file = dir_.File("body-" + std::to_string(++bodies_) + ".json");
    std::ofstream(file) << text;
    return file;
  }
  // curl sending a JSON body from a file (the deep texts are longer than a handy argument);
  // `args` come after the defaults (-X PUT replaces the POST).
  Reply PostJSONFile(std::vector<std::string> args, const std::string& path,
                     const std::string& body) {
    std::vector<std::string> all = {"-X",
                                    "POST",
                                    "-H",
                                    "Content-Type: application/json",
                                    "--data-binary",
                                    "@" + BodyFile(body)};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(path);
    return Curl(all);
  }
  std::shared_ptr<CountingReports> counting_;
  int bodies_ = 0;
};

TEST_F(LimitsTest, DeepJSONIsRefusedAndTheServerGoesOn) {
  auto d = AddDevice("Plug", 7, {"switch"});
  Start();
  auto owner = Owner();
  auto put = owner;
  put.insert(put.end(), {"-X", "PUT"});
  struct DeepCase {
    const char* name;
    std::vector<std::string> auth;
    std::string path;
    std::string body;
  };
  const DeepCase cases[] = {
      {"register, arrays",
       {},
       "/register",
       R"({"site":"x","login":"y","password":)" + Nested(7000, false) + "}"},
      {"register, objects", {}, "/register", Nested(7000, true)},
      {"device update, objects", put, Home() + "/devices/" + FormatID(d->ID), Nested(20000, true)},
      {"device update, arrays", put, Home() + "/devices/" + FormatID(d->ID), Nested(7000, false)},
  };
  for (const auto& dc : cases) {
    auto r = PostJSONFile(dc.auth, dc.path, dc.body);
    EXPECT_EQ(r.status, 400) << dc.name << ": " << r.body;
    EXPECT_NE(r.body.find("nested more than 64 levels"), std::string::npos)
        << dc.name << ": " << r.body;
    // The next request is served.
    EXPECT_EQ(Get(Home()).status, 200) << dc.name;
  }
  // A backup file of devices is read by the same bound.
  auto restore = Call({"-F", "data=@" + BodyFile("[" + Nested(7000, true) + "]")},
                      Home() + "/devices/restore");
  EXPECT_EQ(restore.status, 400) << restore.body;
  EXPECT_NE(restore.body.find("nested more than 64 levels"), std::string::npos) << restore.body;
  EXPECT_EQ(Get(Home()).status, 200);
  // 64 levels are read; the body then goes on to the registration (this box has its owner).
  auto at_bound =
      PostJSONFile({}, "/register", R"({"site":"x","extra":)" + Nested(63, false) + "}");
  EXPECT_EQ(at_bound.status, 403) << at_bound.body;
  auto past_bound =
      PostJSONFile({}, "/register", R"({"site":"x","extra":)" + Nested(64, false) + "}");
  EXPECT_EQ(past_bound.status, 400) << past_bound.body;
}

TEST_F(LimitsTest, ChartsAreBoundedBeforeTheHistoryIsRead) {
  auto office = AddLocation("Office");
  auto t = AddDevice("Thermometer", 5, {"temperature"}, {}, office);
  SeedTemperature(*t, Time::Now().UnixSeconds() - 60, 21);
  Start();
  const std::string loc = Home() + "/locations/" + FormatID(office->ID) + "/devices/data";
  struct ChartCase {
    std::string path;
    int status;
    const char* says;  // in the answer
    bool reads;        // the history is read
  };
  const ChartCase cases[] = {
      // No range: no windows, so nothing to read.
      {Home() + "/devices/data?c=temperature", 200, "\"results\":null", false},
      {Home() + "/data?c=temperature&c=humidity", 200, "\"results\":null", false},
      {loc + "?c=temperature", 200, "\"results\":null", false},
      // A year in minutes is 525,600 windows per series (and per location).
      {Home() + "/devices/data?c=temperature&range=year&interval=1", 400, "too many windows: 5256",
       false},
      {Home() + "/data?c=temperature&range=year&interval=1", 400, "too many windows", false},
      {loc + "?c=temperature&range=month&interval=1", 400, "too many windows", false},
      {Home() + "/devices/data?c=temperature&range=year&interval=99999999999", 400,
       "invalid interval", false},
      {Home() + "/data?c=temperature&c=temperature&c=temperature&c=temperature&c=temperature&c="
                "temperature&"
                "c=temperature&range=day",
       400, "too many capabilities", false},
      // The bound leaves a year in hours and a week in minutes.
      {Home() + "/devices/data?c=temperature&range=year&interval=60", 200, "\"timeRange\"", true},
      {Home() + "/devices/data?c=temperature&range=week&interval=1", 200, "\"timeRange\"", true},
  };
  for (const auto& cc : cases) {
    counting_->ranges = 0;
    auto r = Get(cc.path);
    EXPECT_EQ(r.status, cc.status) << cc.path << ": " << r.body.substr(0, 300);
    EXPECT_NE(r.body.find(cc.says), std::string::npos) << cc.path << ": " << r.body.substr(0, 300);
    EXPECT_EQ(counting_->ranges > 0, cc.reads) << cc.path;
  }
}

TEST_F(LimitsTest, LogPagesAreBounded) {
  auto t = AddDevice("Thermometer", 5, {"temperature"});
  for (int i = 0; i < 3; ++i) SeedTemperature(*t, 1000 + i, 20 + i);
  Start();
  const std::string logs = Home() + "/devices/" + FormatID(t->ID) + "/logs";
  struct PageCase {
    std::string query;
    int status;
    size_t entries;
  };
  const PageCase cases[] = {
      {"?size=-1", 400, 0},
      {"?page=-1", 400, 0},
      {"?size=2", 200, 2},
      {"?size=2147483647", 200, 3},  // capped, not refused
      {"?page=2147483647&size=1000", 200, 0},
  };
  for (const auto& pc : cases) {
    auto r = Get(logs + pc.query);
    EXPECT_EQ(r.status, pc.status) << pc.query << ": " << r.body;
    if (pc.status != 200) continue;
    auto j = r.Json();
    EXPECT_EQ(j.is_array() ? j.size() : 0, pc.entries) << pc.query << ": " << r.body;
  }
}

TEST_F(LimitsTest, BadEscapesAreRefused) {
  Start();
  struct EscapeCase {
    const char* name;
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string says;
  };
  const EscapeCase cases[] = {
      {"form body",
       {"-X", "POST", "-d", "name=%ZZ%"},
       Home() + "/locations",
       400,
       R"(invalid URL escape \"%ZZ\")"},
      {"form body, cut escape",
       {"-X", "POST", "-d", "name=ab%4"},
       Home() + "/locations",
       400,
       "invalid URL escape"},
      {"query", {}, Home() + "/devices/data?c=%ZZ", 400, "invalid URL escape"},
      {"query of a handler that reads no query", {}, Home() + "?x=%G1", 400, "invalid URL escape"},
  };
  for (const auto& ec : cases) {
    auto r = Call(ec.args, ec.path);
    EXPECT_EQ(r.status, ec.status) << ec.name << ": " << r.body;
    EXPECT_NE(r.body.find(ec.says), std::string::npos) << ec.name << ": " << r.body;
  }
  // Nothing was stored under an empty name.
  auto list = Get(Home() + "/locations");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find("\"name\":\"\""), std::string::npos) << list.body;
  // Without a token the answer is still the authentication's.
  EXPECT_EQ(Curl({"-X", "POST", "-d", "name=%ZZ%", Home() + "/locations"}).status, 401);
  // A good escape still reads.
  auto good = Call({"-X", "POST", "-d", "name=Living%20room"}, Home() + "/locations");
  EXPECT_EQ(good.status, 201) << good.body;
  EXPECT_NE(good.body.find("\"name\":\"Living room\""), std::string::npos) << good.body;
}

TEST_F(LimitsTest, PathsAreRoutedAsSent) {
  Start();
  struct PathCase {
    std::string path;
    int status;
    std::string body;
  };
  const PathCase cases[] = {
      {"/app/a%2Fb", 200, "key=a/b"},
      {"/app/plain", 200, "key=plain"},
      {"/app/%61%62", 200, "key=ab"},
      {"/%61pp/x", 200, "key=x"},  // a static segment matches unescaped
      {"/app/a/b", 404, ""},
      {"/app/a%ZZ", 400, ""},
  };
  for (const auto& pc : cases) {
    auto r = Curl({"--path-as-is", pc.path});
    EXPECT_EQ(r.status, pc.status) << pc.path << ": " << r.body;
    if (!pc.body.empty()) {
      EXPECT_EQ(r.body, pc.body) << pc.path;
    }
  }
}

TEST_F(LimitsTest, NoDigestNoAuthentication) {
  Start();
  auto owner = Owner();
  ASSERT_EQ(Get(Home()).status, 200);
  {
    DigestOutage outage;
    // The token's stored form cannot be made: the request fails instead of matching a
    // fixed text, and no new grant is stored.
    auto r = Get(Home());
    EXPECT_NE(r.status, 200) << r.body;
    EXPECT_GE(r.status, 400) << r.body;
    auto grant =
        Curl({"-u", std::string("mobile:") + kMobileSecret, "-d", "grant_type=password", "-d",
              "username=owner", "-d", std::string("password=") + kOwnerPassword, "/oauth/token"});
    EXPECT_NE(grant.status, 200) << grant.body;
    EXPECT_EQ(grant.body.find("access_token"), std::string::npos) << grant.body;
  }
  EXPECT_EQ(Get(Home()).status, 200);
}

}  // namespace
}  // namespace hubwarden::rest::testing_api
