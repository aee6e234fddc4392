// The cloud link's certificates against a python3 certificate server that records the
// requests it gets and answers from a script of (status, body) pairs.
#include "front/cloud/certificates.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/base64.h"
#include "support/assert_ok.h"
#include "support/http_stub.h"
#include "support/require.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace hubwarden::cloud {
namespace {

using hubwarden::testing::HttpRequest;
using hubwarden::testing::HttpStub;
using hubwarden::testing::Proc;
using hubwarden::testing::TempDir;
using ::testing::HasSubstr;

// The arguments are the answers file, the request log and the port file. An answer is taken from
// the front of the list while more than one is left; the last one repeats. The log is flushed
// before the reply goes out, so a client that has its answer can find its request there. Port 0
// lets the system choose a free port, which is written out once the server is bound.
constexpr const char* kCertServer = R"PY(
import http.server, sys
answers = [a.split(" ", 1) for a in open(sys.argv[1]).read().split("\n") if a]
log = open(sys.argv[2], "a")
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        log.write("%s %s %d\n" % (self.command, self.path, n)); log.flush()
        code, body = answers.pop(0) if len(answers) > 1 else answers[0]
        self.send_response(int(code))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body.encode())
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(sys.argv[3], "w").write(str(s.server_address[1]))
s.serve_forever()
)PY";

// Builds a certificate answer with base64 values, "CA" becoming "Q0E=". The member names mix upper
// and lower case and one unrelated member is added; the fetch must cope with both.
std::string Body(const std::string& ca, const std::string& cert, const std::string& key) {
  return R"({"cacert":")" + Base64Encode(ca) + R"(","GatewayCert":")" + Base64Encode(cert) +
         R"(","GATEWAYKEY":")" + Base64Encode(key) + R"(","Other":1})";
}

// Runs the script above on files in the caller's directory. It keeps a reference to that
// directory, so the TempDir must be declared before the server and outlive it.
class CertServer {
 public:
  CertServer(const TempDir& dir, const std::string& answers) : dir_(dir) {
    dir.Write("cert_server.py", kCertServer);
    dir.Write("answers", answers);
    ::unlink(dir.File("port").c_str());
    proc_ = std::make_unique<Proc>(
        std::vector<std::string>{"/usr/bin/python3", dir.File("cert_server.py"),
                                 dir.File("answers"), dir.File("requests"), dir.File("port")});
    // Waits up to 3000 times 10 ms, 30 seconds, for the port file to have content, because Url()
    // needs the port. An old port file is removed before the start, as otherwise the loop would
    // end on a stale number.
    for (int i = 0; i < 3000 && TempDir::Read(dir.File("port")).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  URL Url(const std::string& query = "") const {
    auto u = ParseURL("http://127.0.0.1:" + TempDir::Read(dir_.File("port")) + "/cert" + query);
    return *u;
  }
  std::string Requests() const { return TempDir::Read(dir_.File("requests")); }

 private:
  const TempDir& dir_;
  std::unique_ptr<Proc> proc_;
};

TEST(Certificates, PresenceOfTheThreeFiles) {
  TempDir dir;
  dir.Write("ca.pem", "ca");
  dir.Write("cert.pem", "cert");
  dir.Write("key.pem", "key");
  EXPECT_EQ(HasCertificates({dir.File("ca.pem"), dir.File("cert.pem"), dir.File("key.pem")}), true);
  EXPECT_EQ(HasCertificates({dir.File("ca.pem"), dir.File("none.pem"), dir.File("key.pem")}),
            false);
  EXPECT_EQ(HasCertificates({"", dir.File("cert.pem"), dir.File("key.pem")}), false);
  // A path below a regular file makes stat fail for a reason other than absence, and that is an
  // error, not false.
  auto bad = HasCertificates({dir.File("ca.pem/sub"), dir.File("cert.pem"), dir.File("key.pem")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "stat " + dir.File("ca.pem/sub") + ": Not a directory");
}

TEST(Certificates, FetchedWithTheMacAndWrittenPrivately) {
  HW_REQUIRE_PROGRAM("/usr/bin/python3");
  TempDir dir;
  CertServer server(dir, "200 " + Body("CA", "CERT", "KEY") + "\n");
  auto certs =
      GenerateCertificate(Ctx::Background(), server.Url("?mac=old&b=2"), "AA:BB:CC:DD:EE:FF");
  ASSERT_TRUE(certs) << certs.error().Message();
  EXPECT_EQ(certs->CA, "CA");
  EXPECT_EQ(certs->Cert, "CERT");
  EXPECT_EQ(certs->Key, "KEY");
  // The mac in the URL is replaced, not added to, b=2 is kept, and the colons are escaped as %3A.
  // The names come out sorted, b before mac, and the body has length 0.
  EXPECT_EQ(server.Requests(), "POST /cert?b=2&mac=AA%3ABB%3ACC%3ADD%3AEE%3AFF 0\n");

  // An existing file with mode 0644 must end up at 0600 too, so replacing its content alone is not
  // enough.
  dir.Write("ca.pem", "old");
  ::chmod(dir.File("ca.pem").c_str(), 0644);
  CertificatePaths paths{dir.File("ca.pem"), dir.File("cert.pem"), dir.File("key.pem")};
  ASSERT_OK(WriteCertificates(paths, *certs));
  for (const auto& [path, content] :
       {std::pair{paths.CA, "CA"}, {paths.Cert, "CERT"}, {paths.Key, "KEY"}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    EXPECT_EQ(TempDir::Read(path), content);
  }
  // The first failing file stops the sequence.
  auto err = WriteCertificates({dir.File("ca2.pem"), "", dir.File("key2.pem")}, *certs);
  EXPECT_EQ(err.Message(), "write gateway certificate to : No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir.File("key2.pem")));
}

TEST(Certificates, ServerFailures) {
  HW_REQUIRE_PROGRAM("/usr/bin/python3");
  // 100000 nested arrays must be refused by the depth limit of 64; a parser that recursed that far
  // could use up the stack.
  const std::string deep = "200 " + std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string answer;
    const char* error;
  } cases[] = {
      {"500 oops", "500 Internal Server Error"},
      {"404 gone", "404 Not Found"},
      {"200 {\"CACert\":\"%%%\"}", "decode certificate: "},
      {"200 not json", "decode certificate: "},
      {deep, "decode certificate: JSON nested more than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 40));
    TempDir dir;
    CertServer server(dir, std::string(c.answer) + "\n");
    auto r = GenerateCertificate(Ctx::Background(), server.Url(), "AA");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
  }
  // A server that takes the request and never answers: the attempt ends at the stall limit.
  HttpStub stalled([](const HttpRequest&) { return std::string(); },
                   [&stalled](int fd, const HttpRequest&) { return stalled.Hold(fd); });
  auto held =
      GenerateCertificate(Ctx::Background(), *ParseURL(stalled.URL("/cert")), "AA",
                          CertificateLimits{std::chrono::seconds(5), std::chrono::seconds(1)});
  ASSERT_FALSE(held);
  EXPECT_THAT(held.error().Message(), HasSubstr("Timeout was reached"));
  // Nobody listening: the transfer's error.
  auto closed =
      GenerateCertificate(Ctx::Background(), *ParseURL("http://u:pw@127.0.0.1:9/x"), "AA");
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().Message(), HasSubstr("generate certificate: Post"));
  EXPECT_THAT(closed.error().Message(), ::testing::Not(HasSubstr("pw@")));
}

TEST(Certificates, FailuresAreLoggedAndRetriedUntilTheFilesAreWritten) {
  HW_REQUIRE_PROGRAM("/usr/bin/python3");
  TempDir dir;
  // Two failures and then a success: the fetch returns true on the third attempt, with a 10 ms
  // retry delay.
  CertServer server(dir, "500 no\n503 busy\n200 " + Body("CA", "CERT", "KEY") + "\n");
  auto mem = std::make_shared<log::MemoryWriter>();
  auto logger = log::NewLogfmt(mem);
  CertificatePaths paths{dir.File("ca.pem"), dir.File("cert.pem"), dir.File("key.pem")};
  ASSERT_TRUE(FetchCertificates(Ctx::Background(), *logger, server.Url(), "AA:BB", paths,
                                std::chrono::milliseconds(10)));
  EXPECT_EQ(TempDir::Read(paths.Key), "KEY");
  std::string text = mem->Text();
  EXPECT_THAT(text, HasSubstr("generate certificate: 500 Internal Server Error"));
  EXPECT_THAT(text, HasSubstr("generate certificate: 503 Service Unavailable"));
  EXPECT_THAT(text, HasSubstr("msg=\"generate certificate\" mac=AA:BB"));
  // Neither the key nor the GATEWAYKEY member name from the answer may reach the log.
  EXPECT_EQ(text.find("KEY"), std::string::npos);
  // A stop ends the retries.
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  TempDir dir2;
  CertServer down(dir2, "500 no\n");
  std::thread stopper([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  // The single 500 answer repeats without end, so the cancel after about 100 ms is what makes the
  // call return. The files written above are still at these paths and do not count as success.
  EXPECT_FALSE(
      FetchCertificates(ctx, *logger, down.Url(), "AA", paths, std::chrono::milliseconds(10)));
  stopper.join();
}

}  // namespace
}  // namespace hubwarden::cloud
