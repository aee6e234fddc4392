#include "base/http_framing.h"

#include <string>

#include "base/text.h"

namespace hubwarden {

namespace {

bool IsChunked(std::string_view coding) { return EqualFoldAscii(coding, "chunked"); }

}  // namespace

std::string_view FramingFault(unsigned version,
                              std::span<const std::string_view> transfer_encodings, size_t hosts) {
  if (!transfer_encodings.empty()) {
    // One list across the fields; empty elements are allowed and say nothing.
    std::string_view last;
    bool chunked_before = false;
    for (std::string_view field : transfer_encodings) {
      for (std::string_view element : Split(field, ',')) {
        std::string_view coding = TrimBlanks(element.substr(0, element.find(';')));
        if (!coding.empty()) {
          chunked_before = chunked_before || IsChunked(last);
          last = coding;
        }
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
