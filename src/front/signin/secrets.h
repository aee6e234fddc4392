// The settings of "-http-secrets" that the sign-in reads: the OAuth clients' secrets and
// what the phone apps' client may do (oauth.h).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace hubwarden::signin {

// Settings that the program carries no value for: the two clients' secrets and the postman
// client's redirect domain; and what the phone apps' client "mobile" may do besides its
// built-in rules.
struct Secrets {
  std::string PostmanSecret;
  std::string PostmanDomain;
  std::string MobileSecret;
  std::vector<std::string> UnknownKeys;  // keys of the file that none of the above reads
  // Exact redirect addresses "mobile" may use besides loopback and private-use schemes.
  std::vector<std::string> MobileRedirects;
  // An authorization-code request of "mobile" without a PKCE challenge is served (old apps).
  bool MobilePKCEOptional = false;
};

// Reads the TOML file of "-http-secrets": keys "postman_secret", "postman_domain",
// "mobile_secret" (strings), "mobile_redirects" (a list of absolute addresses without
// fragment), "mobile_pkce_optional" (a boolean), each optional; any other key is listed in
// `unknown_keys` (the caller warns of it). "initial_password", the one starting password that
// older versions gave every user made through the API, is still read (a string, or the file
// is refused) and not used: each such user now gets a password of its own. Refused when
// group or others may read the file.
Result<Secrets> LoadSecrets(const std::string& path);

}  // namespace hubwarden::signin
