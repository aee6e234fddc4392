// Presence check-ins and check-outs against the real stores: which reports are accepted,
// the records written, the events in order (first and last user of a household), the
// refusal of a site or place without coordinates, and the spans.
#include "command/commands/presence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command/commands/commands_fixture.h"
#include "services/store/site_store.h"
#include "services/store/user_device_store.h"
#include "services/tracing/tracing.h"
#include "support/assert_ok.h"
#include "support/span_recorder.h"

namespace hubwarden::commands::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These tests drive `processor_` directly and then check two traces of each report: the events it
// emitted and the rows it wrote. Both stores sit on the fixture's `db_`, so what the processor
// saves is what the tests read back.
class PresenceTest : public CommandsHome {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the two services below are built on the `db_` that
    // it provides.
    CommandsHome::SetUp();
    phones_ = store::NewUserDeviceService(db_);
    samples_ = store::NewUserDeviceLocationService(db_);
  }
  struct Member {
    std::shared_ptr<core::User> user;
    std::shared_ptr<core::UserDevice> phone;
  };
  // Makes a user who belongs to `home_` and owns one phone. The login also serves as the phone's
  // UUID, so every member in a test needs a login of its own. No presence record is written, so a
  // new member counts as neither in nor out.
  Member AddMember(const std::string& login, bool tracking) {
    Member m;
    m.user = MakeUser(login, home_);
    EXPECT_OK(users_->AddSite(ctx_, *m.user, home_, 7));
    m.phone = std::make_shared<core::UserDevice>();
    m.phone->Name = login + "'s phone";
    m.phone->UUID = login;
    EXPECT_OK(phones_->Create(*m.user, *m.phone));
    // The middle value is the tracking switch for this phone at `home_`. The setting holds for one
    // site only, so a test that uses another site has to store its own.
    core::UserDeviceConfig cfg{home_, tracking, false};
    EXPECT_OK(phones_->CreateOrUpdateConfig(*m.phone, cfg));
    return m;
  }
  // The events since the last call, without their "*events." prefix.
  std::vector<std::string> Took() {
    // The list is copied before the recorder is emptied, so each expectation sees only the steps
    // since the one before it.
    auto t = recorder_->Types();
    recorder_->Clear();
    return t;
  }
  size_t Samples() {
    // Counts the rows of every phone in the table by plain SQL, so a row that a store query would
    // filter out still shows up.
    return static_cast<size_t>(
        store::testing::Int(*db_, "SELECT COUNT(*) FROM user_device_location"));
  }
  std::shared_ptr<core::UserDeviceService> phones_;
  std::shared_ptr<core::UserDeviceLocationService> samples_;
};

TEST_F(PresenceTest, SiteArrivalsAndDeparturesOfTwoUsers) {
  auto anna = AddMember("anna", true);
  auto ben = AddMember("ben", true);
  auto& p = *processor_;
  // Neither phone has a record: nobody is out, so the first arrival is no "first".
  ASSERT_OK(p.SiteCheckIn(ctx_, anna.user, anna.phone, home_));
  // Ben has no record and therefore does not count as out, which is why Anna's arrival brings no
  // "FirstUserEnterSite".
  EXPECT_THAT(Took(), ElementsAre("UserEnterSite", "UserInSite"));
  ASSERT_OK(p.SiteCheckIn(ctx_, anna.user, anna.phone, home_));  // already in
  EXPECT_THAT(Took(), IsEmpty());
  ASSERT_OK(p.SiteCheckOut(ctx_, anna.user, anna.phone, home_));
  EXPECT_THAT(Took(), ElementsAre("UserLeftSite", "UserInSite"));
  ASSERT_OK(p.SiteCheckOut(ctx_, ben.user, ben.phone, home_));  // never reported: accepted
  // Anna is already out, so Ben's departure leaves nobody in and "LastUserLeftSite" follows.
  EXPECT_THAT(Took(), ElementsAre("UserLeftSite", "UserInSite", "LastUserLeftSite"));
  ASSERT_OK(p.SiteCheckOut(ctx_, ben.user, ben.phone, home_));  // already out
  EXPECT_THAT(Took(), IsEmpty());
  ASSERT_OK(p.SiteCheckIn(ctx_, ben.user, ben.phone, home_));
  // Both were recorded as out just before, so this arrival is the first one. Anna's arrival below
  // finds Ben in and gets only the two plain events.
  EXPECT_THAT(Took(), ElementsAre("UserEnterSite", "UserInSite", "FirstUserEnterSite"));
  ASSERT_OK(p.SiteCheckIn(ctx_, anna.user, anna.phone, home_));
  EXPECT_THAT(Took(), ElementsAre("UserEnterSite", "UserInSite"));
  // Seven reports leave five rows: Anna in, Anna out, Ben out, Ben in, Anna in. The two repeated
  // site reports are accepted but write nothing.
  EXPECT_EQ(Samples(), 5u);
  auto last = samples_->FindLastByCoordinates(ctx_, *anna.phone, *home_->Coordinates);
  // The first test is for a query that succeeded, the second for a record that was found.
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->Event, "check_in");
}

TEST_F(PresenceTest, TrackingOffIgnoresSiteAndBeaconReportsButNotPlaces) {
  auto anna = AddMember("anna", false);
  auto carl = AddMember("carl", false);  // a member who is never out keeps "first"/"last" away
  auto& p = *processor_;
  // The beacon and the place exist only in memory with IDs set by hand; neither is created in a
  // store first.
  auto beacon = std::make_shared<core::Beacon>();
  beacon->ID = 3;
  auto place = std::make_shared<core::Place>();
  place->ID = 8;
  place->Coordinates = std::make_shared<core::Coordinates>(core::Coordinates{48.1, 11.6});
  ASSERT_OK(p.SiteCheckIn(ctx_, anna.user, anna.phone, home_));
  ASSERT_OK(p.SiteCheckOut(ctx_, anna.user, anna.phone, home_));
  ASSERT_OK(p.BeaconCheckIn(ctx_, anna.user, anna.phone, home_, nullptr, beacon));
  // The three ignored reports still return OK, so only the missing events and rows tell them from
  // accepted ones.
  EXPECT_THAT(Took(), IsEmpty());
  EXPECT_EQ(Samples(), 0u);
  ASSERT_OK(p.PlaceCheckIn(ctx_, anna.user, anna.phone, place));
  ASSERT_OK(p.PlaceCheckIn(ctx_, anna.user, anna.phone, place));  // written, not announced
  ASSERT_OK(p.PlaceCheckOut(ctx_, anna.user, anna.phone, place));
  EXPECT_THAT(Took(), ElementsAre("UserEnterPlace", "UserLeftPlace"));
  // Place reports differ from site reports here: the repeated check-in adds a row even though it
  // emits nothing, so three calls make three rows.
  EXPECT_EQ(Samples(), 3u);
  // A place that differs in the last bit of its latitude is another place.
  auto near = std::make_shared<core::Place>(*place);
  // `std::nextafter` gives the next double above 48.1. The phone has already left the first place,
  // so the event below shows that this one is looked up as a place with no history, by exact
  // coordinates.
  near->Coordinates =
      std::make_shared<core::Coordinates>(core::Coordinates{std::nextafter(48.1, 90.0), 11.6});
  ASSERT_OK(p.PlaceCheckOut(ctx_, anna.user, anna.phone, near));
  EXPECT_THAT(Took(), ElementsAre("UserLeftPlace"));
  (void)carl;
}

TEST_F(PresenceTest, BeaconsAreTrackedOnePerBeacon) {
  auto anna = AddMember("anna", true);
  auto& p = *processor_;
  auto locations = store::NewLocationService(db_);
  auto hall = MakeLocation(home_, "Hall");
  auto beacons = store::NewBeaconService(db_);
  auto b1 = std::make_shared<core::Beacon>();
  b1->UUID = "b1";
  auto b2 = std::make_shared<core::Beacon>();
  b2->UUID = "b2";
  // Both beacons hang in the same hall, so tracking by location instead of by beacon would change
  // the result for `b2`. Creating them also gives each its own stored record.
  ASSERT_OK(beacons->Create(*hall, *b1));
  ASSERT_OK(beacons->Create(*hall, *b2));
  ASSERT_OK(p.BeaconCheckIn(ctx_, anna.user, anna.phone, home_, hall, b1));
  ASSERT_OK(p.BeaconCheckIn(ctx_, anna.user, anna.phone, home_, hall, b1));
  EXPECT_THAT(Took(), ElementsAre("UserEnterLocation"));
  // Another beacon has no record of this phone: the departure is accepted.
  ASSERT_OK(p.BeaconCheckOut(ctx_, anna.user, anna.phone, home_, hall, b2));
  ASSERT_OK(p.BeaconCheckOut(ctx_, anna.user, anna.phone, home_, hall, b2));
  EXPECT_THAT(Took(), ElementsAre("UserLeftLocation"));
  // One row for the arrival at `b1` and one for the departure at `b2`. Repeated beacon reports
  // write nothing, as with sites and unlike places.
  EXPECT_EQ(Samples(), 2u);
  (void)locations;
}

TEST_F(PresenceTest, AUserWithoutTrackedPhonesKeepsFirstAndLastAway) {
  auto anna = AddMember("anna", true);
  // Dora is a member of `home_` with tracking off and no record, so she never counts as out and
  // the household is never empty.
  AddMember("dora", false);
  auto& p = *processor_;
  ASSERT_OK(p.SiteCheckOut(ctx_, anna.user, anna.phone, home_));
  ASSERT_OK(p.SiteCheckIn(ctx_, anna.user, anna.phone, home_));
  // Both moves are read at once. With Anna as the only member, the same calls would also have
  // brought a "Last" and a "First" event.
  EXPECT_THAT(Took(), ElementsAre("UserLeftSite", "UserInSite", "UserEnterSite", "UserInSite"));
}

TEST_F(PresenceTest, ASiteWithoutUsersIsAlwaysAllOut) {
  auto anna = AddMember("anna", true);
  // Nobody is added to this site with `AddSite`, so it has no users even though Anna's phone
  // reports there.
  auto other = MakeSite("Cabin");
  other->Coordinates = std::make_shared<core::Coordinates>(core::Coordinates{60.0, 10.0});
  // `AddMember` turned tracking on for `home_` only, so the phone needs a second setting before
  // its reports for this site count.
  core::UserDeviceConfig cfg{other, true, false};
  ASSERT_OK(phones_->CreateOrUpdateConfig(*anna.phone, cfg));
  auto& p = *processor_;
  ASSERT_OK(p.SiteCheckIn(ctx_, anna.user, anna.phone, other));
  ASSERT_OK(p.SiteCheckOut(ctx_, anna.user, anna.phone, other));
  // The very first arrival is already a "First" here, unlike at `home_`: with no users on the
  // site, there is none who fails to count as out.
  EXPECT_THAT(Took(), ElementsAre("UserEnterSite", "UserInSite", "FirstUserEnterSite",
                                  "UserLeftSite", "UserInSite", "LastUserLeftSite"));
}

TEST_F(PresenceTest, ASiteOrPlaceWithoutCoordinatesIsRefused) {
  auto anna = AddMember("anna", true);
  // A copy keeps the ID of `home_`, so the phone's tracking setting still applies and the missing
  // coordinates are the only difference. Clearing them on `home_` itself would alter the object
  // the fixture shares.
  auto bare = std::make_shared<core::Site>(*home_);
  bare->Coordinates = nullptr;
  auto nowhere = std::make_shared<core::Place>();
  auto& p = *processor_;
  // `SameAs` asks for this particular error, so a failure for some other reason does not pass.
  EXPECT_TRUE(p.SiteCheckIn(ctx_, anna.user, anna.phone, bare).SameAs(ErrNoCoordinates));
  EXPECT_TRUE(p.SiteCheckOut(ctx_, anna.user, anna.phone, bare).SameAs(ErrNoCoordinates));
  EXPECT_TRUE(p.PlaceCheckIn(ctx_, anna.user, anna.phone, nowhere).SameAs(ErrNoCoordinates));
  EXPECT_TRUE(p.PlaceCheckOut(ctx_, anna.user, anna.phone, nowhere).SameAs(ErrNoCoordinates));
  EXPECT_THAT(Took(), IsEmpty());
  // The refusal comes before anything is saved, for arrivals and departures alike.
  EXPECT_EQ(Samples(), 0u);
}

TEST_F(PresenceTest, EachReportIsOneSpanWithItsIdentifiersAndTests) {
  auto anna = AddMember("anna", true);
  auto sink = std::make_shared<hubwarden::testing::SpanRecorder>();
  // The provider is set through a free function and not on the handler, so it stays in force until
  // it is set back to null below, before the spans are examined.
  tracing::SetProvider(sink);
  // Unlike the other tests, this one goes through `handler_`, and it sends the same report twice
  // to get one span for each value of "checkedIn".
  ASSERT_OK(handler_.SiteCheckIn(ctx_, anna.user, anna.phone, home_));
  ASSERT_OK(handler_.SiteCheckIn(ctx_, anna.user, anna.phone, home_));
  tracing::SetProvider(nullptr);
  auto spans = sink->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "UserDeviceLocationProcessor/SiteCheckIn");
  EXPECT_EQ(spans[0].scope, kCommandsTracer);
  // The values describe the state before the report: the phone is not yet in, and not everyone is
  // out because Anna has no record.
  tracing::Attributes want = {{"userID", std::to_string(anna.user->ID)},
                              {"deviceID", std::to_string(anna.phone->ID)},
                              {"siteID", std::to_string(home_->ID)},
                              {"checkedIn", "false"},
                              {"allCheckedOut", "false"},
                              {"trackingEnabled", "true"}};
  EXPECT_EQ(spans[0].attributes, want);
  // Index 3 is "checkedIn". The second report finds the phone already in, and nothing else in the
  // span may differ.
  want[3].second = "true";
  EXPECT_EQ(spans[1].attributes, want);
}

}  // namespace
}  // namespace hubwarden::commands::testing
