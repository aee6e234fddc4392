// The Host names a browser-facing server answers, and the same-origin check of a form post.
#include "base/host_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hubwarden {
namespace {

TEST(HostNames, AllowedHosts) {
  const std::vector<std::string> names = {"hub", "hub.local.", "box.lan"};
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"", true},  // no Host at all: no browser
      {"127.0.0.1", true},
      {"192.168.1.20:8080", true},
      {"[::1]", true},
      {"[fe80::1]:443", true},
      {"localhost", true},
      {"LocalHost:3333", true},
      {"hub", true},
      {"HUB.local", true},
      {"hub.local.:8080", true},
      {"box.lan:80", true},
      {"evil.example:8080", false},
      {"hub.evil.example", false},
      {"evilhub", false},
      {"127.0.0.1.nip.example", false},
      {"::1", false},          // IPv6 without brackets is no Host
      {"[127.0.0.1]", false},  // brackets hold IPv6 only
      {"[::1]x", false},
      {"[::1", false},
      {"hub:", false},
      {"hub:8x", false},
      {"hub:123456", false},
      {":8080", false},
      {".", false},
      {"localhost.evil.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HostAllowed(c.host, names), c.allowed) << c.host;
  EXPECT_FALSE(HostAllowed("hub", {}));
}

TEST(HostNames, SameOrigin) {
  struct Case {
    const char* host;
    const char* origin;
    const char* referer;
    bool same;
  } cases[] = {
      {"192.168.1.20:8080", "", "", true},  // the app: no Origin, no Referer
      {"192.168.1.20:8080", "http://192.168.1.20:8080", "", true},
      {"Hub.local:8080", "http://hub.LOCAL:8080", "http://hub.local:8080/login?x=1", true},
      {"hub", "https://hub", "", true},
      {"192.168.1.20:8080", "http://evil.example", "", false},
      {"192.168.1.20:8080", "http://192.168.1.20:8081", "", false},  // another port
      {"192.168.1.20:8080", "", "http://evil.example/page", false},
      {"192.168.1.20:8080", "http://192.168.1.20:8080", "http://evil.example/", false},
      {"192.168.1.20:8080", "null", "", false},  // a sandboxed page or a file
      {"192.168.1.20:8080", "http://user@192.168.1.20:8080", "", true},
      {"", "http://evil.example", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameOrigin(c.host, c.origin, c.referer), c.same)
        << c.host << " " << c.origin << " " << c.referer;
  }
  EXPECT_EQ(URLHostPort("HTTP://A.b:81/x?y#z"), "a.b:81");
  EXPECT_EQ(URLHostPort("null"), "");
}

}  // namespace
}  // namespace hubwarden
