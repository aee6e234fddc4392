// logfmt encoding of one record: key=value pairs separated by one space.
//
// A value is written bare unless it holds a space, a control character, '=', '"' or bytes
// that are not UTF-8; then it is written in double quotes with \\ \" \n \r \t escaped,
// other control bytes as \u00XX and invalid UTF-8 as \ufffd. The empty value is written as
// nothing ("key="); a null value as null and the text "null" as "null" in quotes, so the
// two stay apart. A key must be written bare: each character of a key that would need
// quotes (a space, a control character, '=', '"', a byte that is not UTF-8) is written as
// '_', and the empty key as "_", so that the pair stays in the record and the record stays
// logfmt ("response error" is written as response_error).
#pragma once

#include <string>
#include <string_view>

namespace hubwarden::log {

// True when `key` can be written as a logfmt key as it is.
bool ValidKey(std::string_view key);
// Appends `key` in logfmt key form to `out` (as it is when valid, else mended as above).
void AppendKey(std::string& out, std::string_view key);
// Appends `value` in logfmt value form to `out`.
void AppendValue(std::string& out, std::string_view value, bool null = false);

}  // namespace hubwarden::log
