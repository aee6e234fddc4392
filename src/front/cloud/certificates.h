// The cloud link's certificates: the CA certificate, the gateway's certificate and its key,
// fetched once from the certificate server ("cert-server") when any of the three files is
// missing, and written so that a crash leaves no half file (temporary file, fsync, rename;
// mode 0600).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/url.h"
#include "front/cloud/client.h"
#include "util/log/logger.h"

namespace hubwarden::cloud {

struct CertificatePaths {
  std::string CA, Cert, Key;
};

struct Certificates {
  std::string CA, Cert, Key;
};

// True when all three files exist; false at the first missing one; "stat %s: %w" for any
// other failure.
Result<bool> HasCertificates(const CertificatePaths& paths);

// How long one request to the certificate server may wait: the connection within `connect`,
// and no byte moving for `stall` ends it ("Timeout was reached"), so that a server that stops
// answering costs one attempt, not the start of the cloud link.
struct CertificateLimits {
  std::chrono::milliseconds Connect{std::chrono::seconds(30)};
  std::chrono::seconds Stall{60};  // whole seconds (libcurl's unit)
};

// POSTs to the server's URL with the query parameter "mac" set to `mac` (the only value)
// and decodes the answer {"CACert", "GatewayCert", "GatewayKey"} (Base64, keys in any
// letter case). A status other than 200 is the status line ("404 Not Found").
Result<Certificates> GenerateCertificate(const Ctx& ctx, const URL& server, const std::string& mac,
                                         const CertificateLimits& limits = {});

// The three files in order; the first failure stops ("write CA certificate to %s: %w", ...).
Error WriteCertificates(const CertificatePaths& paths, const Certificates& certs);

// Fetches and writes until both succeed or `ctx` ends, waiting 1 s after the first failure,
// twice as long after each further one, at most 5 minutes; each failure is logged with its
// text ("generate certificate: ...", "write certificates: ..."). True when written.
bool FetchCertificates(const Ctx& ctx, log::Logger& logger, const URL& server,
                       const std::string& mac, const CertificatePaths& paths,
                       std::chrono::milliseconds first_wait = std::chrono::seconds(1));

// Connects `client` to `addr` once FetchCertificates has written the certificates, on a thread
// of its own, so that the home works while the certificate server is away; a failed dial is
// logged ("nats dial: ..."). The function returned cancels the fetch and joins the thread;
// call it once, before the client is closed.
std::function<void()> ConnectWhenCertified(std::shared_ptr<Client> client, std::string addr,
                                           std::vector<DialOption> options, log::LoggerPtr logger,
                                           URL server, std::string mac, CertificatePaths paths);

}  // namespace hubwarden::cloud
