// The build's own version record and the board's firmware version file.
#pragma once

#include <optional>
#include <string>

namespace hubwarden::versioninfo {

// The program's own version.
inline constexpr const char* kVersion = "10.3.2";

struct BuildInfo {
  std::string Version;           // kVersion
  std::string FirmwareVersion;   // the firmware version file, trimmed; "" when unreadable
  std::string ToolchainVersion;  // the compiler that built the program
  std::string Revision;          // source revision, "" when the build recorded none
  std::string Time;              // the revision's time (RFC 3339, UTC)
  std::string Modified;          // "true" / "false" / ""
};

// The firmware version file ("/VERSION"; settable for tests).
void SetVersionFile(std::string path);
std::string VersionFile();

// The file's content without surrounding white space; none when it cannot be read. Read
// anew at every call.
std::optional<std::string> ReadFirmwareVersion();
BuildInfo ReadBuildInfo();

}  // namespace hubwarden::versioninfo
