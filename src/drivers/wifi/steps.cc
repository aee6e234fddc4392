/*
 * Turns the settings of a Wi-Fi connect into runs of the router's command-line tools. The wireless
 * and network objects each keep one error across their steps, and each Configure fills a
 * short-lived UCI batch whose commit result becomes that error. Call an object's reload last,
 * since it is the step that hands back what went wrong before it.
 */
#include "drivers/wifi/steps.h"

#include <cerrno>
#include <cstdio>

#include "base/errno_error.h"
#include "util/exec/exec.h"

namespace hubwarden::wifi {

std::string_view EncryptionText(driver::WiFiEncryption encryption) {
  switch (encryption) {
    case driver::kWiFiNone:
      return "none";
    case driver::kWiFiWEP:
      return "wep";
    case driver::kWiFiWPA2PSK:
      return "psk2+tkip+ccmp";
    default:
      return "";
  }
}

void UCI::Set(std::string_view option, std::string_view value) {
  if (err_) return;
  // With file wireless, option @wifi-iface[0].mode and value sta, the argument is
  // wireless.@wifi-iface[0].mode=sta.
  std::string arg = file_;
  arg += '.';
  arg += option;
  arg += '=';
  arg += value;
  err_ = exec::Run(ctx_, "uci", {"set", arg});
}

Error UCI::Commit() {
  if (err_) return err_;
  return exec::Run(ctx_, "uci", {"commit", file_});
}

void Wireless::Down(std::string_view iface) {
  if (err_) return;
  err_ = exec::Run(ctx_, "ifconfig", {std::string(iface), "down"});
}

void Wireless::Reset() {
  if (err_) return;
  // A file that is already gone is no failure, because the next command writes a new one.
  if (std::remove(file_.c_str()) != 0 && errno != ENOENT) {
    err_ = ErrnoError("remove " + file_, errno);
    return;
  }
  err_ = exec::Run(ctx_, "wifi", {"config"});
}

void Wireless::Configure(std::string_view ssid, std::string_view key,
                         driver::WiFiEncryption encryption) {
  if (err_) return;
  std::string_view text = EncryptionText(encryption);
  // Checked before the first Set, so a refused encryption leaves the uci options as they were.
  if (text.empty()) {
    err_ = Errorf("unsupported encryption: {}", encryption);
    return;
  }
  UCI uci(ctx_, "wireless");
  uci.Set("@wifi-device[0].disabled", "0");
  uci.Set("@wifi-iface[0].network", "wlan");
  uci.Set("@wifi-iface[0].mode", "sta");
  uci.Set("@wifi-iface[0].ssid", ssid);
  uci.Set("@wifi-iface[0].encryption", text);
  uci.Set("@wifi-iface[0].key", key);
  err_ = uci.Commit();
}

Error Wireless::Reload() {
  if (err_) return err_;
  return err_ = exec::Run(ctx_, "wifi", {"reload"});
}

Error Wireless::Ping() { return exec::Run(ctx_, "ping", {"-c3", "1.1.1.1"}); }

void Network::Configure() {
  if (err_) return;
  UCI uci(ctx_, "network");
  uci.Set("wlan", "interface");
  uci.Set("wlan.proto", "dhcp");
  err_ = uci.Commit();
}

Error Network::Reload() {
  if (err_) return err_;
  auto script = exec::InitScript("network");
  if (!script) return err_ = script.error();
  return err_ = exec::Run(ctx_, *script, {"reload"});
}

}  // namespace hubwarden::wifi
