// Unit names, command-class names, report times and power-source events.
#include "cli/strconv/strconv.h"

#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include <memory>

#include "util/errtrack/errtrack.h"

namespace hubwarden::strconv {
namespace {

// Installs a memory sink for the test's error reports and puts the old one back.
class CapturedErrors {
 public:
  // sink_ is declared before old_ and so is built first; the initializer of old_ then installs it
  // and keeps the sink it replaced. Swapping the two members would pass SetSink a pointer that is
  // not yet constructed.
  CapturedErrors()
      : sink_(std::make_shared<errtrack::MemorySink>()), old_(errtrack::SetSink(sink_)) {}
  // Restores whatever was installed before, so nested captures must end in the reverse order of
  // their creation.
  ~CapturedErrors() { errtrack::SetSink(old_); }
  std::vector<std::string> Messages() const { return sink_->Messages(); }

 private:
  std::shared_ptr<errtrack::MemorySink> sink_;
  std::shared_ptr<errtrack::Sink> old_;
};

TEST(Unit, FormatGivesTheDisplayNameOrTheValueName) {
  struct Case {
    int unit;
    std::string want;
  };
  // Units with a symbol give the symbol, the others fall back to the name of the enum value, as
  // DEGREES does. A number outside the enum, such as 19 or -3, is printed in decimal.
  for (const auto& c :
       {Case{ostrelpb::CELSIUS, "\u2103"}, Case{ostrelpb::FAHRENHEIT, "\u2109"},
        Case{ostrelpb::PERCENTAGE, "%"}, Case{ostrelpb::KWH, "kWh"},
        Case{ostrelpb::CUBIC_METERS, "m\u00b3"}, Case{ostrelpb::CUBIC_FEET, "ft\u00b3"},
        Case{ostrelpb::METER_PER_SECOND_SQUARED, "m/s\u00b2"},
        Case{ostrelpb::PARTS_PER_MILLION, "PPM"}, Case{ostrelpb::UNKNOWN, "UNKNOWN"},
        Case{ostrelpb::DEGREES, "DEGREES"}, Case{19, "19"}, Case{-3, "-3"}}) {
    EXPECT_EQ(FormatUnit(c.unit), c.want) << c.unit;
  }
}

TEST(Unit, ParseFoldsCaseAndAcceptsEverySpelling) {
  struct Case {
    std::string text;
    ostrelpb::Unit want;
  };
  CapturedErrors errors;
  // The display symbols, the short forms and the long names all parse, in any case. Both "pars per
  // million" and "parts per million" are accepted spellings and must stay so.
  for (const auto& c : {
           Case{"celsius", ostrelpb::CELSIUS},
           Case{"CELSIUS", ostrelpb::CELSIUS},
           Case{"c", ostrelpb::CELSIUS},
           Case{"\u2103", ostrelpb::CELSIUS},
           Case{"f", ostrelpb::FAHRENHEIT},
           Case{"\u2109", ostrelpb::FAHRENHEIT},
           Case{"M3", ostrelpb::CUBIC_METERS},
           Case{"M\u00b3", ostrelpb::CUBIC_METERS},
           Case{"FT3", ostrelpb::CUBIC_FEET},
           Case{"percent", ostrelpb::PERCENTAGE},
           Case{"%", ostrelpb::PERCENTAGE},
           Case{"pars per million", ostrelpb::PARTS_PER_MILLION},
           Case{"PARS PER MILLION", ostrelpb::PARTS_PER_MILLION},
           Case{"parts per MILLION", ostrelpb::PARTS_PER_MILLION},
           Case{"ppm", ostrelpb::PARTS_PER_MILLION},
           Case{"M/S2", ostrelpb::METER_PER_SECOND_SQUARED},
           Case{"meter per second squared", ostrelpb::METER_PER_SECOND_SQUARED},
           Case{"KWH", ostrelpb::KWH},
           Case{"kvah", ostrelpb::KVAH},
           Case{"w", ostrelpb::WATT},
           Case{"pc", ostrelpb::PULSE_COUNT},
           Case{"pf", ostrelpb::POWER_FACTOR},
           Case{"GAL", ostrelpb::US_GALLONS},
           Case{"lux", ostrelpb::LUX},
           Case{"mercalli", ostrelpb::MERCALLI},
           // Simple case folding maps KELVIN SIGN to k and LONG S to s.
           Case{"\u212aWh", ostrelpb::KWH},
           Case{"Cel\u017fius", ostrelpb::CELSIUS},
       }) {
    EXPECT_EQ(ParseUnit(c.text), c.want) << c.text;
  }
  // An accepted spelling must not leave an error report behind.
  EXPECT_TRUE(errors.Messages().empty());
}

TEST(Unit, UnknownTextIsReportedAndGivesUnknown) {
  CapturedErrors errors;
  // The whole text has to match: "celsius " is not trimmed, and "cc" is not taken for "c". KELVIN
  // SIGN folds to "k", which alone names no unit. "degrees" is refused although FormatUnit prints
  // DEGREES, so formatting and parsing are not inverses for each unit.
  for (std::string_view text : {"degrees", "", "celsius ", "m\u00b2", "\u212a", "cc"}) {
    EXPECT_EQ(ParseUnit(text), ostrelpb::UNKNOWN) << text;
  }
  // One report for each failed call, in call order, quoting the text as given and not in its
  // folded form.
  EXPECT_EQ(errors.Messages(),
            (std::vector<std::string>{"cannot parse unit: degrees", "cannot parse unit: ",
                                      "cannot parse unit: celsius ", "cannot parse unit: m\u00b2",
                                      "cannot parse unit: \u212a", "cannot parse unit: cc"}));
}

TEST(CommandClass, NamesWithoutThePrefix) {
  struct Case {
    int64_t cc;
    std::string want;
  };
  // Only the low eight bits count: 0x125 becomes 0x25, and -219 + 256 = 37, which is 0x25 again. A
  // class without a name keeps just the bracketed decimal number, since the prefix is cut from
  // "CommandClass(1)" too.
  for (const auto& c :
       {Case{0x25, "SwitchBinary"}, Case{0x125, "SwitchBinary"}, Case{0x00, "NoOperation"},
        Case{0x79, "SoundSwitch"}, Case{0x01, "(1)"}, Case{200, "(200)"}, Case{0x86, "Version"},
        Case{0x9f, "Security2"}, Case{0xef, "Mark"}, Case{-219, "SwitchBinary"}}) {
    EXPECT_EQ(FormatCommandClass(c.cc), c.want) << c.cc;
  }
  EXPECT_EQ(String(CommandClass{0x79}), "CommandClassSoundSwitch");
  EXPECT_EQ(String(CommandClass{0x02}), "CommandClass(2)");
}

TEST(CommandClass, TableHoldsTheDriversNamesAndSoundSwitch) {
  int named = 0;
  // The counter is an int because an eight-bit one would wrap to 0 and never reach 256.
  for (int v = 0; v < 256; ++v) {
    // The opening bracket marks the numeric fallback; a named class has a letter there. Adding or
    // removing a name changes the total expected below.
    if (!String(static_cast<CommandClass>(v)).starts_with("CommandClass(")) ++named;
  }
  EXPECT_EQ(named, 126);
}

TEST(Timestamp, RFC3339InUTCToTheSecond) {
  struct Case {
    int64_t sec;
    int32_t nanos;
    std::string want;
  };
  // Fractions are dropped, never rounded: 999999999 ns still shows :30. Nanos count forward even
  // for negative seconds, so -1 s with 500000000 ns is half a second before the epoch and shows
  // 23:59:59. Years are padded to four digits, down to year 1, the earliest a Timestamp may hold.
  for (const auto& c :
       {Case{1683195630, 0, "2023-05-04T10:20:30Z"},
        Case{1683195630, 999999999, "2023-05-04T10:20:30Z"}, Case{0, 0, "1970-01-01T00:00:00Z"},
        Case{-1, 0, "1969-12-31T23:59:59Z"}, Case{-1, 500000000, "1969-12-31T23:59:59Z"},
        Case{-62135596800, 0, "0001-01-01T00:00:00Z"},
        Case{-30610224000, 0, "1000-01-01T00:00:00Z"}}) {
    google::protobuf::Timestamp ts;
    ts.set_seconds(c.sec);
    ts.set_nanos(c.nanos);
    EXPECT_EQ(FormatTimestamp(ts), c.want) << c.sec;
  }
  // A null timestamp is formatted like an unset one, as the epoch.
  EXPECT_EQ(FormatTimestamp(nullptr), "1970-01-01T00:00:00Z");
}

TEST(PowerSource, EventTexts) {
  struct Case {
    int event;
    std::string want;
  };
  // Codes 0 to 15 have texts; the neighbours 16 and -1 check that both ends fall back to the
  // decimal number.
  for (const auto& c :
       {Case{0, "clear"}, Case{1, "power applied"}, Case{2, "AC power lost"},
        Case{3, "AC power restored"}, Case{4, "surge"}, Case{5, "brownout"},
        Case{6, "over current"}, Case{7, "over voltage"}, Case{8, "over load"},
        Case{9, "load error"}, Case{10, "battery replace soon"}, Case{11, "battery replace now"},
        Case{12, "battery charging"}, Case{13, "battery charged"}, Case{14, "battery low"},
        Case{15, "battery critical"}, Case{16, "16"}, Case{-1, "-1"}}) {
    EXPECT_EQ(FormatPowerSourceEvent(c.event), c.want) << c.event;
  }
}

}  // namespace
}  // namespace hubwarden::strconv
