#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pinmode_regs.h"
#include "support/require.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hubwarden::testing::ProcResult;
using hubwarden::testing::RunProc;
using hubwarden::testing::TempDir;

template <typename... Args>
std::string Line(const char* fmt, Args... args) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// The five kernel log lines of one init, for the two values read.
std::vector<std::string> InitLog(uint32_t agpio, uint32_t gpio2) {
  return {Line(PINMODE_AGPIO_READ_FMT, agpio),
          Line(PINMODE_AGPIO_WRITE_FMT, static_cast<unsigned>(pinmode_agpio_value(agpio))),
          Line(PINMODE_GPIO2_READ_FMT, gpio2),
          Line(PINMODE_GPIO2_WRITE_FMT, static_cast<unsigned>(pinmode_gpio2_value(gpio2))),
          PINMODE_ENABLED_MSG};
}

TEST(PinmodeRegs, WrittenValuesAndLogLines) {
  struct Case {
    uint32_t agpio, gpio2;
    uint32_t agpio_written, gpio2_written;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      // Nothing set: bits 17-20 appear, bit 8 appears.
      {0x00000000,
       0x00000000,
       0x001E0000,
       0x00000100,
       {"agpio: read val=0\n", "agpio: write val=1e0000\n", "gpio2: read val=0\n",
        "gpio2: write val=100\n", "pinmode: enabled\n"}},
      // Bits already set stay set; bit 9 is cleared, bit 8 set, the rest kept.
      {0x001F0000,
       0x55555255,
       0x001F0000,
       0x55555155,
       {"agpio: read val=1f0000\n", "agpio: write val=1f0000\n", "gpio2: read val=55555255\n",
        "gpio2: write val=55555155\n", "pinmode: enabled\n"}},
      // Every bit set: only bit 9 of GPIO2 changes.
      {0xFFFFFFFF,
       0xFFFFFFFF,
       0xFFFFFFFF,
       0xFFFFFDFF,
       {"agpio: read val=ffffffff\n", "agpio: write val=ffffffff\n", "gpio2: read val=ffffffff\n",
        "gpio2: write val=fffffdff\n", "pinmode: enabled\n"}},
      // Other bits around the fields are kept; the field already 01 stays.
      {0xABC0FFFF,
       0x00000100,
       0xABDEFFFF,
       0x00000100,
       {"agpio: read val=abc0ffff\n", "agpio: write val=abdeffff\n", "gpio2: read val=100\n",
        "gpio2: write val=100\n", "pinmode: enabled\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Line("agpio=%x gpio2=%x", c.agpio, c.gpio2));
    EXPECT_EQ(pinmode_agpio_value(c.agpio), c.agpio_written);
    EXPECT_EQ(pinmode_gpio2_value(c.gpio2), c.gpio2_written);
    EXPECT_EQ(InitLog(c.agpio, c.gpio2), c.log);
    // A second load (after an unload) writes the same values again.
    EXPECT_EQ(pinmode_agpio_value(c.agpio_written), c.agpio_written);
    EXPECT_EQ(pinmode_gpio2_value(c.gpio2_written), c.gpio2_written);
  }
}

// Programs run through env, which looks them up in PATH.
// The build directory of the kernel headers that linux-headers-amd64 pulls in: the
// headers Debian ships, whatever kernel this machine runs.
std::string DebianHeadersDir() {
  ProcResult r = RunProc(
      {"/usr/bin/env", "dpkg-query", "-W", "--showformat=${Depends}", "linux-headers-amd64"});
  if (r.status != 0) return "";
  std::string dep = r.out.substr(0, r.out.find_first_of(" ,|("));
  std::string dir = "/usr/src/" + dep;
  return fs::is_regular_file(dir + "/Makefile") ? dir : "";
}

std::string ModInfo(const std::string& ko, const std::string& field) {
  ProcResult r = RunProc({"/usr/bin/env", "modinfo", "-F", field, ko});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(PinmodeModule, BuildsCleanAgainstDebianHeadersWithSparse) {
  for (const char* program : {"make", "sparse", "modinfo", "dpkg-query"}) {
    HW_REQUIRE_PROGRAM(program);
  }
  const std::string kdir = DebianHeadersDir();
  HW_REQUIRE(!kdir.empty(), "missing package linux-headers-amd64 (scripts/setup installs it)");

  // A copy of the sources, so the build never writes into the source tree.
  TempDir tmp;
  const fs::path src = fs::path(HW_SOURCE_DIR) / "pinmode";
  for (const char* f : {"pinmode.c", "pinmode_regs.h", "Kbuild", "Makefile"}) {
    fs::copy_file(src / f, fs::path(tmp.path()) / f);
  }
  hubwarden::testing::Proc make(
      {"/usr/bin/env", "make", "-C", tmp.path(), "KDIR=" + kdir, "W=1", "C=2"});
  ProcResult r = make.Wait(std::chrono::seconds(400));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string all = r.out + r.err;
  EXPECT_EQ(all.find("warning"), std::string::npos) << all;
  EXPECT_NE(all.find("CHECK"), std::string::npos) << "sparse did not run:\n" << all;

  const std::string ko = tmp.path() + "/pinmode.ko";
  ASSERT_TRUE(fs::is_regular_file(ko)) << all;
  EXPECT_EQ(ModInfo(ko, "name"), "pinmode\n");
  EXPECT_EQ(ModInfo(ko, "license"), "GPL\n");
  EXPECT_EQ(ModInfo(ko, "depends"), "\n");
}

}  // namespace
