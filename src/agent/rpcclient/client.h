#pragma once
// The command line's connection to the daemon's local gRPC API.
//
//   auto client = rpcclient::Dial(":3001");           // does not wait for the daemon
//   if (!client) return client.error();
//   auto info = (*client)->Info(ctx);                  // an absent daemon: Unavailable
//
// The connection is plain TCP without transport security: the API is meant for the
// gateway's own host. Per-service stubs come from New<Service>() (or the named
// constructors), all sharing the one channel.

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "ostrelpb/info.grpc.pb.h"

namespace hubwarden::agent::rpcclient {

// An extra setting applied to the channel before dialling.
using DialOption = std::function<void(grpc::ChannelArguments&)>;

class Client {
 public:
  explicit Client(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}

  // The connection's channel; null after Close.
  std::shared_ptr<grpc::Channel> Channel() const { return channel_; }
  // Drops the connection (it closes once no stub uses it any more); later calls fail.
  void Close() { channel_.reset(); }

  template <typename Service>
  std::unique_ptr<typename Service::Stub> New() const {
    return Service::NewStub(channel_);
  }
  std::unique_ptr<ostrelpb::Info::Stub> NewInfoClient() const { return New<ostrelpb::Info>(); }

  // The Info operation with an empty request.
  Result<ostrelpb::InfoResponse> Info(const Ctx& ctx) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

// The gRPC target for an address: an address with an empty host (":3001") means this
// host (its loopback, 127.0.0.1), as for a listener; anything else is used as given ("127.0.0.1:3001",
// "unix:/run/agent.sock", "dns:///gw.local:3001").
std::string Target(const std::string& address);

// Opens a connection to `address` without transport security and without waiting for it
// to be established. Only an empty address is refused here.
Result<std::shared_ptr<Client>> Dial(const std::string& address,
                                     const std::vector<DialOption>& options = {});

// Runs one call under `ctx`: its deadline becomes the call's, and its end cancels the call.
// A failed status becomes "rpc error: code = <Code> desc = <message>" with the status code
// attached (CodeDomain::kTransport).
Error Invoke(const Ctx& ctx, const std::function<grpc::Status(grpc::ClientContext&)>& call);

// The status code of a status, also one outside the library's named codes (102).
int StatusCode(const grpc::Status& status);

// The error of a failed status (no error for OK).
Error StatusError(const grpc::Status& status);

}  // namespace hubwarden::agent::rpcclient
