#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace hubwarden {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Ownership moves with the object; the last owner closes, release() never does.
TEST(UniqueFdTest, ClosesOnceByItsLastOwner) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int raw = fds[0];
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  UniqueFd w(fds[1]);
  int kept = w.release();
  EXPECT_FALSE(w);
  EXPECT_TRUE(IsOpen(kept));
  w.reset(kept);
  w.reset();
  EXPECT_FALSE(IsOpen(kept));
}

}  // namespace
}  // namespace hubwarden
