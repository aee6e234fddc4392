/*
 * Turns console bytes into typed messages. LineReader cuts a byte source at newlines, Decode trims
 * each line and skips blank ones, and DecodeLine parses the JSON and checks that the field its
 * message type needs is present. The "data" value stays JSON text until a handler calls
 * UnmarshalData for the shape it expects, so a bad payload fails one request and not the reading
 * of the stream. The remaining functions map the phone's encryption mode and check or escape
 * network names.
 */
#include "drivers/ble/message.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/io.h"
#include "util/jsondepth/jsondepth.h"

namespace hubwarden::ble {
namespace {

using nlohmann::json;

// The JSON type's name as a decoding error gives it.
std::string_view KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// An integer field of `object`: absent or null leaves `out` empty; anything but a whole
// number within 64 bits fails.
Error IntegerField(const json& object, const char* key, std::optional<int64_t>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  // is_number_integer() is true for unsigned values too, and the parser stores literals without a
  // minus sign as unsigned, so -5 is taken here and 5 by the next branch.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return {};
  }
  // 9223372036854775807 still fits; one more is refused instead of wrapping to a negative number.
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return {};
  }
  // A number such as 1.5 is shown by value; of other kinds only the name appears, so a string's
  // content stays out of the error text.
  std::string shown = it->is_number() ? it->dump() : std::string(KindName(*it));
  return Errorf("cannot decode {} into the integer field \"{}\"", shown, key);
}

Error TextField(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Errorf("cannot decode {} into the text field \"{}\"", KindName(*it), key);
  }
  out = it->get<std::string>();
  return {};
}

// A line of the co-processor, at most jsondepth::kMaxDepth levels deep (its "data" is
// written out again by dump(), which recurses).
Result<json> Parse(std::string_view text) {
  bool too_deep = false;
  json j = jsondepth::Parse<json>(text, jsondepth::kMaxDepth, &too_deep);
  if (too_deep) return Fail(Errorf("JSON nested more than {} levels", jsondepth::kMaxDepth));
  if (!j.is_discarded()) return j;
  // A discarded result carries no reason, so the text is parsed a second time, now with
  // exceptions, only to obtain one.
  try {
    [[maybe_unused]] json parsed = json::parse(text);  // throws with the parser's own message
  } catch (const json::exception& e) {
    return Fail(Error(e.what()));
  }
  return Fail(Error("malformed JSON"));
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Error Message::Err() const {
  if (!ErrorCode || *ErrorCode == 0) return {};
  return Errorf("error: {}", *ErrorCode);
}

// The text fields are written straight into the target, so a failure in a later field leaves
// earlier ones set: {"ssid":"Home","mode":"x"} fails with SSID already "Home". An absent or null
// field keeps the target's value.
Error Message::UnmarshalData(LoginRequest& target) const {
  if (!Data) return {};
  auto v = Parse(*Data);
  if (!v) return v.error();
  if (v->is_null()) return {};
  if (!v->is_object()) return Errorf("cannot decode {} into a login request", KindName(*v));
  std::optional<int64_t> mode;
  if (Error err = TextField(*v, "ssid", target.SSID)) return err;
  if (Error err = TextField(*v, "pass", target.Key)) return err;
  if (Error err = IntegerField(*v, "mode", mode)) return err;
  if (mode) target.Encryption = *mode;
  return {};
}

Error Message::UnmarshalData(NetworksRequest&) const {
  if (!Data) return {};
  auto v = Parse(*Data);
  if (!v) return v.error();
  if (!v->is_null() && !v->is_object()) {
    return Errorf("cannot decode {} into a networks request", KindName(*v));
  }
  return {};
}

Result<std::string> LineReader::ReadLine() {
  size_t scanned = 0;
  for (;;) {
    // Bytes before `scanned` are known to hold no newline, so a line that arrives in many chunks
    // is not searched from its start each time.
    size_t nl = buffered_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl + 1);
      // What follows the newline is kept for the next call: from "ab\ncd" the caller gets "ab\n"
      // and "cd" stays buffered.
      buffered_.erase(0, nl + 1);
      return line;
    }
    scanned = buffered_.size();
    char chunk[4096];
    auto n = source_(std::span<char>(chunk, sizeof chunk));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(ErrEOF);
    buffered_.append(chunk, *n);
  }
}

Error DecodeLine(std::string_view line, Message& message) {
  auto v = Parse(line);
  if (!v) return Wrap(v.error(), "unmarshal");
  // Clears what a reused object held before. A line that does not parse returns above and leaves
  // the object untouched.
  message = Message{};
  // The line `null` keeps the defaults, a response without an error code, and so fails below with
  // "error field is missing".
  if (!v->is_null()) {
    if (!v->is_object()) {
      return Wrap(Errorf("cannot decode {} into a message", KindName(*v)), "unmarshal");
    }
    std::optional<int64_t> type;
    if (Error err = IntegerField(*v, "type", type)) return Wrap(err, "unmarshal");
    if (Error err = IntegerField(*v, "error", message.ErrorCode)) return Wrap(err, "unmarshal");
    if (Error err = IntegerField(*v, "actionId", message.ActionID)) return Wrap(err, "unmarshal");
    if (type) message.Type = *type;
    if (auto it = v->find("data"); it != v->end() && !it->is_null()) message.Data = it->dump();
  }
  // An absent "type" counts as 0, so {"error":0} alone is a valid, successful response.
  switch (message.Type) {
    case kResponse:
      if (!message.ErrorCode) return Error("error field is missing");
      return {};
    case kRequest:
      if (!message.ActionID) return Error("actionId field is missing");
      return {};
    default:
      return Errorf("unsupported message type: {}", message.Type);
  }
}

Error Decode(LineReader& reader, Message& message) {
  for (;;) {
    auto line = reader.ReadLine();
    if (!line) return Wrap(line.error(), "read bytes");
    // `text` points into `*line`, which must stay alive until DecodeLine returns.
    std::string_view text = Trim(*line);
    if (text.empty()) continue;
    return DecodeLine(text, message);
  }
}

Result<driver::WiFiEncryption> EncryptionFor(int64_t mode) {
  switch (mode) {
    case 0:
      return driver::kWiFiNone;
    case 1:
      return driver::kWiFiWEP;
    case 2:
      return driver::kWiFiWPA2PSK;
    default:
      return Fail(Errorf("unsupported wifi encryption: {}", mode));
  }
}

std::string_view UnsafeNameReason(std::string_view ssid) {
  // What a POSIX shell reads as other than a plain word character: separators, quotes,
  // escapes, expansions, redirections, command lists, globs and comments.
  static constexpr std::string_view kShell = ";|&$`<>()'\"\\*?[]{}~#!^";
  std::string_view reason;
  for (unsigned char c : ssid) {
    // A space ends the search at once and so wins over an unsafe character seen earlier: "a;b c"
    // gives "spaces", "a;b" gives "unsafe characters". The loop variable is unsigned so that UTF-8
    // bytes from 0x80 up are not taken for control characters.
    if (c == ' ') return "spaces";
    if (c < 0x20 || c == 0x7F || kShell.find(static_cast<char>(c)) != std::string_view::npos) {
      reason = "unsafe characters";
    }
  }
  return reason;
}

std::string PrintableName(std::string_view ssid) {
  std::string out;
  for (unsigned char c : ssid) {
    // Doubling the backslash keeps the output unambiguous: a newline prints as \x0a, a name that
    // spells out those four characters as \\x0a.
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace hubwarden::ble
