// Recording stand-ins for the platform drivers of the driver manager (build information,
// firmware, gateway control, system log, Wi-Fi, BLE, messaging), for tests above the
// manager. Each records its calls as text ("Reboot", "Restart sshd", "Connect home key 3")
// and answers what the test set; Fail(op, err) makes op answer err.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrelpb/wifi.pb.h"
#include "services/driver/driver.h"

namespace hubwarden::testing {

// One mutex guards both the call list and the failure table, so the code under test may call from
// its own threads while the test sets failures or reads the record.
class FakeRecorder {
 public:
  // Returns a copy taken under the lock, so a test can walk it while further calls arrive.
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // The key is the op, not the recorded text: Fail("Restart", err) makes a restart of any service
  // fail, although the call is recorded as "Restart sshd". The failure stays until another error
  // is stored under the same op; storing an empty Error lets the op succeed again.
  void Fail(const std::string& op, Error err) {
    std::lock_guard l(mu_);
    fail_[op] = std::move(err);
  }

 protected:
  // Records before looking up the failure, so a call that is made to fail still appears in
  // Calls().
  Error Rec(const std::string& op, const std::string& text) {
    std::lock_guard l(mu_);
    calls_.push_back(text);
    auto it = fail_.find(op);
    return it == fail_.end() ? Error() : it->second;
  }
  Error Rec(const std::string& op) { return Rec(op, op); }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, Error> fail_;
};

class FakeInfo final : public driver::Info {
 public:
  std::string BuildTime() override { return "2026-12-01T10:00:00Z"; }
  std::string CommonName() override { return "AA:BB:CC:DD:EE:FF"; }
  std::string FirmwareVersion() override { return firmware; }
  std::string GitCommit() override { return "abc1234"; }
  std::string Version() override { return "1.2.3"; }
  std::string firmware = "10.3.2";
};

class FakeFirmware final : public driver::Firmware, public FakeRecorder {
 public:
  // The interface returns nothing here, so a failure set for "Cleanup" never reaches the caller;
  // the call is only recorded.
  void Cleanup() override { (void)Rec("Cleanup"); }
  Error CloseFile() override { return Rec("CloseFile"); }
  Result<int> CompareVersions(std::string_view a, std::string_view b) override {
    if (Error err =
            Rec("CompareVersions", "CompareVersions " + std::string(a) + " " + std::string(b))) {
      // The namespace must be spelled out, because the member Fail(op, err) inherited from
      // FakeRecorder hides the free function of that name.
      return hubwarden::Fail(err);
    }
    // The order is that of the text, character by character: "10.3.3" against "10.3.2" gives 1,
    // and equal texts give 0.
    return a == b ? 0 : (std::string(a) > std::string(b) ? 1 : -1);
  }
  Result<std::string> GetLatestVersion(const Ctx&) override {
    if (Error err = Rec("GetLatestVersion")) return hubwarden::Fail(err);
    return latest;
  }
  void Stop() override {}
  Error Update(const Ctx&, std::string_view v) override {
    return Rec("Update", "Update " + std::string(v));
  }
  Error Upgrade() override { return Rec("Upgrade"); }
  // Records the length and not the bytes, so a hash of 32 bytes reads "Verify 32".
  Error Verify(std::string_view hash) override {
    return Rec("Verify", "Verify " + std::to_string(hash.size()));
  }
  // Keeps the index and the size but not the contents: chunk 2 of 512 bytes reads "WriteChunk 2
  // 512".
  Error WriteChunk(int32_t index, std::string_view bytes) override {
    return Rec("WriteChunk",
               "WriteChunk " + std::to_string(index) + " " + std::to_string(bytes.size()));
  }
  // Read without the lock, so set it before other threads use the fake.
  std::string latest = "10.3.3";
};

class FakeGateway final : public driver::Gateway, public FakeRecorder {
 public:
  Error Reboot() override { return Rec("Reboot"); }
  Error Restart(std::string_view s) override { return Rec("Restart", "Restart " + std::string(s)); }
  Error StartSupport() override { return Rec("StartSupport"); }
  Error StopSupport() override { return Rec("StopSupport"); }
};

class FakeBLE final : public driver::BLE, public FakeRecorder {
 public:
  Error DisableAdvertising(const Ctx&) override { return Rec("DisableAdvertising"); }
  Error EnableAdvertising(const Ctx&) override { return Rec("EnableAdvertising"); }
};

class FakeWiFi final : public driver::WiFi, public FakeRecorder {
 public:
  Error Connect(const Ctx&, std::string_view ssid, std::string_view key,
                driver::WiFiEncryption e) override {
    return Rec("Connect",
               "Connect " + std::string(ssid) + " " + std::string(key) + " " + std::to_string(e));
  }
  // Not recorded in Calls(); the lock pairs with Set, so a test may change the reading while the
  // manager polls it.
  driver::WiFiReading Get() override {
    std::lock_guard l(mu_);
    return reading;
  }
  void Query(const Ctx&) override {}
  Result<std::vector<driver::Ptr<ostrelpb::WiFiBSS>>> Scan(const Ctx&) override {
    if (Error err = Rec("Scan")) return hubwarden::Fail(err);
    auto b = std::make_shared<ostrelpb::WiFiBSS>();
    b->set_ssid("home");
    return std::vector<driver::Ptr<ostrelpb::WiFiBSS>>{b};
  }
  void Set(driver::WiFiReading r) {
    std::lock_guard l(mu_);
    reading = std::move(r);
  }
  driver::WiFiReading reading;
};

// A byte stream of a fixed text, read in pieces of at most `piece` bytes.
class TextReader final : public ReadCloser {
 public:
  explicit TextReader(std::string text, size_t piece = 1 << 20)
      : text_(std::move(text)), piece_(piece) {}
  Result<size_t> Read(std::span<char> buf) override {
    // With a text of 10 bytes, a piece of 4 and a large buffer, the reads return 4, 4, 2 and then
    // 0, which marks the end. at_ never passes the text's size, so the subtraction can't wrap.
    size_t n = std::min({buf.size(), piece_, text_.size() - at_});
    std::memcpy(buf.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }
  Error Close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::string text_;
  size_t piece_;
  size_t at_ = 0;
};

// The system log: Read and Follow give the set text (Follow then waits for the context).
class FakeLogger final : public driver::Logger, public FakeRecorder {
 public:
  Result<driver::Ptr<ReadCloser>> Follow(const Ctx& ctx, std::string_view filter,
                                         int32_t lines) override;
  Result<driver::Ptr<ReadCloser>> Read(const Ctx&, std::string_view filter,
                                       int32_t lines) override {
    if (Error err = Rec("Read", "Read " + std::string(filter) + " " + std::to_string(lines))) {
      return hubwarden::Fail(err);
    }
    // Each call gets a reader with its own copy of the text, starting at the beginning; changing
    // text later doesn't affect readers already handed out.
    return std::make_shared<TextReader>(text);
  }
  std::string text;
};

// Follow's stream: the text, then it waits until its context ends, then the end.
class FollowReader final : public ReadCloser {
 public:
  FollowReader(std::string text, Ctx ctx) : text_(std::move(text)), ctx_(std::move(ctx)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (at_ < text_.size()) {
      size_t n = std::min(buf.size(), text_.size() - at_);
      std::memcpy(buf.data(), text_.data() + at_, n);
      at_ += n;
      return n;
    }
    // Reached at once when the text is empty. Close does nothing, so it is the context that ends
    // this wait.
    ctx_.Wait();
    return size_t{0};
  }
  Error Close() override { return {}; }

 private:
  std::string text_;
  Ctx ctx_;
  size_t at_ = 0;
};

// Defined down here because it needs the complete FollowReader, which comes after FakeLogger;
// inline allows the header to be included in several source files.
inline Result<driver::Ptr<ReadCloser>> FakeLogger::Follow(const Ctx& ctx, std::string_view filter,
                                                          int32_t lines) {
  if (Error err = Rec("Follow", "Follow " + std::string(filter) + " " + std::to_string(lines))) {
    return hubwarden::Fail(err);
  }
  return std::make_shared<FollowReader>(text, ctx);
}

}  // namespace hubwarden::testing
