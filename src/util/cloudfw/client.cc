#include "util/cloudfw/client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/cond_var.h"
#include "base/errno_error.h"
#include "base/mutex.h"
#include "base/text.h"
#include "lazy/curl/request.h"
#include "util/jsondepth/jsondepth.h"

namespace hubwarden::cloud::firmware {

namespace {

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

struct Once {
  Once() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
void Init() { static Once once; }

// The status line after the protocol ("404 Not Found").
struct Response {
  long code = 0;
  std::string status;
};

// Redirects a firmware request follows (the service may hand the image to another host):
// at most kMaxRedirects, to HTTPS only, or to HTTP as well for a service reached over plain
// HTTP; never to another protocol, and never from HTTPS down to HTTP. Credentials stay with
// their host (libcurl's default).
constexpr long kMaxRedirects = 5;

// A request for `url` that follows redirects as above, records the status line into `*resp`
// and ends when `ctx` is done.
std::unique_ptr<lazycurl::Request> NewRequest(const std::string& url, Response* resp,
                                              const Limits& limits, const Ctx& ctx) {
  Init();
  auto r = std::make_unique<lazycurl::Request>(url);
  r->Set(CURLOPT_SSL_VERIFYPEER, 1L);
  r->Set(CURLOPT_SSL_VERIFYHOST, 2L);
  r->Set(CURLOPT_FOLLOWLOCATION, 1L);
  r->Set(CURLOPT_MAXREDIRS, kMaxRedirects);
  const bool https = AsciiLower(url.substr(0, 8)) == "https://";
  const char* protocols = https ? "https" : "http,https";
  r->Set(CURLOPT_PROTOCOLS_STR, protocols);
  r->Set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  r->RecordStatusLine(&resp->status);
  r->CancelWith(ctx);
  r->SetLimits({.Connect = limits.Connect, .Stall = limits.Stall});
  return r;
}

Error TransferError(CURLcode rc, const Ctx& ctx, const std::string& method,
                    const std::string& url) {
  // Error texts reach logs and error tracking: never the URL's password.
  const std::string shown = Quote(MaskPassword(url));
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done())
    return Wrapf(ctx.Err(), "{} {}", method, shown);
  return Errorf("{} {}: {}", method, shown, curl_easy_strerror(rc));
}

std::string StatusText(const Response& r) {
  if (!r.status.empty()) return r.status;
  return fmt::format("{}", r.code);
}

// The body of a GET as a stream: a thread runs the transfer and writes into one end of a
// socket pair, the reader reads the other; closing the reader aborts the transfer.
class BodyStream : public ReadCloser {
 public:
  // `request` ends when `ctx` (kept here) is done.
  BodyStream(const Ctx& ctx, const Limits& limits, const std::string& url)
      : ctx_(ctx), resp_(new Response()), request_(NewRequest(url, resp_, limits, ctx_)) {}
  ~BodyStream() override { (void)Close(); }

  // Starts the transfer and waits for the status; the error when it is not 200.
  Error Begin(const std::string& url) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return ErrnoError("socketpair", errno);
    }
    read_fd_ = sv[0];
    write_fd_ = sv[1];
    request_->Set(CURLOPT_WRITEFUNCTION, &BodyStream::OnData);
    request_->Set(CURLOPT_WRITEDATA, this);
    thread_ = std::thread([this, url] {
      CURLcode rc = request_->Perform();
      long code = request_->Status();
      MutexLock lock(mu_);
      if (rc != CURLE_OK && !aborted_by_reader_) result_ = TransferError(rc, ctx_, "Get", url);
      resp_->code = code;
      if (!status_known_) {
        status_known_ = true;
        cv_.notify_all();
      }
      ::shutdown(write_fd_, SHUT_WR);
    });
    MutexLock lock(mu_);
    cv_.wait(lock.Native(), [this] {
      mu_.AssertHeld();
      return status_known_;
    });
    if (resp_->code != 0 && resp_->code != 200) return Error(StatusText(*resp_));
    if (result_) return result_;
    return {};
  }

  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::recv(read_fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(ErrnoError("read", errno));
      // End of the body: a failed transfer (cut connection, cancelled context) is an error.
      if (thread_.joinable()) thread_.join();
      MutexLock lock(mu_);
      if (result_) return Fail(result_);
      return size_t{0};
    }
  }

  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    {
      MutexLock lock(mu_);
      aborted_by_reader_ = true;
    }
    if (read_fd_ >= 0) ::shutdown(read_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
    request_.reset();
    delete resp_;
    return {};
  }

 private:
  static size_t OnData(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<BodyStream*>(user);
    {
      MutexLock lock(self->mu_);
      if (!self->status_known_) {
        self->resp_->code = self->request_->Status();
        self->status_known_ = true;
        self->cv_.notify_all();
        if (self->resp_->code != 200) return 0;  // the caller closes; no body wanted
      }
    }
    size_t total = size * n, off = 0;
    while (off < total) {
      ssize_t w = ::send(self->write_fd_, data + off, total - off, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        return 0;  // the reader has gone: abort
      }
      off += static_cast<size_t>(w);
    }
    return total;
  }

  Ctx ctx_;
  Response* resp_;
  std::unique_ptr<lazycurl::Request> request_;
  int read_fd_ = -1, write_fd_ = -1;
  std::thread thread_;
  Mutex mu_;
  CondVar cv_;
  bool status_known_ ABSL_GUARDED_BY(mu_) = false;
  bool aborted_by_reader_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ = false;  // the reader's own
  Error result_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

std::string Client::Address(const std::string& path,
                            std::vector<std::pair<std::string, std::string>> query) const {
  URL u = BaseURL;
  u.Path = path;
  u.RawPath.clear();
  u.Fragment.clear();
  u.RawFragment.clear();
  u.ForceQuery = false;
  std::sort(query.begin(), query.end());
  std::string q;
  for (const auto& [k, v] : query) {
    if (!q.empty()) q += '&';
    q += QueryEscape(k) + "=" + QueryEscape(v);
  }
  u.RawQuery = q;
  return u.String();
}

Result<std::string> Client::LatestVersion(const Ctx& ctx) {
  std::string url = Address("/gateways/firmware/version", {{"gatewayKind", kGatewayKind}});
  Response resp;
  std::string body;
  auto r = NewRequest(url, &resp, limits_, ctx);
  r->CollectBody(&body);
  CURLcode rc = r->Perform();
  resp.code = r->Status();
  if (rc != CURLE_OK) return Fail(TransferError(rc, ctx, "Get", url));
  if (resp.code != 200) return Fail(Error(StatusText(resp)));
  bool too_deep = false;
  auto j = jsondepth::Parse<nlohmann::json>(body, jsondepth::kMaxDepth, &too_deep);
  if (too_deep) return Fail(Errorf("json: nested more than {} levels", jsondepth::kMaxDepth));
  try {
    if (j.is_discarded()) j = nlohmann::json::parse(body);  // throws with the parser's message
    if (!j.is_string()) {
      return Fail(Errorf("json: cannot unmarshal {} into Go value of type string", j.type_name()));
    }
    return j.get<std::string>();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<std::pair<std::unique_ptr<ReadCloser>, int64_t>> Client::DownloadFirmware(
    const Ctx& ctx, const std::string& version) {
  std::string url =
      Address("/gateways/firmware/download", {{"gatewayKind", kGatewayKind}, {"version", version}});
  int64_t size = -1;
  {
    Response resp;
    auto r = NewRequest(url, &resp, limits_, ctx);
    r->Set(CURLOPT_NOBODY, 1L);
    CURLcode rc = r->Perform();
    resp.code = r->Status();
    curl_off_t len = -1;
    curl_easy_getinfo(r->Handle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (rc != CURLE_OK) return Fail(TransferError(rc, ctx, "Head", url));
    if (resp.code != 200) return Fail(Error(StatusText(resp)));
    size = len;
  }
  auto stream = std::make_unique<BodyStream>(ctx, limits_, url);
  if (Error err = stream->Begin(url)) return Fail(err);
  return std::make_pair(std::unique_ptr<ReadCloser>(std::move(stream)), size);
}

}  // namespace hubwarden::cloud::firmware
