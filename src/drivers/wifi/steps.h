// The configuration steps of a Wi-Fi connect, each object latching its first error: once
// a step of an object has failed, its later steps do nothing and its commit or reload step
// returns that first error. Every command runs through exec (the router's tools from the
// tool directory, init scripts from the init directory).
#pragma once

#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "services/driver/driver.h"

namespace hubwarden::wifi {

// One configuration file ("network", "wireless") of the router's configuration tool.
class UCI {
 public:
  UCI(const Ctx& ctx, std::string file) : ctx_(ctx), file_(std::move(file)) {}
  // uci set FILE.OPTION=VALUE (one argument).
  void Set(std::string_view option, std::string_view value);
  // uci commit FILE, or the first failed Set's error without running.
  Error Commit();

 private:
  Ctx ctx_;
  std::string file_;
  Error err_;
};

// The wireless settings and the radio.
class Wireless {
 public:
  Wireless(const Ctx& ctx, std::string wireless_file)
      : ctx_(ctx), file_(std::move(wireless_file)) {}
  // ifconfig IFACE down
  void Down(std::string_view iface);
  // Deletes the wireless file, then `wifi config` writes the default one anew.
  void Reset();
  // The station settings of the first interface; an encryption without a text fails with
  // "unsupported encryption: N" and writes nothing.
  void Configure(std::string_view ssid, std::string_view key, driver::WiFiEncryption encryption);
  // wifi reload, or the first error.
  Error Reload();
  // ping -c3 1.1.1.1 (not latched: every attempt runs).
  Error Ping();

 private:
  Ctx ctx_;
  std::string file_;
  Error err_;
};

// The network settings of the wireless link.
class Network {
 public:
  explicit Network(const Ctx& ctx) : ctx_(ctx) {}
  // network.wlan=interface, network.wlan.proto=dhcp, committed.
  void Configure();
  // /etc/init.d/network reload, or the first error.
  Error Reload();

 private:
  Ctx ctx_;
  Error err_;
};

// The text of an encryption in the wireless file, "" for none known.
std::string_view EncryptionText(driver::WiFiEncryption encryption);

}  // namespace hubwarden::wifi
