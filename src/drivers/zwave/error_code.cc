/*
 * Turns integer library result codes into errors tagged with kZip, and finds such a code again
 * anywhere in an error's wrap chain.
 */
#include "drivers/zwave/error_code.h"

namespace hubwarden::zwave {

Error CodeError(int code) {
  if (code == 0) return {};
  return Error::WithCode(String(static_cast<ErrorCode>(code)),
                         hubwarden::ErrorCode{CodeDomain::kZip, code});
}

std::optional<ErrorCode> CodeOf(const Error& err) {
  auto c = FindCode(err, CodeDomain::kZip);
  if (!c) return std::nullopt;
  return static_cast<ErrorCode>(c->code);
}

}  // namespace hubwarden::zwave
