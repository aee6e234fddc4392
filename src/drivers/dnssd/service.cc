/*
 * Turns a listen address and a name into a running announcement: the port is cut from the address
 * text and put in an entry, which a responder local to the call serves until its context ends.
 * Service makes this stoppable from another thread: Run blocks for the whole announcement, and
 * Stop reaches it through cancel_, which mu_ guards.
 */
#include "drivers/dnssd/service.h"

#include <cctype>

#include "base/mutex.h"
#include "base/text.h"
#include "drivers/dnssd/responder.h"

namespace hubwarden::dnssd {

namespace {

// host:port, [host]:port; the messages of the usual address splitter.
Result<std::string> SplitPort(std::string_view addr) {
  auto missing = [&](std::string_view why) { return Fail(Errorf("address {}: {}", addr, why)); };
  // The last colon separates the port, so "[::1]:80" yields "80", while "::1:80" leaves "::1" as
  // host and is refused for its colons.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return missing("missing port in address");
  std::string_view host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return missing("missing ']' in address");
    if (close + 1 != host.size()) return missing("missing port in address");
  } else if (host.find(':') != std::string_view::npos) {
    return missing("too many colons in address");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return missing(host.find('[') != std::string_view::npos ? "unexpected '[' in address"
                                                            : "unexpected ']' in address");
  }
  // May be empty or not a number; ParsePort judges that.
  return std::string(addr.substr(colon + 1));
}

}  // namespace

Result<int> ParsePort(std::string_view addr) {
  auto port = SplitPort(addr);
  if (!port) return Fail(Wrap(port.error(), "split host/port"));
  auto n = ParseInt(*port, 10, 64);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) {
    // A parsed value here failed the int bounds. Otherwise the text of ParseInt's error decides,
    // so rewording "out of range" there would change the message here.
    bool range = n.has_value() || (n.error().Message().find("out of range") != std::string::npos);
    return Fail(Wrap(Errorf("strconv.Atoi: parsing {}: {}", Quote(*port),
                            range ? "value out of range" : "invalid syntax"),
                     "convert port to int"));
  }
  return static_cast<int>(*n);
}

Error Respond(const Ctx& ctx, const log::LoggerPtr& logger, const std::string& name, int port) {
  Responder responder(logger);
  if (Error err = responder.Open()) return Wrap(err, "new responder");
  ServiceEntry entry;
  entry.Instance = name;
  entry.Service = kServiceType;
  entry.Text = {"API=v1"};
  // Has to precede the cast, which would turn 65536 into 0.
  if (port < 0 || port > 65535) return Wrap(Errorf("invalid port {}", port), "create service");
  entry.Port = static_cast<uint16_t>(port);
  if (Error err = ValidateEntry(entry)) return Wrap(err, "create service");
  responder.Add(std::move(entry));
  return responder.Serve(ctx);
}

Error Run(const Ctx& ctx, const log::LoggerPtr& logger, const std::string& addr,
          const std::string& name) {
  auto port = ParsePort(addr);
  if (!port) return Wrap(port.error(), "parse port");
  return Respond(ctx, logger, name, *port);
}

Error Service::Run() {
  const std::string mac = AsciiUpper(mac_);
  const std::string name = service_ + " " + mac;
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  {
    MutexLock lock(mu_);
    cancel_ = cancel;
  }
  // Runs without mu_ held; otherwise Stop would wait for the very run it is meant to end.
  Error err = dnssd::Run(ctx, logger_, addr_, name);
  MutexLock lock(mu_);
  cancel_.reset();
  cancel();
  return err;
}

// Only signals and does not wait: the goodbye is sent by the thread inside Run. With no run in
// progress it does nothing.
void Service::Stop() {
  MutexLock lock(mu_);
  if (cancel_) (*cancel_)();
}

}  // namespace hubwarden::dnssd
