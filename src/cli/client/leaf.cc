#include "cli/client/leaf.h"

#include <iostream>

namespace hubwarden::cmd {
namespace {

// A command's own flag set named `name`, with the shared -addr.
std::shared_ptr<flag::FlagSet> AddrFlagSet(const ConfigPtr& root, const std::string& name) {
  auto fs = std::make_shared<flag::FlagSet>(name, flag::ErrorHandling::kExitOnError);
  root->RegisterFlags(*fs);
  return fs;
}

}  // namespace

flag::CommandPtr NewLeafCommand(const ConfigPtr& root, std::string name, std::string short_usage,
                                std::string flags_name) {
  auto cmd = std::make_shared<flag::Command>();
  cmd->FlagSet = AddrFlagSet(root, flags_name.empty() ? name : flags_name);
  cmd->Name = std::move(name);
  cmd->ShortUsage = std::move(short_usage);
  return cmd;
}

flag::CommandPtr NewGroup(std::string name, MakeSubcommands make) {
  auto cmd = std::make_shared<flag::Command>();
  cmd->Name = std::move(name);
  cmd->BuildFunc = [make = std::move(make)](flag::Command& c) { c.Subcommands = make(); };
  cmd->ExecFunc = GroupExec;
  return cmd;
}

flag::CommandPtr NewAddrGroup(const ConfigPtr& root, std::string name, MakeSubcommands make) {
  auto cmd = std::make_shared<flag::Command>();
  cmd->Name = std::move(name);
  cmd->BuildFunc = [root, make = std::move(make)](flag::Command& c) {
    c.FlagSet = AddrFlagSet(root, c.Name);
    c.Subcommands = make();
  };
  cmd->ExecFunc = GroupExec;
  return cmd;
}

std::shared_ptr<flag::Value> Borrow(flag::Value& value) {
  return std::shared_ptr<flag::Value>(std::shared_ptr<flag::Value>(), &value);
}

const char* const kAddressHelp =
    "The device is named by one option: -zwave NODE,ENDPOINT (two decimal numbers, e.g.\n"
    "-zwave 5,0), -zigbee EUI64,ENDPOINT, -addon UUID, -alias NAME or -mqtt BASE64.";

void RegisterAddress(flag::Command& cmd, metadata::MetadataConfig& md) {
  for (const auto& f : md.Flags()) cmd.FlagSet->Var(Borrow(*f.Value), f.Name, f.Usage);
  if (cmd.LongHelp.empty()) cmd.LongHelp = kAddressHelp;
}

Result<Conn> Conn::Dial(const RootConfig& root) {
  auto client = root.Dial();
  if (!client) return Fail(client.error());
  return Conn(std::move(*client));
}

Conn::~Conn() {
  if (client_) client_->Close();
}

std::unique_ptr<grpc::ClientContext> StreamContext(const Ctx& ctx) {
  auto cc = std::make_unique<grpc::ClientContext>();
  if (auto deadline = ctx.Deadline()) {
    cc->set_deadline(std::chrono::system_clock::now() + (*deadline - Ctx::Clock::now()));
  }
  return cc;
}

Result<std::string> FirstArg(const std::vector<std::string>& args) {
  if (args.empty()) return Fail(flag::ExactArgs(1, args));
  return args.front();
}

std::ostream& Stdout() { return std::cout; }

}  // namespace hubwarden::cmd
