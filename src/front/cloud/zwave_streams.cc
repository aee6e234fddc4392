/*
 * Turns the events of a running Z-Wave include or exclude into replies on the call that started
 * it. Run registers a consumer on the event bus, executes the command-layer operation, then
 * unregisters and detaches the consumer before returning. The consumer borrows the Call through a
 * plain pointer guarded by a mutex, since events may arrive on another thread while the operation
 * runs.
 */
#include "front/cloud/zwave_streams.h"

#include "base/mutex.h"
#include "ostrelpb/zwave.pb.h"
#include "services/metadatapb/metadata.h"

namespace hubwarden::cloud {

namespace {

// Replies for the events of one operation while it is registered; after Detach it does
// nothing (a delivery still running elsewhere finishes first).
class StreamConsumer : public events::Consumer {
 public:
  explicit StreamConsumer(Call& c) : c_(&c) {}
  void Detach() {
    MutexLock l(mu_);
    c_ = nullptr;
  }

 protected:
  template <typename Fn>
  void WithCall(Fn&& fn) {
    // Held while `fn` runs, so replies leave one at a time and Detach cannot return in the middle
    // of a send.
    MutexLock l(mu_);
    if (c_) fn(*c_);
  }
  static void Send(Call& c, const google::protobuf::Message& status) {
    if (Error err = c.SendData(status)) c.r.Fail(err);
  }
  static void End(Call& c) {
    if (Error err = c.r.Eof()) c.r.Fail(err);
  }

 private:
  Mutex mu_;
  Call* c_ ABSL_GUARDED_BY(mu_);
};

// Maps each include event to one case of the status message. A mutable_ call is enough to mark an
// empty submessage as present, so "ready", "found" and "progress" need no fields. A null event
// matches no cast and is ignored.
class IncludeStream final : public StreamConsumer {
 public:
  using StreamConsumer::StreamConsumer;
  void ConsumeEvent(const events::EventPtr& e) override {
    const events::Event* ev = e.get();
    WithCall([&](Call& c) {
      ostrelpb::ZWaveIncludeStatus s;
      if (dynamic_cast<const events::DeviceIncludeStarted*>(ev)) {
        s.mutable_ready();
      } else if (dynamic_cast<const events::DeviceIncludeFound*>(ev)) {
        s.mutable_found();
      } else if (dynamic_cast<const events::DeviceIncludeProgress*>(ev)) {
        s.mutable_progress();
      } else if (auto* ok = dynamic_cast<const events::DeviceIncludeSuccess*>(ev)) {
        // Set before the loop, so a success event with no devices still sends an "added" status.
        auto* added = s.mutable_added();
        for (const auto& d : ok->Devices) {
          if (!d) continue;
          auto api = metadatapb::DeviceProto(*d);
          if (!api) {
            // Returning here skips Send, so a device that cannot be converted fails the request
            // and no partial list goes out.
            c.r.Fail(api.error());
            return;
          }
          *added->add_devices() = std::move(*api);
        }
      } else if (dynamic_cast<const events::DeviceIncludeComplete*>(ev)) {
        // Completion has no status message of its own: it closes the stream and must not fall
        // through to Send.
        End(c);
        return;
      } else {
        return;
      }
      Send(c, s);
    });
  }
};

class ExcludeStream final : public StreamConsumer {
 public:
  using StreamConsumer::StreamConsumer;
  void ConsumeEvent(const events::EventPtr& e) override {
    const events::Event* ev = e.get();
    WithCall([&](Call& c) {
      ostrelpb::ZWaveExcludeStatus s;
      if (dynamic_cast<const events::DeviceExcludeStarted*>(ev)) {
        s.mutable_ready();
      } else if (dynamic_cast<const events::DeviceExcludeProgress*>(ev)) {
        s.mutable_progress();
      } else if (dynamic_cast<const events::DeviceExcludeNotFound*>(ev)) {
        s.mutable_not_found();
      } else if (auto* rm = dynamic_cast<const events::DeviceRemoved*>(ev)) {
        // A device without a Z-Wave address (deleted elsewhere meanwhile) is not shown.
        if (!rm->Device || !rm->Device->Metadata || !rm->Device->Metadata->ZWave) return;
        auto* md = s.mutable_removed()->mutable_metadata();
        // The device is already removed, so the reply names it by its Z-Wave node and endpoint.
        md->set_node_id(rm->Device->Metadata->ZWave->DeviceID);
        md->set_endpoint_id(rm->Device->Metadata->ZWave->ChannelID);
      } else if (dynamic_cast<const events::DeviceExcludeComplete*>(ev)) {
        End(c);
        return;
      } else {
        return;
      }
      Send(c, s);
    });
  }
};

template <typename Stream, typename Op>
Error Run(Call& c, Op&& op) {
  auto consumer = std::make_shared<Stream>(c);
  // Registered before op() starts, so that its first events are not missed. Without a bus the
  // operation still runs, but no status is streamed.
  events::Unregister unregister = c.events ? c.events->Register(consumer) : events::Unregister();
  Error err = op();
  // Unregister first, then Detach: the consumer is shared and may outlive this function, while `c`
  // belongs to the caller. Detach waits for a delivery in progress and turns later ones into
  // no-ops, so no thread uses `c` after the return.
  if (unregister) unregister();
  consumer->Detach();
  return err;
}

}  // namespace

Error ZWaveInclude(Call& c, bool secure) {
  return Run<IncludeStream>(c, [&] { return c.h.ZWaveInclude(c.ctx, secure); });
}

Error ZWaveExclude(Call& c) {
  return Run<ExcludeStream>(c, [&] { return c.h.ZWaveExclude(c.ctx); });
}

}  // namespace hubwarden::cloud
