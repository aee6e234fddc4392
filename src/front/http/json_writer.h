// The JSON text of the HTTP answers.
//
// Objects keep their keys in insertion order (nlohmann::ordered_json), null and [] stay
// apart, numbers take their shortest form that reads back to the same value (40, not 40.0;
// 1e+21 and up and below 1e-6 in exponent form), text that is not valid UTF-8 has each bad
// byte replaced by U+FFFD, and "<", ">", "&", U+2028 and U+2029 are written as \u escapes
// unless the caller turns HTML escaping off. The text ends in a newline, like the stream
// encoders that the apps were written against.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace hubwarden::http {

using JSON = nlohmann::ordered_json;

std::string EncodeJSON(const JSON& value, bool escape_html = true);

// The pieces of EncodeJSON's text, appended to `out` (no newline): a whole value or a
// string. For answers written straight from records.
void AppendJSON(std::string& out, const JSON& value, bool escape_html = true);
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);

// The shortest decimal text of v that reads back to v, never in exponent form
// (50.0614, 20, 0.000001).
std::string FormatFloatFixed(double v);

}  // namespace hubwarden::http
