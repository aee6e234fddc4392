// What the leaves of the command line share: building a leaf command, the address
// options, the connection that closes on every way out, unary calls and server streams
// under the command's context.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "cli/client/root_config.h"
#include "cli/metadata/metadata.h"
#include "cli/rpcclient/client.h"
#include "cli/rpcclient/wrappers.h"
#include "util/flag/command.h"
#include "util/flag/flag_set.h"

namespace hubwarden::cmd {

using rpcclient::Client;
using ConfigPtr = std::shared_ptr<RootConfig>;

// A command with a flag set named `flags_name` (the command's name when empty) on which
// -addr is registered.
flag::CommandPtr NewLeafCommand(const ConfigPtr& root, std::string name,
                                std::string short_usage = {}, std::string flags_name = {});
// What makes a group's subcommands, when the group is selected.
using Subcommands = std::vector<flag::CommandPtr>;
using MakeSubcommands = std::function<Subcommands()>;

// The line a group's usage gives a subcommand, by the group's name and the command's
// ("zwave include"; a top-level command by its name alone); "" when the table has none.
std::string_view ShortHelp(std::string_view group, std::string_view name);
// Sets each subcommand's short help that is still empty from that table.
void DescribeSubcommands(flag::Command& group, std::string_view group_name);

// A group of the subcommands that `make` returns; its flag set is the parser's empty one.
flag::CommandPtr NewGroup(std::string name, MakeSubcommands make);

// A leaf whose exec gets its configuration record; a record with address options
// (`md`) has them registered.
template <typename Config>
flag::CommandPtr NewConfigLeaf(
    const ConfigPtr& root, std::string name, std::shared_ptr<Config> cfg,
    std::type_identity_t<std::function<Error(Config&, const Ctx&, const std::vector<std::string>&)>>
        exec,
    std::string short_usage = {});

// A group that takes -addr (ble, ble advertising, firmware, user).
flag::CommandPtr NewAddrGroup(const ConfigPtr& root, std::string name, MakeSubcommands make);

// An option whose value lives in a configuration record that outlives the flag set.
std::shared_ptr<flag::Value> Borrow(flag::Value& value);
// -zwave, -zigbee, -addon, -alias, -mqtt on the command's flag set; the command's help
// (when it has none) gives the forms their values take.
void RegisterAddress(flag::Command& cmd, metadata::MetadataConfig& md);
// That help text.
extern const char* const kAddressHelp;

// A leaf's connection: dialled once, closed when the leaf's exec returns.
class Conn {
 public:
  static Result<Conn> Dial(const RootConfig& root);
  Conn(Conn&&) = default;
  Conn& operator=(Conn&&) = default;
  ~Conn();
  Client& operator*() const { return *client_; }
  Client* operator->() const { return client_.get(); }

 private:
  explicit Conn(std::shared_ptr<Client> c) : client_(std::move(c)) {}
  std::shared_ptr<Client> client_;
};

template <typename Config>
flag::CommandPtr NewConfigLeaf(
    const ConfigPtr& root, std::string name, std::shared_ptr<Config> cfg,
    std::type_identity_t<std::function<Error(Config&, const Ctx&, const std::vector<std::string>&)>>
        exec,
    std::string short_usage) {
  auto cmd = NewLeafCommand(root, std::move(name), std::move(short_usage));
  if constexpr (requires { cfg->Metadata; }) RegisterAddress(*cmd, cfg->Metadata);
  cmd->ExecFunc = [cfg, exec = std::move(exec)](const Ctx& ctx,
                                                const std::vector<std::string>& args) {
    return exec(*cfg, ctx, args);
  };
  return cmd;
}

// One unary call of a stub's method under `ctx`: the answer or the call's error.
template <typename Stub, typename Req, typename Resp>
Result<Resp> Call(const Ctx& ctx, Stub& stub,
                  grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                  const Req& req) {
  Resp resp;
  Error err = rpcclient::Invoke(
      ctx, [&](grpc::ClientContext& cc) { return (stub.*method)(&cc, req, &resp); });
  if (err) return Fail(err);
  return resp;
}
template <typename Resp>
Error ErrOf(const Result<Resp>& r) {
  return r ? Error() : r.error();
}

// Reads a server stream to its end under `ctx` (whose end cancels the call): each message
// goes to `each`; its error cancels the call and is returned. The normal end is success,
// any other status its error.
template <typename Msg>
Error ReadStream(const Ctx& ctx, grpc::ClientContext& cc, grpc::ClientReaderInterface<Msg>& reader,
                 const std::function<Error(const Msg&)>& each) {
  auto cancel = ctx.OnDone([&cc] { cc.TryCancel(); });
  Msg msg;
  Error failed;
  while (reader.Read(&msg)) {
    if ((failed = each(msg))) {
      cc.TryCancel();
      break;
    }
    msg.Clear();
  }
  grpc::Status status = reader.Finish();
  cancel = Ctx::DoneHandle();
  if (failed) return failed;
  return rpcclient::StatusError(status);
}

// A fresh call context carrying `ctx`'s deadline.
std::unique_ptr<grpc::ClientContext> StreamContext(const Ctx& ctx);

// The first positional argument, or the count error (expecting 1).
Result<std::string> FirstArg(const std::vector<std::string>& args);

// The process's standard output (the leaves that get no writer print there).
std::ostream& Stdout();

}  // namespace hubwarden::cmd
