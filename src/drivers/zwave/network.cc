/*
 * Runs the life cycle of the Z-Wave library instance and turns the library's callbacks into
 * changes of the network. Run passes each offered address to Init, which checks the subnet and
 * starts the instance through InitLibrary and StartInstance. A started instance is not yet an
 * initialised network: that comes with the done status of OperationInitialize, when StartUp reads
 * the nodes into the tree. Later notifications are translated into records for the running
 * operation, and node statuses go to the tree first. Shutdown refuses new work, waits for the work
 * in flight and then ends the instance.
 */
#include "drivers/zwave/network.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errno_error.h"
#include "base/hex.h"
#include "drivers/zwave/error_code.h"
#include "drivers/zwave/library_events.h"

namespace hubwarden::zwave {

// ---- LibraryHold

bool LibraryHold::Acquire() {
  // The closed check and the count share one lock, so Close either sees this holder and waits for
  // it or has already refused it.
  MutexLock l(mu_);
  if (closed_) return false;
  ++holders_;
  return true;
}

void LibraryHold::Release() {
  MutexLock l(mu_);
  if (--holders_ == 0) cv_.notify_all();
}

// Refusing new holders before the wait means the count can only fall. A thread that calls this
// while it has a hold itself would wait for ever.
void LibraryHold::Close() {
  MutexLock l(mu_);
  closed_ = true;
  cv_.wait(l.Native(), [&] {
    mu_.AssertHeld();
    return holders_ == 0;
  });
}

// ---- helpers

std::string IPText(const std::vector<uint8_t>& ip) {
  // Any other length gives a placeholder, so a malformed address can still be logged; the check
  // also keeps the copy below within the 16 bytes.
  if (ip.size() != 4 && ip.size() != 16) return "?";
  IPAddr a;
  a.v4 = ip.size() == 4;
  std::memcpy(a.bytes.data(), ip.data(), ip.size());
  return a.String();
}

Result<std::string> InitConfigFile() {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zwave-devices-XXXXXX";
  // mkstemp writes the chosen name over the X's in place, so from here on the path names the real
  // file.
  int fd = mkstemp(path.data());  // mode 0600
  if (fd < 0) {
    int e = errno;
    return Fail(ErrnoError(fmt::format("open {}", path), e));
  }
  static constexpr std::string_view kRecords = R"({"device_records": []})";
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from the offset reached, and a call
  // interrupted by a signal is simply repeated.
  while (off < kRecords.size()) {
    ssize_t n = write(fd, kRecords.data() + off, kRecords.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error number is saved first because close and unlink may overwrite errno.
      int e = n == 0 ? ENOSPC : errno;  // a short write that wrote nothing: no room
      close(fd);
      unlink(path.c_str());
      return Fail(ErrnoError(fmt::format("write {}", path), e));
    }
    off += static_cast<size_t>(n);
  }
  // A failed close can be the first sign of a write error, so it fails the whole call and removes
  // the file.
  if (close(fd) != 0) {
    int e = errno;
    unlink(path.c_str());
    return Fail(ErrnoError(fmt::format("close {}", path), e));
  }
  return path;
}

// The result points into this node's own endpoint and interface lists, in their order. It is valid
// only while the node lives and those lists are not changed.
std::vector<EndpointInterface> Node::Filter(
    const std::function<bool(const Endpoint&, const Interface&)>& test) const {
  std::vector<EndpointInterface> out;
  for (const Endpoint& ep : Endpoints) {
    for (const Interface& intf : ep.Interfaces) {
      if (test(ep, intf)) out.push_back({&ep, &intf});
    }
  }
  return out;
}

// ---- start-up

Network::Network(Options o)
    : logger_(std::move(o.Logger)),
      dir_(std::move(o.Dir)),
      psk_(std::move(o.PSK)),
      subnet_(std::move(o.Subnet)),
      addr_(std::move(o.Addr)),
      emitter_(std::move(o.Emitter)),
      done_(std::move(o.Done)),
      port_(std::move(o.Port)),
      home_id_poll_(o.HomeIDPoll),
      slot_(logger_),
      visitors_(std::move(o.Visitors)),
      events_(std::make_unique<LibraryEvents>(*this)) {}

// Defined here because the header only declares LibraryEvents, and destroying the unique_ptr to it
// needs the complete type.
Network::~Network() = default;

// The returned pointer refers to the receiver but shares the network's reference count, so the
// network lives as long as someone holds it. The network must itself be owned by a shared_ptr.
std::shared_ptr<NetworkEvents> Network::Events() {
  return std::shared_ptr<NetworkEvents>(shared_from_this(), events_.get());
}

Error Network::Run() {
  logger_->Log({{"msg", "network run"}});
  while (true) {
    auto got = addr_.Recv(Until().Or(done_));
    // Anything but a value, such as the done signal, ends the loop without an error.
    if (got.status != Chan<Addr>::Status::kValue) return {};
    Init(got.value->IPv4, got.value->IP, got.value->ErrChan);
  }
}

void Network::Init(int ipv4, const std::vector<uint8_t>& ip, const Chan<Error>& err_chan) {
  const std::string subnet = subnet_ ? subnet_->String() : std::string("<nil>");
  logger_->Log(
      {{"msg", "network init?"}, {"ipv4", ipv4}, {"addr", IPText(ip)}, {"subnet", subnet}});
  IPAddr a;
  a.v4 = ip.size() == 4;
  // This runs before the length is checked, so the copy is capped at 16 bytes. Without a subnet a
  // wrong length passes the next condition and is refused in StartInstance.
  std::memcpy(a.bytes.data(), ip.data(), std::min<size_t>(ip.size(), 16));
  if (subnet_ && (!(ip.size() == 4 || ip.size() == 16) || !subnet_->Contains(a))) {
    logger_->Log({{"msg", "address outside subnet"}, {"addr", IPText(ip)}, {"subnet", subnet}});
    err_chan.TrySend(Errorf("address outside subnet {}", subnet));
  } else if (Error err = InitLibrary(ipv4, ip)) {
    logger_->Log({{"msg", "cannot init network"}, {"err", err}});
    err_chan.TrySend(err);
  } else {
    logger_->Log({{"msg", "network init complete"}});
  }
  err_chan.Close();
}

bool Network::Initialized() {
  MutexLock l(mu_);
  return initialized_;
}

Error Network::InitLibrary(int ipv4, const std::vector<uint8_t>& ip) {
  {
    MutexLock l(mu_);
    // A further address after a successful start is answered as a success and changes nothing.
    if (initialized_ || started_) {
      logger_->Errorf("network already initialized");
      return {};
    }
  }
  auto path = InitConfigFile();
  if (!path) return Wrap(path.error(), "init config file");
  logger_->Printf("network init, ipv4: {}, addr: {}, cfg: {}", ipv4, IPText(ip), *path);
  Error err = StartInstance(ipv4, ip, *path);
  // The library has read the file by now; left behind, every pass would add one to the
  // board's RAM-backed temporary directory.
  unlink(path->c_str());
  // Looked at only after the unlink, so that a failed start leaves no file behind either.
  if (err) return Wrap(err, "network init");

  // The home id is read just for the log: up to five tries, each after a pause, and running out of
  // them is no error. With the default pause of 1000 ms this takes about five seconds at most.
  for (int i = 0; i < 5; ++i) {
    if (Sleep(Until().Or(done_).After(home_id_poll_))) return {};
    zl::_zwnetd desc{};
    {
      // The hold covers one read and not the pause, so Shutdown never has to wait for the polling
      // to finish.
      Hold hold(hold_);
      if (!hold) return {};
      desc = port_->network_desc();
    }
    if (desc.id == 0) continue;
    std::vector<std::string> caps;
    for (int bit : {1, 2, 4, 8}) {
      // Each set bit adds one name: a ctl_cap of 5 gives those of 1 and 4.
      if (desc.ctl_cap & bit) caps.push_back(String(static_cast<ControllerCapability>(bit)));
    }
    logger_->Debugf("network, home id: {}, cap: [{}]", desc.id, fmt::join(caps, " "));
    return {};
  }
  return {};
}

Error Network::StartInstance(int ipv4, const std::vector<uint8_t>& ip, const std::string& path) {
  // The library takes at most 32 key bytes with a one-byte length: refuse a longer key
  // before anything is copied (the library's own answer to such a length).
  if (psk_.size() > zl::kZwPskMax) return CodeError(zl::kZwErrValue);
  // The flag and the length must agree: a 4-byte address with ipv4 at 0 is refused, as 16 bytes
  // are expected then.
  if (ip.size() != (ipv4 ? 4u : 16u)) return CodeError(zl::kZwErrIpAddr);
  std::vector<uint8_t> addr(ip);
  std::string dir(dir_);
  std::string file(path);
  std::vector<uint8_t> psk(psk_);
  Hold hold(hold_);
  if (!hold) return Error("network shut down");
  int rc =
      port_->network_init(ipv4, addr.data(), dir.c_str(), file.c_str(),
                          psk.empty() ? nullptr : psk.data(), static_cast<uint8_t>(psk.size()));
  if (rc == 0) {
    MutexLock l(mu_);
    // Set while the hold is still taken, so Shutdown, which drains the holds before its last look
    // at this flag, cannot miss an instance that has just started.
    started_ = true;
  }
  return CodeError(rc);
}

void Network::Shutdown() {
  logger_->Log({{"msg", "network shutdown"}});
  // Wakes Run and the home-id pause, so neither outlasts the shutdown.
  done_.Close();
  bool started;
  {
    MutexLock l(mu_);
    // From here a late start-up notification can no longer mark the network initialised.
    shut_down_ = true;
    initialized_ = false;
    started = started_;
  }
  // The running operation ends with the network, and every inclusion task with it.
  if (std::shared_ptr<NetworkOperation> op = slot_.Close()) op->Close();
  add_tasks_.Join();
  hold_.Close();  // waits for library calls in flight; refuses new ones
  {
    MutexLock l(mu_);
    // Read again now that no start can be in flight, since StartInstance may have set it after the
    // first look. Clearing it keeps a second Shutdown from ending the same instance twice.
    started = started_;
    started_ = false;
  }
  if (started) {
    logger_->Log({{"msg", "network exit"}});
    // Called without mu_, because callbacks that arrive during the exit may take that lock, as
    // StartUp does.
    port_->network_exit();
  }
  logger_->Log({{"msg", "network shutdown complete"}});
}

// ---- callbacks

namespace {
// Makes a status unique to its operation: operation 3 with status 2 becomes 32. The values 0 and
// 255 mean the same for every operation and pass unchanged.
OperationStatus Combined(uint8_t op, uint32_t status) {
  if (status == 0 || status == 255) return static_cast<OperationStatus>(status);
  return static_cast<OperationStatus>(op * 10 + static_cast<int32_t>(status));
}
}  // namespace

void Network::LibraryEvents::networkNotifyCb(uint8_t op, uint32_t status) {
  // The empty value marks a notification without data; HandleOperation drops a health check's
  // progress or completion that comes this way.
  n_.Notify(static_cast<Operation>(op), Combined(op, status), std::monostate{});
}

void Network::LibraryEvents::networkNotifyHealthCheckProgressCb(uint8_t op, uint32_t status,
                                                                uint16_t count, uint16_t total) {
  n_.Notify(static_cast<Operation>(op), Combined(op, status),
            OpStatusHealthCheckProgress{count, total});
}

void Network::LibraryEvents::networkNotifyHealthCheckCompletedCb(uint8_t op, uint32_t status,
                                                                 std::vector<HealthEntry> nodes) {
  OpStatusHealthCheckCompleted rec;
  rec.Nodes.reserve(nodes.size());
  for (const HealthEntry& e : nodes) {
    rec.Nodes.push_back({e.node_id, static_cast<HealthCategory>(e.category), e.value});
  }
  n_.Notify(static_cast<Operation>(op), Combined(op, status), rec);
}

void Network::Notify(Operation op, OperationStatus status, const OpStatus& value) {
  logger_->Debugf("notif cb, op: {}, st: {}", op, status);
  HandleOperation(op, status, value);
}

void Network::HandleOperation(Operation op, OperationStatus status, const OpStatus& value) {
  logger_->Printf("handle operation: {}, status: {}", op, status);
  // Shared by the operations below, so that a failure reaches the running operation as an error
  // carrying the status text.
  auto failed = [&] { UpdateOperation(OpStatusFailed{Errorf("operation status: {}", status)}); };
  switch (op) {
    case OperationInitialize:
      logger_->Printf("network init status: {}", status);
      // Start-up belongs to no operation in the slot, so nothing is sent there.
      if (status == OperationStatusDone) StartUp();
      return;
    case OperationAddNode:
      logger_->Printf("operation - add node, status: {}", status);
      switch (status) {
        case OperationStatusDone:
          return UpdateOperation(OpStatusDone{});
        case OperationStatusAddNodeProtocolDone:
          return UpdateOperation(OpStatusAddNodeProtocolDone{});
        case OperationStatusAddNodeGetNodeInfo:
          return UpdateOperation(OpStatusAddNodeGetNodeInfo{});
        case OperationStatusAddNodeProtocolStart:
          return UpdateOperation(OpStatusAddNodeProtocolStart{});
        case OperationStatusFailed:
          return failed();
        default:
          return;
      }
    case OperationRmNode:
    case OperationRmFailedId:
      if (op == OperationRmNode) {
        logger_->Printf("operation - rm node, status: {}", status);
      } else {
        logger_->Printf("operation - rm failed node, status: {}", status);
      }
      [[fallthrough]];
    case OperationReset:
      // Removal, removal of a failed node and reset end alike; other statuses are dropped and
      // leave the operation running.
      if (status == OperationStatusDone) return UpdateOperation(OpStatusDone{});
      if (status == OperationStatusFailed) return failed();
      return;
    case OperationUpdate:
      switch (status) {
        case OperationStatusDone:
          return UpdateOperation(OpStatusDone{});
        case OperationStatusNetworkUpdateTopologyStarted:
          return UpdateOperation(OpStatusNetworkTopologyUpdateStarted{});
        case OperationStatusNetworkUpdateNeighborStarted:
          return UpdateOperation(OpStatusNodeNeighborUpdateStarted{});
        case OperationStatusNetworkUpdateGetNodeInfoStarted:
          return UpdateOperation(OpStatusNodeInformationUpdateStarted{});
        case OperationStatusFailed:
          return failed();
        default:
          return;
      }
    case OperationHealthChk:
      switch (status) {
        case OperationStatusHealthCheckStarted:
          return UpdateOperation(OpStatusHealthCheckStarted{});
        case OperationStatusHealthCheckProgress:
        case OperationStatusHealthCheckCompleted:
          // The value that came with the notification (progress or report).
          if (!std::holds_alternative<std::monostate>(value)) UpdateOperation(value);
          return;
        case OperationStatusFailed:
          return failed();
        default:
          return;
      }
    default:
      return;
  }
}

// If the nodes cannot be read, the network stays initialised and the tree keeps what it had.
void Network::StartUp() {
  {
    MutexLock l(mu_);
    if (shut_down_) return;  // the instance is being ended: nothing may reach it
    initialized_ = true;
  }
  logger_->Printf("read nodes");
  auto nodes = ReadLibraryNodes();
  if (!nodes) {
    logger_->Errorf("cannot read nodes, err: {}", nodes.error());
    return;
  }
  // A new tree: visitors made for the old one may belong to other products now.
  DropVisitor(-1);
  logger_->Printf("walk nodes");
  // Set-up comes before Replace, which takes the nodes over, so the tree lists them only once
  // their set-up has been run.
  SetupNodes(*nodes);
  tree_.Replace(std::move(*nodes));
}

void Network::LibraryEvents::networkNodeCb(uint16_t node_id, int status) {
  n_.logger_->Debugf("node cb, node: {}, status: {}", node_id, static_cast<NodeStatus>(status));
  n_.HandleNodeStatus(node_id, static_cast<NodeStatus>(status));
}

// The tree and the visitor cache are brought up to date before the running operation hears of the
// node. Statuses other than added and removed change the tree alone.
void Network::HandleNodeStatus(int node_id, NodeStatus status) {
  logger_->Printf("handle node status, node: {}, status: {}", node_id, status);
  tree_.UpdateStatus(node_id, status);
  // A node id given to a new node may be another product now.
  if (status == NodeStatusAdded) DropVisitor(node_id);
  if (status == NodeStatusAdded || status == NodeStatusRemoved) {
    UpdateOperation(OpStatusNode{node_id});
  }
}

void Network::LibraryEvents::networkApplTxCb(uint8_t status) {
  n_.logger_->Debugf("appl tx cb, status: {}", static_cast<TransmissionStatus>(status));
}

void Network::LibraryEvents::networkUnhandledCmdCb(uint16_t node_id, uint8_t ep_id,
                                                   std::vector<uint8_t> frame) {
  n_.logger_->Debugf(
      "unhandled cmd, node={},ep={}\n{}", node_id, ep_id,
      HexDump(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size())));
  // The handlers below each get the same frame and can count on at least one byte in it.
  if (frame.empty()) return;
  n_.UnhandledSwitchCmd(node_id, ep_id, frame);
  n_.UnhandledMeterCmd(node_id, ep_id, frame);
  n_.UnhandledSceneCmd(node_id, ep_id, frame);
}

}  // namespace hubwarden::zwave
