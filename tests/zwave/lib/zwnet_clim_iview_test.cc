// The interview of the climate and periphery classes at start-up against the gateway model
// and the climate device model: which gets go out, in which order and with which
// parameters (the indicator walk, set-point values and ranges per supported type, the
// protection reads the supported data allows, colour components, logged operating
// states), and what the node and interfaces hold afterwards.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "iview_fixture.h"
#include "zipsim/climate_model.h"
#include "zipsim/periph_model.h"
#include "zwave/lib/zwif_clim_int.h"

namespace hubwarden::zwave::lib {
namespace {

// 127.17.N.x, one N per case: the gateway (1) and the node (2).
class ClimInterview : public IviewFixture {
 protected:
  void SetUp() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const bool periph = test == "StepsOfThePeripheryClasses";
    std::vector<uint16_t> classes = {0x5B, 0x87, 0x44, 0x40, 0x43, 0x75, 0x33, 0x42, 0x45, 0x86, 0x72};
    zipsim::EpModel ep;
    ep.classes = {{0x5B, 3}, {0x87, 3}, {0x44, 2}, {0x40, 3}, {0x43, 3}, {0x75, 2},
                  {0x33, 1}, {0x42, 2}, {0x45, 1}, {0x86, 2}, {0x72, 1}};
    if (periph) {
      classes = {0x4C, 0x66, 0x79, 0x6A, 0x86, 0x72};
      ep.classes = {{0x4C, 1}, {0x66, 1}, {0x79, 2}, {0x6A, 1}, {0x86, 2}, {0x72, 1}};
    }
    StartModels(periph ? "127.17.25." : "127.17.13.", {{2, classes, ep}},
                periph ? periph_.Hook() : clim_.Hook());
  }
  // The commands the node received, in order, but those of Version, Manufacturer Specific
  // and Basic.
  std::vector<std::string> Gets() {
    std::set<uint8_t> all;
    for (int c = 0; c < 256; c++)
      if (c != 0x86 && c != 0x72 && c != 0x20) all.insert(static_cast<uint8_t>(c));
    return Frames(2, all);
  }

  zipsim::ClimateModel clim_;
  zipsim::PeriphModel periph_;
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
