#include "util/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "base/cond_var.h"
#include "base/errno_error.h"
#include "base/mutex.h"
#include "util/log/logfmt.h"

namespace hubwarden::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kNone:
      break;
  }
  return "";
}

namespace {

// Standard error. A line is written at once unless another thread is writing: then it
// joins the lines that thread writes next, in one write, before that thread returns (so a
// line never waits for a later record, and none is left behind once the writing threads
// have returned). At most kMaxPending bytes wait; beyond that a caller waits for room. A
// failed write is the error of the thread that wrote, for every line of its batch.
class Stderr : public Writer {
 public:
  static constexpr size_t kMaxPending = 1 << 20;

  hubwarden::Error Write(std::string_view line) override {
    MutexLock lock(mu_);
    room_.wait(lock.Native(), [&] {
      mu_.AssertHeld();
      return !writing_ || pending_.size() < kMaxPending;
    });
    pending_.append(line);
    if (writing_) return {};
    writing_ = true;
    hubwarden::Error err;
    std::string batch;
    while (!pending_.empty()) {
      batch.swap(pending_);
      room_.notify_all();
      lock.Unlock();
      if (hubwarden::Error e = WriteAll(batch); e && !err) err = e;
      batch.clear();
      lock.Lock();
    }
    writing_ = false;
    room_.notify_all();
    return err;
  }

 private:
  static hubwarden::Error WriteAll(std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write stderr", errno);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return {};
  }

  Mutex mu_;
  CondVar room_;
  std::string pending_ ABSL_GUARDED_BY(mu_);
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
};

class SilentLogger : public Logger, public std::enable_shared_from_this<SilentLogger> {
 public:
  hubwarden::Error Log(std::initializer_list<KV>, std::source_location) override { return {}; }
  hubwarden::Error LogAt(Level, std::initializer_list<KV>, std::source_location) override {
    return {};
  }
  void Write(Level, std::string, const std::source_location&) override {}
  std::shared_ptr<Logger> With(std::initializer_list<KV>) const override {
    return std::const_pointer_cast<SilentLogger>(shared_from_this());
  }
};

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void AppendPair(std::string& line, std::string_view key, const Value& value) {
  if (!line.empty()) line.push_back(' ');
  AppendKey(line, key);
  line.push_back('=');
  AppendValue(line, value.text(), value.null());
}

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  static const std::shared_ptr<Writer> kStderr = std::make_shared<Stderr>();
  return kStderr;
}

hubwarden::Error MemoryWriter::Write(std::string_view line) {
  MutexLock lock(mu_);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  lines_.emplace_back(line);
  return {};
}

std::vector<std::string> MemoryWriter::Lines() const {
  MutexLock lock(mu_);
  return lines_;
}

std::string MemoryWriter::Text() const {
  MutexLock lock(mu_);
  std::string out;
  for (const auto& l : lines_) out.append(l).push_back('\n');
  return out;
}

void MemoryWriter::Clear() {
  MutexLock lock(mu_);
  lines_.clear();
}

KitLogger::KitLogger(std::shared_ptr<Writer> writer, std::vector<Entry> context)
    : writer_(std::move(writer)), context_(std::move(context)) {}

std::string KitLogger::EncodeImpl(Level level, const KV* begin, const KV* end,
                                  const std::source_location& loc) const {
  std::string line;
  line.reserve(128);
  if (level != Level::kNone) AppendPair(line, "level", Value(LevelName(level)));
  for (const auto& e : context_) {
    if (e.caller) {
      AppendPair(line, e.key, Value(fmt::format("{}:{}", BaseName(loc.file_name()), loc.line())));
    } else {
      AppendPair(line, e.key, e.value);
    }
  }
  for (const KV* kv = begin; kv != end; ++kv) AppendPair(line, kv->key, kv->value);
  line.push_back('\n');
  return line;
}

std::string KitLogger::Encode(Level level, std::initializer_list<KV> pairs,
                              const std::source_location& loc) const {
  return EncodeImpl(level, pairs.begin(), pairs.end(), loc);
}

hubwarden::Error KitLogger::Log(std::initializer_list<KV> pairs, std::source_location loc) {
  return writer_->Write(EncodeImpl(Level::kNone, pairs.begin(), pairs.end(), loc));
}

hubwarden::Error KitLogger::LogAt(Level level, std::initializer_list<KV> pairs,
                                  std::source_location loc) {
  return writer_->Write(EncodeImpl(level, pairs.begin(), pairs.end(), loc));
}

void KitLogger::Write(Level level, std::string msg, const std::source_location& loc) {
  KV kv("msg", msg);
  (void)writer_->Write(EncodeImpl(level, &kv, &kv + 1, loc));
}

std::shared_ptr<Logger> KitLogger::With(std::initializer_list<KV> pairs) const {
  std::vector<Entry> ctx = context_;
  for (const auto& kv : pairs) ctx.push_back(Entry{kv.key, kv.value, false});
  return std::make_shared<KitLogger>(writer_, std::move(ctx));
}

std::shared_ptr<KitLogger> KitLogger::WithCaller() const {
  std::vector<Entry> ctx = context_;
  ctx.push_back(Entry{"caller", Value(""), true});
  return std::make_shared<KitLogger>(writer_, std::move(ctx));
}

LoggerPtr NewLogfmt(std::shared_ptr<Writer> writer) {
  return KitLogger(std::move(writer), {}).WithCaller();
}

LoggerPtr Silent() {
  static const std::shared_ptr<SilentLogger> kSilent = std::make_shared<SilentLogger>();
  return kSilent;
}

}  // namespace hubwarden::log
