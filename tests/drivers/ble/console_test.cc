// The worker behind the real serial console port, over a pseudo-terminal pair whose far
// side is the co-processor's stand-in (tests/support/ble_console.py): the serial task
// copies the console into the worker, the worker writes its commands to the port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "drivers/ble/worker.h"
#include "support/assert_ok.h"
#include "support/ble_console.h"
#include "support/pty_pair.h"
#include "support/require.h"
#include "support/service_conformance.h"
#include "util/log/logger.h"
#include "util/serialcli/port.h"

namespace hubwarden::ble {
namespace {

using hubwarden::testing::BleConsole;
using hubwarden::testing::PtyPair;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

class ScanWiFi final : public WiFi {
 public:
  Result<std::vector<std::string>> Scan(const Ctx&) override { return names; }
  Error Connect(const Ctx&, std::string_view ssid, std::string_view key,
                driver::WiFiEncryption encryption) override {
    std::lock_guard lock(mu);
    connects.emplace_back(std::string(ssid), std::string(key), encryption);
    return fail ? Error("ping: no answer") : Error();
  }
  size_t Connects() {
    std::lock_guard lock(mu);
    return connects.size();
  }
  std::vector<std::string> names;
  std::mutex mu;
  bool fail = false;
  std::vector<std::tuple<std::string, std::string, driver::WiFiEncryption>> connects;
};

// A supervised-like pair of tasks: "serial" (the port's copy into the worker) and "ble".
class BleOverSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    HW_REQUIRE_PROGRAM(hubwarden::testing::kSystemPython);
    ASSERT_TRUE(pty_.Ok());
    console_ = std::make_unique<BleConsole>(pty_);
    ASSERT_TRUE(console_->Ready()) << "the console stand-in did not start";
    log_ = std::make_shared<log::MemoryWriter>();
    logger_ = log::NewLogfmt(log_);
    wifi_ = std::make_shared<ScanWiFi>();
    wifi_->names = {"Home", "My Net", "a;reboot"};
    worker_ = std::make_shared<Worker>(logger_, wifi_, Timeout());
    port_ = std::make_shared<serialcli::Port>(pty_.SlavePath(), 9600);
    serial_ = std::make_shared<serialcli::Service>(port_, worker_);
    worker_->SetWriter(std::make_shared<PortWriter>(port_));
    ble_ = std::make_shared<Service>(logger_, worker_);
    ble_run_ = std::async(std::launch::async, [this] { return ble_->Run(); });
    opened_ = std::make_shared<std::promise<void>>();
    serial_run_ = std::async(std::launch::async, [this, opened = opened_] {
      return serial_->RunNotify([opened](std::string_view text) {
        if (text == "opened") opened->set_value();
      });
    });
    ASSERT_EQ(opened_->get_future().wait_for(30s), std::future_status::ready);
  }
  void TearDown() override {
    if (serial_run_.valid()) {
      EXPECT_TRUE(hubwarden::testing::StopUntilReturned(*serial_, serial_run_));
    }
    if (ble_run_.valid()) {
      EXPECT_TRUE(hubwarden::testing::StopUntilReturned(*ble_, ble_run_));
    }
    console_.reset();
  }
  // The response time-out: generous, so that no answer is late by the machine's load.
  virtual std::chrono::nanoseconds Timeout() const { return 30s; }
  bool Logged(const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (log_->Text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  PtyPair pty_;
  std::unique_ptr<BleConsole> console_;
  std::shared_ptr<log::MemoryWriter> log_;
  log::LoggerPtr logger_;
  std::shared_ptr<ScanWiFi> wifi_;
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<serialcli::Port> port_;
  std::shared_ptr<serialcli::Service> serial_;
  std::shared_ptr<Service> ble_;
  std::shared_ptr<std::promise<void>> opened_;
  std::future<Error> ble_run_, serial_run_;
};

// With the daemon's default time-out of one second.
class BleOverSerialOneSecond : public BleOverSerial {
 protected:
  std::chrono::nanoseconds Timeout() const override { return 1s; }
};

TEST_F(BleOverSerialOneSecond, AdvertisingWithTheTimeOutAndALateResponse) {
  // No answer within the second: the command fails; the answer that comes later is the
  // next command's.
  console_->Control("hold");
  console_->Control("error 5");
  Error late = worker_->EnableAdvertising(Ctx::Background());
  EXPECT_TRUE(Is(late, kDeadlineExceeded)) << late.Message();
  console_->Control("release");
  ASSERT_TRUE(console_->WaitCount("CMD ble_advertise on", 1));
  EXPECT_EQ(worker_->DisableAdvertising(Ctx::Background()).Message(), "error: 5");
  // The disable's own answer waits in the queue for the command after it.
  EXPECT_OK(worker_->EnableAdvertising(Ctx::Background()));
  // (That answer was queued already: the console may report the command a little later.)
  ASSERT_TRUE(console_->WaitCount("CMD ble_advertise on", 2));
  EXPECT_THAT(console_->Commands(),
              ElementsAre("ble_advertise on", "ble_advertise off", "ble_advertise on"));
}

TEST_F(BleOverSerial, PhoneRequests) {
  console_->Control(R"(send {"type":2,"actionId":0,"data":{}})");
  ASSERT_TRUE(console_->WaitCount("CMD ble_set_networks_scanning_status 2", 1));
  EXPECT_THAT(console_->Commands(),
              ElementsAre("ble_set_wifi_networks Home", "ble_set_networks_scanning_status 2"));

  // A login with an unknown mode sends nothing; the logins after it report their result.
  console_->Control(R"(send {"type":2,"actionId":1,"data":{"ssid":"Home","pass":"pw","mode":5}})");
  ASSERT_TRUE(Logged("ble: cannot handle request: unsupported wifi encryption: 5"));
  console_->Control(R"(send {"type":2,"actionId":1,"data":{"ssid":"Home","pass":"pw","mode":2}})");
  ASSERT_TRUE(console_->WaitCount("CMD ble_notify_login_result 2", 1));
  {
    std::lock_guard lock(wifi_->mu);
    wifi_->fail = true;
  }
  console_->Control(R"(send {"type":2,"actionId":1,"data":{"ssid":"Home","pass":"pw","mode":2}})");
  ASSERT_TRUE(console_->WaitCount("CMD ble_notify_login_result 3", 1));
  EXPECT_THAT(console_->Commands(),
              ElementsAre("ble_set_wifi_networks Home", "ble_set_networks_scanning_status 2",
                          "ble_notify_login_result 2", "ble_notify_login_result 3"));
  std::lock_guard lock(wifi_->mu);
  ASSERT_EQ(wifi_->connects.size(), 2u);
  EXPECT_EQ(wifi_->connects[0], std::make_tuple("Home", "pw", driver::kWiFiWPA2PSK));
}

TEST_F(BleOverSerial, ANonJSONLineEndsTheRunAndTheRestartGetsAFreshPipe) {
  console_->Control("send login: root");
  ASSERT_EQ(ble_run_.wait_for(30s), std::future_status::ready);
  Error ended = ble_run_.get();
  EXPECT_EQ(ended.Message().rfind("unmarshal: ", 0), 0u) << ended.Message();

  // The console prints on while the run is over: the serial task's write into the worker
  // fails instead of waiting for a reader that is gone, and that task ends.
  console_->Control("send more output");
  ASSERT_EQ(serial_run_.wait_for(30s), std::future_status::ready);
  Error serial_end = serial_run_.get();
  EXPECT_TRUE(Is(serial_end, ErrClosedPipe)) << serial_end.Message();

  // The supervisor's restarts: Stop (the worker shuts down), then new runs, the serial
  // console's in either order with the worker's.
  ble_->Stop();
  serial_->Stop();
  auto reopened = std::make_shared<std::promise<void>>();
  serial_run_ = std::async(std::launch::async, [this, reopened] {
    return serial_->RunNotify([reopened](std::string_view text) {
      if (text == "opened") reopened->set_value();
    });
  });
  ble_run_ = std::async(std::launch::async, [this] { return ble_->Run(); });
  ASSERT_EQ(reopened->get_future().wait_for(30s), std::future_status::ready);
  // Commands and answers flow again.
  Error err = worker_->EnableAdvertising(Ctx::Background());
  EXPECT_OK(err);
}

}  // namespace
}  // namespace hubwarden::ble
