#include "lazy/curl/lazycurl.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/http_stub.h"

namespace {

using hubwarden::testing::HttpRequest;
using hubwarden::testing::HttpStub;

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request exercises every kind of option argument (long, pointer, function pointer,
// curl_off_t) and of information (long, string, off_t) through the forwarding entry points.
TEST(LazyCurl, ForwardsEveryArgumentKind) {
  HttpStub stub([](const HttpRequest& r) {
    return HttpStub::Response(
        201, "Created", r.method + " " + r.target + " " + r.body + " " + r.headers.at("x-probe"));
  });
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK) << lazycurl::Library().LoadError();
  CURL* c = curl_easy_init();
  ASSERT_NE(c, nullptr);
  std::string body;
  const std::string payload = "abcdef";
  curl_slist* headers = curl_slist_append(nullptr, "X-Probe: yes");
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_URL, stub.URL("/p?q=1").c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data()), CURLE_OK);
  // Only the first four bytes: a wrong curl_off_t on the way would send another length.
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(4)), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_WRITEDATA, &body), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  EXPECT_EQ(body, "POST /p?q=1 abcd yes");

  long code = 0;
  char* type = nullptr;
  curl_off_t size = 0;
  EXPECT_EQ(curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &type), CURLE_OK);
  EXPECT_EQ(curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
  EXPECT_EQ(code, 201);
  EXPECT_EQ(std::string(type), stub.URL("/p?q=1"));
  EXPECT_EQ(size, static_cast<curl_off_t>(body.size()));
  // An unknown option comes back as libcurl's own answer.
  EXPECT_EQ(curl_easy_setopt(c, static_cast<CURLoption>(9999), 1L), CURLE_UNKNOWN_OPTION);
  EXPECT_STREQ(curl_easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
}

TEST(LazyCurl, UrlParts) {
  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "https://k@sentry.example:8443/api/7", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "sentry.example");
  curl_free(host);
  EXPECT_NE(curl_url_set(u, CURLUPART_PORT, "not-a-port", 0), CURLUE_OK);
  curl_url_cleanup(u);
}

// Without the library every entry point fails the way callers already handle, and says why.
// Run in a fresh process (the library is opened once per process).
TEST(LazyCurlDeathTest, MissingLibraryFailsEveryCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        lazycurl::Library().SetLibraryForTesting("libcurl-absent.so.0");
        bool ok = !lazycurl::Library().Load() &&
                  curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_FAILED_INIT &&
                  curl_easy_init() == nullptr && curl_url() == nullptr &&
                  curl_slist_append(nullptr, "a: b") == nullptr &&
                  curl_easy_perform(nullptr) == CURLE_FAILED_INIT &&
                  std::string(curl_easy_strerror(CURLE_OK)) == "libcurl could not be loaded" &&
                  lazycurl::Library().LoadError().find("libcurl-absent.so.0") != std::string::npos;
        curl_easy_cleanup(nullptr);
        curl_slist_free_all(nullptr);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
