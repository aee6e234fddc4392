#include "services/store/span.h"

#include <fmt/format.h>

#include <mutex>
#include <string>

namespace hubwarden::store {

namespace {
std::mutex g_mu;
SpanStarter& Starter() {
  static SpanStarter starter;
  return starter;
}
}  // namespace

void SetSpanStarter(SpanStarter starter) {
  std::lock_guard l(g_mu);
  Starter() = std::move(starter);
}

OpSpan::OpSpan(const Ctx& ctx, std::string_view name) {
  SpanStarter starter;
  {
    std::lock_guard l(g_mu);
    starter = Starter();
  }
  if (starter) span_ = starter(kTracerName, ctx, name);
  if (!span_) span_ = NoopSpan();
}

OpSpan::~OpSpan() { span_->End(); }

void OpSpan::SetInt(std::string_view key, int64_t value) {
  span_->SetAttribute(key, std::to_string(value));
}

void OpSpan::SetText(std::string_view key, std::string_view value) {
  span_->SetAttribute(key, value);
}

void OpSpan::SetReal(std::string_view key, double value) {
  span_->SetAttribute(key, fmt::format("{}", value));
}

Error OpSpan::Done(Error err) {
  if (err) span_->RecordError(err);
  return err;
}

}  // namespace hubwarden::store
