// The interview of the configuration and association classes against the gateway model and
// the configuration and association device models: at start-up the parameter properties
// chain, names and information texts (a 2000-byte text kept as 1024 bytes of whole
// characters), the groups and the group information; with auto-configuration the full
// group 1 emptied, the pause on the interview timer (another node's report comes through
// meanwhile), the controller as lifeline, the controller in the notification groups and
// every supported notification type switched on; the device database's configuration values
// and further lifeline groups.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zip/cc/interface_internal.h"
#include "zip/interview/interview.h"
#include "zip/support/interview_fixture.h"
#include "zipsim/assoc_model.h"
#include "zipsim/config_model.h"
#include "zipsim/sensor_model.h"
#include "zipsim/test_net.h"

namespace hubwarden::zwave::lib {
namespace {

std::atomic<int> g_asciv_sets_at_rpt{-1};
IviewFixture* g_asciv_fx = nullptr;

class AssocInterview : public IviewFixture {
 protected:
  void SetUp() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const int n = test == "StartUpReadsParametersAndGroups" ? 25 : 26;
    cfg_.params[1] = {1, 5, 0, 0, 10, 5, false, "Param one", "Short"};
    // 'a' then 1000 two-byte characters: a cut at 1024 bytes keeps 1023.
    std::string info = "a";
    for (int k = 0; k < 1000; k++) info += "\xC3\xA9";
    cfg_.params[2] = {2, 300, 1, 0, 1000, 100, false, "Param two", info};
    cfg_.txt_chunk = 40;
    grp_.groups[1] = {1, {{5, 0xFF}}, "Lifeline", {0x71, 0x05}, 1};
    grp_.groups[2] = {5, {}, "Switch", {0x25, 0x01}, 0x2001};
    zipsim::EpModel ep;
    ep.classes = {{0x70, 4}, {0x8E, 3}, {0x85, 2}, {0x59, 3}, {0x71, 8}, {0x86, 2}, {0x72, 1}};
    zipsim::EpModel sw;
    sw.classes = {{0x25, 1}, {0x86, 2}, {0x72, 1}};
    StartModels("127.16." + std::to_string(n) + ".",
                {{2, {0x70, 0x8E, 0x85, 0x59, 0x71, 0x86, 0x72}, ep}, {3, {0x25, 0x86, 0x72}, sw}},
                [c = cfg_.Hook(), g = grp_.Hook(), n = zipsim::SensorHook()](
                    const std::string& a, uint8_t e, const zipsim::Bytes& cmd,
                    std::vector<zipsim::Bytes>& out) {
                  return c(a, e, cmd, out) || g(a, e, cmd, out) || n(a, e, cmd, out);
                });
    g_asciv_fx = this;
  }
  void TearDown() override {
    IviewFixture::TearDown();
    g_asciv_fx = nullptr;
  }
  std::vector<std::string> Assoc(size_t from = 0) { return Frames(2, {0x8E, 0x85, 0x59}, from); }
  // What the interview or the file left in the interfaces.
  void CheckLoaded();

  zipsim::ConfigModel cfg_;
  zipsim::AssocModel grp_;
};

TEST_F(AssocInterview, StartUpReadsParametersAndGroups) {
  ASSERT_EQ(Init(), 0);
  ASSERT_TRUE(app_.Wait(OP_INITIALIZE, 0));
  EXPECT_EQ(Frames(2, {0x70}),
            (std::vector<std::string>{"70 0E 00 00", "70 0E 00 01", "70 0E 00 02", "70 0A 00 01",
                                      "70 0A 00 02", "70 0C 00 01", "70 0C 00 02"}));
  // Without auto-configuration: the number of groups, then every group (none cached), then
  // the group information.
  EXPECT_EQ(Frames(2, {0x71}), (std::vector<std::string>{"71 07", "71 01 06", "71 01 07"}));
  EXPECT_EQ(Assoc(),
            (std::vector<std::string>{"8E 05", "8E 02 01", "8E 02 02", "59 05 80 01", "59 05 80 02",
                                      "59 01 01", "59 01 02", "59 03 40 01"}));
  CheckLoaded();
  // The saved file, read by python3's json, has the keys of these classes with their types.
  const std::string py =
      "import glob,json,sys\n"
      "f=[json.load(open(p)) for p in glob.glob(sys.argv[1]+\"/*.jsn\")][0]\n"
      "I={}\n"
      "def walk(o):\n"
      "  if isinstance(o,dict):\n"
      "    if \"cc\" in o: I[o[\"cc\"]]=o\n"
      "    [walk(v) for v in o.values()]\n"
      "  elif isinstance(o,list): [walk(v) for v in o]\n"
      "walk(f)\n"
      "c=I[0x70]; p=c[\"config_param_info\"]\n"
      "assert isinstance(c[\"config_param_capabilities\"],int) and len(p)==2\n"
      "assert p[1][\"param_number\"]==2 and p[1][\"max_value\"]==1000 and "
      "len(p[1][\"info\"].encode())==1023\n"
      "m=I[0x8E]; assert m[\"max_groups\"]==2 and len(m[\"cache\"])==2\n"
      "g=[x for x in m[\"cache\"] if x[\"grp_id\"]==1][0]; assert "
      "g[\"member\"]==[{\"node_id\":5,\"ep_id\":255}]\n"
      "a=I[0x59]; assert a[\"assoc_grp_info_dynamic\"]==0 and len(a[\"assoc_grp_info\"])==2\n"
      "assert a[\"assoc_grp_info\"][0][\"group_name\"]==\"Lifeline\" and "
      "a[\"assoc_grp_info\"][1][\"cmd_list\"]==[{\"class\":0x25,\"cmd\":1}]\n";
  zwnet_exit(net_);
  net_ = nullptr;
  EXPECT_EQ(RunPython("check.py", py, dir_), 0);
  // A second start from the file asks the node nothing and holds the same.
  const size_t before = dev_->Received(Addr(2)).size();
  app_.Clear();
  ASSERT_EQ(Init(), 0);
  ASSERT_TRUE(app_.Wait(OP_INITIALIZE, 0));
  EXPECT_EQ(Assoc(before), std::vector<std::string>{});
  EXPECT_EQ(Frames(2, {0x70}, before), std::vector<std::string>{});
  CheckLoaded();
}

void AssocInterview::CheckLoaded() {
  detail::MtxGuard lock(net_->mtx);
  _zwif* c = zwif_get_by_id(net_, 2, 0, 0x70);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->data, nullptr);
  const auto* l = static_cast<const zwcfg_info_lst*>(c->data);
  ASSERT_EQ(l->cnt, 2);
  EXPECT_STREQ(l->ent[0].name, "Param one");
  EXPECT_STREQ(l->ent[0].info, "Short");
  EXPECT_EQ(l->ent[1].size, 2);
  EXPECT_EQ(l->ent[1].max, 1000);
  ASSERT_NE(l->ent[1].info, nullptr);
  EXPECT_EQ(strlen(l->ent[1].info), 1023u);
  EXPECT_EQ(l->ent[1].info[1021], '\xC3');
  _zwif* agi = zwif_get_by_id(net_, 2, 0, 0x59);
  ASSERT_NE(agi, nullptr);
  const auto* t = static_cast<const zwagi_tmp_t*>(agi->tmp_data);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->cnt, 2);
  EXPECT_EQ(t->rec_cnt, 2);
  EXPECT_STREQ(static_cast<zwagi_grp_t*>(t->ptr[0])->name, "Lifeline");
  EXPECT_EQ(static_cast<zwagi_grp_t*>(t->ptr[1])->profile, 0x2001);
  _zwif* mca = zwif_get_by_id(net_, 2, 0, 0x8E);
  ASSERT_NE(mca, nullptr);
  EXPECT_EQ(mca->cch_dat_cnt, 2);  // both groups cached
}

void OnSwitch(zwifd_p, zwlevel_dat_p, time_t, uint16_t) {
  if (!g_asciv_fx) return;
  int sets = 0;
  for (const auto& f : g_asciv_fx->Frames(2, {0x8E}))
    if (f.rfind("8E 01", 0) == 0) sets++;
  g_asciv_sets_at_rpt = sets;
}

TEST_F(AssocInterview, AutoConfigurationLifelineAndNotificationGroups) {
  ASSERT_EQ(Init(), 0);
  ASSERT_TRUE(app_.Wait(OP_INITIALIZE, 0));
  _zwifd sw{};
  ASSERT_EQ(zwnet_get_if_by_id(net_, 3, 0, 0x25, &sw), 0);
  ASSERT_EQ(zwif_switch_rpt_set(&sw, OnSwitch), 0);
  const size_t mark = dev_->Received(Addr(2)).size();
  {
    detail::MtxGuard lock(net_->mtx);
    net_->zwave_role = 1;
  }
  ASSERT_EQ(StartJob(2, OP_NODE_UPDATE, 1, 1), 1);
  // Group 1 is full: it is emptied, then, after the pause, given the controller.
  ASSERT_TRUE(dev_->WaitReceived(Addr(2), [](const std::vector<zipsim::Bytes>& r) {
    return std::find(r.begin(), r.end(), zipsim::Bytes{0x8E, 0x04, 0x01}) != r.end();
  }));
  dev_->Push(Addr(3), {0x25, 0x03, 0xFF});
  ASSERT_TRUE(WaitJob());
  // The other node's report came through during the pause, before the lifeline set.
  EXPECT_EQ(g_asciv_sets_at_rpt, 0);
  EXPECT_EQ(Assoc(mark),
            (std::vector<std::string>{"8E 05", "8E 02 01", "8E 04 01", "8E 01 01 00 01 00",
                                      "8E 02 01", "8E 02 02", "59 05 80 01", "59 05 80 02",
                                      "59 01 01", "59 01 02", "59 03 40 01", "8E 01 01 00 01 00"}));
  EXPECT_EQ(grp_.Group(1).members.size(), 2u);
  // Every supported notification type is switched on.
  EXPECT_EQ(Frames(2, {0x71}, mark), (std::vector<std::string>{"71 07", "71 01 06", "71 01 07",
                                                               "71 06 06 FF", "71 06 07 FF"}));
}

// 127.16.45.x: a Configuration version 2 and Association node whose device-database record
// (any manufacturer) gives two parameter values, the information of parameter 1 and the
// lifeline groups 1, 3 and 4.
constexpr char kAscivDb[] =
    R"({"device_records":[{"vid":-1,"ptype":-1,"pid":-1,"category":0,"ep":[{"epid":0,"interface":[
  {"if_type":1,"grp_id":[1,3,1,4]},
  {"if_type":2,"config":[{"param_num":1,"param_size":1,"param_val":7},{"param_num":2,"param_size":2,"param_val":300}],
   "config_info":[{"param_num":1,"param_size":1,"param_min":0,"param_max":10,"param_deflt":5,"param_name":"One","param_info":"First"}]}]}]}]})";

class DbInterview : public IviewFixture {
 protected:
  void SetUp() override {
    for (uint8_t g = 1; g <= 4; g++) grp_.groups[g] = {5, {}};
    zipsim::EpModel ep;
    ep.classes = {{0x70, 2}, {0x85, 2}, {0x86, 2}, {0x72, 1}};
    StartModels(
        zipsim::TestNet("127.16.45."), {{2, {0x70, 0x85, 0x86, 0x72}, ep}},
        [c = cfg_.Hook(), g = grp_.Hook()](
            const std::string& a, uint8_t e, const zipsim::Bytes& cmd,
            std::vector<zipsim::Bytes>& out) { return c(a, e, cmd, out) || g(a, e, cmd, out); });
    dev_db_ = dir_ + "/devdb.json";
    std::ofstream(dev_db_) << kAscivDb;
  }
  zipsim::ConfigModel cfg_;
  zipsim::AssocModel grp_;
};

TEST_F(DbInterview, DatabaseValuesAndLifelineGroups) {
  ASSERT_EQ(Init(), 0);
  ASSERT_TRUE(app_.Wait(OP_INITIALIZE, 0));
  // Below version 3 the parameter information is the database's.
  _zwifd c{};
  ASSERT_EQ(zwnet_get_if_by_id(net_, 2, 0, 0x70, &c), 0);
  zwcfg_info_lst* l = nullptr;
  ASSERT_EQ(zwif_config_info_get(&c, &l), 0);
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->cnt, 1);
  EXPECT_EQ(l->ent[0].param_num, 1);
  EXPECT_EQ(l->ent[0].max, 10);
  EXPECT_EQ(l->ent[0].dflt, 5);
  EXPECT_STREQ(l->ent[0].name, "One");
  EXPECT_STREQ(l->ent[0].info, "First");
  zwif_config_info_free(l);
  const size_t mark = dev_->Received(Addr(2)).size();
  ASSERT_EQ(StartJob(2, OP_NODE_UPDATE, 1), 1);
  ASSERT_TRUE(WaitJob());
  // The database's values, most significant byte first; version 2 asks no properties.
  EXPECT_EQ(Frames(2, {0x70}, mark),
            (std::vector<std::string>{"70 04 01 01 07", "70 04 02 02 01 2C"}));
  // The controller in group 1 and in the database's further groups (group 1 once), then
  // every group read.
  EXPECT_EQ(
      Frames(2, {0x85}, mark),
      (std::vector<std::string>{"85 05", "85 02 01", "85 01 01 01", "85 01 03 01", "85 01 04 01",
                                "85 02 01", "85 02 02", "85 02 03", "85 02 04"}));
  EXPECT_EQ(cfg_.Param(2).value, 300u);
}

}  // namespace
}  // namespace hubwarden::zwave::lib
