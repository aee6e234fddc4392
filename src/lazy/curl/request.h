// One HTTP transfer over libcurl's easy interface, set up the way our clients share: an
// easy handle that never raises signals, its request headers, a body sent from the caller's
// bytes, time limits, cancellation, and the answer's status. An option only one caller needs
// is set on Handle(). Links against libcurl or, in the lean build, `lazycurl`.
//
//   lazycurl::Request r(url);
//   if (!r) return Error("cannot create request");
//   r.AddHeader("Content-Type: application/json");
//   r.SendBody(body);
//   r.SetLimits({.Connect = 5s, .Total = 30s});
//   r.CancelWith(ctx);
//   std::string answer;
//   r.CollectBody(&answer);
//   if (CURLcode rc = r.Perform(); rc != CURLE_OK) ...
//   long status = r.Status();
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "base/ctx.h"

namespace lazycurl {

// A transfer's time limits; a zero one is not set (libcurl's default stays).
struct Limits {
  std::chrono::milliseconds Connect{0};  // to connect
  std::chrono::milliseconds Total{0};    // for the whole transfer
  std::chrono::seconds Stall{0};         // below one byte a second this long: the peer stopped
};

class Request {
 public:
  // A handle for `url` with CURLOPT_NOSIGNAL. When libcurl cannot make one the request is
  // false and its calls fail as libcurl's calls on a null handle do.
  explicit Request(const std::string& url);
  ~Request();  // frees the handle and the header list
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  explicit operator bool() const { return curl_ != nullptr; }
  CURL* Handle() const { return curl_; }
  template <typename T>
  void Set(CURLoption option, T value) {
    curl_easy_setopt(curl_, option, value);
  }

  // A header line ("Content-Type: application/json") sent by Perform.
  void AddHeader(const char* line);
  // POST (or CURLOPT_CUSTOMREQUEST's method) of `body`, not copied: it must outlive Perform.
  void SendBody(std::string_view body);
  void SetLimits(const Limits& limits);
  // Ends the transfer (CURLE_ABORTED_BY_CALLBACK) once `ctx` is done or `*stop` is true;
  // either must outlive Perform.
  void CancelWith(const hubwarden::Ctx& ctx);
  void CancelWith(const std::atomic<bool>& stop);
  // The answer's body appended to `*out`, or dropped (libcurl's default writes it to stdout).
  void CollectBody(std::string* out);
  void DiscardBody();
  // The last status line after its protocol ("404 Not Found") into `*out`.
  void RecordStatusLine(std::string* out);

  CURLcode Perform();
  // The answer's status code; 0 before an answer.
  long Status() const;

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

}  // namespace lazycurl
