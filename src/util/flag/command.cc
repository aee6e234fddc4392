#include "util/flag/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace hubwarden::flag {

namespace {

// Lays out lines of "cell\trest" so that every rest starts in one column: the cells are
// padded to the widest cell plus two spaces.
void Columns(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [cell, _] : rows) width = std::max(width, cell.size());
  width += 2;
  for (const auto& [cell, rest] : rows) {
    out += cell;
    out.append(width - cell.size(), ' ');
    out += rest;
    out += '\n';
  }
}

const Error kErrUnparsed = Error::Sentinel("command tree is unparsed, can't run");

}  // namespace

std::string Command::UsageText() const {
  std::string b = "USAGE\n";
  b += "  " + (short_usage.empty() ? name : short_usage) + "\n\n";
  if (!long_help.empty()) b += long_help + "\n\n";
  if (!subcommands.empty()) {
    b += "SUBCOMMANDS\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& sub : subcommands) rows.emplace_back("  " + sub->name, sub->short_help);
    Columns(b, rows);
    b += "\n";
  }
  if (flag_set && !flag_set->Sorted().empty()) {
    b += "FLAGS\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Flag* f : flag_set->Sorted()) {
      std::string def = f->def_value.empty() ? "..." : f->def_value;
      rows.emplace_back(fmt::format("  -{}{}{}", f->name, IsBoolFlag(*f) ? "=" : " ", def),
                        f->usage);
    }
    Columns(b, rows);
    b += "\n";
  }
  // Trim surrounding white space, end with one newline.
  size_t end = b.find_last_not_of(" \t\n");
  b.resize(end == std::string::npos ? 0 : end + 1);
  return b + "\n";
}

void Command::Build() {
  while (build) {
    auto fill = std::move(build);
    build = nullptr;
    fill(*this);
  }
}

CommandPtr Lazy(std::string name, std::function<CommandPtr()> make) {
  auto cmd = std::make_shared<Command>();
  cmd->name = std::move(name);
  cmd->build = [make = std::move(make)](Command& c) {
    CommandPtr made = make();
    if (made->name != c.name) {
      // A fault of the program, found when the command is first made (the usage-text walk
      // of the tests makes every command).
      std::fprintf(stderr, "command %s made as %s\n", c.name.c_str(), made->name.c_str());
      std::abort();
    }
    c.short_usage = std::move(made->short_usage);
    c.short_help = std::move(made->short_help);
    c.long_help = std::move(made->long_help);
    c.flag_set = std::move(made->flag_set);
    c.subcommands = std::move(made->subcommands);
    c.exec = std::move(made->exec);
    c.build = std::move(made->build);
  };
  return cmd;
}

Error Command::Parse(const std::vector<std::string>& args) {
  if (selected_ != nullptr) return {};
  Build();
  if (!flag_set) flag_set = std::make_shared<FlagSet>(name, ErrorHandling::kExitOnError);
  flag_set->Usage = [this] { flag_set->Output() << UsageText() << "\n"; };
  if (Error err = flag_set->Parse(args)) return err;
  args_ = flag_set->Args();
  if (!args_.empty()) {
    for (const auto& sub : subcommands) {
      if (EqualFoldAscii(args_.front(), sub->name)) {
        selected_ = sub.get();
        return sub->Parse(std::vector<std::string>(args_.begin() + 1, args_.end()));
      }
    }
  }
  selected_ = this;
  return {};
}

Error Command::Run(const Ctx& ctx) {
  if (selected_ == nullptr) return kErrUnparsed;
  if (selected_ != this) return selected_->Run(ctx);
  if (!exec) return Errorf("terminal command ({}) doesn't define an Exec func", name);
  Error err = exec(ctx, args_);
  if (err && Is(err, kErrHelp)) flag_set->Usage();
  return err;
}

Error Command::ParseAndRun(const Ctx& ctx, const std::vector<std::string>& args) {
  if (Error err = Parse(args)) return err;
  return Run(ctx);
}

Error ExactArgs(size_t want, const std::vector<std::string>& args) {
  if (args.size() == want) return {};
  return Errorf("command requires exactly {} argument(s), but you provided {}", want, args.size());
}

}  // namespace hubwarden::flag
