/*
 * Carries console output, commands and phone requests between threads. Output enters through Write
 * into the current pipe; in Run one task decodes it and sorts messages into `responses_` or a
 * local request queue, and a second task handles the requests. The handlers send commands and wait
 * on `responses_`, so decoding has to go on in the other task meanwhile. Service calls Init before
 * each Run to give it a fresh pipe, and AutoStart only sends the advertising commands.
 */
#include "drivers/ble/worker.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"

namespace hubwarden::ble {

const Error ErrStopped = Error::Sentinel("ble stopped");

Worker::Worker(log::LoggerPtr logger, std::shared_ptr<WiFi> wifi, std::chrono::nanoseconds timeout)
    : logger_(std::move(logger)), wifi_(std::move(wifi)), timeout_(timeout) {}

Worker::~Worker() { Shutdown(); }

// Waits for a command in progress, since `mu_` is held until its response has come or its time is
// up.
void Worker::SetWriter(std::shared_ptr<StringWriter> writer) {
  MutexLock lock(mu_);
  writer_ = std::move(writer);
}

Error Worker::Write(std::string_view bytes) {
  std::shared_ptr<Pipe> pipe;
  {
    MutexLock lock(pipe_mu_);
    // A run's Init is expected soon (at start, or within a restart's delay); a write that
    // waited longer gives up, so that the serial task can always end, also when the "ble"
    // task never runs.
    const auto give_up = std::chrono::steady_clock::now() + stopped_wait_;
    while (!pipe_) {
      // The deadline is fixed before the loop, so repeated wake-ups do not extend it. `pipe_` is
      // tested again after a time-out because an Init may have set it just then.
      if (pipe_cv_.wait_until(lock.Native(), give_up) == std::cv_status::timeout && !pipe_) {
        return ErrStopped;
      }
      // Woken by a Shutdown: this write is not for the next run.
      if (shutdown_ && !pipe_) return ErrStopped;
    }
    // The shared copy keeps the pipe alive when Shutdown or Init drops it while this write waits
    // without the lock.
    pipe = pipe_;
  }
  return pipe->Write(bytes);
}

void Worker::SetStoppedWait(std::chrono::nanoseconds d) {
  MutexLock lock(pipe_mu_);
  stopped_wait_ = d;
}

void Worker::Init() {
  {
    MutexLock lock(pipe_mu_);
    // Closing the old pipe releases a run or a write still waiting on it; nobody could reach that
    // pipe through the worker afterwards.
    if (pipe_) {
      pipe_->CloseRead();
      pipe_->CloseWrite();
    }
    pipe_ = std::make_shared<Pipe>();
    shutdown_ = false;
  }
  pipe_cv_.notify_all();
}

void Worker::Shutdown() {
  {
    MutexLock lock(pipe_mu_);
    if (pipe_) {
      pipe_->CloseRead();
      pipe_->CloseWrite();
    }
    pipe_.reset();
    // Writers look at the mark only after a wake-up, so a write that arrives while it is already
    // set still waits for an Init.
    shutdown_ = true;
  }
  pipe_cv_.notify_all();
}

Error Worker::Run(const Ctx& ctx) {
  std::shared_ptr<Pipe> pipe;
  {
    MutexLock lock(pipe_mu_);
    // The run stays with this pipe to its end; a later Init gives the worker another one but does
    // not move the run to it.
    pipe = pipe_;
  }
  if (!pipe) return ErrStopped;
  // Cancelling this child context also closes the pipe's read end, because a reader blocked in
  // Pipe::Read watches no context.
  auto scope = WithCancel(ctx);
  Ctx run_ctx = scope.first;
  Canceller cancel = scope.second;
  // The end of the run, for whatever reason, releases the reader and a waiting write.
  auto released = run_ctx.OnDone([pipe] { pipe->CloseRead(); });
  Chan<Message> requests(1);

  RunGroup group;
  group.Add(
      [&, pipe]() -> Error {
        LineReader reader([pipe](std::span<char> buf) { return pipe->Read(buf); });
        for (;;) {
          Message m;
          // After a cancellation Decode fails only because the pipe was closed, so the context's
          // error is returned as the real reason.
          if (Error err = Decode(reader, m)) return run_ctx.Err() ? run_ctx.Err() : err;
          // The queue is picked first, since `m` is moved from in the Send.
          const Chan<Message>& queue = m.Type == kResponse ? responses_ : requests;
          if (!queue.Send(std::move(m), Until().Or(run_ctx))) return run_ctx.Err();
        }
      },
      [cancel](const Error&) { cancel(); });
  group.Add(
      [&]() -> Error {
        for (;;) {
          auto r = requests.Recv(Until().Or(run_ctx));
          if (r.status != Chan<Message>::Status::kValue) return run_ctx.Err();
          // A failed request is logged and the loop goes on, whereas a line that cannot be decoded
          // ends the run.
          if (Error err = HandleRequest(run_ctx, *r.value)) {
            logger_->Errorf("ble: cannot handle request: {}", err);
          }
        }
      },
      [cancel](const Error&) { cancel(); });
  Error err = group.Run();
  cancel();
  pipe->CloseRead();
  return err;
}

Error Worker::EnableAdvertising(const Ctx& ctx) {
  logger_->Print("ble: enable advertising");
  return ExecuteCommand(ctx, {"ble_advertise", "on"});
}

Error Worker::DisableAdvertising(const Ctx& ctx) {
  logger_->Print("ble: disable advertising");
  return ExecuteCommand(ctx, {"ble_advertise", "off"});
}

Error Worker::ExecuteCommand(const Ctx& ctx, const std::vector<std::string>& words) {
  // Nothing in a response is matched against its command; holding the lock from the write to the
  // response keeps two commands from taking each other's answers.
  MutexLock lock(mu_);
  if (!writer_) return Error("ble: not initialized");
  if (Error err = ctx.Err()) return err;
  logger_->Printf("ble: execute command, args=[{}]", fmt::join(words, " "));
  // The words are joined without quoting, so callers must keep spaces and shell characters out of
  // them.
  if (Error err = writer_->WriteString(fmt::format("{}", fmt::join(words, " ")))) return err;
  // The time-out starts after the write, so waiting for the lock or the port does not use it up.
  auto [wait_ctx, cancel] = WithTimeout(ctx, timeout_);
  auto r = responses_.Recv(Until().Or(wait_ctx));
  // Read before cancel(), which would itself put an error into `wait_ctx`.
  Error ended = wait_ctx.Err();
  cancel();
  if (r.status != Chan<Message>::Status::kValue) return ended;
  return r.value->Err();
}

Error Worker::HandleRequest(const Ctx& ctx, const Message& m) {
  switch (m.GetAction()) {
    case kNetworksRequest:
      return HandleNetworks(ctx, m);
    case kLoginRequest:
      return HandleLogin(ctx, m);
    // An unknown action is ignored without an error, so nothing is logged for it.
    default:
      return {};
  }
}

Error Worker::HandleNetworks(const Ctx& ctx, const Message& m) {
  logger_->Print("ble: received networks request");
  NetworksRequest request;
  if (Error err = m.UnmarshalData(request)) return err;
  logger_->Print("ble: invoke wifi scan");
  if (!wifi_) return driver::ErrDriverNotFound;
  auto names = wifi_->Scan(ctx);
  if (!names) return names.error();
  std::vector<std::string> shown;
  for (const auto& n : *names) shown.push_back(PrintableName(n));
  logger_->Printf("ble: report wifi networks, bsss=[{}]", fmt::join(shown, " "));
  for (const auto& name : *names) {
    // A name goes on the command line as one word of the co-processor's shell: one that
    // the shell would split or interpret is not offered.
    if (std::string_view reason = UnsafeNameReason(name); !reason.empty()) {
      logger_->Printf("ble: skip ssid with {}, ssid=[{}]", reason, PrintableName(name));
      continue;
    }
    // The name passed the check above, so it holds no control character or backslash and needs no
    // escaping here.
    logger_->Printf("ble: report wifi network, ssid={}", name);
    // The first command that fails ends the report, and the scan-complete status is then not sent.
    if (Error err = ExecuteCommand(ctx, {"ble_set_wifi_networks", name})) return err;
  }
  logger_->Print("ble: notify wifi scan complete");
  return ExecuteCommand(ctx, {"ble_set_networks_scanning_status", "2"});
}

Error Worker::HandleLogin(const Ctx& ctx, const Message& m) {
  logger_->Print("ble: received login request");
  LoginRequest request;
  if (Error err = m.UnmarshalData(request)) return Wrap(err, "unmarshal login data");
  auto encryption = EncryptionFor(request.Encryption);
  if (!encryption) return encryption.error();
  logger_->Printf("ble: invoke wifi connect, ssid={},encrypt={}", PrintableName(request.SSID),
                  *encryption);
  Error connected = wifi_ ? wifi_->Connect(ctx, request.SSID, request.Key, *encryption)
                          : driver::ErrDriverNotFound;
  std::string result = "2";
  // A failed connection is not this method's error: the phone learns of it as result "3" in place
  // of "2".
  if (connected) {
    logger_->Errorf("cannot connect to wifi {}: {}", PrintableName(request.SSID), connected);
    result = "3";
  }
  return Wrap(ExecuteCommand(ctx, {"ble_notify_login_result", result}), "execute command");
}

Error Service::Run() {
  logger_->Print("ble service, init");
  worker_->Init();
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  {
    MutexLock lock(mu_);
    // A Stop that runs between Init and this step finds no canceller, but its Shutdown drops the
    // pipe, and Worker::Run then returns ErrStopped.
    cancel_ = cancel;
  }
  logger_->Print("ble service, run");
  Error err = worker_->Run(ctx);
  logger_->Printf("ble service, complete: {}", err);
  cancel();
  {
    MutexLock lock(mu_);
    cancel_.reset();
  }
  return err;
}

void Service::Stop() {
  logger_->Print("ble service, stop");
  {
    MutexLock lock(mu_);
    // Cancelling before the Shutdown lets the run end with the context's error instead of the
    // closed pipe's.
    if (cancel_) (*cancel_)();
  }
  worker_->Shutdown();
  logger_->Print("ble service, stop complete");
}

Error AutoStart::Run() {
  Ctx ctx = Context();
  logger_->Printf("enable ble advertising, duration={}", FormatDuration(duration_));
  if (Error err = worker_->EnableAdvertising(ctx)) return Wrap(err, "ble enable");
  if (duration_.count() == 0) {
    logger_->Print("skip disable ble advertising");
    return {};
  }
  // When the context ends during the wait, no disable command is sent; ExecuteCommand would refuse
  // it under the same context.
  if (ctx.WaitFor(duration_)) return ctx.Err();
  logger_->Print("disable ble advertising");
  return Wrap(worker_->DisableAdvertising(ctx), "ble disable");
}

void AutoStart::Stop() {
  MutexLock lock(mu_);
  if (ctx_) ctx_->second();
}

void AutoStart::WithContext(const Ctx& parent) {
  MutexLock lock(mu_);
  // A run already in progress keeps the context it copied at its start; the new one counts from
  // the next Run.
  ctx_ = WithCancel(parent);
}

Ctx AutoStart::Context() {
  MutexLock lock(mu_);
  return ctx_ ? ctx_->first : Ctx::Background();
}

}  // namespace hubwarden::ble
