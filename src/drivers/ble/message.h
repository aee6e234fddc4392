// The co-processor's side of the BLE line protocol: one JSON object per console line,
// either the response to the last command (type 0, "error") or a request from the phone
// (type 2, "actionId", "data"), and the line reader that cuts the console's bytes into
// lines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "services/driver/driver.h"

namespace hubwarden::ble {

using MessageType = int64_t;
inline constexpr MessageType kResponse = 0;
inline constexpr MessageType kRequest = 2;

using Action = int64_t;
inline constexpr Action kNetworksRequest = 0;
inline constexpr Action kLoginRequest = 1;

// The "data" of a login request. `mode` is the phone's encryption: 0 open, 1 WEP, 2 WPA2
// personal.
struct LoginRequest {
  std::string SSID;
  std::string Key;
  int64_t Encryption = 0;
};

// The "data" of a networks request: any object, its content ignored.
struct NetworksRequest {};

struct Message {
  MessageType Type = kResponse;
  std::optional<int64_t> ErrorCode;  // "error"
  std::optional<Action> ActionID;    // "actionId"
  std::optional<std::string> Data;   // "data", its JSON text undecoded

  // None when "error" is absent or 0, else "error: <code>".
  Error Err() const;
  // The "actionId", 0 when absent.
  Action GetAction() const { return ActionID.value_or(kNetworksRequest); }
  // Decodes "data" into the target; absent data is success and leaves it as it was.
  Error UnmarshalData(LoginRequest& target) const;
  Error UnmarshalData(NetworksRequest& target) const;
};

// Reads lines from a byte source in chunks of up to 4096 bytes; a longer line is still
// read whole.
class LineReader {
 public:
  using Source = std::function<Result<size_t>(std::span<char>)>;
  explicit LineReader(Source source) : source_(std::move(source)) {}
  // The next line with its "\n"; the source's error (ErrEOF at its end).
  Result<std::string> ReadLine();

 private:
  Source source_;
  std::string buffered_;
};

// Decodes `line` (surrounding white space removed, not empty) as a message:
// "unmarshal: ...", "error field is missing", "actionId field is missing",
// "unsupported message type: N".
Error DecodeLine(std::string_view line, Message& message);

// The next message from `reader`, empty lines skipped; "read bytes: ..." when reading fails.
Error Decode(LineReader& reader, Message& message);

// The Wi-Fi encryption of the driver for the phone's mode (0, 1, 2 to 1, 2, 3);
// "unsupported wifi encryption: N" for another.
Result<driver::WiFiEncryption> EncryptionFor(int64_t mode);

// Why a network name cannot go on a command line to the co-processor's shell: "spaces"
// for a space (the line's word separator), "unsafe characters" for a control character or
// a character the shell would interpret; empty when the name is safe.
std::string_view UnsafeNameReason(std::string_view ssid);

// The name as it may be logged: control characters and backslashes escaped (\xNN, \\).
std::string PrintableName(std::string_view ssid);

}  // namespace hubwarden::ble
