#include "util/errtrack/errtrack.h"

#include <gtest/gtest.h>

namespace hubwarden::errtrack {
namespace {

TEST(ErrTrack, CapturesThroughTheCurrentSinkAndRestores) {
  auto memory = std::make_shared<MemorySink>();
  auto previous = SetSink(memory);
  CaptureError(Error());  // a nil error reports nothing
  CaptureError(Wrap(Errorf("disk full"), "store alert"));
  CaptureMessage("cannot visit event: <nil>");
  EXPECT_EQ(memory->Messages(),
            (std::vector<std::string>{"store alert: disk full", "cannot visit event: <nil>"}));
  SetSink(previous);
  EXPECT_EQ(CurrentSink(), previous);
  SetSink(nullptr);  // back to standard error, never a null sink
  ASSERT_NE(CurrentSink(), nullptr);
  CaptureMessage("reaches stderr");
}

}  // namespace
}  // namespace hubwarden::errtrack
