// The Z-Wave network commands: most hand one call to the backend; inclusion and exclusion
// read the backend's status stream to its end, announce every step on the event bus and
// keep the device records in step with the network.
#include <chrono>
#include <future>
#include <map>
#include <stop_token>
#include <utility>

#include "base/cond_var.h"
#include "base/mutex.h"
#include "command/commands/handler.h"
#include "services/events/events.h"
#include "services/metadatapb/metadata.h"
#include "util/schemautil/range_check.h"

namespace hubwarden::commands {

using driver::ErrDriverNotFound;

namespace {

// Closes the stream whatever way the loop ends.
template <typename S>
struct CloseOnExit {
  Ptr<S> stream;
  ~CloseOnExit() {
    // A destructor has no way to report a failed close, so the result is dropped on purpose.
    if (stream) (void)stream->Close();
  }
};

// Logs the step and announces it with the gateway's record and site (none without one).
template <typename Event>
void Announce(const Parts& h, const Ctx& ctx, const char* line) {
  // The text is passed as an argument and not as the format, so braces in it would be printed as
  // they are.
  h.Logger->Debugf("{}", line);
  auto gw = h.Context ? h.Context->Gateway() : nullptr;
  if (h.Events)
    h.Events->Emit(ctx, std::make_shared<Event>(Time::Now(), gw ? gw->Site : nullptr, gw));
}

// The end of an inclusion's or exclusion's stream: its complete event, with the error
// unless the stream simply ended.
template <typename CompleteEvent>
Error Complete(const Parts& h, const Ctx& ctx, const char* what, const Error& err) {
  auto gw = h.Context ? h.Context->Gateway() : nullptr;
  auto site = gw ? gw->Site : nullptr;
  // ErrEOF is how a stream reports its normal end, so it becomes an empty error: the complete
  // event then carries no error and the command succeeds.
  Error result = Is(err, ErrEOF) ? Error() : err;
  if (result) {
    h.Logger->Debugf("{}, complete: {}", what, result);
  } else {
    h.Logger->Debugf("{}, complete", what);
  }
  if (h.Events) h.Events->Emit(ctx, std::make_shared<CompleteEvent>(Time::Now(), site, gw, result));
  return result;
}

// Reads an inclusion's or exclusion's stream to its end: each status to `step` (whose error
// ends it), the end to Complete. The stream is closed however it ends.
template <typename CompleteEvent, typename Opened, typename Step>
Error Follow(const Parts& h, const Ctx& ctx, const char* what, Opened opened, Step step) {
  // If the stream could not be opened, the error goes straight back and no complete event is sent.
  if (!opened) return opened.error();
  CloseOnExit<std::remove_reference_t<decltype(**opened)>> guard{*opened};
  for (;;) {
    auto status = guard.stream->Recv(ctx);
    if (!status) return Complete<CompleteEvent>(h, ctx, what, status.error());
    // An error from step returns past Complete, so it reaches the caller without a complete event;
    // the guard still closes the stream.
    if (Error err = step(**status)) return err;
  }
}

Error CheckNode(int32_t node) {
  auto r = schemautil::CheckNodeId(node);
  return r ? Error() : r.error();
}

}  // namespace

// Numbers the names that occur more than once and leaves unique names alone. For Plug, Lamp, Plug
// the counts are Plug 2 and Lamp 1; Lamp is dropped from the map and the list becomes Plug 1,
// Lamp, Plug 2. The entries must not be null.
void DedupNames(std::vector<std::shared_ptr<core::Device>>& devices) {
  std::map<std::string, int> count;
  for (const auto& d : devices) ++count[d->Name];
  std::erase_if(count, [](const auto& e) { return e.second == 1; });
  // Walking backwards lets the falling count serve as the number: the last Plug takes 2, the first
  // takes 1, and the numbers rise in list order.
  for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
    auto c = count.find((*it)->Name);
    if (c == count.end() || c->second <= 0) continue;
    (*it)->Name = c->first + " " + std::to_string(c->second);
    --c->second;
  }
}

// Blocks until the stream ends or a step fails. The lambdas capture by reference, which holds
// because Follow runs them before this method returns.
Error ZWaveCommands::ZWaveInclude(const Ctx& ctx, bool secure) const {
  auto zw = ZWave();
  if (!zw) return zw.error();
  // Looked up afresh at each use, so a gateway record replaced during a long inclusion is picked
  // up.
  auto gateway = [&] { return Context ? Context->Gateway() : nullptr; };
  auto emit = [&](events::EventPtr e) {
    if (Events) Events->Emit(ctx, std::move(e));
  };
  auto step = [&](const ostrelpb::ZWaveIncludeStatus& s) -> Error {
    switch (s.status_case()) {
      case ostrelpb::ZWaveIncludeStatus::kReady:
        Announce<events::DeviceIncludeStarted>(*this, ctx, "include, ready");
        return {};
      case ostrelpb::ZWaveIncludeStatus::kFound:
        Announce<events::DeviceIncludeFound>(*this, ctx, "include, found");
        return {};
      case ostrelpb::ZWaveIncludeStatus::kProgress:
        Announce<events::DeviceIncludeProgress>(*this, ctx, "include, progress");
        return {};
      case ostrelpb::ZWaveIncludeStatus::kAdded: {
        const auto& api = s.added().devices();
        Logger->Debugf("include, added={}", api.size());
        auto gw = gateway();
        auto site = gw ? gw->Site : nullptr;
        std::vector<std::shared_ptr<core::Device>> records;
        for (const auto& a : api) {
          auto md = metadatapb::Metadata(a.has_metadata() ? &a.metadata() : nullptr);
          // Records are only collected in this loop, so metadata that cannot be converted ends the
          // inclusion before a device of this status is stored.
          if (!md) return md.error();
          auto d = std::make_shared<core::Device>();
          d->Name = a.name();
          d->Site = site;
          d->Metadata = std::make_shared<core::Metadata>(std::move(*md));
          d->Groups = {metadatapb::Group(a.group())};
          d->Capabilities = metadatapb::Capabilities(a.capabilities());
          d->I18N = a.i18n();
          records.push_back(std::move(d));
        }
        // Compares names within this one status only; devices already in the store are not
        // consulted.
        DedupNames(records);
        Logger->Debugf("include, create={}", records.size());
        // Without the gateway's site the store keeps no device (a device needs a site); the
        // inclusion itself stands, so say plainly that its records were not kept.
        if (!site && !records.empty()) {
          Logger->Warnf("include: gateway has no site, {} device(s) not stored", records.size());
        }
        if (!DeviceService) return Error("include: no device store");
        // Stored before the success event goes out, so the event is not sent for records the store
        // refused.
        if (Error err = DeviceService->CreateAll(records)) return err;
        emit(std::make_shared<events::DeviceIncludeSuccess>(Time::Now(), site, records));
        return {};
      }
      // Other statuses are skipped and reading goes on, so an unfamiliar one does not end the
      // inclusion.
      default:
        return {};
    }
  };
  return Follow<events::DeviceIncludeComplete>(*this, ctx, "include", (*zw)->Include(ctx, secure),
                                               step);
}

Error ZWaveCommands::ZWaveExclude(const Ctx& ctx) const {
  auto zw = ZWave();
  if (!zw) return zw.error();
  auto gateway = [&] { return Context ? Context->Gateway() : nullptr; };
  auto emit = [&](events::EventPtr e) {
    if (Events) Events->Emit(ctx, std::move(e));
  };
  auto step = [&](const ostrelpb::ZWaveExcludeStatus& s) -> Error {
    switch (s.status_case()) {
      case ostrelpb::ZWaveExcludeStatus::kReady:
        Announce<events::DeviceExcludeStarted>(*this, ctx, "exclude, ready");
        return {};
      case ostrelpb::ZWaveExcludeStatus::kProgress:
        Announce<events::DeviceExcludeProgress>(*this, ctx, "exclude, progress");
        return {};
      case ostrelpb::ZWaveExcludeStatus::kNotFound:
        Announce<events::DeviceExcludeNotFound>(*this, ctx, "exclude, not found");
        return {};
      case ostrelpb::ZWaveExcludeStatus::kRemoved: {
        const auto& z = s.removed().metadata();
        Logger->Debugf("exclude, removed: {}", z.ShortDebugString());
        // Builds a search key from just the node and endpoint of the removed device, to find its
        // records in the store.
        auto md = std::make_shared<core::Metadata>();
        md->ZWave = std::make_shared<core::ZWaveMetadata>();
        md->ZWave->DeviceID = z.node_id();
        md->ZWave->ChannelID = z.endpoint_id();
        auto gw = gateway();
        // Without a gateway there is no site to search, so the store is left alone and the removal
        // is announced with a bare device that carries only the metadata.
        if (!gw) {
          auto d = std::make_shared<core::Device>();
          d->Metadata = md;
          emit(std::make_shared<events::DeviceRemoved>(Time::Now(), nullptr, d));
          return {};
        }
        Logger->Debugf("exclude, find={}", md->String());
        if (!DeviceService) return Error("exclude: no device store");
        // A gateway without a site gives an empty list instead of an error, which leads to the
        // not-found event below.
        auto found = gw->Site ? DeviceService->FindBySiteAndMetadata(*gw->Site, *md)
                              : Result<core::List<core::Device>>(core::List<core::Device>{});
        if (!found) return found.error();
        Logger->Debugf("exclude, remove={}", found->size());
        // The records are deleted before the removal is announced; if the deletion fails, no
        // DeviceRemoved is sent.
        if (Error err = DeviceService->DeleteAll(*found)) return err;
        Time now = Time::Now();
        if (found->empty()) {
          emit(std::make_shared<events::DeviceExcludeNotFound>(now, gw->Site, gw));
        } else {
          // Several records may match the same node and endpoint, and each gets its own event, all
          // with the same time.
          for (const auto& d : *found) {
            emit(std::make_shared<events::DeviceRemoved>(now, gw->Site, d));
          }
        }
        return {};
      }
      default:
        return {};
    }
  };
  return Follow<events::DeviceExcludeComplete>(*this, ctx, "exclude", (*zw)->Exclude(ctx), step);
}

// Starts the reset and waits for whichever comes first, the backend's answer or the end of the
// caller's context.
Error ZWaveCommands::ZWaveReset(const Ctx& ctx) const {
  auto zw = ZWave();
  if (!zw) return zw.error();
  auto result = (*zw)->Reset(ctx);
  if (!result) return result.error();
  // Copied so that the waiter thread and this method each hold the result; a shared future may be
  // read by both.
  std::shared_future<Error> f = *result;
  // A future cannot be waited on together with the context: a small waiter thread turns
  // its result into a wake-up. It ends when the backend answers (a backend that never
  // answers keeps it, not the caller) or at the Handler's end, which joins it: nor can the
  // future be waited on together with that stop, so the waiter looks at it every
  // kResetStopCheck.
  struct Wait {
    Mutex mu;
    CondVar cv;
    bool ready ABSL_GUARDED_BY(mu) = false;
  };
  // Shared because the waiter and the context callback may still use it after this method has
  // returned on a finished context.
  auto w = std::make_shared<Wait>();
  Error started = Background->Start([f, w](std::stop_token stop) {
    constexpr auto kResetStopCheck = std::chrono::milliseconds(100);
    // The interval bounds only how late a stop is noticed; an answer wakes wait_for at once and is
    // not delayed by it.
    while (f.wait_for(kResetStopCheck) != std::future_status::ready) {
      if (stop.stop_requested()) return;
    }
    {
      // The flag changes under the mutex, so the caller cannot test it, miss the change and then
      // go to sleep past the notification.
      MutexLock l(w->mu);
      w->ready = true;
    }
    w->cv.notify_all();
  });
  if (started) return started;
  // The context's state is not guarded by this mutex. Taking and releasing it makes the callback
  // wait until the caller is either asleep or yet to test, so the wake-up is not lost. Because
  // done is declared before the lock below, it is destroyed after that lock is released.
  auto done = ctx.OnDone([w] {
    { MutexLock l(w->mu); }
    w->cv.notify_all();
  });
  MutexLock l(w->mu);
  w->cv.wait(l.Native(), [&] {
    // Tells the thread safety analysis, which looks at a lambda on its own, that the mutex is held
    // here.
    w->mu.AssertHeld();
    return w->ready || ctx.Done();
  });
  // If the answer and the end of the context arrive together, the answer wins. The flag is set
  // only once the future is ready, so get does not block.
  if (w->ready) return f.get();
  return ctx.Err();
}

Error ZWaveCommands::ZWaveAbort(const Ctx& ctx) const {
  auto zw = ZWave();
  return zw ? (*zw)->Abort(ctx) : zw.error();
}
Error ZWaveCommands::ZWaveRemoveFailed(const Ctx& ctx, int32_t node) const {
  // The node is checked before the driver is looked up, so a bad number is reported as such even
  // when there is no driver.
  if (Error err = CheckNode(node)) return err;
  auto zw = ZWave();
  return zw ? (*zw)->RemoveFailed(ctx, node) : zw.error();
}
// Unlike inclusion, the client is handed to the caller, who does the reading; nothing is followed
// or announced here.
Result<Ptr<driver::ZWaveHealthCheckClient>> ZWaveCommands::ZWaveHealthCheck(const Ctx& ctx) const {
  auto zw = ZWave();
  if (!zw) return Fail(zw.error());
  return (*zw)->HealthCheck(ctx);
}
Result<Ptr<driver::ZWaveUpdateClient>> ZWaveCommands::ZWaveUpdate(const Ctx& ctx) const {
  auto zw = ZWave();
  if (!zw) return Fail(zw.error());
  return (*zw)->Update(ctx);
}
Error ZWaveCommands::ZWaveUpdateNode(const Ctx& ctx, int32_t node) const {
  if (Error err = CheckNode(node)) return err;
  auto zw = ZWave();
  return zw ? (*zw)->UpdateNode(ctx, node) : zw.error();
}
Result<std::vector<Ptr<ostrelpb::ZWaveNode>>> ZWaveCommands::ZWaveReadNodes(const Ctx& ctx) const {
  auto zw = ZWave();
  if (!zw) return Fail(zw.error());
  return (*zw)->ReadNodes(ctx);
}
Result<Ptr<ostrelpb::ZWaveNode>> ZWaveCommands::ZWaveReadNode(const Ctx& ctx, int32_t node) const {
  if (Error err = CheckNode(node)) return Fail(err);
  auto zw = ZWave();
  if (!zw) return Fail(zw.error());
  return (*zw)->ReadNode(ctx, node);
}
Result<std::vector<Ptr<ostrelpb::ZWaveProvisioningEntry>>> ZWaveCommands::ZWaveListEntries(
    const Ctx& ctx) const {
  auto zw = ZWave();
  if (!zw) return Fail(zw.error());
  return (*zw)->ListEntries(ctx);
}
Error ZWaveCommands::ZWaveAddEntry(
    const Ctx& ctx, std::string_view dsk,
    const std::vector<Ptr<ostrelpb::ZWaveProvisioningInfo>>& infos) const {
  // All entries are checked before the backend is called, so one bad entry keeps the whole request
  // from being sent. Null entries are skipped by the check but stay in the list passed on.
  for (const auto& i : infos) {
    if (!i) continue;
    if (Error err = schemautil::CheckProvisioningInfo(*i)) return err;
  }
  auto zw = ZWave();
  return zw ? (*zw)->AddEntry(ctx, dsk, infos) : zw.error();
}
Error ZWaveCommands::ZWaveRemoveEntry(const Ctx& ctx, std::string_view dsk) const {
  auto zw = ZWave();
  return zw ? (*zw)->RemoveEntry(ctx, dsk) : zw.error();
}
Result<std::vector<int32_t>> ZWaveCommands::ZWaveNotificationItems(const Ctx& ctx, int32_t node,
                                                                   int32_t endpoint,
                                                                   int32_t index) const {
  // The arguments are checked in order and the first failure is returned; the names given to the
  // checks identify the endpoint and the index.
  if (Error err = CheckNode(node)) return Fail(err);
  if (auto r = schemautil::CheckEndpointId(endpoint, "ep_id"); !r) return Fail(r.error());
  if (auto r = schemautil::CheckUint8(index, "index"); !r) return Fail(r.error());
  auto zw = ZWave();
  if (!zw) return Fail(zw.error());
  return (*zw)->NotificationItems(ctx, node, endpoint, index);
}

}  // namespace hubwarden::commands
