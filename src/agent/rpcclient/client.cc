/*
 * Connects to a gRPC server without transport security and turns the outcome of calls into errors.
 * Dial builds the channel that a Client then holds, and Info makes a stub on it and sends its
 * request through Invoke. Invoke ties the call to a Ctx, and call outcomes pass through
 * StatusError, so a local cancellation reads like a failure reported by the server.
 */
#include "agent/rpcclient/client.h"

#include <fmt/format.h>

namespace hubwarden::agent::rpcclient {

namespace {

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // A code with no name here, such as 102, reads as Unknown; its number still travels in the
    // ErrorCode that StatusError attaches.
    default: return "Unknown";
  }
}

}  // namespace

std::string Target(const std::string& address) {
  // This host's IPv4 loopback: a daemon listening on all interfaces (":3001", IPv4 or
  // dual-stack) answers there, and no name lookup is needed.
  if (!address.empty() && address[0] == ':') return "127.0.0.1" + address;
  return address;
}

Result<std::shared_ptr<Client>> Dial(const std::string& address,
                                     const std::vector<DialOption>& options) {
  if (address.empty()) return Fail(Error("dial: missing address"));
  grpc::ChannelArguments args;
  for (const auto& option : options) option(args);
  auto channel = grpc::CreateCustomChannel(Target(address), grpc::InsecureChannelCredentials(), args);
  if (!channel) return Fail(Errorf("dial {}: cannot create channel", address));
  return std::make_shared<Client>(std::move(channel));
}

Error StatusError(const grpc::Status& status) {
  if (status.ok()) return {};
  return Error::WithCode(fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                                     status.error_message()),
                         ErrorCode{CodeDomain::kTransport, static_cast<int>(status.error_code())});
}

Error Invoke(const Ctx& ctx, const std::function<grpc::Status(grpc::ClientContext&)>& call) {
  // A context that has already ended never starts the call. The error has the same form as for a
  // call cut short: DeadlineExceeded for a passed deadline, otherwise Canceled.
  if (Error err = ctx.Err()) {
    return StatusError(grpc::Status(Is(err, kDeadlineExceeded) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                                  : grpc::StatusCode::CANCELLED,
                                    err.Message()));
  }
  grpc::ClientContext cc;
  if (auto deadline = ctx.Deadline()) {
    // The two clocks may have different origins, so only the remaining time carries over: a
    // deadline 5 seconds ahead becomes the system time plus 5 seconds.
    cc.set_deadline(std::chrono::system_clock::now() + (*deadline - Ctx::Clock::now()));
  }
  // TryCancel lets a call blocked below return early, without waiting for the server's answer.
  auto cancel = ctx.OnDone([&cc] { cc.TryCancel(); });
  grpc::Status status = call(cc);
  cancel = Ctx::DoneHandle();  // unregisters before cc goes away
  return StatusError(status);
}

Result<ostrelpb::InfoResponse> Client::Info(const Ctx& ctx) const {
  // After Close there is no channel to build a stub on, so this answers Canceled without looking
  // at ctx.
  if (!channel_) {
    return Fail(StatusError(grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing")));
  }
  auto stub = NewInfoClient();
  ostrelpb::InfoResponse resp;
  Error err = Invoke(ctx, [&](grpc::ClientContext& cc) {
    return stub->Info(&cc, ostrelpb::InfoRequest{}, &resp);
  });
  if (err) return Fail(err);
  return resp;
}

}  // namespace hubwarden::agent::rpcclient
