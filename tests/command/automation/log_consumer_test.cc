// The macro log over a real reports database, fed through the real event bus.
#include "command/automation/log_consumer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/reports/macro_log_store.h"
#include "services/reports/reports_db.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace hubwarden::automation {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Feeds macro run events through the bus into a real reports database and checks which rows come
// out. SetUp opens and migrates the database in a temporary directory, then registers a
// LogConsumer over it; a test emits events and reads back the stored rows through Rows, or the
// logger's output from memory. Rows are read straight after Emit, so the tests count on the
// consumer having finished by the time Emit returns.
struct LogConsumerTest : ::testing::Test {
  hubwarden::testing::TempDir dir;
  std::shared_ptr<reports::Driver> driver = reports::Register("sqlite3_reports");
  std::shared_ptr<sqlite::DB> db;
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  log::LoggerPtr logger = log::NewLogfmt(lines);
  std::shared_ptr<reports::MacroLogService> store;
  std::shared_ptr<events::Bus> bus = std::make_shared<events::Bus>(log::Silent());

  void SetUp() override {
    auto d = driver->Open(dir.File("reports.db"));
    ASSERT_TRUE(d) << d.error().Message();
    db = *d;
    // Migration comes before the consumer is registered, since its first insert needs the tables;
    // a failure here leaves SetUp at once.
    ASSERT_OK(reports::Migrate(*db));
    store = std::make_shared<reports::MacroLogService>(db);
    bus->Register(std::make_shared<LogConsumer>(logger, store));
  }

  // Only the ID is set on the macro passed to Get. A row at second 100 comes back as "100
  // Executing".
  std::vector<std::string> Rows(int64_t id) {
    core::Macro m;
    m.ID = id;
    auto log = store->Get(m);
    EXPECT_TRUE(log) << log.error().Message();
    std::vector<std::string> out;
    for (const auto& row : *log)
      out.push_back(std::to_string(row.Timestamp.UnixSeconds()) + " " + row.Message);
    return out;
  }
};

TEST_F(LogConsumerTest, OneRowPerRunEventAndNoneForOthers) {
  Ctx ctx = Ctx::Background();
  // A failed run: "Executing", then the whole wrapped error.
  bus->Emit(ctx, std::make_shared<events::MacroExecuting>(Time::Unix(100), 7));
  bus->Emit(ctx, std::make_shared<events::MacroExecutionFailure>(
                     Time::Unix(101), 7,
                     Wrap(Error("switch timed out"), "cannot execute automation hall step 1")));
  // A run outside its schedules, and events that write nothing.
  bus->Emit(ctx, std::make_shared<events::MacroExecutionSkipped>(Time::Unix(200), 8));
  bus->Emit(ctx, std::make_shared<events::MacroExecuted>(Time::Unix(201), 8));
  bus->Emit(ctx, std::make_shared<events::MacroDeleted>());

  EXPECT_THAT(
      Rows(7),
      ElementsAre("100 Executing",
                  "101 Execution error: cannot execute automation hall step 1: switch timed out"));
  // The exact match also proves that MacroExecuted at second 201 left no row.
  EXPECT_THAT(Rows(8), ElementsAre("200 Dropped by schedule"));
  EXPECT_TRUE(lines->Lines().empty());
}

TEST_F(LogConsumerTest, AStoreFailureIsLoggedAndTheRowLost) {
  // The store still holds this handle, so the next insert runs against a closed database and
  // fails.
  ASSERT_OK(db->Close());
  bus->Emit(Ctx::Background(), std::make_shared<events::MacroExecuting>(Time::Unix(100), 7));
  ASSERT_EQ(lines->Lines().size(), 1u);
  EXPECT_THAT(lines->Lines()[0], HasSubstr("level=error"));
  EXPECT_THAT(lines->Lines()[0], HasSubstr("msg=\"cannot insert macro log: "));
}

}  // namespace
}  // namespace hubwarden::automation
