// The serial console's enable line and the status LED over a recording board; the Wi-Fi
// driver as the BLE worker sees it.
#include "app/agent/board_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrelpb/wifi.pb.h"
#include "support/assert_ok.h"
#include "support/service_conformance.h"
#include "support/temp_dir.h"

namespace hubwarden::cmd {
namespace {

using ::testing::ElementsAre;

// Records every pin call as "index action" in call order, so a test can compare whole sequences.
// The mutex is needed because the LED test's Run adds calls on another thread while the test polls
// Calls().
class RecordingBoard final : public peripheral::Board {
 public:
  class RecordingPin final : public peripheral::Pin {
   public:
    RecordingPin(RecordingBoard* b, int i) : board_(b), index_(i) {}
    Error SetHigh() override { return board_->Rec(index_, "high"); }
    Error SetLow() override { return board_->Rec(index_, "low"); }

   private:
    // Not owned: the board must outlive the pins it hands out.
    RecordingBoard* board_;
    int index_;
  };
  Error Close() override { return {}; }
  std::shared_ptr<peripheral::Pin> PinOut(int index) override {
    (void)Rec(index, "out");  // an output pin is never refused
    return std::make_shared<RecordingPin>(this, index);
  }
  Error Rec(int index, const std::string& what) {
    std::lock_guard lock(mu);
    calls.push_back(std::to_string(index) + " " + what);
    // The call is recorded before the failure is decided, so a failing high or low still shows up
    // in the list.
    return fail && what != "out" ? Error("i2c: no device") : Error();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  bool fail = false;
};

TEST(BoardWiring, EnableCLI) {
  RecordingBoard board;
  SerialConfig c;
  c.Pin = 2;
  EXPECT_OK(EnableCLI(c, board));
  EXPECT_THAT(board.Calls(), ElementsAre("2 out", "2 high"));
  // With pin -1 EnableCLI succeeds without even asking for an output, so the count stays at the
  // two calls above.
  c.Pin = -1;
  EXPECT_OK(EnableCLI(c, board));
  EXPECT_EQ(board.Calls().size(), 2u);  // the expander untouched
  board.fail = true;
  c.Pin = 2;
  EXPECT_EQ(EnableCLI(c, board).Message(), "set serial pin high: i2c: no device");
}

TEST(BoardWiring, NewStatusDrivesItsPin) {
  RecordingBoard board;
  // The true flag alone yields a null status here, and not even the "out" call reaches the board.
  EXPECT_EQ(NewStatus(log::Silent(), board, true, 0, std::chrono::milliseconds(1)), nullptr);
  EXPECT_TRUE(board.Calls().empty());
  auto led = NewStatus(log::Silent(), board, false, 5, std::chrono::milliseconds(1));
  ASSERT_NE(led, nullptr);
  // Run returns only once the LED is stopped, so it needs its own thread while the test watches
  // the board.
  auto run = std::async(std::launch::async, [&] { return led->Run(); });
  // Five records are the "out" call plus at least four level changes, enough for the three checked
  // below.
  ASSERT_TRUE(hubwarden::testing::TempDir::Eventually([&] { return board.Calls().size() >= 5; }));
  ASSERT_TRUE(hubwarden::testing::StopUntilReturned(*led, run));
  EXPECT_FALSE(run.get());
  auto calls = board.Calls();
  EXPECT_EQ(calls[0], "5 out");
  EXPECT_EQ(calls[1], "5 high");  // the heartbeat's dash
  EXPECT_EQ(calls[2], "5 low");
}

// A driver whose Connect always fails after noting its arguments, so one call shows both that they
// arrive intact and that the error comes back unchanged.
class ScannedWiFi final : public driver::WiFi {
 public:
  Error Connect(const Ctx&, std::string_view ssid, std::string_view key,
                driver::WiFiEncryption encryption) override {
    // The encryption goes in as its number, so kWiFiWPA2PSK gives the "3" in "Home/pw/3".
    connected = std::string(ssid) + "/" + std::string(key) + "/" + std::to_string(encryption);
    return Error("ping: no answer");
  }
  driver::WiFiReading Get() override { return {}; }
  void Query(const Ctx&) override {}
  Result<std::vector<driver::Ptr<ostrelpb::WiFiBSS>>> Scan(const Ctx&) override {
    if (fail) return Fail(Error("iw: busy"));
    std::vector<driver::Ptr<ostrelpb::WiFiBSS>> out;
    for (const char* name : {"Home", "My Net", ""}) {
      out.push_back(std::make_shared<ostrelpb::WiFiBSS>());
      out.back()->set_ssid(name);
    }
    // A null entry among the results: NewBLEWiFi must skip it but keep the empty name, so four
    // entries become three names.
    out.push_back(nullptr);
    return out;
  }
  bool fail = false;
  std::string connected;
};

TEST(BoardWiring, BLEWiFiPassesScanAndConnectOn) {
  auto wifi = std::make_shared<ScannedWiFi>();
  auto seen = NewBLEWiFi(wifi);
  EXPECT_THAT(seen->Scan(Ctx::Background()).value(), ElementsAre("Home", "My Net", ""));
  wifi->fail = true;
  EXPECT_EQ(seen->Scan(Ctx::Background()).error().Message(), "iw: busy");
  EXPECT_EQ(seen->Connect(Ctx::Background(), "Home", "pw", driver::kWiFiWPA2PSK).Message(),
            "ping: no answer");
  EXPECT_EQ(wifi->connected, "Home/pw/3");

  // Without a driver the wrapper is still made, and each call answers with an error instead of
  // reaching through the null pointer.
  auto none = NewBLEWiFi(nullptr);
  EXPECT_EQ(none->Scan(Ctx::Background()).error().Message(), "wifi driver not found");
  EXPECT_EQ(none->Connect(Ctx::Background(), "Home", "pw", driver::kWiFiNone).Message(),
            "wifi driver not found");
}

}  // namespace
}  // namespace hubwarden::cmd
