// The command-class interface tests' fixture base: the library started on a simulated
// network (each test's SetUp fills these), and the lookups and waits the tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "zip/zwnet.h"
#include "zipsim/device_model.h"
#include "zipsim/lib_net.h"

namespace hubwarden::zwave::lib {

class LibNetTest : public ::testing::Test {
 public:
  // The interface of class `cls` on endpoint 0 of `node`.
  _zwifd Ifd(uint16_t node, uint16_t cls) {
    _zwifd d{};
    EXPECT_EQ(zwnet_get_if_by_id(net_, node, 0, cls, &d), 0);
    return d;
  }
  std::string Addr(int host) { return lib_->Addr(host); }
  // Waits until simulated host `host` has received `cmd` at least `n` times.
  bool WaitCmd(int host, const zipsim::Bytes& cmd, size_t n = 1) {
    return dev_->WaitReceived(Addr(host), [&](const std::vector<zipsim::Bytes>& r) {
      return static_cast<size_t>(std::count(r.begin(), r.end(), cmd)) >= n;
    });
  }

  std::unique_ptr<zipsim::LibNet> lib_;
  zipsim::DeviceModels* dev_ = nullptr;
  _zwnet* net_ = nullptr;
};

}  // namespace hubwarden::zwave::lib
