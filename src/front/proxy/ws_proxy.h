// The websocket tunnel (task "nats-ws"). Frames: one tag byte, then the payload. From the
// cloud on "proxy.ws.<token>.inbound": 1 opens the token's connection to the local server
// at the path of the HTTP request that follows, 2 closes it, other tags are ignored. To the
// cloud on "proxy.ws.<token>.outbound": 1 carries one message of the local server, 2 an
// error text. Dialling keeps the deadlines (Deadlines) on each attempt; an open connection that
// answers no ping within the stall deadline is closed and reported like any read error.
// At most one connection per token; a new open closes the old one. Each
// connection has one reader, on its own thread, and is closed through its own executor.
// Deleting a token and stopping the tunnel close its connection.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <random>

#include "base/cond_var.h"
#include "base/mutex.h"
#include "front/proxy/http_message.h"
#include "front/proxy/tunnel.h"

namespace hubwarden::proxy {

inline constexpr uint8_t kTagOpen = 1, kTagClose = 2;  // inbound
inline constexpr uint8_t kTagData = 1, kTagError = 2;  // outbound

std::string EncodeOutboundMsg(uint8_t tag, std::string_view payload);
Result<std::pair<uint8_t, HTTPRequest>> DecodeInboundMsg(std::string_view bytes);

// Dialling's retries: the computed delay starts at `first`, grows by `factor` after each
// wait, capped at `max`; each actual wait is drawn between zero and it; at most `attempts`.
// A Stop of the tunnel's run ends the waiting at once.
struct DialStrategy {
  std::chrono::nanoseconds First = std::chrono::seconds(1);
  std::chrono::nanoseconds Max = std::chrono::seconds(30);
  double Factor = 1.5;
  int Attempts = 10;
};

class WSProxy final : public TokenTunnel {
 public:
  WSProxy(log::LoggerPtr logger, std::shared_ptr<cloud::Client> client, std::string server,
          DialStrategy strategy = {}, Deadlines deadlines = {});
  WSProxy(log::LoggerPtr logger, std::shared_ptr<cloud::Client> client, LocalAddress server,
          DialStrategy strategy = {}, Deadlines deadlines = {});
  ~WSProxy() override;

  struct Conn;
  void PublishError(const std::string& key, std::string_view text);
  Error PublishData(const std::string& key, std::string_view bytes);
  size_t OpenConnections();
  // One inbound frame (the loop's work; public for tests).
  Error Handle(const cloud::Message& msg) override;

 protected:
  std::string Subject(const std::string& token) const override {
    return "proxy.ws." + token + ".inbound";
  }
  void Ended(const std::string& token, bool deleted) override;

 private:
  Result<std::shared_ptr<Conn>> Dial(const std::string& path);
  // One attempt: the connection and the handshake, within the deadlines, ended by `stop`.
  Error Connect(Conn& c, const std::string& path, std::stop_token stop);
  void CloseConn(const std::string& key);
  void Reap();

  LocalAddress server_;
  DialStrategy strategy_;
  Deadlines deadlines_;
  std::mt19937_64 rng_{std::random_device{}()};
  Mutex conns_mu_;
  std::map<std::string, std::shared_ptr<Conn>> conns_
      ABSL_GUARDED_BY(conns_mu_);                                    // key -> its connection
  std::list<std::shared_ptr<Conn>> all_ ABSL_GUARDED_BY(conns_mu_);  // every reader not joined yet
  Mutex stop_mu_;
  CondVar stop_cv_;
  bool closing_ ABSL_GUARDED_BY(stop_mu_) =
      false;  // the tunnel is going (a Handle outside any run stops too)
};

}  // namespace hubwarden::proxy
