// The whole engine over real parts: macros written through the macro store into a migrated
// main database and loaded, the real event and report buses, the driver manager over a
// recording Z-Wave backend, a recording messaging driver, and the macro log in a reports
// database read back with the sqlite3 program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "command/automation/factory.h"
#include "command/automation/log_consumer.h"
#include "manual_ticker.h"
#include "services/reports/macro_log_store.h"
#include "services/reports/reports_db.h"
#include "services/store/device_store.h"
#include "services/store/gateway_store.h"
#include "services/store/macro_store.h"
#include "services/store/open.h"
#include "services/store/scene_store.h"
#include "services/store/site_store.h"
#include "services/store/user_device_store.h"
#include "services/store/user_store.h"
#include "support/assert_ok.h"
#include "support/fake_zwave/fake_zwave.h"
#include "support/require.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

// Records are written with designated initializers naming only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace hubwarden::automation {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Turns the messages it is asked to send into lines of text, kept in sending order, so a test can
// compare whole conversations with ElementsAre. The mutex is needed because in the first test the
// worker's Run sends from its own thread while the test thread reads.
class RecordingMessaging final : public driver::Messaging {
 public:
  Error SendAlert(const Ctx&, const driver::AlertMessage& m) override {
    return Add(fmt::format("alert {}", m.MacroID));
  }
  Error SendEmail(const driver::EmailMessage& m) override {
    // The line is stored before fail_email is handed back, so a failing e-mail still shows up in
    // Sent(). A test can check both the attempt and what the caller did with the error.
    return Add(fmt::format("email {} [{}] {}", m.Recipient, m.Subject, m.Message), fail_email);
  }
  Error SendPush(const driver::PushMessage& m) override {
    // A push without a site is written as site=0 instead of dereferencing a null pointer.
    return Add(fmt::format("push {} {} badge={} site={}", m.Token, m.Message, m.Badge,
                           m.Site ? m.Site->ID : 0));
  }
  // Hands out a copy made under the lock, so the caller can inspect it while sends go on. The list
  // is not cleared between calls, so later checks see earlier messages too.
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The result given to e-mail senders; a default Error means success. It is read outside the
  // mutex, so set it while no other thread is sending, as the test without Run does.
  Error fail_email;

 private:
  // The shared end of the three Send methods. The error is passed through unchanged and defaults
  // to success, which is why alerts and pushes succeed here.
  Error Add(std::string s, Error err = {}) {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(s));
    return err;
  }
  std::mutex mu_;
  std::vector<std::string> sent_;
};

// The class-driver calls of the backend (its resolutions left out), one line each:
// "<device> <Class>.<Operation> <arguments>"; enumerations show as numbers
// (Thermostat.ModeSet 1 is THERMOSTAT_MODE_HEAT, SetpointSet 0 the heating set-point).
std::vector<std::string> DriverCalls(const hubwarden::testing::FakeZWave& zw) {
  std::vector<std::string> out;
  for (const auto& c : zw.Calls()) {
    // An operation name with a dot is a class call, such as "Lock.Set"; a bare class name, such as
    // "Lock", is the resolution that comes before it. Without this filter the expected lists would
    // have to name the resolutions as well.
    if (c.op.find('.') == std::string::npos) continue;
    std::string line = c.device + " " + c.op;
    for (const auto& a : c.args) line += " " + a;
    out.push_back(line);
  }
  return out;
}

// Builds the report that the stored macros wait for. Node and endpoint must equal the DeviceID and
// ChannelID of a device for its trigger to match: (5, 1) is the fixture's lamp, (5, 2) is not.
bus::ReportPtr SwitchReport(int node, int endpoint, ostrelpb::SwitchValue v) {
  auto r = std::make_shared<ostrelpb::DeviceReport>();
  r->mutable_metadata()->mutable_zwave()->set_node_id(node);
  r->mutable_metadata()->mutable_zwave()->set_endpoint_id(endpoint);
  r->mutable_switch_()->set_value(v);
  return r;
}

// Wires the engine together without starting it. A test either starts Run on a second thread and
// emits reports on the bus, then waits with WaitSeen, or calls the worker or the factory directly
// on its own thread and needs no waiting. State that both threads touch in the fixture itself is
// limited to the list of seen events, guarded by mu.
struct EngineTest : ::testing::Test {
  hubwarden::testing::TempDir dir;
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  log::LoggerPtr logger = log::NewLogfmt(lines);
  std::shared_ptr<sqlite::DB> db;
  std::shared_ptr<core::UserService> users;
  std::shared_ptr<core::UserDeviceService> phones;
  std::shared_ptr<core::DeviceService> devices;
  std::shared_ptr<core::MacroService> macros;
  std::shared_ptr<core::SceneService> scenes;
  std::shared_ptr<core::SiteService> sites;
  std::shared_ptr<gateway::GatewayContext> context = std::make_shared<gateway::GatewayContext>();
  core::RegistrationResult home;
  std::shared_ptr<core::Device> lamp;

  std::shared_ptr<hubwarden::testing::FakeZWave> zwave =
      std::make_shared<hubwarden::testing::FakeZWave>();
  std::shared_ptr<RecordingMessaging> messaging = std::make_shared<RecordingMessaging>();
  std::shared_ptr<driver::Manager> manager = std::make_shared<driver::Manager>();
  std::shared_ptr<Factory> factory;

  std::shared_ptr<sqlite::DB> reports_db;
  std::string reports_path;
  std::shared_ptr<events::Bus> events_bus = std::make_shared<events::Bus>(log::Silent());
  std::shared_ptr<bus::Bus> reports_bus = std::make_shared<bus::Bus>();
  std::shared_ptr<Thread> worker;
  std::vector<std::function<void()>> unregister;
  // Set only by a test that starts the worker's Run. A future from std::async blocks in its
  // destructor until the task ends, so Run has to be told to stop before the fixture is destroyed.
  std::future<Error> run;

  std::mutex mu;
  std::condition_variable cv;
  // Collects events from SetUp onwards and is not reset between runs, so counts and indexes in the
  // tests are cumulative.
  std::vector<std::string> seen;  // run events

  void SetUp() override {
    auto opened = store::Open(*log::Silent(), dir.File("main.db"));
    ASSERT_TRUE(opened) << opened.error().Message();
    db = *opened;
    users = store::NewUserService(db);
    phones = store::NewUserDeviceService(db);
    devices = store::NewDeviceService(log::Silent(), db);
    macros = store::NewMacroService(db);
    scenes = store::NewSceneService(db);
    sites = store::NewSiteService(db);
    // Registration supplies the site and the user that the rest of the fixture builds on. The
    // gateway context below is given the same MAC address, which ties it to this site.
    auto reg =
        store::NewRegistrationService(db, "AA:BB:CC:DD:EE:FF")
            ->Register({.SiteName = "home", .Login = "ann@example.com", .Password = "secret-pass"});
    ASSERT_TRUE(reg) << reg.error().Message();
    home = *reg;
    context->GatewayService = store::NewGatewayService(db);
    context->DeviceService = devices;
    context->Mac = "AA:BB:CC:DD:EE:FF";

    lamp = std::make_shared<core::Device>();
    lamp->Name = "lamp";
    lamp->Site = home.Site;
    lamp->Metadata = std::make_shared<core::Metadata>();
    // These numbers reappear in the tests as SwitchReport(5, 1, ...) on the way in and as
    // "zwave(5,1)" in the driver calls on the way out. Changing them here means changing both.
    lamp->Metadata->ZWave =
        std::make_shared<core::ZWaveMetadata>(core::ZWaveMetadata{.DeviceID = 5, .ChannelID = 1});
    ASSERT_OK(devices->Create(*lamp));

    manager->ZWave = zwave;
    manager->Messaging = messaging;
    factory = NewFactory(logger, manager, context, users, phones, devices);

    auto driver = reports::Register("sqlite3_reports");
    reports_path = dir.File("reports.db");
    auto r = driver->Open(reports_path);
    ASSERT_TRUE(r) << r.error().Message();
    reports_db = *r;
    // The macro_log table has to exist before the log consumer gets its first event.
    ASSERT_OK(reports::Migrate(*reports_db));

    ThreadOptions options;
    options.Ticker = ManualTicker();
    worker = std::make_shared<Thread>(logger, factory, events_bus, options);
    // Keep this ahead of the recorder below. The first test reads the log table straight after
    // WaitSeen, with no separate wait for the rows to be written.
    unregister.push_back(events_bus->Register(std::make_shared<LogConsumer>(
        logger, std::make_shared<reports::MacroLogService>(reports_db))));
    // Turns run events into short lines for Seen(). The casts try the four known event types;
    // another type leaves the line empty and is dropped, so it does not count towards WaitSeen.
    // Note that MacroExecuted carries its macro in MacroID, whereas the other three use ID.
    unregister.push_back(events_bus->RegisterFunc([this](const events::EventPtr& e) {
      std::string line;
      if (auto* x = dynamic_cast<const events::MacroExecuting*>(e.get()))
        line = fmt::format("Executing {}", x->ID);
      if (auto* x = dynamic_cast<const events::MacroExecutionFailure*>(e.get()))
        line = fmt::format("Failure {} {}", x->ID, x->Err);
      if (auto* x = dynamic_cast<const events::MacroExecuted*>(e.get()))
        line = fmt::format("Executed {}", x->MacroID);
      if (auto* x = dynamic_cast<const events::MacroExecutionSkipped*>(e.get()))
        line = fmt::format("Skipped {}", x->ID);
      if (line.empty()) return;
      std::lock_guard lock(mu);
      seen.push_back(line);
      cv.notify_all();
    }));
    unregister.push_back(events_bus->Register(worker));
    unregister.push_back(reports_bus->Register(worker));
  }
  // Unregisters first so that the buses stop feeding the worker and the recorder, then stops the
  // worker, then waits for Run to return. Waiting before Stop would just use up the 30 seconds.
  // The future is valid only in a test that started Run.
  void TearDown() override {
    for (auto& u : unregister) u();
    worker->Stop();
    if (run.valid()) {
      EXPECT_EQ(run.wait_for(seconds(30)), std::future_status::ready);
    }
  }
  // Waits until at least n events have been seen since SetUp, not n new ones: after a first run of
  // two events, the next call must ask for more than two. The predicate also covers events that
  // arrived before the call. Returns false after 30 seconds, so wrap it in ASSERT_TRUE.
  bool WaitSeen(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, seconds(30), [&] { return seen.size() >= n; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

  // One scene component acting on the lamp. Value and unit matter just to functions that take
  // them; "switchOn" leaves both at their defaults.
  std::shared_ptr<core::SceneComponent> Step(std::string fn, double value = 0,
                                             std::string unit = "") {
    auto c = std::make_shared<core::SceneComponent>();
    c->Device = lamp;
    c->Function = std::move(fn);
    c->Value = value;
    c->Unit = std::move(unit);
    return c;
  }
  // Stores the scene before wrapping it in an action, so the macro created later refers to a scene
  // that already exists. The action shares the scene object, which lets a test change a component
  // through the macro and update the scene afterwards.
  std::shared_ptr<core::MacroAction> Scene(
      std::vector<std::shared_ptr<core::SceneComponent>> steps) {
    auto s = std::make_shared<core::Scene>();
    s->Name = "scene";
    s->Site = home.Site;
    s->Components = std::move(steps);
    EXPECT_OK(scenes->Create(*s));
    auto a = std::make_shared<core::MacroAction>();
    a->Scene = s;
    return a;
  }
  // Creates an active macro that fires when the lamp reports ON. Create fills in the ID on the
  // object itself, and the tests use it in their expected lines. Passing another event, such as
  // "sunrise", changes the event name alone; device, predicate and value stay.
  std::shared_ptr<core::Macro> Store(
      std::string name, std::vector<std::shared_ptr<core::MacroAction>> actions,
      std::vector<std::shared_ptr<core::MacroNotification>> notes = {},
      std::string event = "switch") {
    auto m = std::make_shared<core::Macro>();
    m->Name = std::move(name);
    m->Active = true;
    m->Site = home.Site;
    auto t = std::make_shared<core::MacroTrigger>();
    t->Event = std::move(event);
    t->Predicate = "eq";
    t->Value = "ON";
    t->Device = lamp;
    m->Triggers = {t};
    m->Actions = std::move(actions);
    m->Notifications = std::move(notes);
    EXPECT_OK(macros->Create(*m));
    return m;
  }
  std::vector<std::string> MacroLogRows() {
    // A separate process sees committed rows only, so this also proves that the log reached the
    // database file. The program separates columns with "|" by default, giving rows such as
    // "1|Executing", and ordering by rowid returns them as they were inserted.
    auto got = testing::RunProc({"/usr/bin/sqlite3", reports_path,
                                 "SELECT macro_id, message FROM macro_log ORDER BY rowid"});
    EXPECT_EQ(got.status, 0) << got.err;
    std::vector<std::string> rows;
    std::istringstream in(got.out);
    for (std::string l; std::getline(in, l);) rows.push_back(l);
    return rows;
  }
};

TEST_F(EngineTest, StoredMacrosLoadAndRunThroughTheBuses) {
  HW_REQUIRE_PROGRAM("/usr/bin/sqlite3");
  auto ann = home.User;
  auto evening =
      Store("evening",
            {Scene({Step("switchOn"), Step("switchLevel", 49.9), Step("color")}),
             Scene({Step("thermostatHeat", 21.5, "celsius"), Step("sirenSetVolume", 7.8)})},
            {std::make_shared<core::MacroNotification>(core::MacroNotification{
                .User = ann, .Channel = core::kChannelEmail | core::kChannelAlert})});
  // The colour of the third step, stored with the scene component.
  evening->Actions[0]->Scene->Components[2]->Color =
      std::make_shared<core::Color>(core::Color{255, 128, 0, 10, 50});
  // Store has already written the scene without a colour, so the change made in memory needs its
  // own update before Load reads the macro back.
  ASSERT_OK(scenes->Update(*evening->Actions[0]->Scene));
  // The value is 2 to the power 40, far above the largest 32-bit integer, 2147483647. The macro
  // can be stored but not turned into an action, so the error appears at load time and not when a
  // report arrives.
  auto huge = Store("huge", {Scene({Step("switchLevel", 1099511627776.0)})});
  // The home site is registered without coordinates, which a sun trigger needs, so this macro is
  // stored but cannot be loaded.
  auto sunny = Store("sunny", {Scene({Step("switchOn")})}, {}, "sunrise");
  // Another site's macro is not read.
  core::Site other{.Name = "other"};
  ASSERT_OK(sites->Create(other));

  auto site = context->Site();
  ASSERT_TRUE(site);
  // Load succeeds although two of the three macros cannot be built: those are logged and left out,
  // and the good one is kept. One broken macro must not stop the others.
  ASSERT_OK(worker->Load(Ctx(), *macros, *site));
  EXPECT_EQ(worker->Size(), 1u);
  EXPECT_TRUE(worker->Get(*evening));
  const std::string log = lines->Text();
  // This counts the macros read from the store, not those that ended up in the worker, hence 3
  // here against a Size() of 1.
  EXPECT_THAT(log, HasSubstr("msg=load macros=3"));
  EXPECT_THAT(log, HasSubstr(fmt::format("msg=\"load macro\" id={} active=true", evening->ID)));
  EXPECT_THAT(log, HasSubstr(fmt::format("msg=\"cannot load macro\" id={} err=\"level "
                                         "1.099511627776e+12 is not a 32-bit integer\"",
                                         huge->ID)));
  EXPECT_THAT(log,
              HasSubstr(fmt::format(
                  "msg=\"cannot load macro\" id={} err=\"sunrise trigger requires site location\"",
                  sunny->ID)));

  // The lambda holds its own shared pointer, so the worker outlives the call to Run whatever
  // happens to the fixture's member.
  run = std::async(std::launch::async, [w = worker] { return w->Run(); });
  reports_bus->Emit(SwitchReport(5, 2, ostrelpb::SWITCH_ON));  // another endpoint: nothing
  reports_bus->Emit(SwitchReport(5, 1, ostrelpb::SWITCH_ON));
  // Executed is the second event of the run. The driver calls and messages below are compared
  // without a further wait, so they must be finished by the time that event is emitted.
  ASSERT_TRUE(WaitSeen(2));
  EXPECT_THAT(Seen(), ElementsAre(fmt::format("Executing {}", evening->ID),
                                  fmt::format("Executed {}", evening->ID)));
  // Fractions are cut off, not rounded: 49.9 becomes 49 and 7.8 becomes 7. Colour parts are
  // printed in hexadecimal, so 255, 128 and 10 read ff, 80 and a. The one thermostatHeat step
  // makes two calls, set-point and then mode, and the second scene starts after the first has
  // ended.
  EXPECT_THAT(DriverCalls(*zwave),
              ElementsAre("zwave(5,1) Switch.On", "zwave(5,1) Level.Set 49",
                          "zwave(5,1) Color.Set red=ff,green=80,blue=0,warm white=a 0s",
                          "zwave(5,1) Thermostat.SetpointSet 0 value: 21.5 unit: CELSIUS",
                          "zwave(5,1) Thermostat.ModeSet 1", "zwave(5,1) Siren.SetVolume 7"));
  // No settings: the Polish text, fixed when the macro was loaded.
  EXPECT_THAT(messaging->Sent(), ElementsAre("email ann@example.com [Ostrel Smart Home] Jeśli > "
                                             "To: evening zostało wykonane w domu: home",
                                             fmt::format("alert {}", evening->ID)));

  // A failing set-point: step 2 fails, the mode is left alone and nothing after it runs; a
  // driver that emits a report while it works does not hold the worker.
  zwave->ClearCalls();
  // The name with a dot fails the operation itself, not the resolution of the class. The failed
  // call is still recorded, so it is the last line in the list expected below.
  zwave->Fail("Thermostat.SetpointSet", Error("no answer"));
  // Switching the lamp on answers with the kind of report that starts this very macro. The worker
  // drops reports emitted on its own thread; otherwise the macro could set itself off again.
  zwave->SetEmitter(reports_bus);  // the switch and the level answer with their reports
  reports_bus->Emit(SwitchReport(5, 1, ostrelpb::SWITCH_ON));
  // Two events remain from the first run, so this waits for three more. The failure is the second
  // of those, at index 3.
  ASSERT_TRUE(WaitSeen(5));
  zwave->SetEmitter(nullptr);
  EXPECT_THAT(lines->Text(), HasSubstr("drop report emitted on the worker's thread"));
  // Step 2 is the second action, counted from one, and not the second component of a scene: the
  // failing set-point is the first component of the second scene.
  EXPECT_EQ(Seen()[3], fmt::format("Failure {} cannot execute automation evening step 2: no answer",
                                   evening->ID));
  EXPECT_THAT(DriverCalls(*zwave),
              ElementsAre("zwave(5,1) Switch.On", "zwave(5,1) Level.Set 49",
                          "zwave(5,1) Color.Set red=ff,green=80,blue=0,warm white=a 0s",
                          "zwave(5,1) Thermostat.SetpointSet 0 value: 21.5 unit: CELSIUS"));
  // The finished first run leaves a single row, since Executed is not written to the log. The
  // failed run leaves two, its start and its error.
  EXPECT_THAT(
      MacroLogRows(),
      ElementsAre(
          fmt::format("{}|Executing", evening->ID), fmt::format("{}|Executing", evening->ID),
          fmt::format("{}|Execution error: cannot execute automation evening step 2: no answer",
                      evening->ID)));
}

// The counterpart of the sunrise macro that could not be loaded: once the site has coordinates,
// the factory can build a sun trigger. The trigger is built directly, without storing a macro or
// starting the worker.
TEST_F(EngineTest, SunTriggersNeedTheGatewaySitesCoordinates) {
  auto site = context->Site();
  ASSERT_TRUE(site);
  site->Coordinates = std::make_shared<core::Coordinates>(core::Coordinates{52.23, 21.01});
  ASSERT_OK(sites->Update(*site));
  auto fresh = std::make_shared<gateway::GatewayContext>();  // the context keeps what it found
  fresh->GatewayService = context->GatewayService;
  fresh->DeviceService = devices;
  fresh->Mac = context->Mac;
  auto f = NewFactory(logger, manager, fresh, users, phones, devices);
  core::MacroTrigger t;
  t.Event = "sunset";
  auto got = f->CreateTrigger(Ctx(), t);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Describe(), "SolarTrigger(sunset,52.23,21.01)");
}

// Calls the factory directly to show how one notification row fans out: a row can name several
// channels, and a push goes to the phones that accept it. Building and sending are separate steps,
// so nothing is recorded until Send is called.
TEST_F(EngineTest, NotificationsByChannel) {
  auto ann = home.User;
  core::UserDevice accepting{.Name = "phone", .Token = "tok-1"},
      silent{.Name = "tablet", .Token = "tok-2"};
  // The tablet is created first, so code that simply took the first phone would push to tok-2 and
  // fail the check.
  ASSERT_OK(phones->Create(*ann, silent));
  ASSERT_OK(phones->Create(*ann, accepting));
  // Consent is stored per phone and site. Both phones have a configuration for the home site, and
  // they differ in the Notifications flag alone.
  ASSERT_OK(phones->CreateOrUpdateConfig(accepting, {.Site = home.Site, .Notifications = true}));
  ASSERT_OK(phones->CreateOrUpdateConfig(silent, {.Site = home.Site, .Notifications = false}));
  // This macro is not stored. The factory needs just its name and site for the text and its ID for
  // the log line checked at the end.
  core::Macro macro{.ID = 77, .Name = "night", .Site = home.Site};

  auto build = [&](core::MacroNotificationChannel channel, std::string message = "hello") {
    return factory->CreateNotifications(Ctx(), macro,
                                        {.User = ann, .Message = message, .Channel = channel});
  };
  auto n = build(core::kChannelEmail | core::kChannelPush);
  ASSERT_TRUE(n) << n.error().Message();
  for (auto& one : *n) EXPECT_OK(one->Send(Ctx()));
  EXPECT_THAT(messaging->Sent(),
              ElementsAre("email ann@example.com [Ostrel Smart Home] hello",
                          fmt::format("push tok-1 hello badge=1 site={}", home.Site->ID)));
  // One unsupported channel fails the whole row, even when it is combined with e-mail, which would
  // work by itself.
  EXPECT_EQ(build(core::kChannelEmail | core::kChannelSMS).error().Message(),
            "sms notifications are not supported");
  EXPECT_EQ(build(core::kChannelAlert | core::kChannelVoice).error().Message(),
            "voice notifications are not supported");
  // No channel at all is not an error; it gives an empty list.
  EXPECT_TRUE(build(0)->empty());

  // The text of an empty message comes from the user's language.
  struct Case {
    std::string language, want, error;
  } cases[] = {
      {"", "Jeśli > To: night zostało wykonane w domu: home", ""},
      {"EN", "If > Then: night was executed in site: home", ""},
      {"de", "", ""},  // the older catalogues lack the key
      {"pt", "", "open: open messages_pt.properties: file does not exist"},
      {"e!", "", "language: tag is not well-formed: \"e!\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // The text is chosen while the notification is built, so the language must be saved before
    // build is called. The same user is reused, and each case overwrites the setting of the one
    // before.
    ASSERT_OK(users->UpdateSettings(Ctx(), *ann, {.Language = c.language}));
    auto got = build(core::kChannelEmail, "");
    // An unknown or malformed language is reported when the notification is built, so these cases
    // end before anything is sent.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_OK((*got)[0]->Send(Ctx()));
    // Messages from the earlier cases are still in the list, so only the last one is compared. For
    // "de" the message is empty, yet the e-mail is sent with its subject.
    EXPECT_EQ(messaging->Sent().back(), "email ann@example.com [Ostrel Smart Home] " + c.want);
  }

  // A row whose user is gone is skipped with an error line.
  auto none =
      factory->CreateNotifications(Ctx(), macro, {.Message = "x", .Channel = core::kChannelEmail});
  // A row without a user gives success with an empty list, unlike an unsupported channel, so the
  // macro's other rows can still be used.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_THAT(lines->Text(), HasSubstr("level=error"));
  EXPECT_THAT(lines->Text(), HasSubstr("skip notification of macro 77: its user is gone"));
}

// Notification failures are logged and do not fail the run. HandleReport is called on the test's
// own thread, so its results can be checked as soon as it returns.
TEST_F(EngineTest, WithoutMessagingActionsAndEventsStillRun) {
  auto m = Store("alarm", {Scene({Step("switchOff")})},
                 {std::make_shared<core::MacroNotification>(core::MacroNotification{
                     .User = home.User,
                     .Message = "x",
                     .Channel = core::kChannelEmail | core::kChannelAlert})});
  ASSERT_OK(worker->Load(Ctx(), *macros, *context->Site()));
  messaging->fail_email = Error("mail down");
  // A failing e-mail does not keep the alert from being sent.
  worker->HandleReport(Ctx(), SwitchReport(5, 1, ostrelpb::SWITCH_ON));
  EXPECT_THAT(messaging->Sent(), ElementsAre("email ann@example.com [Ostrel Smart Home] x",
                                             fmt::format("alert {}", m->ID)));
  manager->Messaging = nullptr;  // no Run here: nothing reads the manager concurrently
  worker->HandleReport(Ctx(), SwitchReport(5, 1, ostrelpb::SWITCH_ON));
  // One Switch.Off per report: the lamp is still switched when the messaging driver is missing.
  EXPECT_THAT(DriverCalls(*zwave), ElementsAre("zwave(5,1) Switch.Off", "zwave(5,1) Switch.Off"));
  // Two runs with two events each. The failed notifications add no events of their own.
  EXPECT_EQ(Seen().size(), 4u);
  EXPECT_THAT(lines->Text(),
              HasSubstr("msg=\"cannot send notification\" err=\"messaging driver not found\""));
  EXPECT_THAT(lines->Text(), HasSubstr("msg=\"cannot send notification\" err=\"mail down\""));
}

TEST_F(EngineTest, ActionsWithoutADriver) {
  // A device without a Z-Wave part, and a backend that fails to resolve.
  auto nowhere = std::make_shared<core::Metadata>();
  // Metadata without a Z-Wave part is accepted when the action is built; the missing driver shows
  // up on Execute.
  EXPECT_TRUE(Is(NewSwitchOnAction(manager, nowhere)->Execute(Ctx()), driver::ErrDriverNotFound));
  // The bare class name makes the resolution fail, before any lock operation is tried. The action
  // passes the backend's error on unchanged.
  zwave->Fail("Lock", Error("bus off"));
  EXPECT_EQ(NewLockAction(manager, lamp->Metadata, ostrelpb::LOCK_SEC)->Execute(Ctx()).Message(),
            "bus off");
  // Injected failures stay until they are cleared, and the table below contains another lock
  // action.
  zwave->ClearFailures();
  // The actions are all built here and run later, one at a time. Switching the thermostat "off"
  // sends the mode alone, with no set-point, although the constructor takes a value.
  struct Case {
    ActionPtr action;
    std::string call;
  } cases[] = {
      {NewThermostatAction(manager, lamp->Metadata, "off", 0, ostrelpb::UNKNOWN),
       "zwave(5,1) Thermostat.ModeSet 0"},
      {NewRollerShutterAction(manager, lamp->Metadata, ShutterOp::kOpen),
       "zwave(5,1) RollerShutter.Open"},
      {NewRollerShutterAction(manager, lamp->Metadata, ShutterOp::kClose),
       "zwave(5,1) RollerShutter.Close"},
      {NewRollerShutterAction(manager, lamp->Metadata, ShutterOp::kSet, 30),
       "zwave(5,1) RollerShutter.Set 30"},
      {NewLockAction(manager, lamp->Metadata, ostrelpb::LOCK_UNSEC), "zwave(5,1) Lock.Set 0"},
      {NewSirenAction(manager, lamp->Metadata, SirenOp::kPlayTone, 3),
       "zwave(5,1) Siren.PlayTone 3"},
      {NewSirenAction(manager, lamp->Metadata, SirenOp::kPlayDefaultTone),
       "zwave(5,1) Siren.PlayDefaultTone"},
      {NewSirenAction(manager, lamp->Metadata, SirenOp::kSetDefaultTone, 2),
       "zwave(5,1) Siren.SetDefaultTone 2"},
  };
  for (const auto& c : cases) {
    // Each case expects exactly one call, so those of the case before must be gone.
    zwave->ClearCalls();
    EXPECT_OK(c.action->Execute(Ctx()));
    EXPECT_THAT(DriverCalls(*zwave), ElementsAre(c.call));
  }
  // Cooling: the set-point before the mode.
  zwave->ClearCalls();
  // The value goes out in the unit it was given, 70 Fahrenheit, without conversion. Sending the
  // set-point first means that a failure there leaves the mode as it was, as the heating case in
  // the first test shows.
  EXPECT_OK(NewThermostatAction(manager, lamp->Metadata, "cool", 70, ostrelpb::FAHRENHEIT)
                ->Execute(Ctx()));
  EXPECT_THAT(DriverCalls(*zwave),
              ElementsAre("zwave(5,1) Thermostat.SetpointSet 1 value: 70 unit: FAHRENHEIT",
                          "zwave(5,1) Thermostat.ModeSet 2"));
}

}  // namespace
}  // namespace hubwarden::automation
