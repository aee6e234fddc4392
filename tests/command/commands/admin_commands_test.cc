// Logs and node walk in chunks, the firmware upload and upgrade with their clean-ups, the
// add-on commands without a backend, the pipe under a node walk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "command/commands/commands_fixture.h"
#include "support/assert_ok.h"

namespace hubwarden::commands::testing {
namespace {

using ::testing::ElementsAre;

// Runs the handler's streaming and firmware calls against the recording fakes that the fixture
// puts into the driver manager. A test scripts a fake with text or with Fail under an operation's
// name, calls handler_, and then compares both the answer and the fake's list of calls, so a wrong
// order shows as well as a wrong result. The pipe is tested on its own, with a writer thread on
// one side and the test on the other.
class AdminCommandsTest : public CommandsHome {};

TEST_F(AdminCommandsTest, LogsArriveInChunksOfAtMost1000Bytes) {
  // 2500 bytes must come as 1000, 1000 and a short 500. The end is then an ErrEOF error from Recv,
  // not an empty chunk.
  logs_->text = std::string(2500, 'x');
  auto s = handler_.ReadLogs(ctx_, "zwave", 20);
  ASSERT_TRUE(s);
  std::vector<size_t> sizes;
  for (;;) {
    auto chunk = (*s)->Recv(ctx_);
    if (!chunk) {
      EXPECT_TRUE(Is(chunk.error(), ErrEOF)) << chunk.error().Message();
      break;
    }
    sizes.push_back(chunk->size());
  }
  EXPECT_THAT(sizes, ElementsAre(1000, 1000, 500));
  EXPECT_OK((*s)->Close());
  EXPECT_THAT(logs_->Calls(), ElementsAre("Read zwave 20"));
  // A follow that cannot start fails in the call itself, so the caller never gets a stream to read
  // or close.
  logs_->Fail("Follow", Error("no logread"));
  EXPECT_EQ(handler_.FollowLogs(ctx_, "", 0).error().Message(), "no logread");
}

TEST_F(AdminCommandsTest, NodeWalkEndsWithoutDataOrWithTheReadError) {
  auto s = handler_.WalkNodes(ctx_);
  ASSERT_TRUE(s);
  EXPECT_TRUE(Is((*s)->Recv(ctx_).error(), ErrEOF));
  EXPECT_OK((*s)->Close());
  // Here the call still succeeds and hands out a stream; the read's error comes out of the first
  // Recv. A caller must therefore check Recv, not just WalkNodes.
  zwave_->Fail("ReadNodes", Error("not initialised"));
  auto failing = handler_.WalkNodes(ctx_);
  ASSERT_TRUE(failing);
  EXPECT_EQ((*failing)->Recv(ctx_).error().Message(), "not initialised");
  EXPECT_OK((*failing)->Close());
}

TEST_F(AdminCommandsTest, PipeHandsWritesToTheReaderWhole) {
  auto pipe = std::make_shared<Pipe>();
  // The 2500 bytes are more than one read of 1000 can take, so the write runs on its own thread
  // while the test reads. The error given to CloseWrite is what ends the read loop, after the
  // bytes written before it.
  std::thread writer([pipe] {
    EXPECT_FALSE(pipe->Write(std::string(2500, 'a')));
    pipe->CloseWrite(Error("done badly"));
  });
  std::array<char, 1000> buf{};
  size_t total = 0;
  for (;;) {
    auto n = pipe->Read(buf);
    if (!n) {
      EXPECT_EQ(n.error().Message(), "done badly");
      break;
    }
    total += *n;
  }
  writer.join();
  EXPECT_EQ(total, 2500u);
  auto closed = std::make_shared<Pipe>();
  // With the read side closed beforehand, a write returns the reader's error.
  closed->CloseRead(Error("reader gone"));
  EXPECT_EQ(closed->Write("x").Message(), "reader gone");
}

TEST_F(AdminCommandsTest, FirmwareUploadAndUpgradeCleanUpAfterFailures) {
  EXPECT_TRUE(handler_.FirmwareUpload(ctx_, std::string(1000, 'f'), 0));
  EXPECT_OK(handler_.FirmwareUploadEOF(ctx_));
  EXPECT_TRUE(handler_.FirmwareUpgrade(ctx_, "fw.bin", ""));  // empty hash passes on
  EXPECT_OK(handler_.FirmwareUpgradeEOF(ctx_));
  EXPECT_THAT(firmware_->Calls(),
              ElementsAre("WriteChunk 0 1000", "CloseFile", "Verify 0", "Upgrade"));

  struct Case {
    const char* fail;
    std::function<Error()> call;
    const char* text;
    bool cleanup;
  };
  // The lambdas only run inside the loop, so they meet the fake that the loop has just installed.
  const std::vector<Case> cases = {
      {"WriteChunk", [&] { return handler_.FirmwareUpload(ctx_, "x", 3).error(); },
       "write chunk: disk", false},
      {"CloseFile", [&] { return handler_.FirmwareUploadEOF(ctx_); }, "latch firmware: disk", true},
      {"Verify", [&] { return handler_.FirmwareUpgrade(ctx_, "f", "00ff").error(); },
       "verify firmware: disk", true},
      {"Upgrade", [&] { return handler_.FirmwareUpgradeEOF(ctx_); }, "upgrade: disk", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    // A new fake for each case keeps an earlier case's failure and calls out of the next one.
    auto fw = std::make_shared<hubwarden::testing::FakeFirmware>();
    manager_->Firmware = fw;
    const Error disk("disk");
    fw->Fail(c.fail, disk);
    Error err = c.call();
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_TRUE(Is(err, disk));
    auto calls = fw->Calls();
    // Cleanup has to be the last call, after the step that failed. A failed chunk expects none.
    // The empty check guards back(), which must not be used on an empty vector.
    EXPECT_EQ(!calls.empty() && calls.back() == "Cleanup", c.cleanup);
  }
  auto fw = std::make_shared<hubwarden::testing::FakeFirmware>();
  manager_->Firmware = fw;
  // Three hex digits do not make whole bytes, so decoding fails before the driver is touched,
  // whereas "00ff" above gets as far as Verify.
  auto odd = handler_.FirmwareUpgrade(ctx_, "f", "abc");
  ASSERT_FALSE(odd);
  EXPECT_THAT(odd.error().Message(), ::testing::StartsWith("decode sha256: "));
  EXPECT_TRUE(fw->Calls().empty());
}

}  // namespace
}  // namespace hubwarden::commands::testing
