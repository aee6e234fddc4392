/*
 * Drives one libcurl easy handle from construction to cleanup. The setters store options on the
 * handle, Perform runs the transfer, and meanwhile libcurl calls the registered callbacks with the
 * pointer stored beside them. Those pointers are kept raw, so the output strings too must live
 * until Perform returns.
 */
#include "lazy/curl/request.h"

#include "base/long_count.h"

namespace lazycurl {

namespace {

// Runs once per received chunk. Returning anything but the full count makes libcurl abort with a
// write error.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t Drop(char*, size_t size, size_t n, void*) { return size * n; }

size_t StatusLine(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  // Other header lines change nothing. "HTTP/1.1 404 Not Found" has its first space at index 8 and
  // yields "404 Not Found"; a later response, as after a redirect, overwrites it.
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    *static_cast<std::string*>(out) = std::string(rest);
  }
  return size * n;
}

int CtxDone(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const hubwarden::Ctx*>(ctx)->Done() ? 1 : 0;
}

int Stopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

}  // namespace

Request::Request(const std::string& url) : curl_(curl_easy_init()) {
  Set(CURLOPT_URL, url.c_str());
  Set(CURLOPT_NOSIGNAL, 1L);
}

Request::~Request() {
  curl_slist_free_all(headers_);
  curl_easy_cleanup(curl_);
}

void Request::AddHeader(const char* line) { headers_ = curl_slist_append(headers_, line); }

void Request::SendBody(std::string_view body) {
  Set(CURLOPT_POSTFIELDS, body.data());
  // The explicit size lets the body hold zero bytes and lack a terminator.
  Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
}

void Request::SetLimits(const Limits& limits) {
  using hubwarden::LongCount;
  if (limits.Connect.count() != 0) Set(CURLOPT_CONNECTTIMEOUT_MS, LongCount(limits.Connect));
  if (limits.Total.count() != 0) Set(CURLOPT_TIMEOUT_MS, LongCount(limits.Total));
  if (limits.Stall.count() != 0) {
    Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    Set(CURLOPT_LOW_SPEED_TIME, LongCount(limits.Stall));
  }
}

void Request::CancelWith(const hubwarden::Ctx& ctx) {
  // Progress reporting is off by default, and libcurl would then never call the function set next.
  Set(CURLOPT_NOPROGRESS, 0L);
  Set(CURLOPT_XFERINFOFUNCTION, CtxDone);
  Set(CURLOPT_XFERINFODATA, &ctx);
}

void Request::CancelWith(const std::atomic<bool>& stop) {
  Set(CURLOPT_NOPROGRESS, 0L);
  Set(CURLOPT_XFERINFOFUNCTION, Stopped);
  Set(CURLOPT_XFERINFODATA, &stop);
}

void Request::CollectBody(std::string* out) {
  Set(CURLOPT_WRITEFUNCTION, Append);
  Set(CURLOPT_WRITEDATA, out);
}

void Request::DiscardBody() { Set(CURLOPT_WRITEFUNCTION, Drop); }

void Request::RecordStatusLine(std::string* out) {
  Set(CURLOPT_HEADERFUNCTION, StatusLine);
  Set(CURLOPT_HEADERDATA, out);
}

CURLcode Request::Perform() {
  // The first append changes the list's head from null, so the list is attached only once it is
  // complete.
  if (headers_ != nullptr) Set(CURLOPT_HTTPHEADER, headers_);
  return curl_easy_perform(curl_);
}

long Request::Status() const {
  long code = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

}  // namespace lazycurl
