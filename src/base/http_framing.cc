#include "base/http_framing.h"

#include <string>

namespace hubwarden {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsChunked(std::string_view coding) {
  constexpr std::string_view kChunked = "chunked";
  if (coding.size() != kChunked.size()) return false;
  for (size_t i = 0; i < coding.size(); ++i) {
    char c = coding[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kChunked[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view FramingFault(unsigned version,
                              std::span<const std::string_view> transfer_encodings, size_t hosts) {
  if (!transfer_encodings.empty()) {
    // One list across the fields; empty elements are allowed and say nothing.
    std::string_view last;
    bool chunked_before = false;
    for (std::string_view field : transfer_encodings) {
      for (size_t pos = 0; pos <= field.size();) {
        size_t comma = field.find(',', pos);
        if (comma == std::string_view::npos) comma = field.size();
        std::string_view coding = Trim(field.substr(pos, comma - pos));
        coding = Trim(coding.substr(0, coding.find(';')));
        if (!coding.empty()) {
          chunked_before = chunked_before || IsChunked(last);
          last = coding;
        }
        pos = comma + 1;
      }
    }
    if (!IsChunked(last)) return "transfer coding other than chunked last";
    if (chunked_before) return "chunked transfer coding applied twice";
  }
  if (version >= 11 && hosts == 0) return "no Host header";
  if (hosts > 1) return "more than one Host header";
  return {};
}

}  // namespace hubwarden
