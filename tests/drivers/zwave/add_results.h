// What one inclusion's reader takes, as text: each progress record's Go form, "err <text>"
// for an error (the reader stops there), "devices <n>" for the final result.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "drivers/zwave/net_ops.h"

namespace hubwarden::zwave {

inline std::vector<std::string> AddResultTexts(OpAddNode& op, const Ctx& ctx) {
  std::vector<std::string> got;
  while (true) {
    auto r = op.Recv(ctx);
    if (!r) {
      got.push_back("err " + r.error().Message());
      break;
    }
    if (!*r) break;
    if ((*r)->Err) {
      got.push_back("err " + (*r)->Err.Message());
    } else if (!std::holds_alternative<std::monostate>((*r)->Status)) {
      got.push_back(GoString((*r)->Status));
    } else {
      got.push_back(fmt::format("devices {}", (*r)->Devices.size()));
    }
  }
  return got;
}

}  // namespace hubwarden::zwave
