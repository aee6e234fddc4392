#include "util/cloudfw/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/assert_ok.h"
#include "support/http_stub.h"
#include "support/read_all.h"

namespace hubwarden::cloud::firmware {
namespace {

using testing::HttpRequest;
using testing::HttpStub;
using testing::ReadAll;

Client NewClient(const HttpStub& stub, const std::string& path = "/api/v1/") {
  return Client(*ParseURL(stub.URL(path)));
}

TEST(CloudClientTest, LatestVersion) {
  struct Case {
    std::string response;
    std::string version;  // "" when an error is expected
    std::string error;
  };
  const Case cases[] = {
      {HttpStub::Response(200, "OK", "\"2023.1.5\""), "2023.1.5", ""},
      {HttpStub::Response(404, "Not Found", "nope"), "", "404 Not Found"},
      {HttpStub::Response(200, "OK", "2023"), "",
       "json: cannot unmarshal number into Go value of type string"},
      // An answer nested past the bound is refused before anything walks it.
      {HttpStub::Response(200, "OK", std::string(100000, '[') + std::string(100000, ']')), "",
       "json: nested more than 64 levels"},
  };
  for (const auto& c : cases) {
    HttpStub stub([&](const HttpRequest&) { return c.response; });
    auto v = NewClient(stub).LatestVersion(Ctx::Background());
    if (c.version.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.error);
    } else {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(*v, c.version);
    }
    auto reqs = stub.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The base's own path is replaced by the request path.
    EXPECT_EQ(reqs[0].target, "/gateways/firmware/version?gatewayKind=HB-BASE");
  }
}

TEST(CloudClientTest, DownloadWithAndWithoutContentLength) {
  const std::string image(1000, 'z');
  for (bool announce : {true, false}) {
    HttpStub stub([&](const HttpRequest& r) {
      if (r.method == "HEAD") {
        return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n") +
               (announce ? "Content-Length: 1000\r\n" : "") + "\r\n";
      }
      return HttpStub::Response(200, "OK", image, announce);
    });
    auto d = NewClient(stub).DownloadFirmware(Ctx::Background(), "1.2 beta");
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->second, announce ? 1000 : -1);
    EXPECT_EQ(ReadAll(*d->first), image);
    EXPECT_OK(d->first->Close());
    auto reqs = stub.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "HEAD");
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, "/gateways/firmware/download?gatewayKind=HB-BASE&version=1.2+beta");
  }
}

TEST(CloudClientTest, GetRefusedAfterHead) {
  HttpStub stub([](const HttpRequest& r) {
    if (r.method == "HEAD") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    return HttpStub::Response(403, "Forbidden", "no");
  });
  auto d = NewClient(stub).DownloadFirmware(Ctx::Background(), "1");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "403 Forbidden");
}

// A listener that only counts the connections made to it.
class Counter {
 public:
  Counter() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Counter() { close(fd_); }
  int port() const { return port_; }
  int Hits() {
    int n = 0;
    for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) close(c);
    return n;
  }

 private:
  int fd_, port_ = 0;
};

// The service may hand the image to another host over HTTP(S); a redirect to another
// protocol, or a chain longer than five, is refused and nothing is fetched there.
TEST(CloudClientTest, RedirectsAreBoundToTheWeb) {
  HttpStub cdn(
      [](const HttpRequest& r) {
        if (r.method == "HEAD") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
        return HttpStub::Response(200, "OK", "image");
      },
      nullptr, "127.0.0.2");
  Counter ftp;
  int hops = 0;
  std::string to;
  HttpStub stub([&](const HttpRequest&) {
    std::string where = to;
    if (to == "chain") where = "/hop" + std::to_string(++hops);
    return "HTTP/1.1 302 Found\r\nLocation: " + where + "\r\nContent-Length: 0\r\n\r\n";
  });
  to = cdn.URL("/image");
  auto d = NewClient(stub).DownloadFirmware(Ctx::Background(), "1");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(ReadAll(*d->first), "image");
  EXPECT_OK(d->first->Close());

  for (std::string where :
       {"ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/image", std::string("chain")}) {
    SCOPED_TRACE(where);
    to = where;
    hops = 0;
    EXPECT_FALSE(NewClient(stub).DownloadFirmware(Ctx::Background(), "1"));
    EXPECT_LE(hops, 6);  // the request and five redirects
    hops = 0;
    EXPECT_FALSE(NewClient(stub).LatestVersion(Ctx::Background()));
    EXPECT_LE(hops, 6);
  }
  EXPECT_EQ(ftp.Hits(), 0);
}

// Transfer errors reach logs and error tracking: the base URL's password never shows.
TEST(CloudClientTest, TransferErrorsHideThePassword) {
  Client c(*ParseURL("http://gw:s3cret@127.0.0.1:1/api/"));  // nobody listens on port 1
  auto v = c.LatestVersion(Ctx::Background());
  ASSERT_FALSE(v);
  auto d = c.DownloadFirmware(Ctx::Background(), "1");
  ASSERT_FALSE(d);
  for (const std::string& text : {v.error().Message(), d.error().Message()}) {
    EXPECT_THAT(text, ::testing::HasSubstr("\"http://gw:xxxxx@127.0.0.1:1/gateways/firmware/"));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("s3cret")));
  }
}

// A service that stops answering, before its answer or in the middle of the image: the request
// ends at the stall limit, with a context that never ends.
TEST(CloudClientTest, AStalledServiceEndsTheRequest) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  HttpStub stub([&](const HttpRequest&) { return head; },
                [&stub, &head](int fd, const HttpRequest& r) {
                  if (r.method == "HEAD") return false;
                  if (r.target.starts_with("/gateways/firmware/version")) return stub.Hold(fd);
                  return stub.Hold(fd, head + std::string(10, 'a'));
                });
  Client c(*ParseURL(stub.URL("/api/v1/")),
           Limits{std::chrono::seconds(5), std::chrono::seconds(1)});
  auto v = c.LatestVersion(Ctx::Background());
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().Message(), ::testing::HasSubstr("Timeout was reached"));
  auto d = c.DownloadFirmware(Ctx::Background(), "1");
  ASSERT_TRUE(d) << d.error().Message();
  char buf[64];
  Result<size_t> n = size_t{0};
  std::string got;
  while ((n = d->first->Read(buf)) && *n > 0) got.append(buf, *n);
  ASSERT_FALSE(n);
  EXPECT_EQ(got, std::string(10, 'a'));
  EXPECT_THAT(n.error().Message(), ::testing::HasSubstr("Timeout was reached"));
  EXPECT_OK(d->first->Close());
}

TEST(CloudClientTest, CancelledContextEndsTheDownload) {
  // The GET sends part of the body, then holds the connection open until released.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  HttpStub stub(
      [&](const HttpRequest& r) {
        if (r.method == "HEAD")
          return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        return std::string();  // answered by hand below
      },
      [&](int fd, const HttpRequest& r) {
        if (r.method != "GET") return false;
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(10, 'a');
        (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
        return true;
      });
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  auto d = NewClient(stub).DownloadFirmware(ctx, "1");
  ASSERT_TRUE(d) << d.error().Message();
  char buf[64];
  auto first = d->first->Read(buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 10u);
  cancel();
  auto n = d->first->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), kCanceled)) << n.error().Message();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  (void)d->first->Close();  // the cancelled download's error, read above
}

}  // namespace
}  // namespace hubwarden::cloud::firmware
