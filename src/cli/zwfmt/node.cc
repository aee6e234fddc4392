/*
 * Prints a node from the outside in: its status line, then identity fields, then endpoints with
 * their interfaces. Output goes straight to the caller's stream, and the string form runs the same
 * code over a string stream, so both give identical text. Sorting happens inside the node itself,
 * which is why it is taken by non-const reference.
 */
#include "cli/zwfmt/node.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <sstream>

#include "cli/strconv/strconv.h"

namespace hubwarden::zwfmt {
namespace {

// Indentation levels of two blanks each.
constexpr std::string_view Indent(int level) {
  // Eight blanks allow levels 0 to 4; level 5 would start at a length of 10 and be cut to 8, so
  // lengthen this before nesting deeper.
  constexpr std::string_view kBlanks = "        ";
  return kBlanks.substr(0, static_cast<size_t>(level) * 2);
}

}  // namespace

void FprintNode(std::ostream& out, ostrelpb::ZWaveNode& node, bool verbose, bool nodes_only) {
  fmt::print(out, "{}{:03d}: node", Indent(0), node.node_id());
  switch (node.status()) {
    case ostrelpb::NODE_STATUS_ALIVE:
      out << ", alive";
      break;
    case ostrelpb::NODE_STATUS_DOWN:
      out << ", down";
      break;
    case ostrelpb::NODE_STATUS_SLEEP:
      out << ", sleep";
      break;
    // Any other status adds no suffix, leaving just "005: node".
    default:
      break;
  }
  out << '\n';
  if (nodes_only) return;

  fmt::print(out, "{}manufacturer_id=0x{:04x}\n", Indent(2), node.vendor_id());
  fmt::print(out, "{}product_type=0x{:04x}\n", Indent(2), node.product_type());
  fmt::print(out, "{}product_id=0x{:04x}\n", Indent(2), node.product_id());
  if (!node.manufacturer_name().empty()) {
    fmt::print(out, "{}manufacturer_name={}\n", Indent(2), node.manufacturer_name());
  }
  if (!node.product_name().empty()) {
    fmt::print(out, "{}product_name={}\n", Indent(2), node.product_name());
  }
  if (!node.user_name().empty()) {
    fmt::print(out, "{}user_name={}\n", Indent(2), node.user_name());
  }

  for (auto& ep : *node.mutable_endpoints()) {
    fmt::print(out, "{}{:03d}: ep\n", Indent(1), ep.ep_id());
    auto& ifs = *ep.mutable_interfaces();
    // Stable, so interfaces with the same command class keep their relative order.
    std::stable_sort(ifs.begin(), ifs.end(), [](const auto& a, const auto& b) {
      return a.command_class() < b.command_class();
    });
    for (const auto& intf : ifs) {
      // The number is printed in full but the name uses its low 8 bits: 0x125 gives "0x125:
      // SwitchBinary".
      fmt::print(out, "{}0x{:x}: {}\n", Indent(2), intf.command_class(),
                 strconv::FormatCommandClass(intf.command_class()));
      if (!verbose) continue;
      fmt::print(out, "{}real_ver: {}\n", Indent(4), intf.real_version());
      fmt::print(out, "{}ver: {}\n", Indent(4), intf.version());
      for (const auto& item : intf.items()) {
        fmt::print(out, "{}{:03d}: {}\n", Indent(3), item.value(), item.label());
      }
    }
  }
}

std::string SprintNode(ostrelpb::ZWaveNode& node, bool verbose, bool nodes_only) {
  std::ostringstream out;
  FprintNode(out, node, verbose, nodes_only);
  return out.str();
}

}  // namespace hubwarden::zwfmt
