// The interview of the climate and periphery classes at start-up against the gateway model
// and the climate device model: which gets go out, in which order and with which
// parameters (the indicator walk, set-point values and ranges per supported type, the
// protection reads the supported data allows, colour components, logged operating
// states), and what the node and interfaces hold afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zipsim/climate_model.h"
#include "zipsim/device_model.h"
#include "zipsim/gw_model.h"
#include "zipsim/periph_model.h"
#include "zipsim/zipsim.h"
#include "zwave/lib/internal.h"
#include "zwave/lib/zwif_clim_int.h"
#include "zwave/lib/zwnet_ctx.h"

namespace hubwarden::zwave::lib {
namespace {

using Bytes = std::vector<uint8_t>;

struct ClimIvApp {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint8_t, uint32_t>> notes;
  static void OnNotify(void* user, uint8_t op, uint32_t sts, zwnet_notify_info*) {
    auto* a = static_cast<ClimIvApp*>(user);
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

// 127.17.N.x, one N per case: the gateway (1) and the node (2).
int g_climiv_net = 13;
std::string ClimIvAddr(int host) { return "127.17." + std::to_string(g_climiv_net) + "." + std::to_string(host); }
int ClimIvNetOf(const std::string& test) {
  if (test == "StepsOfThePeripheryClasses") return 25;
  return 13;
}

class ClimInterview : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    g_climiv_net = ClimIvNetOf(test);
    const bool periph = test == "StepsOfThePeripheryClasses";
    char tmpl[] = "/tmp/hw_climiv_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    zipsim::Config sc{.addresses = {ClimIvAddr(1), ClimIvAddr(2)}};
    sc.answer_nd = false;
    sc.answer_probe = false;
    sim_ = std::make_unique<zipsim::Simulator>(sc);
    ASSERT_EQ(sim_->Start(), "");
    zipsim::GwModelConfig cfg;
    cfg.gateway = ClimIvAddr(1);
    zipsim::GwNode n{2, ClimIvAddr(2)};
    n.classes = {0x5B, 0x87, 0x44, 0x40, 0x43, 0x75, 0x33, 0x42, 0x45, 0x86, 0x72};
    zipsim::EpModel ep;
    ep.classes = {{0x5B, 3}, {0x87, 3}, {0x44, 2}, {0x40, 3}, {0x43, 3}, {0x75, 2},
                  {0x33, 1}, {0x42, 2}, {0x45, 1}, {0x86, 2}, {0x72, 1}};
    if (periph) {
      n.classes = {0x4C, 0x66, 0x79, 0x6A, 0x86, 0x72};
      ep.classes = {{0x4C, 1}, {0x66, 1}, {0x79, 2}, {0x6A, 1}, {0x86, 2}, {0x72, 1}};
    }
    cfg.nodes = {n};
    model_ = std::make_unique<zipsim::GatewayModel>(*sim_, cfg);
    dev_ = std::make_unique<zipsim::DeviceModels>(
        *sim_, std::vector<zipsim::NodeModel>{zipsim::NodeModel{ClimIvAddr(2), {{0, ep}}}},
        periph ? periph_.Hook() : clim_.Hook());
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
    inet_pton(AF_INET, ClimIvAddr(1).c_str(), &a);
    memcpy(p.zip_router, &a, 4);
    p.notify = &ClimIvApp::OnNotify;
    p.dev_cfg_file = "";
    p.net_info_dir = dir_.c_str();
    return zwnet_init(&p, &net_);
  }
  // The commands of these classes the node received, in order.
  std::vector<std::string> Gets() {
    std::vector<std::string> out;
    for (const Bytes& c : dev_->Received(ClimIvAddr(2))) {
      if (c.empty() || c[0] == 0x86 || c[0] == 0x72 || c[0] == 0x20) continue;
      std::string s;
      char b[4];
      for (size_t k = 0; k < c.size(); k++) {
        snprintf(b, sizeof b, "%s%02X", k ? " " : "", c[k]);
        s += b;
      }
      out.push_back(s);
    }
    return out;
  }

  std::string dir_;
  zipsim::ClimateModel clim_;
  zipsim::PeriphModel periph_;
  std::unique_ptr<zipsim::Simulator> sim_;
  std::unique_ptr<zipsim::GatewayModel> model_;
  std::unique_ptr<zipsim::DeviceModels> dev_;
  ClimIvApp app_;
  zwnet_p net_ = nullptr;
};

TEST_F(ClimInterview, StepsOfTheClimateClasses) {
  ASSERT_EQ(Init(), 0);
  ASSERT_TRUE(app_.Wait(OP_INITIALIZE, 0));
  const std::vector<std::string> want = {
      // Central scene: supported.
      "5B 01",
      // Indicator version 3: the supported walk from 0 along the next ids, then each one.
      "87 04 00", "87 04 50", "87 02 43", "87 02 50",
      // Fan mode: supported, then the mode; mode: the mode, then supported.
      "44 04", "44 02", "40 02", "40 04",
      // Set-point version 3: supported, each type, then each type's range.
      "43 04", "43 02 01", "43 02 02", "43 09 01", "43 09 02",
      // Protection: state, supported, exclusive control and time-out (both supported).
      "75 02", "75 04", "75 07", "75 0A",
      // Colour: supported, then each component.
      "33 01", "33 03 00", "33 03 02", "33 03 03", "33 03 04",
      // Operating state: state, logging supported, the logged types 1 and 2.
      "42 02", "42 01", "42 05 06",
      // Fan state.
      "45 02"};
  EXPECT_EQ(Gets(), want);
  detail::MtxGuard lock(net_->mtx);
  _zwnode* node = zwnode_find(&net_->ctl, 2);
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(node->propty & 0x10);  // announced the Node Identify indicator
  _zwif* sp = zwif_get_by_id(net_, 2, 0, 0x43);
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->cch_dat_cnt, 2);  // both set-points cached
  const auto* b = static_cast<const zwif_setp_sup*>(sp->data);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->type_cnt, 2);
  EXPECT_EQ(b->ent[0].valid, 1u);
  EXPECT_EQ(b->ent[1].valid, 1u);
  _zwif* ind = zwif_get_by_id(net_, 2, 0, 0x87);
  ASSERT_NE(ind, nullptr);
  EXPECT_EQ(ind->data_cnt, 2);  // indicators 0x43 and 0x50
  EXPECT_EQ(ind->cch_dat_cnt, 2);
}

TEST_F(ClimInterview, StepsOfThePeripheryClasses) {
  ASSERT_EQ(Init(), 0);
  ASSERT_TRUE(app_.Wait(OP_INITIALIZE, 0));
  const std::vector<std::string> want = {
      // Door lock logging: the number of records.
      "4C 01",
      // Barrier: state, signalling supported, each subsystem type.
      "66 02", "66 04", "66 07 01", "66 07 02",
      // Sound switch: number of tones, each tone in order, configuration, tone play.
      "79 01", "79 03 01", "79 03 02", "79 06", "79 09",
      // Window covering: supported, then the odd (position) parameters 1 and 13.
      "6A 01", "6A 03 01", "6A 03 0D"};
  EXPECT_EQ(Gets(), want);
  detail::MtxGuard lock(net_->mtx);
  _zwif* snd = zwif_get_by_id(net_, 2, 0, 0x79);
  ASSERT_NE(snd, nullptr);
  EXPECT_EQ(zwif_snd_tone_cnt(snd), 2);
  EXPECT_NE(zwif_snd_tone_find(snd, 2, nullptr), nullptr);
  EXPECT_EQ(snd->cch_dat_cnt, 2);  // configuration and tone play
  _zwif* wc = zwif_get_by_id(net_, 2, 0, 0x6A);
  ASSERT_NE(wc, nullptr);
  EXPECT_EQ(wc->cch_dat_cnt, 2);
  _zwif* bar = zwif_get_by_id(net_, 2, 0, 0x66);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->cch_dat_cnt, 3);  // the state and two subsystems
  _zwif* log = zwif_get_by_id(net_, 2, 0, 0x4C);
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(log->data_cnt, 1);
  EXPECT_EQ(*static_cast<uint8_t*>(log->data), 20);
}

}  // namespace
}  // namespace hubwarden::zwave::lib
