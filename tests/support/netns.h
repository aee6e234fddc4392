// Runs code inside a network namespace that a test made (`ip netns add <name>`).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace hubwarden::testing {

// Runs f on a thread that has entered the namespace; the threads f starts stay there.
inline void RunInNetns(const std::string& name, const std::function<void()>& f) {
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    f();
  });
  t.join();
}

}  // namespace hubwarden::testing
