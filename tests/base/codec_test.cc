// Decimal option values, quoting, base64, UUIDs and enumeration names, as Go writes them.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/enum_name.h"
#include "base/text.h"
#include "base/url.h"
#include "base/uuid.h"

namespace hubwarden {
namespace {

TEST(ParseInt, DecimalTable) {
  struct Case {
    std::string_view text;
    int bits;
    int64_t want;
    std::string_view err;  // empty: success
  };
  const Case cases[] = {
      {"5", 32, 5, ""},
      {"+5", 32, 5, ""},
      {"-1", 32, -1, ""},
      {"007", 32, 7, ""},
      {"2147483647", 32, 2147483647, ""},
      {"-2147483648", 32, -2147483648LL, ""},
      {"9223372036854775807", 64, INT64_MAX, ""},
      {"-9223372036854775808", 64, INT64_MIN, ""},
      {"2147483648", 32, 0, "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"-2147483649", 32, 0, "strconv.ParseInt: parsing \"-2147483649\": value out of range"},
      {"99999999999999999999999", 64, 0,
       "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range"},
      {"", 32, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"+", 32, 0, "strconv.ParseInt: parsing \"+\": invalid syntax"},
      {"-", 32, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"1,2", 32, 0, "strconv.ParseInt: parsing \"1,2\": invalid syntax"},
      {" 1", 32, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1_000", 32, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"0x10", 32, 0, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"x", 32, 0, "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"--1", 32, 0, "strconv.ParseInt: parsing \"--1\": invalid syntax"},
      // A syntax error beats an overflow seen earlier in the text.
      {"99999999999x", 32, 0, "strconv.ParseInt: parsing \"99999999999x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = ParseInt(c.text, 10, c.bits);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(ParseInt, ErrorsCarryTheirKind) {
  EXPECT_TRUE(Is(ParseInt("x", 10, 32).error(), kErrSyntax));
  EXPECT_TRUE(Is(ParseInt("5000000000", 10, 32).error(), kErrRange));
  EXPECT_FALSE(Is(ParseInt("5000000000", 10, 32).error(), kErrSyntax));
}

TEST(Quote, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"urn:uuid:", R"("urn:uuid:")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable UTF-8 stays
      {"\xff\xfe", R"("\xff\xfe")"},                 // not UTF-8: byte escapes
      {"\xc3", R"("\xc3")"},                         // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},                 // overlong
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte-order mark
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji prints
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // private use plane
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Which printable characters each part of a URL escapes, refuses or keeps as written.
TEST(ParseURL, CharacterClasses) {
  std::string path_escaped, fragment_escaped, host_escaped, host_refused, raw_path_kept,
      raw_fragment_kept;
  for (char c = ' '; c < 0x7f; ++c) {
    const std::string ch(1, c);
    URL u;
    u.Path = "/" + ch;
    if (u.String().find('%') != std::string::npos) path_escaped += c;
    u = URL();
    u.Fragment = ch;
    if (u.String().find('%') != std::string::npos) fragment_escaped += c;
    u = URL();
    u.Host = ch;
    if (u.String().find('%') != std::string::npos) host_escaped += c;
    if (!ParseURL("http://a" + ch + "b")) host_refused += c;
    if (auto p = ParseURL("http://h/%41" + ch); p && !p->RawPath.empty()) raw_path_kept += c;
    if (auto f = ParseURL("http://h/#%41" + ch); f && !f->RawFragment.empty())
      raw_fragment_kept += c;
  }
  EXPECT_EQ(path_escaped, " !\"#%'()*<>?[\\]^`{|}");
  EXPECT_EQ(fragment_escaped, " \"#%'<>[\\]^`{|}");
  EXPECT_EQ(host_escaped, " #%\\^`{|}");
  EXPECT_EQ(host_refused, " %:\\^`{|}");
  const std::string kept =
      "!$&'()*+,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]_abcdefghijklmnopqrstuvwxyz~";
  EXPECT_EQ(raw_path_kept, "!#" + kept.substr(1));
  EXPECT_EQ(raw_fragment_kept, kept);
}

// The password of each URL's user part is hidden, and a user part without one whole (a
// token alone); anything else is shown as written.
TEST(MaskPassword, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"nats://gw:s3cret@127.0.0.1:4222", "nats://gw:xxxxx@127.0.0.1:4222"},
      {"https://u:p%40ss@h/a?q=1", "https://u:xxxxx@h/a?q=1"},
      {"https://:pw@h", "https://:xxxxx@h"},
      {"https://u:@h", "https://u:xxxxx@h"},
      {"https://user@h/p", "https://xxxxx@h/p"},
      {"nats://TOKEN@host:4222", "nats://xxxxx@host:4222"},
      {"nats://@host:4222", "nats://@host:4222"},
      // Without a scheme, as a server list may name them.
      {"user:pass@host:4222", "user:xxxxx@host:4222"},
      {"TOKEN@host:4222", "xxxxx@host:4222"},
      {"u:p@h/x@y", "u:xxxxx@h/x@y"},
      {"nats://a:p1@h1/, user:pass@h2:4222,TOKEN@h3",
       "nats://a:xxxxx@h1/, user:xxxxx@h2:4222,xxxxx@h3"},
      {"nats://T1@h1,u:p@h2",
       "nats://xxxxx@h2"},  // one authority, whose first user part has no ":"
      {"-server=user:pass@h", "-server=user:xxxxx@h"},
      {"dial \"user:pass@h:4222\": refused", "dial \"user:xxxxx@h:4222\": refused"},
      {"https://h/p", "https://h/p"},
      {"127.0.0.1:4222", "127.0.0.1:4222"},
      {"", ""},
      {"http://h:x", "http://h:x"},  // no URL: unchanged
      // Every URL of a list, whatever the separator.
      {"nats://a:p1@h1,nats://b:p2@h2", "nats://a:xxxxx@h1,nats://b:xxxxx@h2"},
      {"nats://a:p1@h1:4222, nats://b:p2@h2:4222 tls://c:p3@h3",
       "nats://a:xxxxx@h1:4222, nats://b:xxxxx@h2:4222 tls://c:xxxxx@h3"},
      {"nats://h1,nats://u@h2,nats://b:p2@h2/x@y",
       "nats://h1,nats://xxxxx@h2,nats://b:xxxxx@h2/x@y"},
      {"nats://a:p1@h1,b:p2@h2", "nats://a:xxxxx@h2"},  // one authority: masked to its last @
      {"nats://a:p,1@h1,nats://b:p@2@h2", "nats://a:xxxxx@h1,nats://b:xxxxx@h2"},
      {"-server=nats://a:p1@h1", "-server=nats://a:xxxxx@h1"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPassword(c.in), c.want) << c.in;
}

TEST(NameOrNumber, UnknownValuesPrintAsDecimal) {
  EXPECT_EQ(NameOrNumber("SWITCH_ON", 1), "SWITCH_ON");
  EXPECT_EQ(NameOrNumber("", 7), "7");
  EXPECT_EQ(NameOrNumber("", -3), "-3");
}

TEST(Base64, DecodeTable) {
  struct Case {
    std::string_view in;
    std::string_view want;
    std::string_view err;
  };
  const Case cases[] = {
      {"", "", ""},
      {"QQ==", "A", ""},
      {"QUI=", "AB", ""},
      {"QUJD", "ABC", ""},
      {"QUJDRA==", "ABCD", ""},
      {"QU\nJD\r\n", "ABC", ""},
      {"QQ=\n=", "A", ""},
      {"AAEC/w==", std::string_view("\x00\x01\x02\xff", 4), ""},
      {"QQ", "", "illegal base64 data at input byte 0"},
      {"QUJDR", "", "illegal base64 data at input byte 4"},
      {"QQ=", "", "illegal base64 data at input byte 3"},
      {"Q===", "", "illegal base64 data at input byte 1"},
      {"=QQQ", "", "illegal base64 data at input byte 0"},
      {"QQ==QUJD", "", "illegal base64 data at input byte 4"},
      {"QUJ-", "", "illegal base64 data at input byte 3"},
      {"QU JD", "", "illegal base64 data at input byte 2"},
      {"QQ=x", "", "illegal base64 data at input byte 2"},
      {"QUJD_w==", "", "illegal base64 data at input byte 4"},
      // Left-over bits before the padding must be zero.
      {"QR==", "", "illegal base64 data at input byte 2"},
      {"QUJ=", "", "illegal base64 data at input byte 3"},
      {"AAEC/x==", "", "illegal base64 data at input byte 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto got = Base64Decode(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(Base64, EncodeRoundTrips) {
  for (std::string_view in : {"", "A", "AB", "ABC", "ABCD", "\xff\x00\x10"}) {
    auto enc = Base64Encode(in);
    EXPECT_EQ(enc.size() % 4, 0u);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, in);
  }
  EXPECT_EQ(Base64Encode("AB"), "QUI=");
  EXPECT_EQ(Base64Encode(std::string_view("\x00\x01\x02\xff", 4)), "AAEC/w==");
}

TEST(Uuid, ParseTable) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    std::string_view in;
    std::string_view err;
  };
  const Case cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", ""},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", ""},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", ""},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", ""},  // outer characters unchecked
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", ""},
      {"URN:UUID:6BA7B810-9dad-11d1-80b4-00c04fd430c8", ""},
      {"6ba7b8109dad11d180b400c04fd430c8", ""},
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", "invalid UUID length: 37"},
      {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", R"(invalid urn prefix: "urn:uuix:")"},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8-", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto got = ParseUuid(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(FormatUuid(*got), canonical);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(Uuid, PrefixErrorQuotesNonPrintingBytes) {
  auto got = ParseUuid("urn:uui\n:6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), R"(invalid urn prefix: "urn:uui\n:")");
}

}  // namespace
}  // namespace hubwarden
