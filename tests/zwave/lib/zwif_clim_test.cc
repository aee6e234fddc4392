// Climate and periphery interfaces against simulated devices: thermostat mode, fan,
// operating state and setback, set-points, protection and powerlevel. Frames are checked
// at the simulator, reports are pushed from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zipsim/climate_model.h"
#include "zipsim/device_model.h"
#include "zipsim/lib_net.h"
#include "zipsim/zipsim.h"
#include "zwave/lib/internal.h"
#include "zwave/lib/zwif_clim_int.h"
#include "zwave/lib/zwnet_ctx.h"

namespace hubwarden::zwave::lib {
namespace {

using zipsim::Bytes;

// What the application saw, one line per callback.
struct ClimLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard l(mu);
    lines.push_back(std::move(s));
    cv.notify_all();
  }
  bool Wait(const std::string& s, size_t n = 1) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] {
      return static_cast<size_t>(std::count(lines.begin(), lines.end(), s)) >= n;
    });
  }
  size_t Count(const std::string& s) {
    std::lock_guard l(mu);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), s));
  }
  size_t CountPrefix(const std::string& p) {
    std::lock_guard l(mu);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& t) { return t.rfind(p, 0) == 0; }));
  }
};
ClimLog* g_clim = nullptr;

std::string Join(const uint8_t* p, size_t n) {
  std::string t;
  for (size_t i = 0; i < n; i++) t += (i ? "," : "") + std::to_string(p[i]);
  return t;
}

void OnMd(zwifd_p, uint8_t mode, uint8_t* mfr, uint8_t mfr_len, time_t, uint16_t chg) {
  g_clim->Add("md " + std::to_string(mode) + " [" + Join(mfr, mfr_len) + "] chg " + std::to_string(chg));
}
void OnMdSup(zwifd_p, uint8_t cnt, uint8_t* modes, int valid) {
  g_clim->Add("mdsup " + Join(modes, cnt) + " v" + std::to_string(valid));
}
void OnFanMd(zwifd_p, uint8_t off, uint8_t mode, time_t, uint16_t chg) {
  g_clim->Add("fan off " + std::to_string(off) + " mode " + std::to_string(mode) + " chg " + std::to_string(chg));
}
void OnOpLog(zwifd_p, zwthrmo_op_sta_log_t* logs, uint8_t cnt, int) {
  std::string t = "oplog " + std::to_string(cnt);
  for (uint8_t i = 0; i < cnt; i++) t += " " + std::to_string(logs[i].type) + ":" + std::to_string(logs[i].today_hr);
  g_clim->Add(t);
}
void OnSetb(zwifd_p, uint8_t type, uint8_t kind, int8_t value) {
  g_clim->Add("setb " + std::to_string(type) + " " + std::to_string(kind) + " " + std::to_string(value));
}
void OnSetp(zwifd_p, zwsetp_p d, time_t, uint16_t chg) {
  g_clim->Add("setp " + std::to_string(d->_type) + " " + Join(d->data, d->size) + " chg " + std::to_string(chg));
}
void OnSetpSup(zwifd_p, uint8_t cnt, uint8_t* types, int) { g_clim->Add("setpsup " + Join(types, cnt)); }
void OnSetpRange(zwifd_p, uint8_t type, zwsetp_range_t* r, uint8_t cnt, int valid) {
  std::string t = "range " + std::to_string(type) + " n" + std::to_string(cnt) + " v" + std::to_string(valid);
  for (uint8_t i = 0; i < cnt; i++) t += " u" + std::to_string(r[i].min.unit);
  g_clim->Add(t);
}
void OnProt(zwifd_p, uint8_t local, uint8_t rf, time_t, uint16_t lc, uint16_t rc) {
  g_clim->Add("prot " + std::to_string(local) + " " + std::to_string(rf) + " chg " + std::to_string(lc) + "/" +
              std::to_string(rc));
}
void OnPwrTest(zwifd_p, uint16_t node, uint8_t sts, uint16_t frames) {
  g_clim->Add("pwrtest " + std::to_string(node) + " " + std::to_string(sts) + " " + std::to_string(frames));
}

// Gateway (host 1), node 5 (plain) and node 6 (with Supervision) with the climate and
// periphery classes.
class ClimNetTest : public ::testing::Test {
 protected:
  // Each case binds its own 127.17.N.0/24 (CTest runs them at once).
  static int NetOf(const std::string& test) {
    static const char* const kTests[] = {"ModeSetsLeaveTheValueInTheCache", "ThermostatEdgeCases",
                                         "SetpointEdgeCases", "ProtectionAndPowerlevel",
                                         "SupervisedThermostatSet"};
    for (int i = 0; i < 5; i++)
      if (test == kTests[i]) return i + 1;
    ADD_FAILURE() << "no address range for " << test;
    return 99;
  }

  void SetUp() override {
    const int n = NetOf(::testing::UnitTest::GetInstance()->current_test_info()->name());
    lib_ = std::make_unique<zipsim::LibNet>("127.17." + std::to_string(n) + ".", 0);
    lib_->extra_classes = {{0x40, 3}, {0x44, 2}, {0x45, 1}, {0x42, 2}, {0x47, 1},
                           {0x43, 3}, {0x75, 2}, {0x73, 1}};
    lib_->class_hook = model_.Hook();
    g_clim = &log_;
    plt_test_time_scale_set(10);
    zwnet_init_prm init{};
    init.user = this;
    init.appl_tx = [](void*, uint8_t sts) {
      if (sts != 0) g_clim->Add("tx " + std::to_string(sts));
    };
    ASSERT_EQ(lib_->Start(init), "");
    dev_ = lib_->dev.get();
    net_ = lib_->net;
  }
  void TearDown() override {
    lib_.reset();
    g_clim = nullptr;
    plt_test_time_scale_set(1);
  }

  _zwifd Ifd(uint16_t node, uint16_t cls) {
    _zwifd d{};
    EXPECT_EQ(zwnet_get_if_by_id(net_, node, 0, cls, &d), 0);
    return d;
  }
  std::string Addr(int host) { return lib_->Addr(host); }
  bool WaitCmd(int host, const Bytes& cmd, size_t n = 1) {
    return dev_->WaitReceived(Addr(host), [&](const std::vector<Bytes>& r) {
      return static_cast<size_t>(std::count(r.begin(), r.end(), cmd)) >= n;
    });
  }
  size_t CountCmd(int host, const Bytes& cmd) {
    auto r = dev_->Received(Addr(host));
    return static_cast<size_t>(std::count(r.begin(), r.end(), cmd));
  }
  // Every frame the node received so far; a later check sees what came after.
  size_t Mark(int host) { return dev_->Received(Addr(host)).size(); }
  bool NothingSince(int host, size_t mark) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return dev_->Received(Addr(host)).size() == mark;
  }
  // Changes an interface's version; its fresh descriptor.
  _zwifd SetVer(uint16_t node, uint16_t cls, uint8_t ver) {
    {
      detail::MtxGuard lock(net_->mtx);
      _zwif* i = zwif_get_by_id(net_, node, 0, cls);
      i->ver = i->real_ver = ver;
    }
    return Ifd(node, cls);
  }

  zipsim::ClimateModel model_;  // outlives the device models
  ClimLog log_;
  std::unique_ptr<zipsim::LibNet> lib_;
  zipsim::DeviceModels* dev_ = nullptr;
  _zwnet* net_ = nullptr;
};

TEST_F(ClimNetTest, ModeSetsLeaveTheValueInTheCache) {
  _zwifd d = Ifd(5, 0x40);
  ASSERT_EQ(zwif_thrmo_md_rpt_set(&d, OnMd), 0);
  ASSERT_EQ(zwif_thrmo_md_sup_get(&d, OnMdSup, 0), 0);
  ASSERT_TRUE(log_.Wait("mdsup 0,1,2,3,31 v1"));
  // The device acknowledges at once and never reports: every acknowledged set is replayed
  // into the cache, whatever the order of the acknowledgement and the send's return.
  constexpr uint8_t kModes[] = {1, 2, 3};
  for (int i = 0; i < 200; i++) {
    const uint8_t m = kModes[i % 3];
    ASSERT_EQ(zwif_thrmo_md_set(&d, m, nullptr, 0), 0) << i;
    ASSERT_TRUE(log_.Wait("md " + std::to_string(m) + " [] chg " + std::to_string(i + 1))) << i << " " << log_.lines.back();
  }
  EXPECT_EQ(CountCmd(5, {0x40, 0x02}), 0u);
  // The cache answers a cached get with the last value.
  ASSERT_EQ(zwif_thrmo_md_get(&d, kZwGetCache), 0);
  EXPECT_TRUE(log_.Wait("md " + std::to_string(kModes[199 % 3]) + " [] chg 200", 2));
  // A mode outside the supported list and resume plan nothing.
  const size_t before = log_.CountPrefix("md ");
  EXPECT_EQ(zwif_thrmo_md_set(&d, 5, nullptr, 0), 0);
  EXPECT_EQ(zwif_thrmo_md_set(&d, 7, nullptr, 0), 0);
  ASSERT_TRUE(WaitCmd(5, {0x40, 0x01, 0x07}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(log_.CountPrefix("md "), before);
}

TEST_F(ClimNetTest, ThermostatEdgeCases) {
  _zwifd md = Ifd(5, 0x40), fan = Ifd(5, 0x44), op = Ifd(5, 0x42), setb = Ifd(5, 0x47);
  ASSERT_EQ(zwif_thrmo_md_rpt_set(&md, OnMd), 0);
  ASSERT_EQ(zwif_thrmo_fan_md_rpt_set(&fan, OnFanMd), 0);
  ASSERT_EQ(zwif_thrmo_op_sta_log_rpt_set(&op, OnOpLog), 0);
  ASSERT_EQ(zwif_thrmo_setb_rpt_set(&setb, OnSetb), 0);

  // Two identical mode reports reach the application once; the cache keeps the second's
  // time stamp.
  dev_->Push(Addr(5), {0x40, 0x03, 0x01});
  ASSERT_TRUE(log_.Wait("md 1 [] chg 1"));
  uint32_t ts1;
  {
    detail::MtxGuard lock(net_->mtx);
    ts1 = static_cast<zwif_thrmo_md_cch*>(zwif_get_by_id(net_, 5, 0, 0x40)->cch_data)->ts;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  dev_->Push(Addr(5), {0x40, 0x03, 0x01});
  dev_->Push(Addr(5), {0x40, 0x03, 0x02});
  ASSERT_TRUE(log_.Wait("md 2 [] chg 2"));
  EXPECT_EQ(log_.Count("md 1 [] chg 1"), 1u);
  {
    detail::MtxGuard lock(net_->mtx);
    EXPECT_GT(static_cast<zwif_thrmo_md_cch*>(zwif_get_by_id(net_, 5, 0, 0x40)->cch_data)->ts, ts1);
  }
  // Manufacturer mode with its data; with 8 bytes nothing is sent.
  const uint8_t mfr[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  size_t mark = Mark(5);
  EXPECT_EQ(zwif_thrmo_md_set(&md, 0x1F, mfr, 8), kZwErrValue);
  EXPECT_EQ(zwif_thrmo_md_set(&md, 0x20, nullptr, 0), kZwErrValue);
  EXPECT_TRUE(NothingSince(5, mark));
  EXPECT_EQ(zwif_thrmo_md_set(&md, 0x1F, mfr, 2), 0);
  ASSERT_TRUE(WaitCmd(5, {0x40, 0x01, 0x5F, 1, 2}));
  dev_->Push(Addr(5), {0x40, 0x03, 0x5F, 1, 2});
  ASSERT_TRUE(log_.Wait("md 31 [1,2] chg 3"));
  SetVer(5, 0x40, 2);
  EXPECT_EQ(zwif_thrmo_md_set(&md, 0x1F, nullptr, 0), kZwErrCmdVersion);

  // Fan mode: the off bit counts only from version 3.
  dev_->Push(Addr(5), {0x44, 0x03, 0x81});
  ASSERT_TRUE(log_.Wait("fan off 0 mode 1 chg 1"));
  SetVer(5, 0x44, 3);
  dev_->Push(Addr(5), {0x44, 0x03, 0x81});
  ASSERT_TRUE(log_.Wait("fan off 1 mode 1 chg 2"));
  fan = SetVer(5, 0x44, 1);
  EXPECT_EQ(zwif_thrmo_fan_md_set(&fan, 1, 0), kZwErrCmdVersion);
  fan = SetVer(5, 0x44, 2);
  EXPECT_EQ(zwif_thrmo_fan_md_set(&fan, 1, 0x13), 0);
  ASSERT_TRUE(WaitCmd(5, {0x44, 0x01, 0x83}));

  // Logging: the second report repeats type 1 and changes type 2: one entry reported.
  dev_->Push(Addr(5), {0x42, 0x06, 0x00, 0x01, 2, 30, 3, 15, 0x02, 0, 10, 1, 0});
  ASSERT_TRUE(log_.Wait("oplog 2 1:2 2:0"));
  dev_->Push(Addr(5), {0x42, 0x06, 0x00, 0x01, 2, 30, 3, 15, 0x02, 1, 10, 1, 0});
  ASSERT_TRUE(log_.Wait("oplog 1 2:1"));
  // The logged types ask as a bit mask; type 0 or 17 entries are refused.
  const uint8_t types[] = {1, 2, 9};
  EXPECT_EQ(zwif_thrmo_op_sta_log_get(&op, types, 3, kZwGetDevice), 0);
  ASSERT_TRUE(WaitCmd(5, {0x42, 0x05, 0x06, 0x02}));
  const uint8_t bad[] = {0, 1};
  EXPECT_EQ(zwif_thrmo_op_sta_log_get(&op, bad, 2, kZwGetDevice), kZwErrValue);
  uint8_t many[17];
  std::fill(std::begin(many), std::end(many), 1);
  EXPECT_EQ(zwif_thrmo_op_sta_log_get(&op, many, 17, kZwGetDevice), kZwErrValue);
  // Cached logged states by type.
  const uint8_t one[] = {2};
  EXPECT_EQ(zwif_thrmo_op_sta_log_get(&op, one, 1, kZwGetCache), 0);
  ASSERT_TRUE(log_.Wait("oplog 1 2:1", 2));

  // Setback: a reserved state gives no callback; kinds map to their state bytes.
  struct {
    Bytes rpt;
    const char* line;  // nullptr: no callback
  } const setb_rows[] = {
      {{0x47, 0x03, 0x01, 0xFB}, "setb 1 0 -5"},
      {{0x47, 0x03, 0x02, 0x79}, "setb 2 1 0"},
      {{0x47, 0x03, 0x00, 0x7C}, nullptr},
      {{0x47, 0x03, 0x00, 0x7F}, "setb 0 3 0"},
  };
  for (const auto& r : setb_rows) dev_->Push(Addr(5), r.rpt);
  ASSERT_TRUE(log_.Wait("setb 0 3 0"));
  for (const auto& r : setb_rows)
    if (r.line) {
      EXPECT_EQ(log_.Count(r.line), 1u) << r.line;
    }
  EXPECT_EQ(log_.CountPrefix("setb "), 3u);
  EXPECT_EQ(zwif_thrmo_setb_set(&setb, 1, 0, -5), 0);
  ASSERT_TRUE(WaitCmd(5, {0x47, 0x01, 0x01, 0xFB}));
  EXPECT_EQ(zwif_thrmo_setb_set(&setb, 0, 2, 0), 0);
  ASSERT_TRUE(WaitCmd(5, {0x47, 0x01, 0x00, 0x7A}));
  EXPECT_EQ(zwif_thrmo_setb_set(&setb, 3, 0, 0), kZwErrValue);
  EXPECT_EQ(zwif_thrmo_setb_set(&setb, 0, 0, 121), kZwErrValue);
}

TEST_F(ClimNetTest, SetpointEdgeCases) {
  _zwifd d = Ifd(5, 0x43);
  ASSERT_EQ(zwif_thrmo_setp_rpt_set(&d, OnSetp), 0);
  // Two equal reports of type 1: once.
  dev_->Push(Addr(5), {0x43, 0x03, 0x01, 0x22, 0x00, 0xD7});
  dev_->Push(Addr(5), {0x43, 0x03, 0x01, 0x22, 0x00, 0xD7});
  dev_->Push(Addr(5), {0x43, 0x03, 0x02, 0x22, 0x01, 0x04});
  ASSERT_TRUE(log_.Wait("setp 2 1,4 chg 0"));
  EXPECT_EQ(log_.Count("setp 1 0,215 chg 0"), 1u);
  // A size outside 1, 2, 4 or one running past the report: nothing.
  dev_->Push(Addr(5), {0x43, 0x03, 0x01, 0x23, 0x00, 0xD7, 0x00});
  dev_->Push(Addr(5), {0x43, 0x03, 0x01, 0x24, 0x00, 0xD7});
  dev_->Push(Addr(5), {0x43, 0x03, 0x01, 0x22, 0x00, 0xD8});
  ASSERT_TRUE(log_.Wait("setp 1 0,216 chg 1"));
  EXPECT_EQ(log_.CountPrefix("setp "), 3u);

  // Supported types: bit 3 gives type 7, bit 7 type 11.
  ASSERT_EQ(zwif_thrmo_setp_sup_get(&d, OnSetpSup, 0), 0);
  ASSERT_TRUE(log_.Wait("setpsup 1,2"));
  dev_->Push(Addr(5), {0x43, 0x05, 0x88});
  ASSERT_TRUE(log_.Wait("setpsup 7,11"));
  dev_->Push(Addr(5), {0x43, 0x05, 0x06});
  ASSERT_TRUE(log_.Wait("setpsup 1,2", 2));

  // Ranges: Celsius then Fahrenheit for type 1 gives two ranges.
  ASSERT_EQ(zwif_thrmo_setp_sup_range_get(&d, 1, OnSetpRange, 0), 0);
  ASSERT_TRUE(WaitCmd(5, {0x43, 0x09, 0x01}));
  ASSERT_TRUE(log_.Wait("range 1 n1 v1 u0"));
  dev_->Push(Addr(5), {0x43, 0x0A, 0x01, 0x2A, 0x01, 0xB8, 0x2A, 0x03, 0x52});
  ASSERT_TRUE(log_.Wait("range 1 n2 v1 u0 u1"));
  // Now from the cache, without a further Capabilities Get.
  EXPECT_EQ(zwif_thrmo_setp_sup_range_get(&d, 1, OnSetpRange, 0), kZwCacheAvail);
  ASSERT_TRUE(log_.Wait("range 1 n2 v1 u0 u1", 2));
  EXPECT_EQ(CountCmd(5, {0x43, 0x09, 0x01}), 1u);
  EXPECT_EQ(zwif_thrmo_setp_sup_range_get(&d, 2, OnSetpRange, 1), kZwErrNoCacheAvail);
  ASSERT_TRUE(log_.Wait("range 2 n0 v0"));
  EXPECT_EQ(zwif_thrmo_setp_sup_range_get(&d, 0x10, OnSetpRange, 0), kZwErrValue);

  // Sets against the stored range 5.0 to 30.0 Celsius.
  struct {
    zwsetp_t v;
    int rc;
  } const rows[] = {
      {{1, 1, 0, 2, {0x01, 0x31}}, kZwErrValue},  // 30.5
      {{1, 1, 0, 2, {0x01, 0x2C}}, 0},            // 30.0
      {{1, 0, 0, 1, {0x04}}, kZwErrValue},        // 4
      {{1, 1, 1, 2, {0x02, 0x9E}}, 0},            // 67.0 F within 44.0 to 85.0
      {{1, 1, 1, 2, {0x03, 0x5C}}, kZwErrValue},  // 86.0 F
      {{1, 8, 0, 1, {0x10}}, kZwErrValue},        // precision
      {{1, 0, 2, 1, {0x10}}, kZwErrValue},        // unit
      {{1, 0, 0, 3, {0x10}}, kZwErrValue},        // size
      {{3, 0, 0, 1, {0x10}}, kZwErrValue},        // type not supported
  };
  const size_t mark = Mark(5);
  for (const auto& r : rows) {
    if (r.rc) {
      EXPECT_EQ(zwif_thrmo_setp_set(&d, &r.v), r.rc) << int(r.v.data[1]);
    }
  }
  EXPECT_TRUE(NothingSince(5, mark));
  // Accepted sets of a listed type land in the cache once acknowledged.
  EXPECT_EQ(zwif_thrmo_setp_set(&d, &rows[1].v), 0);
  ASSERT_TRUE(WaitCmd(5, {0x43, 0x01, 0x01, 0x22, 0x01, 0x2C}));
  ASSERT_TRUE(log_.Wait("setp 1 1,44 chg 2"));
  EXPECT_EQ(zwif_thrmo_setp_set(&d, &rows[3].v), 0);
  ASSERT_TRUE(WaitCmd(5, {0x43, 0x01, 0x01, 0x2A, 0x02, 0x9E}));
  ASSERT_TRUE(log_.Wait("setp 1 2,158 chg 3"));
}

TEST_F(ClimNetTest, ProtectionAndPowerlevel) {
  _zwifd p = Ifd(5, 0x75), pw = Ifd(5, 0x73);
  ASSERT_EQ(zwif_prot_rpt_set(&p, OnProt), 0);
  // Version 1 reports carry no RF state: 0, compared as such.
  p = SetVer(5, 0x75, 1);
  dev_->Push(Addr(5), {0x75, 0x03, 0x01});
  ASSERT_TRUE(log_.Wait("prot 1 0 chg 0/0"));
  dev_->Push(Addr(5), {0x75, 0x03, 0x01, 0x00});
  // Only the RF state changes: only its counter moves.
  dev_->Push(Addr(5), {0x75, 0x03, 0x01, 0x02});
  ASSERT_TRUE(log_.Wait("prot 1 2 chg 0/1"));
  EXPECT_EQ(log_.CountPrefix("prot "), 2u);
  // A version 1 set sends the local state only; the version 2 calls are refused.
  EXPECT_EQ(zwif_prot_set(&p, 2, 2), 0);
  ASSERT_TRUE(WaitCmd(5, {0x75, 0x01, 0x02}));
  EXPECT_EQ(zwif_prot_tmout_set(&p, 0x41), kZwErrCmdVersion);
  p = SetVer(5, 0x75, 2);
  struct {
    int (*call)(zwifd_p);
    int rc;
    Bytes sent;  // empty: nothing
  } const rows[] = {
      {[](zwifd_p d) { return zwif_prot_tmout_set(d, 0x3E); }, kZwErrValue, {}},
      {[](zwifd_p d) { return zwif_prot_tmout_set(d, 0x41); }, 0, {0x75, 0x09, 0x41}},
      {[](zwifd_p d) { return zwif_prot_ec_set(d, 233); }, kZwErrValue, {}},
      {[](zwifd_p d) { return zwif_prot_ec_set(d, 7); }, 0, {0x75, 0x06, 0x07}},
      {[](zwifd_p d) { return zwif_prot_set(d, 3, 0); }, kZwErrValue, {}},
      {[](zwifd_p d) { return zwif_prot_set(d, 0, 3); }, kZwErrValue, {}},
      {[](zwifd_p d) { return zwif_prot_set(d, 1, 2); }, 0, {0x75, 0x01, 0x01, 0x02}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.call(&p), r.rc);
    if (!r.sent.empty()) {
      EXPECT_TRUE(WaitCmd(5, r.sent));
    }
  }
  // Powerlevel: a zero timeout is refused; the test result reaches the application.
  EXPECT_EQ(zwif_power_level_set(&pw, 3, 0), kZwErrValue);
  EXPECT_EQ(zwif_power_level_set(&pw, 10, 5), kZwErrValue);
  EXPECT_EQ(zwif_power_level_set(&pw, 3, 5), 0);
  ASSERT_TRUE(WaitCmd(5, {0x73, 0x01, 0x03, 0x05}));
  ASSERT_EQ(zwif_power_level_test_rpt_set(&pw, OnPwrTest), 0);
  const uint16_t node = 6, zero = 0;
  EXPECT_EQ(zwif_power_level_test_set(&pw, &zero, 1, 10), kZwErrValue);
  EXPECT_EQ(zwif_power_level_test_set(&pw, &node, 1, 0), kZwErrValue);
  EXPECT_EQ(zwif_power_level_test_set(&pw, &node, 1, 300), 0);
  ASSERT_TRUE(WaitCmd(5, {0x73, 0x04, 0x06, 0x01, 0x01, 0x2C}));
  EXPECT_EQ(zwif_power_level_test_get(&pw), 0);
  ASSERT_TRUE(log_.Wait("pwrtest 6 1 300"));
  // A 3-byte Test Node Report: status 1, no frames.
  dev_->Push(Addr(5), {0x73, 0x06, 0x09});
  ASSERT_TRUE(log_.Wait("pwrtest 9 1 0"));
}

TEST_F(ClimNetTest, SupervisedThermostatSet) {
  _zwifd d = Ifd(6, 0x40);
  ASSERT_EQ(zwif_thrmo_md_rpt_set(&d, OnMd), 0);
  // Without a supported list nothing is replayed: mode 2 of the Supervision facility.
  EXPECT_EQ(zwif_thrmo_md_set(&d, 2, nullptr, 0), kZwSendPending);
  ASSERT_TRUE(WaitCmd(6, {0x6C, 0x01, 0xBF, 0x03, 0x40, 0x01, 0x02}));
  ASSERT_EQ(zwif_thrmo_md_sup_get(&d, OnMdSup, 0), 0);
  ASSERT_TRUE(log_.Wait("mdsup 0,1,2,3,31 v1"));
  // With the mode listed the confirmed set is replayed into the cache.
  EXPECT_EQ(zwif_thrmo_md_set(&d, 3, nullptr, 0), kZwSendPending);
  ASSERT_TRUE(WaitCmd(6, {0x6C, 0x01, 0x80, 0x03, 0x40, 0x01, 0x03}));
  ASSERT_TRUE(log_.Wait("md 3 [] chg 1"));
  // A set-point goes the same way with its report to replay.
  _zwifd sp = Ifd(6, 0x43);
  ASSERT_EQ(zwif_thrmo_setp_rpt_set(&sp, OnSetp), 0);
  const zwsetp_t v{1, 1, 0, 2, {0x00, 0xD2}};
  EXPECT_EQ(zwif_thrmo_setp_set(&sp, &v), kZwSendPending);
  ASSERT_TRUE(log_.Wait("setp 1 0,210 chg 0"));
}

}  // namespace
}  // namespace hubwarden::zwave::lib
