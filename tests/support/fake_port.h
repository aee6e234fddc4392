// A recording stand-in for the Z-Wave driver's library port.
//
// Every call is recorded as a line ("network_init 1 10.0.0.9 psk=16", "discovery_start 1 1",
// "node_update 5", ...). Callbacks are delivered as the library does: discovery callbacks
// one at a time on a discovery thread, network callbacks one at a time on a callback
// thread; a callback that blocks holds back the later ones of its thread.
//
// Scripting: `init_rc` answers network_init (0 starts an "instance"); `on_init` runs on
// the callback thread after a successful start (e.g. notify OP_INITIALIZE 0); `passes`
// gives, per discovery_start, the callbacks of that pass; `descs` answers network_desc
// in turn (the last repeats); `nodes` is the node tree the node calls walk.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/zwave/network.h"
#include "drivers/zwave/port.h"

namespace hubwarden::testing {

namespace zl = ::hubwarden::zwave::lib;

// One thread running queued jobs in order.
class PortWorker {
 public:
  // The jthread hands its own stop token to the lambda. thread_ is declared last, so the mutex,
  // the queue and busy_ exist before Loop first touches them.
  PortWorker() : thread_([this](std::stop_token st) { Loop(st); }) {}
  // Jobs still queued are run, not dropped: Loop returns only when it finds the queue empty. The
  // join happens after this body, when thread_ is destroyed as the first of the members.
  ~PortWorker() {
    {
      // The stop is requested under mu_ so that it cannot fall between Loop's check of its
      // predicate and its going to sleep; the notification would then be lost and the join would
      // hang.
      std::lock_guard l(mu_);
      thread_.request_stop();
    }
    cv_.notify_all();
  }
  void Post(std::function<void()> job) {
    std::lock_guard l(mu_);
    jobs_.push_back(std::move(job));
    // Loop and Drain wait on the same condition variable, so all waiters are woken: a single
    // wake-up could go to a Drain whose condition is still false and leave the job lying.
    cv_.notify_all();
  }
  // Waits until every posted job has run.
  void Drain() {
    std::unique_lock l(mu_);
    // An empty queue is not enough, since Loop takes a job out before running it; busy_ covers
    // that span. A job must not call this on its own worker: busy_ stays true until the job
    // returns, so the wait would never end.
    cv_.wait(l, [&] { return jobs_.empty() && !busy_; });
  }

 private:
  void Loop(std::stop_token st) {
    std::unique_lock l(mu_);
    while (true) {
      // After a stop request the predicate stays true, so the loop runs through the remaining jobs
      // without sleeping and then leaves by the next line.
      cv_.wait(l, [&] { return st.stop_requested() || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      // The job runs without the lock, so it may post further jobs to this same worker, and other
      // threads can post while it blocks.
      l.unlock();
      job();
      job = nullptr;  // what the job held goes here, not in the destructor's thread
      l.lock();
      busy_ = false;
      // Wakes Drain, which can succeed only now that busy_ is false. The job's captures are
      // already gone by then, so after Drain the worker holds no reference to their targets.
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  std::jthread thread_;
};

struct FakeEndpoint {
  zl::_zwepd desc{};
  // The walk finds its place by class number, so a class may stand only once in an end point; with
  // a repeated one if_get_next would return the second entry again and again.
  std::vector<zl::_zwifd> interfaces;
};
// Scripted identity plus end points. The order of the end points is the order in which node_get_ep
// and ep_get_next hand them out.
struct FakeNode {
  zl::_zwnoded desc{};
  std::vector<FakeEndpoint> endpoints;
};

// Driver calls are recorded and answered from the script under one mutex, while callbacks and the
// on_glue hook run with that mutex released, so they may call the port again. Events travel
// through two workers, one for discovery and one for the network, each with its own queue and
// lock.
class FakePort : public zwave::Port {
 public:
  using DiscoveryStep = std::function<void(zwave::DiscoveryEvents&)>;
  using NetworkStep = std::function<void(zwave::NetworkEvents&)>;

  // ---- script (set before the driver runs, or under Lock())
  int init_rc = 0;
  // Copied at each successful network_init, so a second start delivers the same callbacks again.
  std::vector<NetworkStep> on_init;
  std::vector<std::vector<DiscoveryStep>> passes;  // pass i: its callbacks; later: none
  bool discovery_fails = false;                    // discovery_start answers null
  int discovery_stop_rc = 0;
  // An empty list answers with a zeroed descriptor.
  std::vector<zl::_zwnetd> descs;
  // Positions in this vector are what the handed-out descriptors carry, so inserting or removing
  // nodes in the middle of a walk makes the walk skip or repeat some.
  std::vector<FakeNode> nodes;
  int node_update_rc = 0;
  int wakeup_rc = 0;
  int abort_rc = 0;
  // Answers of the command-class glue by name ("switch_set"); 0 when not named. A glue
  // call for an interface the tree lacks answers ErrorCodeIntfNotFound first.
  std::map<std::string, int> glue_rc;
  // Runs on the calling thread after a glue call was recorded (e.g. to answer it with a
  // callback through Notify).
  std::function<void(const std::string& call)> on_glue;
  // The library's cache: callbacks delivered on the callback thread, in order, after every
  // accepted glue call whose recorded line is the key ("sensor_sup_get 5 0").
  std::map<std::string, std::vector<NetworkStep>> answers;

  ~FakePort() override {
    // Workers end first: their jobs refer to this port.
    callback_.reset();
    // The reset returns once the queued discovery callbacks have run and the thread has been
    // joined.
    discovery_worker_.reset();
  }

  // For changing the script while the driver runs. The mutex is not recursive: calling Calls,
  // Count or a port method on the same thread while holding this lock would deadlock.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mu_); }

  // Waits until every callback posted so far has been delivered. Call before the last
  // owner lets go: a callback holds its target, which may hold this port.
  void Drain() {
    // Must be called without Lock() held, because a queued callback takes mu_ to look up its
    // target. The workers are drained one after the other, so a network callback posted by a
    // discovery callback during the second wait can still be pending on return.
    callback_->Drain();
    discovery_worker_->Drain();
  }

  // ---- recorded calls
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Counts by prefix of the whole line, so "node_update 5" also matches "node_update 57", and
  // "network_remove" also matches "network_remove_failed 7". A trailing space or the full argument
  // list narrows it where more arguments follow.
  int Count(const std::string& prefix) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // Waits until some call starts with `prefix` (`n` of them).
  bool WaitCall(const std::string& prefix, int n = 1,
                std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    // The count covers the whole history, so a call made before the wait satisfies it at once. To
    // wait for a further call, pass the earlier count plus one. The result is false when the bound
    // runs out.
    return cv_.wait_for(l, bound, [&] {
      int k = 0;
      for (const auto& c : calls_) k += c.rfind(prefix, 0) == 0;
      return k >= n;
    });
  }
  // As after a successful network_init.
  void StartInstance() {
    // Sets only the flag that node_get and InstanceExists read; nothing is recorded and the
    // on_init callbacks are not posted.
    std::lock_guard l(mu_);
    instance_ = true;
  }
  bool InstanceExists() {
    std::lock_guard l(mu_);
    return instance_;
  }
  // The last PSK handed to network_init.
  std::vector<uint8_t> LastPsk() {
    // Kept from the latest attempt, also when init_rc made that attempt fail.
    std::lock_guard l(mu_);
    return last_psk_;
  }

  // Delivers a network callback on the callback thread.
  void Notify(NetworkStep step) {
    // The target is looked up at delivery, not at posting: a step queued before SetNetworkEvents
    // goes to the new target, and is dropped if there is none. The shared pointer keeps the target
    // alive until the step returns.
    callback_->Post([this, step] {
      if (auto ev = Network()) step(*ev);
    });
  }

  // ---- Port
  void SetDiscoveryEvents(std::shared_ptr<zwave::DiscoveryEvents> events) override {
    // Steps already queued on the discovery worker reach this target too, since they ask for it
    // only when they run.
    std::lock_guard l(mu_);
    discovery_ = std::move(events);
  }
  void SetNetworkEvents(std::shared_ptr<zwave::NetworkEvents> events) override {
    std::lock_guard l(mu_);
    network_ = std::move(events);
  }

  int network_init(int ipv4, const uint8_t* addr, const char* dir, const char* path,
                   const uint8_t* psk, uint8_t psk_len) override {
    // The flag decides how many bytes are read from addr: 4 for IPv4, otherwise 16. The buffer
    // must be at least that long.
    std::vector<uint8_t> ip(addr, addr + (ipv4 ? 4 : 16));
    // The device file's text and mode are taken during the call, so a test can still examine them
    // after the file has been changed or deleted.
    std::string file_text = ReadFile(path);
    struct stat st {};
    // Only the permission bits are kept: a regular file with st_mode 0100600 gives 0600, which is
    // 384 in decimal. Without a path, or when stat fails, the mode is -1.
    int mode = (path && stat(path, &st) == 0) ? static_cast<int>(st.st_mode & 0777) : -1;
    std::vector<NetworkStep> steps;
    int rc;
    {
      // The arguments are stored before init_rc is looked at, so the Last... methods also show
      // those of a refused start.
      std::lock_guard l(mu_);
      last_psk_.assign(psk, psk + psk_len);
      last_dir_ = dir;
      last_file_text_ = file_text;
      last_file_mode_ = mode;
      last_file_path_ = path ? path : "";
      Record(fmt::format("network_init {} {} psk={}", ipv4, zwave::IPText(ip), psk_len));
      rc = init_rc;
      if (rc == 0) {
        instance_ = true;
        steps = on_init;
      }
    }
    // Posted after mu_ is released. The callback thread may deliver them before network_init has
    // returned to its caller, so the driver under test has to cope with early notifications.
    for (auto& s : steps) Notify(s);
    return rc;
  }
  std::string LastDeviceFile() {
    std::lock_guard l(mu_);
    return last_file_text_;
  }
  int LastDeviceFileMode() {
    std::lock_guard l(mu_);
    return last_file_mode_;
  }
  std::string LastDeviceFilePath() {
    std::lock_guard l(mu_);
    return last_file_path_;
  }
  std::string LastDir() {
    std::lock_guard l(mu_);
    return last_dir_;
  }
  void network_exit() override {
    std::lock_guard l(mu_);
    Record("network_exit");
    // Callbacks already queued are not withdrawn; they are still delivered as long as a target is
    // set.
    instance_ = false;
  }
  zl::_zwnetd network_desc() override {
    std::lock_guard l(mu_);
    Record("network_desc");
    if (descs.empty()) return zl::_zwnetd{};
    zl::_zwnetd d = descs.front();
    // With two descriptors A and B the answers are A, B, B and so on: the front is removed only
    // while another one follows it.
    if (descs.size() > 1) descs.erase(descs.begin());
    return d;
  }
  int network_abort() override {
    std::lock_guard l(mu_);
    Record("network_abort");
    return abort_rc;
  }

  void* discovery_start(int ipv4, int mdns) override {
    std::vector<DiscoveryStep> steps;
    {
      std::lock_guard l(mu_);
      Record(fmt::format("discovery_start {} {}", ipv4, mdns));
      // A failed start is recorded but uses up no pass, so the next successful start still gets
      // the callbacks meant for this one.
      if (discovery_fails) return nullptr;
      // Past the end of the script the pass has no callbacks at all, not even a completion.
      if (pass_ < passes.size()) steps = passes[pass_];
      ++pass_;
    }
    for (auto& s : steps) {
      discovery_worker_->Post([this, s] {
        if (auto ev = Discovery()) s(*ev);
      });
    }
    // Merely a non-null handle, the same for every successful start; discovery_stop tests it
    // against null and reads nothing through it.
    return &pass_;
  }
  // Like the library's stop, returns only once the discovery thread has finished what it
  // was delivering.
  int discovery_stop(void* ctx) override {
    {
      std::lock_guard l(mu_);
      Record(ctx ? "discovery_stop" : "discovery_stop null");
      if (!ctx) return -1;
    }
    // Waits with mu_ released, since the queued callbacks lock it to find their target. The whole
    // queue is delivered first, not just the running callback. Calling this from a discovery
    // callback would wait for itself.
    discovery_worker_->Drain();
    std::lock_guard l(mu_);
    return discovery_stop_rc;
  }

  int node_get(zl::zwnoded_p node) override {
    std::lock_guard l(mu_);
    Record("node_get");
    // A walk can begin only with an instance; the later steps of the walk do not check the flag
    // and are not recorded.
    if (!instance_ || nodes.empty()) return zl::kZwErrNodeNotFound;
    *node = NodeAt(0);
    return 0;
  }
  int node_next(zl::zwnoded_p node, zl::zwnoded_p next) override {
    std::lock_guard l(mu_);
    // The descriptor passed in must come from this port, as its proto_ver is the position in
    // nodes. With three nodes, position 1 leads to nodes[2], and position 2 gives 3, which ends
    // the walk.
    const size_t i = node->proto_ver + 1u;
    if (i >= nodes.size()) return zl::kZwErrNodeNotFound;
    *next = NodeAt(i);
    return 0;
  }
  int node_get_by_id(uint16_t id, zl::zwnoded_p node) override {
    std::lock_guard l(mu_);
    Record(fmt::format("node_get_by_id {}", id));
    // Where ids repeat, the first node in the vector wins; the descriptor still carries its
    // position, so a walk can go on from it.
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].desc.nodeid == id) {
        *node = NodeAt(i);
        return 0;
      }
    }
    return zl::kZwErrNodeNotFound;
  }
  int node_get_ep(zl::zwnoded_p node, zl::zwepd_p ep) override {
    std::lock_guard l(mu_);
    if (node->proto_ver >= nodes.size() || nodes[node->proto_ver].endpoints.empty()) {
      return zl::kZwErrEpNotFound;
    }
    *ep = EpAt(node->proto_ver, 0);
    return 0;
  }
  int ep_get_next(zl::zwepd_p ep, zl::zwepd_p next) override {
    std::lock_guard l(mu_);
    // instr_icon holds the node's position and usr_icon the end point's, as EpAt wrote them. The
    // walk stays within one node: after its last end point the answer is not found.
    const size_t n = ep->zwplus_info.instr_icon, i = ep->zwplus_info.usr_icon + 1u;
    if (n >= nodes.size() || i >= nodes[n].endpoints.size()) return zl::kZwErrEpNotFound;
    *next = EpAt(n, i);
    return 0;
  }
  int ep_get_if(zl::zwepd_p ep, zl::zwifd_p ifd) override {
    std::lock_guard l(mu_);
    const FakeEndpoint* e = EpOf(*ep);
    if (!e || e->interfaces.empty()) return zl::kZwErrIntfNotFound;
    *ifd = e->interfaces[0];
    // The place is narrowed to 8 bits each here, so interface walks need node and end point
    // positions below 256; position 256 would turn into 0 and lead to another node.
    ifd->rsvd = static_cast<uint8_t>(ep->zwplus_info.instr_icon);  // the end point's place
    ifd->propty = static_cast<uint8_t>(ep->zwplus_info.usr_icon);
    return 0;
  }
  int if_get_next(zl::zwifd_p ifd, zl::zwifd_p next) override {
    std::lock_guard l(mu_);
    // Rebuilds just enough of an end point descriptor for EpOf, from the place that ep_get_if
    // stored in the interface.
    zl::_zwepd ep{};
    ep.zwplus_info.instr_icon = ifd->rsvd;
    ep.zwplus_info.usr_icon = ifd->propty;
    const FakeEndpoint* e = EpOf(ep);
    if (!e) return zl::kZwErrIntfNotFound;
    // Stops before the last entry, which has no successor. For classes 0x25, 0x26, 0x80, the class
    // 0x26 is found at 1 and gives 0x80, while 0x80 itself is not found and ends the walk. Writing
    // i + 1 < size keeps an empty list from wrapping around.
    for (size_t i = 0; i + 1 < e->interfaces.size(); ++i) {
      if (e->interfaces[i].cls == ifd->cls) {
        *next = e->interfaces[i + 1];
        next->rsvd = ifd->rsvd;
        next->propty = ifd->propty;
        return 0;
      }
    }
    return zl::kZwErrIntfNotFound;
  }
  int node_update(uint16_t id) override {
    std::lock_guard l(mu_);
    Record(fmt::format("node_update {}", id));
    // The scripted answer comes back whether or not the tree has the node, and no callback follows
    // by itself; a test sends one with Notify.
    return node_update_rc;
  }
  int wakeup_get(uint16_t id, uint8_t ep) override {
    std::lock_guard l(mu_);
    Record(fmt::format("wakeup_get {} {}", id, ep));
    return wakeup_rc;
  }

  // ---- command-class glue: recorded as "switch_set 5 0 255"
  int switch_rpt_set(uint16_t n, uint8_t e) override {
    // The second argument is the command class that GlueLine requires among the end point's
    // interfaces. The name is the key into glue_rc, so it must match the one a test scripts.
    return GlueCall("switch_rpt_set", 0x25, n, e);
  }
  int switch_refresh(uint16_t n, uint8_t e) override {
    return GlueCall("switch_refresh", 0x25, n, e);
  }
  int switch_set(uint16_t n, uint8_t e, uint8_t v) override {
    return GlueCall("switch_set", 0x25, n, e, v);
  }
  int level_rpt_set(uint16_t n, uint8_t e) override {
    return GlueCall("level_rpt_set", 0x26, n, e);
  }
  int level_sup_get(uint16_t n, uint8_t e) override {
    return GlueCall("level_sup_get", 0x26, n, e);
  }
  int level_set(uint16_t n, uint8_t e, uint8_t v) override {
    return GlueCall("level_set", 0x26, n, e, v);
  }
  int lock_rpt_set(uint16_t n, uint8_t e) override { return GlueCall("lock_rpt_set", 0x62, n, e); }
  int lock_set(uint16_t n, uint8_t e, uint8_t m) override {
    return GlueCall("lock_set", 0x62, n, e, m);
  }
  int av_keyup(uint16_t n, uint8_t e, uint16_t k) override {
    return GlueCall("av_keyup", 0x94, n, e, k);
  }
  int av_keydown(uint16_t n, uint8_t e, uint16_t k) override {
    return GlueCall("av_keydown", 0x94, n, e, k);
  }
  int gateway_setup(uint16_t n, uint8_t e) override {
    return GlueCall("gateway_setup", 0x5F, n, e);
  }
  int color_rpt_set(uint16_t n, uint8_t e) override {
    return GlueCall("color_rpt_set", 0x33, n, e);
  }
  int color_sup_get(uint16_t n, uint8_t e) override {
    return GlueCall("color_sup_get", 0x33, n, e);
  }
  // Recorded as "color_set 5 0 (2,255) (0,0) (1,0)".
  int color_set(uint16_t n, uint8_t e, uint8_t count, const uint8_t* ids,
                const uint8_t* values) override {
    std::string pairs;
    // Each pair brings its own leading space, so a count of 0 leaves the line as "color_set 5 0".
    // ids and values must both hold count entries.
    for (int i = 0; i < count; ++i)
      pairs += fmt::format(" ({},{})", unsigned{ids[i]}, unsigned{values[i]});
    return GlueLine("color_set", 0x33, fmt::format("color_set {} {}{}", n, unsigned{e}, pairs), n,
                    e);
  }
  int battery_rpt_set(uint16_t n, uint8_t e) override {
    return GlueCall("battery_rpt_set", 0x80, n, e);
  }
  int battery_get(uint16_t n, uint8_t e) override { return GlueCall("battery_get", 0x80, n, e); }
  int scene_rpt_set(uint16_t n, uint8_t e) override {
    return GlueCall("scene_rpt_set", 0x5B, n, e);
  }
  int alarm_rpt_set(uint16_t n, uint8_t e) override {
    return GlueCall("alarm_rpt_set", 0x71, n, e);
  }
  int alarm_sup_get(uint16_t n, uint8_t e) override {
    return GlueCall("alarm_sup_get", 0x71, n, e);
  }
  int alarm_sup_evt_get(uint16_t n, uint8_t e, uint8_t t) override {
    return GlueCall("alarm_sup_evt_get", 0x71, n, e, t);
  }
  int bsensor_rpt_set(uint16_t n, uint8_t e) override {
    return GlueCall("bsensor_rpt_set", 0x30, n, e);
  }
  int bsensor_sup_get(uint16_t n, uint8_t e) override {
    return GlueCall("bsensor_sup_get", 0x30, n, e);
  }
  int sensor_rpt_set(uint16_t n, uint8_t e) override {
    return GlueCall("sensor_rpt_set", 0x31, n, e);
  }
  int sensor_sup_get(uint16_t n, uint8_t e) override {
    return GlueCall("sensor_sup_get", 0x31, n, e);
  }
  int sensor_unit_get(uint16_t n, uint8_t e, uint8_t t) override {
    return GlueCall("sensor_unit_get", 0x31, n, e, t);
  }
  // Recorded as "sensor_get 5 0 1 0 1" (type, unit, flag).
  int sensor_get(uint16_t n, uint8_t e, uint8_t t, uint8_t u, int flag) override {
    // GlueCall appends at most one argument, so a call with more builds its own line and goes
    // straight to GlueLine.
    return GlueLine(
        "sensor_get", 0x31,
        fmt::format("sensor_get {} {} {} {} {}", n, unsigned{e}, unsigned{t}, unsigned{u}, flag), n,
        e);
  }
  int meter_rpt_set(uint16_t n, uint8_t e) override {
    return GlueCall("meter_rpt_set", 0x32, n, e);
  }
  int meter_sup_get(uint16_t n, uint8_t e) override {
    return GlueCall("meter_sup_get", 0x32, n, e);
  }
  int meter_get(uint16_t n, uint8_t e, uint8_t u) override {
    return GlueCall("meter_get", 0x32, n, e, u);
  }
  int meter_refresh(uint16_t n, uint8_t e, uint8_t u) override {
    return GlueCall("meter_refresh", 0x32, n, e, u);
  }
  int meter_reset(uint16_t n, uint8_t e) override { return GlueCall("meter_reset", 0x32, n, e); }
  int thermostat_mode_rpt_set(uint16_t n, uint8_t e) override {
    return GlueCall("thermostat_mode_rpt_set", 0x40, n, e);
  }
  int thermostat_mode_sup_get(uint16_t n, uint8_t e) override {
    return GlueCall("thermostat_mode_sup_get", 0x40, n, e);
  }
  int thermostat_mode_set(uint16_t n, uint8_t e, uint8_t m) override {
    return GlueCall("thermostat_mode_set", 0x40, n, e, m);
  }
  int thermostat_setpoint_rpt_set(uint16_t n, uint8_t e) override {
    return GlueCall("thermostat_setpoint_rpt_set", 0x43, n, e);
  }
  int thermostat_setpoint_sup_get(uint16_t n, uint8_t e) override {
    return GlueCall("thermostat_setpoint_sup_get", 0x43, n, e);
  }
  int thermostat_setpoint_sup_range_get(uint16_t n, uint8_t e, uint8_t t) override {
    return GlueCall("thermostat_setpoint_sup_range_get", 0x43, n, e, t);
  }
  // Recorded as "thermostat_setpoint_set 5 0 {1, 1, 0, 2, 00d70000}".
  int thermostat_setpoint_set(uint16_t n, uint8_t e, const zwave::CodedValue& v) override {
    // All four data bytes are printed, whatever v.size says, so the unused ones show up in the
    // line and in the key for answers. The doubled braces print as single ones.
    return GlueLine(
        "thermostat_setpoint_set", 0x43,
        fmt::format("thermostat_setpoint_set {} {} {{{}, {}, {}, {}, {:02x}{:02x}{:02x}{:02x}}}", n,
                    unsigned{e}, unsigned{v.type}, unsigned{v.precision}, unsigned{v.unit},
                    unsigned{v.size}, v.data[0], v.data[1], v.data[2], v.data[3]),
        n, e);
  }
  int thermostat_fan_mode_rpt_set(uint16_t n, uint8_t e) override {
    return GlueCall("thermostat_fan_mode_rpt_set", 0x44, n, e);
  }
  // Recorded as "thermostat_fan_mode_set 5 0 1 0" (off, mode).
  int thermostat_fan_mode_set(uint16_t n, uint8_t e, uint8_t off, uint8_t mode) override {
    return GlueLine("thermostat_fan_mode_set", 0x44,
                    fmt::format("thermostat_fan_mode_set {} {} {} {}", n, unsigned{e},
                                unsigned{off}, unsigned{mode}),
                    n, e);
  }
  int config_rpt_set(uint16_t n, uint8_t e) override {
    return GlueCall("config_rpt_set", 0x70, n, e);
  }
  int config_get(uint16_t n, uint8_t e, uint8_t p) override {
    return GlueCall("config_get", 0x70, n, e, p);
  }
  // Recorded as "config_set 5 0 7 2 fffe0000 0" (number, size, data, use_default).
  int config_set(uint16_t n, uint8_t e, const zwave::ConfigParam& p) override {
    // As with the setpoint, the data is printed as four bytes regardless of the size: a 2-byte
    // fffe appears as fffe0000 when the rest is zero.
    return GlueLine("config_set", 0x70,
                    fmt::format("config_set {} {} {} {} {:02x}{:02x}{:02x}{:02x} {}", n,
                                unsigned{e}, unsigned{p.param_num}, unsigned{p.size}, p.data[0],
                                p.data[1], p.data[2], p.data[3], unsigned{p.use_default}),
                    n, e);
  }
  int config_info_get(uint16_t n, uint8_t e) override {
    return GlueCall("config_info_get", 0x70, n, e);
  }

  // ---- network management glue: recorded as "network_add", "network_remove_failed 7",
  // "provision_add <dsk> 2"; answered from glue_rc by name (0 when not named), then
  // on_glue runs (scripts answer with Notify there).
  int network_add() override { return NetCall("network_add"); }
  int network_add_s2() override { return NetCall("network_add_s2"); }
  int network_remove() override { return NetCall("network_remove"); }
  int network_remove_failed(uint16_t n) override {
    return NetCall("network_remove_failed", fmt::format(" {}", n));
  }
  int network_reset() override { return NetCall("network_reset"); }
  int network_update() override { return NetCall("network_update"); }
  int network_healthcheck() override { return NetCall("network_healthcheck"); }
  int network_probe() override { return NetCall("network_probe"); }
  int provision_add(const char* dsk, const zwave::ProvisioningRecord& record) override {
    {
      // The lock has its own block because NetCall takes mu_ again. The record is kept even when
      // glue_rc makes the call fail; the call line shows only its count, the full content comes
      // from Records().
      std::lock_guard l(mu_);
      records_.push_back(record);
    }
    return NetCall("provision_add", fmt::format(" {} {}", dsk, unsigned{record.count}));
  }
  int provision_rm(const char* dsk) override {
    return NetCall("provision_rm", fmt::format(" {}", dsk));
  }
  int provision_list() override { return NetCall("provision_list"); }
  // The entry records handed to provision_add, in order.
  std::vector<zwave::ProvisioningRecord> Records() {
    std::lock_guard l(mu_);
    return records_;
  }

  // ---- tree building helpers
  static FakeNode MakeNode(uint16_t id, uint16_t vid, uint16_t type, uint16_t pid) {
    // The node starts without end points, and so without interfaces; until some are added, glue
    // calls to it answer not found.
    FakeNode n;
    n.desc.nodeid = id;
    n.desc.vid = vid;
    n.desc._type = type;
    n.desc.pid = pid;
    return n;
  }
  static FakeEndpoint MakeEndpoint(uint16_t node, uint8_t ep, uint8_t generic, uint8_t specific,
                                   std::initializer_list<std::array<int, 3>> ifs) {
    FakeEndpoint e;
    e.desc.nodeid = node;
    e.desc.epid = ep;
    e.desc.generic = generic;
    e.desc.specific = specific;
    // Each triple is class, version, real version: {0x25, 2, 1} makes an interface of class 0x25
    // with ver 2 and real_ver 1. Larger numbers are cut to the field's width.
    for (const auto& i : ifs) {
      zl::_zwifd d{};
      d.nodeid = node;
      d.epid = ep;
      d.cls = static_cast<uint16_t>(i[0]);
      d.ver = static_cast<uint8_t>(i[1]);
      d.real_ver = static_cast<uint8_t>(i[2]);
      e.interfaces.push_back(d);
    }
    return e;
  }

 private:
  int NetCall(const std::string& name, const std::string& args = "") {
    int rc = 0;
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard l(mu_);
      Record(name + args);
      // Looked up by name without the arguments, so one entry for "network_remove_failed" answers
      // for every node id.
      auto it = glue_rc.find(name);
      if (it != glue_rc.end()) rc = it->second;
      hook = on_glue;
    }
    // The hook was copied under the lock and runs without it, so it may call Notify or read the
    // recorded calls. It runs for failing answers too, and finishes before the driver sees the
    // return code.
    if (hook) hook(name + args);
    return rc;
  }
  int GlueCall(const std::string& name, uint16_t cls, uint16_t node, uint8_t ep, int arg = -1) {
    std::string line = fmt::format("{} {} {}", name, node, unsigned{ep});
    // -1 stands for no argument, so that 0 is still recorded: switch_set on node 5, end point 0,
    // value 0 gives "switch_set 5 0 0", while switch_refresh gives "switch_refresh 5 0".
    if (arg >= 0) line += fmt::format(" {}", arg);
    return GlueLine(name, cls, line, node, ep);
  }
  int GlueLine(const std::string& name, uint16_t cls, const std::string& line, uint16_t node,
               uint8_t ep) {
    int rc = 0;
    std::function<void(const std::string&)> hook;
    std::vector<NetworkStep> steps;
    {
      std::lock_guard l(mu_);
      Record(line);
      // The tree is asked first: an entry in glue_rc cannot make a call succeed on an end point
      // that lacks the class.
      rc = HasIf(node, ep, cls) ? 0 : zl::kZwErrIntfNotFound;
      if (rc == 0) {
        auto it = glue_rc.find(name);
        if (it != glue_rc.end()) rc = it->second;
      }
      // Codes 0 to 3 count as accepted and release the scripted callbacks; negative or larger ones
      // do not. The entry stays in the map, so repeating the same call delivers the callbacks
      // again.
      if (rc >= 0 && rc <= 3) {
        if (auto a = answers.find(line); a != answers.end()) steps = a->second;
      }
      hook = on_glue;
    }
    // Queued before the hook runs, so what the hook posts with Notify arrives after these answers.
    for (auto& st : steps) Notify(st);
    if (hook) hook(line);
    return rc;
  }
  bool HasIf(uint16_t node, uint8_t ep, uint16_t cls) const {  // mu_ held
    for (const FakeNode& n : nodes) {
      // Nodes and end points that do not match are passed over without ending the search, so with
      // repeated ids a class on any of the matching ones is enough.
      if (n.desc.nodeid != node) continue;
      for (const FakeEndpoint& e : n.endpoints) {
        if (e.desc.epid != ep) continue;
        for (const zl::_zwifd& i : e.interfaces) {
          if (i.cls == cls) return true;
        }
      }
    }
    return false;
  }
  static std::string ReadFile(const char* path) {
    // A null path is told apart from a file that is empty or cannot be opened; the latter two both
    // give an empty string.
    if (!path) return "<none>";
    std::string out;
    if (FILE* f = std::fopen(path, "rb")) {
      char buf[256];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }
  void Record(std::string s) {  // mu_ held
    calls_.push_back(std::move(s));
    // Wakes WaitCall, which gets the lock once the recording method releases it. A satisfied wait
    // therefore means that the call was made, not that it has returned or that its callbacks were
    // delivered.
    cv_.notify_all();
  }
  // Descriptors carry their position in fields the driver does not read (the node's
  // protocol version; the end point's icons), so that ids may repeat.
  zl::_zwnoded NodeAt(size_t i) const {
    // Works on a copy, so the script stays as it was; a proto_ver set there by a test is replaced.
    // The caller holds mu_ and has checked that i is in range.
    zl::_zwnoded d = nodes[i].desc;
    d.proto_ver = static_cast<uint16_t>(i);
    return d;
  }
  zl::_zwepd EpAt(size_t n, size_t i) const {
    zl::_zwepd d = nodes[n].endpoints[i].desc;
    d.zwplus_info.instr_icon = static_cast<uint16_t>(n);
    d.zwplus_info.usr_icon = static_cast<uint16_t>(i);
    return d;
  }
  // The pointer leads into nodes, so it may be used only while mu_ is held. Null means that the
  // place lies outside the present tree.
  const FakeEndpoint* EpOf(const zl::_zwepd& ep) const {
    const size_t n = ep.zwplus_info.instr_icon, i = ep.zwplus_info.usr_icon;
    if (n >= nodes.size() || i >= nodes[n].endpoints.size()) return nullptr;
    return &nodes[n].endpoints[i];
  }
  std::shared_ptr<zwave::DiscoveryEvents> Discovery() {
    std::lock_guard l(mu_);
    // Returns a copy of the pointer so that the callback can run without mu_ while its target
    // stays alive.
    return discovery_;
  }
  std::shared_ptr<zwave::NetworkEvents> Network() {
    std::lock_guard l(mu_);
    return network_;
  }

  // Guards the script, the records and the event targets. No job is posted or drained while it is
  // held, which keeps it out of any cycle with the workers' own locks.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<zwave::ProvisioningRecord> records_;
  std::shared_ptr<zwave::DiscoveryEvents> discovery_;
  std::shared_ptr<zwave::NetworkEvents> network_;
  bool instance_ = false;
  // Counts the successful discovery starts and so indexes passes; its address also serves as the
  // discovery handle.
  size_t pass_ = 0;
  std::vector<uint8_t> last_psk_;
  std::string last_dir_;
  std::string last_file_text_;
  std::string last_file_path_;
  int last_file_mode_ = -1;
  // The workers stand after everything their jobs use, so those members are already constructed
  // when the threads start.
  std::unique_ptr<PortWorker> callback_ = std::make_unique<PortWorker>();
  std::unique_ptr<PortWorker> discovery_worker_ = std::make_unique<PortWorker>();
};

// Script steps.
inline FakePort::DiscoveryStep Offer(std::vector<uint8_t> ip, std::string name = "") {
  // The IPv4 flag comes from the address length: 4 bytes give 1, any other length gives 0.
  return
      [ip, name](zwave::DiscoveryEvents& ev) { ev.discoveryCb(ip.size() == 4 ? 1 : 0, ip, name); };
}
// A pass does not end by itself: a script that wants the completion callback puts this step last
// in the pass.
inline FakePort::DiscoveryStep PassComplete() {
  return [](zwave::DiscoveryEvents& ev) { ev.discoveryCompleteCb(); };
}
// Only builds the step and sends nothing; it takes effect in on_init or answers, or when handed to
// FakePort::Notify.
inline FakePort::NetworkStep Notify(uint8_t op, uint32_t status) {
  return [op, status](zwave::NetworkEvents& ev) { ev.networkNotifyCb(op, status); };
}

}  // namespace hubwarden::testing
