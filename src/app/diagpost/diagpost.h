// diagpost: stores its standard input as one named file of an existing gist.
//
//   diagpost -token T -gist ID -name log < text
//
// sends PATCH <base>gists/ID with "Authorization: Bearer T" and
// {"files":{"LOG":{"content":"<text>"}}} (the name upper-cased, invalid UTF-8 replaced by
// U+FFFD). The base is the public GitHub REST API's; the environment variable
// DIAGPOST_API_URL replaces it for tests. The request is bounded (Limits: 30 s to
// connect, 60 s without a byte moving, 10 minutes in all).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hubwarden::diagpost {

inline constexpr const char* kDefaultBaseURL = "https://api.github.com/";
inline constexpr const char* kBaseURLEnv = "DIAGPOST_API_URL";
inline constexpr const char* kUserAgent = "hubwarden-diagpost/1";

// The JSON body of the gist edit.
std::string GistEdit(std::string_view name, std::string_view content);

// How long an edit may take: the connection (name look-up, TCP and TLS), a transfer that
// moves nothing at all, and the whole request. A peer that accepts and never answers ends
// the edit with an error at the first bound it reaches.
struct Limits {
  std::chrono::milliseconds Connect{std::chrono::seconds(30)};
  std::chrono::seconds Stall{60};  // whole seconds (libcurl's unit)
  std::chrono::milliseconds Total{std::chrono::minutes(10)};
};

// Sends the edit; an HTTP error status is an error naming the method, the URL and the
// service's message.
Error EditGist(const std::string& base_url, const std::string& token, const std::string& gist,
               const std::string& name, const std::string& content, const Limits& limits = {});

// The program: options, standard input, the edit; the exit status.
int Main(int argc, char** argv);

}  // namespace hubwarden::diagpost
