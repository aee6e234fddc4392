// Personal access tokens: "v1-" and the padded URL-safe Base64 of SHA-256 over the
// gateway's hardware address and 64 bytes of the system's random source.
#include <openssl/rand.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <string>

#include "base/base64.h"
#include "commands/handler.h"

namespace hubwarden::commands {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; the caller must test the sign before
// shifting the result into a byte.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error BadMAC(std::string_view text) { return Errorf("address {}: invalid MAC address", text); }

}  // namespace

// Returns the raw address bytes, not text. The length test comes first because it makes reading
// s[2] and s[4] safe; 14 is the shortest accepted form, three dotted groups.
Result<std::string> ParseMAC(std::string_view s) {
  std::string out;
  if (s.size() < 14) return Fail(BadMAC(s));
  if (s[2] == ':' || s[2] == '-') {
    // xx:xx:xx:xx:xx:xx (6, 8 or 20 pairs).
    if ((s.size() + 1) % 3 != 0) return Fail(BadMAC(s));
    // Each pair but the last carries a separator, so one is added: 17 characters give 18 / 3 = 6
    // bytes.
    size_t n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return Fail(BadMAC(s));
    for (size_t i = 0; i < n; ++i) {
      size_t p = i * 3;
      int hi = HexDigit(s[p]), lo = HexDigit(s[p + 1]);
      if (hi < 0 || lo < 0) return Fail(BadMAC(s));
      // Every separator must equal the first, so a mix of ':' and '-' fails.
      if (i + 1 < n && s[p + 2] != s[2]) return Fail(BadMAC(s));
      out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
  }
  if (s[4] == '.') {
    // xxxx.xxxx.xxxx (3, 4 or 10 groups).
    if ((s.size() + 1) % 5 != 0) return Fail(BadMAC(s));
    // Each group of four digits is two bytes: 14 characters give 15 / 5 * 2 = 6.
    size_t n = (s.size() + 1) / 5 * 2;
    if (n != 6 && n != 8 && n != 20) return Fail(BadMAC(s));
    for (size_t g = 0; g < n / 2; ++g) {
      size_t p = g * 5;
      for (size_t k = 0; k < 4; k += 2) {
        int hi = HexDigit(s[p + k]), lo = HexDigit(s[p + k + 1]);
        if (hi < 0 || lo < 0) return Fail(BadMAC(s));
        out.push_back(static_cast<char>(hi << 4 | lo));
      }
      if (g + 1 < n / 2 && s[p + 4] != '.') return Fail(BadMAC(s));
    }
    return out;
  }
  return Fail(BadMAC(s));
}

// Fails with code 400 while the gateway's own record is not known; address, random source and
// digest failures are returned too.
Result<std::string> Handler::CreateAccessToken() const {
  auto gw = Context ? Context->Gateway() : nullptr;
  if (!gw || !gw->Metadata || !gw->Metadata->Gateway) {
    return Fail(Error::WithCode("Bad Request", ErrorCode{CodeDomain::kHTTP, 400}));
  }
  auto mac = ParseMAC(gw->Metadata->Gateway->Mac);
  if (!mac) return Fail(mac.error());
  unsigned char random[64];
  if (RAND_bytes(random, sizeof random) != 1) return Fail(Error("crypto/rand: read failed"));
  std::string input = *mac;
  // The length is passed explicitly because random bytes may include zeros: a 6-byte address makes
  // 70 bytes of input.
  input.append(reinterpret_cast<const char*>(random), sizeof random);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int digest_len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1) {
    return Fail(Error("sha256: digest failed"));
  }
  std::string text = Base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  // Only these two characters differ in the URL-safe alphabet; '=' padding stays.
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return "v1-" + text;
}

}  // namespace hubwarden::commands
