// The indented text dump of an API Z-Wave node, as the command line prints it.
#pragma once

#include <ostream>
#include <string>

#include "ostrelpb/zwave.pb.h"

namespace hubwarden::zwfmt {

// Writes the node line ("005: node, down"); unless `nodes_only`, the identity lines and,
// per endpoint, its interfaces in ascending command-class order ("0x25: SwitchBinary");
// `verbose` adds each interface's versions and value items. The interfaces of `node` are
// left in that order. Write errors are ignored.
void FprintNode(std::ostream& out, ostrelpb::ZWaveNode& node, bool verbose, bool nodes_only);

// The same text as a string.
std::string SprintNode(ostrelpb::ZWaveNode& node, bool verbose, bool nodes_only);

}  // namespace hubwarden::zwfmt
