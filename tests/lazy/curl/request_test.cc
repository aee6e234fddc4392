/*
 * Sends real HTTP transfers through lazycurl::Request to a local stub and checks what each side
 * sees. One test has the stub echo the request back, the other has it leave a response unfinished
 * so that the client has to end the transfer. Each loop pass builds a fresh Request, sets it up
 * and then calls Perform, which fills the strings whose addresses were given earlier.
 */
#include "lazy/curl/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/ctx.h"
#include "support/http_stub.h"

namespace {

using hubwarden::Ctx;
using hubwarden::testing::HttpRequest;
using hubwarden::testing::HttpStub;

// The set-up callers share reaches the peer (method, headers, body) and the answer comes
// back (status, status line, body).
TEST(Request, SendsAndReadsTheAnswer) {
  HttpStub stub([](const HttpRequest& r) {
    // Folding method, body and both headers into one string lets a single comparison on the client
    // side cover the whole request.
    return HttpStub::Response(201, "Created",
                              r.method + " " + r.body + " " + r.headers.at("x-probe") + " " +
                                  r.headers.at("content-type"));
  });
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  for (const char* method : {"POST", "PATCH"}) {
    SCOPED_TRACE(method);
    lazycurl::Request r(stub.URL("/p"));
    ASSERT_TRUE(r);
    const std::string body = "abcdef";
    std::string answer, status_line;
    r.AddHeader("X-Probe: yes");
    r.AddHeader("Content-Type: text/plain");
    // POST gets no override, so SendBody alone has to produce that method; PATCH has to be named.
    if (std::string(method) != "POST") r.Set(CURLOPT_CUSTOMREQUEST, method);
    // The view ends after "abcd" but no null byte follows it there, so a length found by scanning
    // would send "abcdef" and break the echo.
    r.SendBody(std::string_view(body).substr(0, 4));
    r.SetLimits({.Connect = std::chrono::seconds(30), .Total = std::chrono::minutes(2)});
    r.CollectBody(&answer);
    r.RecordStatusLine(&status_line);
    ASSERT_EQ(r.Perform(), CURLE_OK);
    EXPECT_EQ(r.Status(), 201);
    EXPECT_EQ(status_line, "201 Created");
    EXPECT_EQ(answer, std::string(method) + " abcd yes text/plain");
  }
}

// A peer that stops answering mid-body: each way a caller ends such a transfer ends it.
TEST(Request, EndsATransferThePeerHolds) {
  // The hold handler needs the stub that is still being constructed, so it reads this pointer by
  // reference; it is set before the first request goes out.
  HttpStub* self = nullptr;
  HttpStub stub([](const HttpRequest&) { return std::string(); },
                [&self](int fd, const HttpRequest&) {
                  // The header promises 100 bytes and two arrive, so the client keeps waiting for
                  // the other 98.
                  return self->Hold(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab");
                });
  self = &stub;
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  auto [done, cancel] = hubwarden::WithCancel(Ctx::Background());
  // The context is cancelled, and the flag below set, before any transfer starts, so the two abort
  // cases need no second thread.
  cancel();
  const std::atomic<bool> stop{true};
  struct Case {
    const char* name;
    void (*set_up)(lazycurl::Request&, const Ctx&, const std::atomic<bool>&);
    CURLcode want;
  };
  for (const Case& c : {
           Case{"context done",
                [](lazycurl::Request&r, const Ctx&ctx, const std::atomic<bool>&) {
                  r.CancelWith(ctx);
                },
                CURLE_ABORTED_BY_CALLBACK},
           Case{"stop flag",
                [](lazycurl::Request&r, const Ctx&, const std::atomic<bool>&s) { r.CancelWith(s); },
                CURLE_ABORTED_BY_CALLBACK},
           Case{"stalled",
                [](lazycurl::Request&r, const Ctx&, const std::atomic<bool>&) {
                  r.SetLimits({.Stall = std::chrono::seconds(1)});
                },
                CURLE_OPERATION_TIMEDOUT},
       }) {
    SCOPED_TRACE(c.name);
    lazycurl::Request r(stub.URL("/held"));
    ASSERT_TRUE(r);
    std::string answer;
    r.CollectBody(&answer);
    c.set_up(r, done, stop);
    EXPECT_EQ(r.Perform(), c.want);
  }
}

}  // namespace
