// The interview of the climate and periphery classes at start-up against the gateway model
// and the climate device model: which gets go out, in which order and with which
// parameters (the indicator walk, set-point values and ranges per supported type, the
// protection reads the supported data allows, colour components, logged operating
// states), and what the node and interfaces hold afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zip/cc/climate_internal.h"
#include "zip/interview/interview.h"
#include "zip/support/interview_fixture.h"
#include "zipsim/climate_model.h"
#include "zipsim/fw_model.h"
#include "zipsim/periph_model.h"
#include "zipsim/test_net.h"

namespace hubwarden::zwave::lib {
namespace {

std::atomic<int> g_climiv_done{0};

// 127.17.N.x, one N per case: the gateway (1) and the node (2).
class ClimInterview : public IviewFixture {
 protected:
  void SetUp() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const bool periph = test == "StepsOfThePeripheryClasses";
    std::vector<uint16_t> classes = {0x5B, 0x87, 0x44, 0x40, 0x43, 0x75,
                                     0x33, 0x42, 0x45, 0x86, 0x72};
    zipsim::EpModel ep;
    ep.classes = {{0x5B, 3}, {0x87, 3}, {0x44, 2}, {0x40, 3}, {0x43, 3}, {0x75, 2},
                  {0x33, 1}, {0x42, 2}, {0x45, 1}, {0x86, 2}, {0x72, 1}};
    std::string prefix = zipsim::TestNet("127.17.13.");
    zipsim::ClassHook hook = clim_.Hook();
    if (periph) {
      classes = {0x4C, 0x66, 0x79, 0x6A, 0x86, 0x72};
      ep.classes = {{0x4C, 1}, {0x66, 1}, {0x79, 2}, {0x6A, 1}, {0x86, 2}, {0x72, 1}};
      prefix = zipsim::TestNet("127.17.25.");
      hook = periph_.Hook();
    } else if (test == "SecondStartFromTheFile") {
      // Every class of the climate and periphery families on one node.
      classes = {0x5B, 0x87, 0x44, 0x40, 0x43, 0x75, 0x33, 0x42,
                 0x45, 0x4C, 0x66, 0x79, 0x6A, 0x7A, 0x86, 0x72};
      ep.classes = {{0x5B, 3}, {0x87, 3}, {0x44, 2}, {0x40, 3}, {0x43, 3}, {0x75, 2},
                    {0x33, 1}, {0x42, 2}, {0x45, 1}, {0x4C, 1}, {0x66, 1}, {0x79, 2},
                    {0x6A, 1}, {0x7A, 5}, {0x86, 2}, {0x72, 1}};
      prefix = zipsim::TestNet("127.17.26.");
      hook = [c = clim_.Hook(), p = periph_.Hook(), f = fw_.Hook()](
                 const std::string& a, uint8_t e, const zipsim::Bytes& cmd,
                 std::vector<zipsim::Bytes>& out) {
        return f(a, e, cmd, out) || p(a, e, cmd, out) || c(a, e, cmd, out);
      };
    } else if (test == "SetpointTypesNumberedFourLower") {
      // Version 2, holding types 1 and 11; the node answers type 11 with type 0.
      classes = {0x43, 0x86, 0x72};
      ep.classes = {{0x43, 2}, {0x86, 2}, {0x72, 1}};
      prefix = zipsim::TestNet("127.17.27.");
      clim_.State(prefix + "2").setp_mask = {0x82};
      clim_.State(prefix + "2").setp_zero = {11};
    }
    StartModels(prefix, {{2, classes, ep}}, hook);
  }
  // The commands the node received, in order, but those of Version, Manufacturer Specific
  // and Basic.
  std::vector<std::string> Gets(size_t from = 0) {
    std::set<uint8_t> all;
    for (int c = 0; c < 256; c++)
      if (c != 0x86 && c != 0x72 && c != 0x20) all.insert(static_cast<uint8_t>(c));
    return Frames(2, all, from);
  }

  zipsim::ClimateModel clim_;
  zipsim::PeriphModel periph_;
  zipsim::FwModel fw_;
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

// The interview of every class here is saved on exit; python3's json reads the classes'
// keys with their types; a second start from the file asks none of the supported or
// capability data again, and saves the same class data.
TEST_F(ClimInterview, SecondStartFromTheFile) {
  ASSERT_EQ(Init(), 0);
  ASSERT_TRUE(app_.Wait(OP_INITIALIZE, 0));
  uint32_t home = 0;
  {
    detail::MtxGuard lock(net_->mtx);
    home = net_->homeid;
  }
  char name[64];
  snprintf(name, sizeof name, "/nif%08X.jsn", home);
  const std::string file = dir_ + name, first = dir_ + "/first.jsn", second = dir_ + "/second.jsn";
  zwnet_exit(net_);
  net_ = nullptr;
  ASSERT_EQ(system(("cp " + file + " " + first).c_str()), 0);
  ASSERT_EQ(RunPython("check.py", R"PY(import json, sys
doc = json.load(open(sys.argv[1]))
node = [n for n in doc["node"] if n["node_id"] == 2][0]
intf = {i["cc"]: i for i in node["ep"][0]["intf"]}
L, D, N = list, dict, (int, float)
want = {
  0x33: {"supp_color_comp": L, "cache": L},
  0x40: {"supp_mode": L, "cache": L},
  0x42: {"supp_log": L, "cache": L},
  0x43: {"supp_type_count": N, "supp_type": L, "cache": L},
  0x44: {"off_mode_supp": N, "supp_mode": L, "cache": L},
  0x45: {"cache": L},
  0x4C: {"max_logs": N},
  0x5B: {"scene_count": N, "max_key_attrib_count_per_scene": N, "slow_refresh": N, "same_key_attrib": N, "scene": L},
  0x66: {"supp_subsys_type": L, "cache": L},
  0x6A: {"supp_param_id": L, "cache": L},
  0x75: {"excl_ctl_supp": N, "timeout_supp": N, "supp_local_state": L, "supp_rf_state": L, "cache": L},
  0x79: {"total_tone_supp": N, "tone_info": L, "cache": L},
  0x7A: {"cache": L},
  0x87: {"supp_indicator": L, "cache": L},
}
cache_keys = {
  0x33: ["ts", "sn", "id", "value", "tgt_value", "dur"],
  0x43: ["ts", "sn", "type", "unit", "precision", "value"],
  0x45: ["ts", "fan_stat"],
  0x66: ["ts", "sn", "sub_type", "sub_state"],
  0x6A: ["ts", "sn", "id", "value", "tgt_value", "dur"],
  0x7A: ["ts", "vid", "zw_fw_id", "chksum", "max_frag_sz", "fixed_frag_sz", "upgrade_flg", "hw_ver_valid",
         "hw_ver", "func_normally", "activation", "other_fw_cnt"],
  0x87: ["ts", "sn", "indicator_id", "property"],
}
bad = []
for cc, keys in want.items():
  o = intf.get(cc)
  if o is None:
    bad.append("no class %02X" % cc); continue
  for k, t in keys.items():
    if not isinstance(o.get(k), t): bad.append("%02X %s" % (cc, k))
  for c in o.get("cache", []):
    for k in cache_keys.get(cc, []):
      if k not in c: bad.append("%02X cache %s" % (cc, k))
st = intf[0x43]["supp_type"]
if not all(isinstance(e["value_min"], list) and isinstance(e["unit_max"], int) for e in st): bad.append("43 ranges")
if sorted(t["name"] for t in intf[0x79]["tone_info"]) != ["Chime long", "Ding"]: bad.append("79 names")
if not any("current_tone" in c for c in intf[0x79]["cache"]): bad.append("79 play")
if not any("local_state" in c for c in intf[0x75]["cache"]): bad.append("75 state")
if bad:
  print(bad); sys.exit(1)
)PY",
                      first),
            0);

  const size_t mark = dev_->Received(Addr(2)).size();
  app_.Clear();
  ASSERT_EQ(Init(), 0);
  ASSERT_TRUE(app_.Wait(OP_INITIALIZE, 0));
  // Nothing is asked at start-up; an endpoint interview that may use the cache (as the
  // device poll runs it) takes every supported list and capability from the loaded data and
  // reads values only (with auto-configuration, the central scene's slow refresh is set).
  EXPECT_EQ(Gets(mark), std::vector<std::string>{});
  {
    detail::MtxGuard lock(net_->mtx);
    net_->ni_sm_job.job.auto_cfg = 1;  // as an inclusion asks: central scene slow refresh on
    zwnet_ep_job job{
        [](_zwnet*, uint16_t, int alive) { g_climiv_done = alive + 1; }, 2, 0, 1, 0, 0};
    ASSERT_EQ(zwnet_1_ep_info_sm(net_, kEpEvtStart, &job), 1);
  }
  for (int i = 0; i < 600 && g_climiv_done == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g_climiv_done.load(), 2);
  const std::vector<std::string> again = Gets(mark);
  // Values of the loaded lists are read: indicators, set-point types, subsystems,
  // components, logged types, window-covering positions.
  for (const char* v : {"5B 04 80", "87 02 50", "43 02 02", "75 0A", "66 07 02", "33 03 04",
                        "42 05 06", "6A 03 0D", "79 09"})
    EXPECT_NE(std::find(again.begin(), again.end(), v), again.end()) << v;
  const char* const kNever[] = {"5B 01", "87 04", "44 04", "40 04", "43 04",
                                "43 09", "75 04", "33 01", "42 01", "4C 01",
                                "66 04", "79 01", "79 03", "6A 01", "7A 01"};
  for (const std::string& g : again)
    for (const char* n : kNever) EXPECT_NE(g.rfind(n, 0), 0u) << g;
  zwnet_exit(net_);
  net_ = nullptr;
  ASSERT_EQ(system(("cp " + file + " " + second).c_str()), 0);
  // The class data loaded back is saved again unchanged (time stamps aside).
  const std::string cmp =
      "import json,sys\n"
      "def cls(p):\n"
      "  n=[n for n in json.load(open(p))['node'] if n['node_id']==2][0]\n"
      "  out={}\n"
      "  for i in n['ep'][0]['intf']:\n"
      "    for c in i.get('cache',[]): c.pop('ts',None)\n"
      "    out[i['cc']]=i\n"
      "  return out\n"
      "a,b=cls(sys.argv[1]),cls(sys.argv[2])\n"
      "d=[k for k in a if a[k]!=b.get(k)]\n"
      "print(d) if d else None\n"
      "sys.exit(1 if d else 0)\n";
  EXPECT_EQ(RunPython("cmp.py", cmp, first + " " + second), 0);
}

// A version-2 thermostat that holds type 11 and answers it with type 0 is asked again for
// type 7, which it then holds.
TEST_F(ClimInterview, SetpointTypesNumberedFourLower) {
  ASSERT_EQ(Init(), 0);
  ASSERT_TRUE(app_.Wait(OP_INITIALIZE, 0));
  EXPECT_EQ(Gets(), (std::vector<std::string>{"43 04", "43 02 01", "43 02 0B", "43 02 07"}));
  detail::MtxGuard lock(net_->mtx);
  _zwif* sp = zwif_get_by_id(net_, 2, 0, 0x43);
  ASSERT_NE(sp, nullptr);
  const auto* b = static_cast<const zwif_setp_sup*>(sp->data);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->type_cnt, 2);
  EXPECT_EQ(b->ent[0].min._type, 1);
  EXPECT_EQ(b->ent[1].min._type, 7);
  EXPECT_EQ(b->ent[1].max._type, 7);
}

}  // namespace
}  // namespace hubwarden::zwave::lib
