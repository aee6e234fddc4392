// Fake daemons for the command line's tests: each records every request it receives and
// answers every method with the canned messages of the current script. Two fakes serve
// the same scripts: one in this process (gRPC's generic callback service) and one in
// Debian's python3 with grpcio (fake_daemon.py), so that the client is checked against a
// server that is not ours.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace hubwarden::testing {

class FakeDaemon {
 public:
  // The answer of one method ("/ostrelpb.Switch/SwitchOn"): its messages in text format
  // (several for a stream), then the status; `hold` keeps a stream open until the client
  // cancels it.
  struct Answer {
    std::string method;
    std::vector<std::string> responses;
    int code = 0;
    std::string message;
    bool hold = false;
  };
  struct Call {
    std::string method;
    std::string request;  // the request's short text form
    double time = 0;      // seconds, the fake's clock
  };

  virtual ~FakeDaemon() = default;
  virtual std::string Address() const = 0;
  // Replaces the script and forgets the calls recorded so far.
  virtual void Script(const std::vector<Answer>& answers) = 0;
  virtual std::vector<Call> Calls() = 0;
  // Waits until at least `n` calls arrived; false after `bound`.
  bool WaitCalls(size_t n, std::chrono::seconds bound = std::chrono::seconds(20));

  // A method's response in wire form from its text form, and a request's text form from
  // its wire form (by the generated descriptors).
  static std::string EncodeResponse(const std::string& method, const std::string& text);
  static std::string DecodeRequest(const std::string& method, const std::string& bytes);
  static bool ServerStreaming(const std::string& method);
};

// The in-process fake on 127.0.0.1 (a free port).
std::unique_ptr<FakeDaemon> StartInProcessDaemon();
// The python3-grpcio fake; null with `why` set when it cannot start.
std::unique_ptr<FakeDaemon> StartPythonDaemon(std::string* why);

}  // namespace hubwarden::testing
