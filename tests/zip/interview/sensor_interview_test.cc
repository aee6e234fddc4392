// The interview of the sensor-like and access classes at start-up against the gateway model
// and the sensor device model: which gets go out, in which order and with which parameters
// (sensor scales, meter rate types and the two-byte scale, notification events, user-code
// capabilities outside inclusion, door-lock capabilities of version 4), what the interfaces
// hold afterwards; a second start from the saved file asks the node nothing. During an
// inclusion the user-code step also reads the master code, the checksum and the codes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "zip/support/interview_fixture.h"
#include "zipsim/sensor_model.h"
#include "zipsim/test_net.h"

namespace hubwarden::zwave::lib {
namespace {

// 127.16.1.x: the gateway (1) and the sensor node (2).
class SnsrInterview : public IviewFixture {
 protected:
  void SetUp() override {
    zipsim::EpModel ep;
    ep.classes = {{0x30, 2}, {0x31, 5}, {0x32, 4}, {0x71, 8}, {0x62, 4},
                  {0x63, 2}, {0x9C, 1}, {0x86, 2}, {0x72, 1}, {0x20, 1}};
    StartModels(zipsim::TestNet("127.16.1."),
                {{2, {0x30, 0x31, 0x32, 0x71, 0x62, 0x63, 0x9C, 0x86, 0x72}, ep}},
                zipsim::SensorHook());
  }
  // The commands of these classes the node received, in order.
  std::vector<std::string> Gets() { return Frames(2, {0x30, 0x31, 0x32, 0x71, 0x62, 0x63, 0x9C}); }
};

TEST_F(SnsrInterview, StepsOfTheSensorAndAccessClasses) {
  ASSERT_EQ(Init(), 0);
  ASSERT_TRUE(app_.Wait(OP_INITIALIZE, 0));
  const std::vector<std::string> want = {
      // Multilevel sensor: types 1 and 3, their scales, then every scale of every type.
      "31 01", "31 03 01", "31 03 03", "31 04 01 00", "31 04 01 08", "31 04 03 00",
      // Notification: supported types 6 and 7, their events (no auto-configuration).
      "71 07", "71 01 06", "71 01 07",
      // User code version 2 outside inclusion: users, capabilities, keypad mode.
      "63 04", "63 06", "63 09",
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
  const size_t before = dev_->Received(Addr(2)).size();
  app_.Clear();
  ASSERT_EQ(Init(), 0);
  ASSERT_TRUE(app_.Wait(OP_INITIALIZE, 0));
  EXPECT_EQ(dev_->Received(Addr(2)).size(), before);
  // The user-code data and keypad mode came back from the file.
  detail::MtxGuard lock(net_->mtx);
  _zwif* u = zwif_get_by_id(net_, 2, 0, 0x63);
  ASSERT_NE(u, nullptr);
  ASSERT_NE(u->data, nullptr);
  EXPECT_EQ(*static_cast<const uint16_t*>(u->data), 5);  // users
  ASSERT_NE(u->cch_data, nullptr);
  EXPECT_EQ(static_cast<const uint8_t*>(u->cch_data)[4], 0x01);  // keypad mode
}

// The user-code step of an interview that runs for an inclusion, by what the device offers.
struct SsIvUsrCase {
  const char* name;
  int n;  // 127.16.n.x
  uint8_t ver;
  zipsim::SensorOpts opts;
  std::vector<std::string> want;  // the user-code frames of the inclusion's interview
};

void PrintTo(const SsIvUsrCase& c, std::ostream* os) { *os << c.name; }

class UsrInclusion : public IviewFixture, public ::testing::WithParamInterface<SsIvUsrCase> {
 protected:
  void SetUp() override {
    zipsim::EpModel ep;
    ep.classes = {{0x63, GetParam().ver}, {0x86, 2}, {0x72, 1}};
    StartModels("127.16." + std::to_string(GetParam().n) + ".", {{2, {0x63, 0x86, 0x72}, ep}},
                zipsim::SensorHook(GetParam().opts));
  }
};

TEST_P(UsrInclusion, ReadsWhatTheDeviceOffers) {
  ASSERT_EQ(Init(), 0);
  ASSERT_TRUE(app_.Wait(OP_INITIALIZE, 0));
  const size_t mark = dev_->Received(Addr(2)).size();
  ASSERT_EQ(StartJob(2, OP_ADD_NODE), 1);
  ASSERT_TRUE(WaitJob());
  EXPECT_EQ(Frames(2, {0x63}, mark), GetParam().want);
}

zipsim::SensorOpts SsIvUsrOpts(bool master, bool chksum, bool multi, uint16_t sum, uint16_t next) {
  zipsim::SensorOpts o;
  o.usr_master = master;
  o.usr_chksum = chksum;
  o.usr_multi = multi;
  o.usr_sum = sum;
  o.usr_next = next;
  return o;
}

const SsIvUsrCase kSsIvUsrCases[] = {
    // Master code, keypad mode, a non-zero checksum, then the codes two to a report,
    // following the announced next user until the device announces none.
    {"ChecksumThenCodesTwoAReport",
     40,
     2,
     SsIvUsrOpts(true, true, true, 0x1234, 0),
     {"63 04", "63 06", "63 0F", "63 09", "63 11", "63 0C 00 01 01", "63 0C 00 03 01",
      "63 0C 00 05 01"}},
    // A checksum of 0: no code is set, none is asked.
    {"ZeroChecksumAsksNoCode",
     41,
     2,
     SsIvUsrOpts(true, true, true, 0, 0),
     {"63 04", "63 06", "63 0F", "63 09", "63 11"}},
    // Neither master code nor checksum nor several codes a report: every code one by one.
    {"NoChecksumEveryCodeAlone",
     42,
     2,
     SsIvUsrOpts(false, false, false, 0, 0),
     {"63 04", "63 06", "63 09", "63 0C 00 01 00", "63 0C 00 02 00", "63 0C 00 03 00",
      "63 0C 00 04 00", "63 0C 00 05 00"}},
    // A device that announces user 3 for ever: the walk ends when the next user is no longer
    // above the one asked.
    {"RepeatedNextUserEndsTheWalk",
     43,
     2,
     SsIvUsrOpts(true, true, true, 0x1234, 3),
     {"63 04", "63 06", "63 0F", "63 09", "63 11", "63 0C 00 01 01", "63 0C 00 03 01"}},
    // Version 1: every code from user 1 up to the number of users.
    {"Version1CodesUpToTheUsers",
     44,
     1,
     SsIvUsrOpts(true, true, true, 0x1234, 0),
     {"63 04", "63 02 01", "63 02 02", "63 02 03", "63 02 04", "63 02 05"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, UsrInclusion, ::testing::ValuesIn(kSsIvUsrCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace hubwarden::zwave::lib
