// The tracing spans of the store operations that receive the caller's context.
//
// A span is named after the store type and the operation ("UserService/FindByID") and
// carries the identifiers passed in as attributes; the operation's error is recorded on it
// and it ends when the operation returns. The tracing component installs the span starter
// once at start (SetSpanStarter); until then, and with tracing off, spans record nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace hubwarden::store {

// The instrumentation name of the stores' tracer.
inline constexpr std::string_view kTracerName = "hubwarden/agent/sqlite";

// Starts a child span of the context's span: (tracer name, parent context, span name).
using SpanStarter = std::function<std::shared_ptr<Span>(std::string_view tracer, const Ctx& parent,
                                                        std::string_view name)>;
void SetSpanStarter(SpanStarter starter);

// One traced operation: starts the span, records the error given to End and ends it.
class OpSpan {
 public:
  OpSpan(const Ctx& ctx, std::string_view name);
  ~OpSpan();
  OpSpan(const OpSpan&) = delete;
  OpSpan& operator=(const OpSpan&) = delete;
  void SetInt(std::string_view key, int64_t value);
  void SetText(std::string_view key, std::string_view value);
  void SetReal(std::string_view key, double value);
  // Records `err` (when it is one) and passes it on.
  Error Done(Error err);
  // Records the error of `r` (when it has one) and passes `r` on.
  template <typename T>
  Result<T> Done(Result<T> r) {
    if (!r) (void)Done(r.error());  // the same error goes on in `r`
    return r;
  }

 private:
  std::shared_ptr<Span> span_;
};

}  // namespace hubwarden::store
