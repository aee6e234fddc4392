// The interview of the sensor-like and access classes at start-up against the gateway model
// and the sensor device model: which gets go out, in which order and with which parameters
// (sensor scales, meter rate types and the two-byte scale, notification events, user-code
// capabilities outside inclusion, door-lock capabilities of version 4), what the interfaces
// hold afterwards; a second start from the saved file asks the node nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zipsim/device_model.h"
#include "zipsim/gw_model.h"
#include "zipsim/sensor_model.h"
#include "zipsim/zipsim.h"
#include "zwave/lib/internal.h"
#include "zwave/lib/zwnet_ctx.h"

namespace hubwarden::zwave::lib {
namespace {

using Bytes = std::vector<uint8_t>;

struct SnsIvApp {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint8_t, uint32_t>> notes;
  static void OnNotify(void* user, uint8_t op, uint32_t sts, zwnet_notify_info*) {
    auto* a = static_cast<SnsIvApp*>(user);
    std::lock_guard l(a->mu);
    a->notes.push_back({op, sts});
    a->cv.notify_all();
  }
  bool Wait(uint8_t op, uint32_t sts) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(120), [&] {
      for (auto& n : notes)
        if (n.first == op && n.second == sts) return true;
      return false;
    });
  }
};

// 127.16.1.x: the gateway (1) and the sensor node (2).
std::string SnsIvAddr(int host) { return "127.16.1." + std::to_string(host); }

class SnsrInterview : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hw_snsiv_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    zipsim::Config sc{.addresses = {SnsIvAddr(1), SnsIvAddr(2)}};
    sc.answer_nd = false;
    sc.answer_probe = false;
    sim_ = std::make_unique<zipsim::Simulator>(sc);
    ASSERT_EQ(sim_->Start(), "");
    zipsim::GwModelConfig cfg;
    cfg.gateway = SnsIvAddr(1);
    zipsim::GwNode n{2, SnsIvAddr(2)};
    n.classes = {0x30, 0x31, 0x32, 0x71, 0x62, 0x63, 0x9C, 0x86, 0x72};
    cfg.nodes = {n};
    model_ = std::make_unique<zipsim::GatewayModel>(*sim_, cfg);
    zipsim::EpModel ep;
    ep.classes = {{0x30, 2}, {0x31, 5}, {0x32, 4}, {0x71, 8}, {0x62, 4}, {0x63, 2}, {0x9C, 1},
                  {0x86, 2}, {0x72, 1}, {0x20, 1}};
    dev_ = std::make_unique<zipsim::DeviceModels>(
        *sim_, std::vector<zipsim::NodeModel>{zipsim::NodeModel{SnsIvAddr(2), {{0, ep}}}},
        zipsim::SensorHook());
  }
  void TearDown() override {
    if (net_) zwnet_exit(net_);
    dev_.reset();
    model_.reset();
    if (sim_) sim_->Stop();
    if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
  }
  int Init() {
    zwnet_init_prm p{};
    p.user = &app_;
    p.use_ipv4 = 1;
    in_addr a{};
    inet_pton(AF_INET, SnsIvAddr(1).c_str(), &a);
    memcpy(p.zip_router, &a, 4);
    p.notify = &SnsIvApp::OnNotify;
    p.dev_cfg_file = "";
    p.net_info_dir = dir_.c_str();
    return zwnet_init(&p, &net_);
  }
  // The commands of these classes the node received, in order.
  std::vector<std::string> Gets() {
    std::vector<std::string> out;
    for (const Bytes& c : dev_->Received(SnsIvAddr(2))) {
      if (c.empty()) continue;
      switch (c[0]) {
        case 0x30: case 0x31: case 0x32: case 0x71: case 0x62: case 0x63: case 0x9C: {
          std::string s;
          char b[4];
          for (size_t k = 0; k < c.size(); k++) {
            snprintf(b, sizeof b, "%s%02X", k ? " " : "", c[k]);
            s += b;
          }
          out.push_back(s);
          break;
        }
        default:
          break;
      }
    }
    return out;
  }

  std::string dir_;
  std::unique_ptr<zipsim::Simulator> sim_;
  std::unique_ptr<zipsim::GatewayModel> model_;
  std::unique_ptr<zipsim::DeviceModels> dev_;
  SnsIvApp app_;
  zwnet_p net_ = nullptr;
};

TEST_F(SnsrInterview, StepsOfTheSensorAndAccessClasses) {
  ASSERT_EQ(Init(), 0);
  ASSERT_TRUE(app_.Wait(OP_INITIALIZE, 0));
  const std::vector<std::string> want = {
      // Multilevel sensor: types 1 and 3, their scales, then every scale of every type.
      "31 01", "31 03 01", "31 03 03", "31 04 01 00", "31 04 01 08", "31 04 03 00",
      // Notification: supported types 6 and 7, their events (no auto-configuration).
      "71 07", "71 01 06", "71 01 07",
      // User code version 2 outside inclusion: users, capabilities, keypad mode, checksum.
      "63 04", "63 06", "63 09", "63 11",
      // Meter version 4, import then export, scales 0, 2 and 9 (two bytes).
      "32 03", "32 01 40", "32 01 50", "32 01 78 01", "32 01 80", "32 01 90", "32 01 B8 01",
      // Binary sensor: types 1 and 6 (the device clears its own events: readings asked).
      "30 01", "30 02 01", "30 02 06",
      // Door lock version 4.
      "62 02", "62 05", "62 07",
      // Alarm sensor: types 0 and 1.
      "9C 03", "9C 01 00", "9C 01 01"};
  EXPECT_EQ(Gets(), want);
  {
    detail::MtxGuard lock(net_->mtx);
    _zwif* s = zwif_get_by_id(net_, 2, 0, 0x31);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->data_cnt, 2);
    EXPECT_EQ(static_cast<uint8_t*>(s->data)[1], 0x03);  // type 1: scales 0 and 1
    EXPECT_EQ(s->cch_dat_cnt, 3);                        // three readings cached
    _zwif* m = zwif_get_by_id(net_, 2, 0, 0x32);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->cch_dat_cnt, 6);  // 3 scales x 2 rate types
    _zwif* d = zwif_get_by_id(net_, 2, 0, 0x62);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->data_cnt, 1);
  }
  // A second start from the saved file asks the node nothing.
  zwnet_exit(net_);
  net_ = nullptr;
  const size_t before = dev_->Received(SnsIvAddr(2)).size();
  app_.notes.clear();
  ASSERT_EQ(Init(), 0);
  ASSERT_TRUE(app_.Wait(OP_INITIALIZE, 0));
  EXPECT_EQ(dev_->Received(SnsIvAddr(2)).size(), before);
}

}  // namespace
}  // namespace hubwarden::zwave::lib
