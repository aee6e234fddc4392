// The command line's device-address options and report filter.
#include "cli/metadata/metadata.h"

#include <gtest/gtest.h>

#include <map>

#include "base/text.h"
#include "schema/text.h"
#include "services/metadatapb/metadata.h"
#include "support/assert_ok.h"

namespace hubwarden::cmd::metadata {
namespace {

// A stand-in option set with Go's Var(value, name, usage) shape.
struct RecordingFlagSet {
  // The pointers lead to values owned by the config or filter that registered them, so that object
  // must outlive this set. Registering a name twice would replace its entry here but add a second
  // one to order.
  std::map<std::string, std::pair<flag::Value*, std::string>> vars;
  std::vector<std::string> order;
  void Var(flag::Value& v, std::string_view name, std::string_view usage) {
    vars[std::string(name)] = {&v, std::string(usage)};
    order.emplace_back(name);
  }
  // Applies the pairs in the order given and stops at the first refusal, so earlier pairs stay
  // set. An unregistered name makes at() throw std::out_of_range instead of returning an Error.
  Error Parse(std::vector<std::pair<std::string, std::string>> args) {
    for (auto& [name, text] : args) {
      if (auto err = vars.at(name).first->Set(text)) return err;
    }
    return {};
  }
};

std::string Text(const std::optional<ostrelpb::DeviceMetadata>& md) {
  return md ? schema::TextForm(&*md) : "<none>";
}

TEST(AddressOptions, SetTable) {
  struct Case {
    std::string option, text;
    std::string want;   // text form of the address, when accepted
    std::string shown;  // String() afterwards
    std::string err;    // when refused
  };
  // The canonical form. Upper case, braces, the urn:uuid: prefix and a form without dashes are all
  // accepted below and come back as this text.
  const std::string uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Pairs are split at the first comma only: "5,1,2" gives "5" and "1,2", and the integer parser
  // then refuses the second half whole. The Zigbee address half is kept as free text, while its
  // endpoint must be a number or be left out. Zero fields vanish from the text form, so "0,0"
  // gives "zwave { }" although String() still shows "[0,0]". 4294967301 is 2^32 + 5 and would pass
  // for node 5 if it were narrowed. For mqtt, a newline inside the base64 is skipped and String()
  // encodes the bytes afresh without it.
  const Case cases[] = {
      {"zwave", "5,1", "zwave { node_id: 5 endpoint_id: 1 }", "[5,1]", ""},
      {"zwave", "+5,-1", "zwave { node_id: 5 endpoint_id: -1 }", "[5,-1]", ""},
      {"zwave", "0,0", "zwave { }", "[0,0]", ""},
      {"zwave", "5", "", "", "specify zwave metadata"},
      {"zwave", "", "", "", "specify zwave metadata"},
      {"zwave", "5,1,2", "", "", "strconv.ParseInt: parsing \"1,2\": invalid syntax"},
      {"zwave", ",1", "", "", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"zwave", "5,", "", "", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"zwave", "x,1", "", "", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"zwave", " 5,1", "", "", "strconv.ParseInt: parsing \" 5\": invalid syntax"},
      // Out of the 32-bit field's range: refused, never narrowed to the low bits.
      {"zwave", "4294967301,1", "", "",
       "strconv.ParseInt: parsing \"4294967301\": value out of range"},
      {"zwave", "5,2147483648", "", "",
       "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"zigbee", ",3", "zigbee { endpoint: 3 }", "[,3]", ""},
      {"zigbee", "not-an-eui,0", "zigbee { eui64_addr: \"not-an-eui\" }", "[not-an-eui,0]", ""},
      {"zigbee", "00:11:22,3,4", "", "", "strconv.ParseInt: parsing \"3,4\": invalid syntax"},
      {"zigbee", "00:11:22", "", "", "specify zigbee metadata"},
      {"addon", uuid, "addon { uuid: \"" + uuid + "\" }", uuid, ""},
      {"addon", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "addon { uuid: \"" + uuid + "\" }", uuid,
       ""},
      {"addon", "{" + uuid + "}", "addon { uuid: \"" + uuid + "\" }", uuid, ""},
      {"addon", "urn:uuid:" + uuid, "addon { uuid: \"" + uuid + "\" }", uuid, ""},
      {"addon", "6ba7b8109dad11d180b400c04fd430c8", "addon { uuid: \"" + uuid + "\" }", uuid, ""},
      {"addon", "abc", "", "", "invalid UUID length: 3"},
      {"addon", "urn:uuix:" + uuid, "", "", "invalid urn prefix: \"urn:uuix:\""},
      {"addon", "6ba7b810_9dad-11d1-80b4-00c04fd430c8", "", "", "invalid UUID format"},
      {"alias", "hall", "alias { name: \"hall\" }", "hall", ""},
      {"alias", "", "alias { }", "", ""},
      {"mqtt", "AAEC/w==", "mqtt { device_id: \"\\000\\001\\002\\377\" }", "[AAEC/w==]", ""},
      {"mqtt", "", "mqtt { }", "[]", ""},
      {"mqtt", "AAEC\n/w==", "mqtt { device_id: \"\\000\\001\\002\\377\" }", "[AAEC/w==]", ""},
      {"mqtt", "AAEC*w==", "", "", "illegal base64 data at input byte 4"},
      {"mqtt", "AAE", "", "", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + " " + Quote(c.text));
    // A fresh config for each row: a value left from an earlier row would hide whether a refused
    // Set stored something.
    MetadataConfig cfg;
    RecordingFlagSet fs;
    cfg.RegisterFlags(fs);
    auto err = fs.Parse({{c.option, c.text}});
    if (c.err.empty()) {
      ASSERT_OK(err);
      EXPECT_EQ(Text(cfg.Metadata()), c.want);
      EXPECT_EQ(fs.vars.at(c.option).first->String(), c.shown);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.err);
      EXPECT_EQ(Text(cfg.Metadata()), "<none>");
      EXPECT_EQ(fs.vars.at(c.option).first->String(), "");
    }
  }
}

TEST(AddressOptions, RegisteredInOrderWithUsage) {
  MetadataConfig cfg;
  RecordingFlagSet fs;
  cfg.RegisterFlags(fs);
  EXPECT_EQ(fs.order, (std::vector<std::string>{"zwave", "zigbee", "addon", "alias", "mqtt"}));
  for (const auto& name : fs.order) {
    EXPECT_EQ(fs.vars[name].second, name + " metadata");
    EXPECT_EQ(fs.vars[name].first->String(), "");
    // In Go's flag convention a boolean option takes no separate value, so each of these must say
    // false for "-zwave 5,1" to use up its second word.
    EXPECT_FALSE(fs.vars[name].first->IsBoolFlag());
  }
}

TEST(AddressOptions, PrecedenceLastValueAndFailedSet) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> args;
    std::string want;
  };
  // Between different options a fixed precedence decides, not the order of use: zigbee beats an
  // addon given after it. Only a repeated option is settled by its last value, so "5,1" then "6,2"
  // gives node 6. Being given counts, not being non-empty: an empty alias still beats an mqtt
  // value.
  const Case cases[] = {
      {{{"alias", "hall"}, {"zwave", "5,1"}}, "zwave { node_id: 5 endpoint_id: 1 }"},
      {{{"zwave", "5,1"}, {"zwave", "6,2"}}, "zwave { node_id: 6 endpoint_id: 2 }"},
      {{{"mqtt", "QQ=="}, {"alias", ""}}, "alias { }"},
      {{{"mqtt", ""}}, "mqtt { }"},
      {{{"mqtt", "QQ=="}, {"zigbee", "e,1"}, {"addon", "6ba7b8109dad11d180b400c04fd430c8"}},
       "zigbee { eui64_addr: \"e\" endpoint: 1 }"},
      {{}, "<none>"},
  };
  for (const auto& c : cases) {
    MetadataConfig cfg;
    RecordingFlagSet fs;
    cfg.RegisterFlags(fs);
    ASSERT_OK(fs.Parse(c.args));
    EXPECT_EQ(Text(cfg.Metadata()), c.want);
  }

  // A failed Set keeps what the option held.
  MetadataConfig cfg;
  ASSERT_OK(cfg.ZWave.Set("5,1"));
  // "7" fails for want of a comma, while "7,x" fails only after the 7 has parsed. Both halves must
  // therefore be parsed before either is stored, or node 7 would end up beside the old endpoint 1.
  EXPECT_TRUE(cfg.ZWave.Set("7"));
  EXPECT_TRUE(cfg.ZWave.Set("7,x"));
  EXPECT_EQ(cfg.ZWave.String(), "[5,1]");
}

TEST(AddressOptions, NoOptionIsErrMetadataRequired) {
  MetadataConfig cfg;
  auto md = cfg.RequireMetadata();
  ASSERT_FALSE(md.has_value());
  EXPECT_TRUE(Is(md.error(), ErrMetadataRequired));
  EXPECT_EQ(md.error().Message(), "command requires metadata, but you provided none");

  // An empty alias is still an address that was given, so the requirement is met.
  ASSERT_OK(cfg.Alias.Set(""));
  ASSERT_TRUE(cfg.RequireMetadata().has_value());
  EXPECT_TRUE(cfg.RequireMetadata()->has_alias());
}

core::Metadata ZWave(int32_t node, int32_t channel) {
  core::Metadata md;
  md.ZWave = std::make_shared<core::ZWaveMetadata>();
  md.ZWave->DeviceID = node;
  md.ZWave->ChannelID = channel;
  return md;
}

TEST(Filter, ZWaveConditionsAreAllRequired) {
  struct Case {
    std::vector<std::string> values;
    std::string shown;
    std::vector<std::pair<int32_t, int32_t>> pass, fail;
  };
  // A half left out matches any value: "5" accepts each endpoint of node 5, ",1" accepts endpoint
  // 1 of each node. The empty text is still a condition, shown as "[,]", with both halves open.
  // That differs from the first row, where no condition exists and nothing is shown.
  const Case cases[] = {
      {{}, "", {{5, 1}, {0, 0}}, {}},
      {{""}, "[,]", {{5, 1}, {9, 9}}, {}},
      {{"5"}, "[5,]", {{5, 0}, {5, 1}, {5, 7}}, {{6, 1}}},
      {{",1"}, "[,1]", {{5, 1}, {6, 1}}, {{5, 2}}},
      {{"5,1"}, "[5,1]", {{5, 1}}, {{5, 2}, {6, 1}}},
      {{"+5,-1"}, "[5,-1]", {{5, -1}}, {{5, 1}}},
      // Conditions are joined with AND: two different nodes pass nothing.
      {{"5", "6"}, "[5,],[6,]", {}, {{5, 1}, {6, 1}}},
      {{"5", ",1"}, "[5,],[,1]", {{5, 1}}, {{5, 2}, {6, 1}}},
  };
  for (const auto& c : cases) {
    Filter f;
    RecordingFlagSet fs;
    f.RegisterFlags(fs);
    // Each Set adds a condition, whereas a repeated address option replaces its value.
    for (const auto& v : c.values) ASSERT_OK(fs.vars.at("zwave").first->Set(v)) << v;
    EXPECT_EQ(f.ZWave.String(), c.shown);
    for (auto [n, e] : c.pass) EXPECT_TRUE(f.Match(ZWave(n, e))) << c.shown << " " << n << "," << e;
    for (auto [n, e] : c.fail)
      EXPECT_FALSE(f.Match(ZWave(n, e))) << c.shown << " " << n << "," << e;
    // A device without a Z-Wave part passes any filter.
    core::Metadata gateway;
    gateway.Gateway = std::make_shared<core::Gateway>();
    EXPECT_TRUE(f.Match(gateway));
  }
}

TEST(Filter, ParseErrorsAndUnimplementedOptions) {
  Filter f;
  RecordingFlagSet fs;
  f.RegisterFlags(fs);
  // The filter registers no mqtt option, unlike the address options.
  EXPECT_EQ(fs.order, (std::vector<std::string>{"zwave", "zigbee", "addon", "alias"}));
  for (const auto& name : fs.order) EXPECT_EQ(fs.vars[name].second, name + " metadata");

  struct Case {
    std::string option, text, err;
  };
  const Case cases[] = {
      {"zwave", "x", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"zwave", "5,y", "strconv.ParseInt: parsing \"y\": invalid syntax"},
      {"zwave", "5,1,2", "strconv.ParseInt: parsing \"1,2\": invalid syntax"},
      {"zwave", "2147483648", "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"zigbee", "00:11,1", "not implemented"},
      {"zigbee", "", "not implemented"},
      {"addon", "6ba7b8109dad11d180b400c04fd430c8", "not implemented"},
      {"alias", "hall", "not implemented"},
  };
  // All rows share one filter, so a condition added by any refused value would still be there for
  // the checks after the loop. "5,y" is the telling row, since its first half is valid.
  for (const auto& c : cases) {
    Error err = fs.vars.at(c.option).first->Set(c.text);
    ASSERT_TRUE(err) << c.option << " " << c.text;
    EXPECT_EQ(err.Message(), c.err);
  }
  // Failed uses add no condition.
  EXPECT_TRUE(f.ZWave.Conds().empty());
  EXPECT_EQ(f.Zigbee.String(), "");
}

TEST(Filter, ReportAddressesAreConvertedFirst) {
  Filter f;
  ASSERT_OK(f.ZWave.Set("5"));
  ostrelpb::DeviceMetadata md;
  // The endpoint stays 0, which the condition "5" accepts because it leaves the endpoint open.
  md.mutable_zwave()->set_node_id(5);
  EXPECT_TRUE(f.MatchAddress(&md));
  md.mutable_zwave()->set_node_id(6);
  EXPECT_FALSE(f.MatchAddress(&md));
  // An address that does not convert is passed over.
  md.mutable_alias()->set_name("hall");
  EXPECT_FALSE(f.MatchAddress(&md));
  EXPECT_FALSE(f.MatchAddress(nullptr));
  // A null address is refused even without conditions, although Match lets a device through when
  // there are none.
  Filter none;
  EXPECT_FALSE(none.MatchAddress(nullptr));
}

}  // namespace
}  // namespace hubwarden::cmd::metadata
