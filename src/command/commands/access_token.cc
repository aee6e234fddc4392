// Personal access tokens: "v1-" and the padded URL-safe Base64 of SHA-256 over the
// gateway's hardware address and 64 bytes of the system's random source.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <string>

#include "base/base64.h"
#include "base/hex.h"
#include "command/commands/handler.h"

namespace hubwarden::commands {

namespace {

Error BadMAC(std::string_view text) { return Errorf("address {}: invalid MAC address", text); }

// The hexadecimal digits of `s` when it is groups of `group` digits joined by `sep` into
// 6, 8 or 20 bytes.
Result<std::string> Grouped(std::string_view s, size_t group, char sep) {
  if ((s.size() + 1) % (group + 1) != 0) return Fail(BadMAC(s));
  size_t groups = (s.size() + 1) / (group + 1), bytes = groups * group / 2;
  if (bytes != 6 && bytes != 8 && bytes != 20) return Fail(BadMAC(s));
  std::string digits;
  for (size_t g = 0; g < groups; ++g) {
    size_t at = g * (group + 1);
    if (g + 1 < groups && s[at + group] != sep) return Fail(BadMAC(s));
    digits.append(s.substr(at, group));
  }
  auto out = DecodeHex(digits);
  if (!out) return Fail(BadMAC(s));
  return *out;
}

}  // namespace

Result<std::string> ParseMAC(std::string_view s) {
  if (s.size() < 14) return Fail(BadMAC(s));
  if (s[2] == ':' || s[2] == '-') return Grouped(s, 2, s[2]);
  if (s[4] == '.') return Grouped(s, 4, '.');
  return Fail(BadMAC(s));
}

Result<std::string> GatewayCommands::CreateAccessToken() const {
  auto gw = Context ? Context->Gateway() : nullptr;
  if (!gw || !gw->Metadata || !gw->Metadata->Gateway) {
    return Fail(Error::WithCode("Bad Request", ErrorCode{CodeDomain::kHTTP, 400}));
  }
  auto mac = ParseMAC(gw->Metadata->Gateway->Mac);
  if (!mac) return Fail(mac.error());
  unsigned char random[64];
  if (RAND_bytes(random, sizeof random) != 1) return Fail(Error("crypto/rand: read failed"));
  std::string input = *mac;
  input.append(reinterpret_cast<const char*>(random), sizeof random);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int digest_len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1) {
    return Fail(Error("sha256: digest failed"));
  }
  std::string text = Base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return "v1-" + text;
}

}  // namespace hubwarden::commands
