// DNS-SD: the packet parser and writer, the answers of the record set, the address
// parsing, and the responder in a network namespace found by python3-zeroconf and dig
// (nothing multicast leaves the test's namespaces).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "drivers/dnssd/message.h"
#include "drivers/dnssd/responder.h"
#include "drivers/dnssd/service.h"
#include "support/require.h"
#include "support/service_conformance.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/zipsim/netns_pair.h"

namespace hubwarden::dnssd {
namespace {

using hubwarden::testing::Proc;
using hubwarden::testing::RunProc;
using hubwarden::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One string for each label, without splitting at dots, so a label may hold spaces, colons or dots
// of its own.
Name N(std::initializer_list<const char*> labels) { return Name(labels.begin(), labels.end()); }

std::vector<uint8_t> Copy(const std::vector<uint8_t>& v) { return std::vector<uint8_t>(v); }

TEST(DnsMessage, WriteThenParse) {
  Writer w(0x1234, kFlagResponse);
  // Multicast DNS uses the top bit of the class field as a flag: in a question it asks for a
  // unicast reply, in a record it tells caches to flush.
  w.Add(Question{N({"_kdswgw", "_tcp", "local"}), kTypePTR, kClassIN | kUnicastReply});
  Record ptr;
  ptr.Name = N({"_kdswgw", "_tcp", "local"});
  ptr.Type = kTypePTR;
  ptr.Klass = kClassIN;
  ptr.TTL = 4500;
  ptr.Target = N({"Gateway 00:11", "_kdswgw", "_tcp", "local"});
  // Target is the readable name and RData its form on the wire, and both have to be set to match.
  // After parsing, Target is rebuilt from the bytes.
  ptr.RData = EncodeName(ptr.Target);
  w.AddAnswer(ptr);
  // Copied from the PTR record, so the TTL of 4500 carries over and is checked after the parse.
  Record srv = ptr;
  srv.Name = N({"Gateway 00:11", "_kdswgw", "_tcp", "local"});
  srv.Type = kTypeSRV;
  srv.Klass = kClassIN | kCacheFlush;
  srv.Target = N({"host", "local"});
  srv.RData = SRVData(8080, srv.Target);
  w.AddAdditional(srv);
  auto bytes = Copy(w.Bytes());
  auto m = ParseMessage(bytes.data(), bytes.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, 0x1234);
  EXPECT_EQ(m->Flags, kFlagResponse);
  ASSERT_EQ(m->Questions.size(), 1u);
  EXPECT_EQ(NameText(m->Questions[0].Name), "_kdswgw._tcp.local.");
  // The parser leaves the flag bit in Klass, so code that compares classes has to mask it first.
  EXPECT_EQ(m->Questions[0].Klass, kClassIN | kUnicastReply);
  ASSERT_EQ(m->Answers.size(), 1u);
  EXPECT_EQ(NameText(m->Answers[0].Target), "Gateway 00:11._kdswgw._tcp.local.");
  ASSERT_EQ(m->Additionals.size(), 1u);
  EXPECT_EQ(NameText(m->Additionals[0].Target), "host.local.");
  EXPECT_EQ(m->Additionals[0].TTL, 4500u);
  // DNS names compare without regard to ASCII case.
  EXPECT_TRUE(SameName(N({"_KDSWGW", "_TCP", "Local"}), m->Questions[0].Name));

  // Every prefix of the message is refused or read within its bounds.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
    EXPECT_FALSE(ParseMessage(cut.data(), cut.size())) << n;
  }
}

TEST(DnsMessage, CompressionAndMalformedNames) {
  // Header with one question and one answer whose name points at the question's.
  std::vector<uint8_t> base = {0,   0,   0,   0, 0, 1,  0, 1,   0, 0,   0,   0,   5,   'l',  'o',
                               'c', 'a', 'l', 0, 0, 12, 0, 1,   4, 'h', 'o', 's', 't', 0xC0, 12,
                               0,   1,   0,   1, 0, 0,  0, 120, 0, 4,   10,  0,   0,   1};
  // The header takes 12 bytes, so the question's name "local" starts at offset 12. The answer's
  // name is the label "host" followed by the pair 0xC0 12, a pointer to that offset, which gives
  // host.local.
  auto good = Copy(base);
  auto m = ParseMessage(good.data(), good.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(NameText(m->Answers[0].Name), "host.local.");
  EXPECT_EQ(m->Answers[0].RData, (std::vector<uint8_t>{10, 0, 0, 1}));

  // In the question cases the name starts at offset 12, so the pointer to 12 would loop and the
  // one to 14 leads forward. 0x41 has the top bits 01, neither a plain label nor a pointer. The
  // rdata case announces 9 bytes and holds 1.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"pointer to itself", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1}},
      {"pointer forward", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 14, 0, 0, 12, 0, 1}},
      {"label past the end", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'a', 'b', 0}},
      {"extended label type", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x41, 'a', 0, 0, 12, 0, 1}},
      {"too many questions", {0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}},
      {"rdata past the end",
       {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1}},
      {"short header", {0, 0, 0}},
  };
  for (const auto& c : bad) {
    auto bytes = Copy(c.bytes);
    EXPECT_FALSE(ParseMessage(bytes.data(), bytes.size())) << c.what;
  }
  // A name over 255 bytes.
  std::vector<uint8_t> longname = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Five labels of 60 bytes, each with its length byte, plus the closing zero make 306 bytes. Each
  // label is within the limit of 63, so only the total is wrong.
  for (int i = 0; i < 5; ++i) {
    longname.push_back(60);
    longname.insert(longname.end(), 60, 'x');
  }
  // The closing zero, type and class complete the question, so it cannot be refused for being cut
  // short.
  longname.insert(longname.end(), {0, 0, 12, 0, 1});
  EXPECT_FALSE(ParseMessage(longname.data(), longname.size()));
}

RecordSet Gateway() {
  ServiceEntry e;
  e.Instance = "Gateway 00:11:22:AA:BB:CC";
  e.Service = kServiceType;
  e.Host = "gw";
  e.Port = 8080;
  e.Text = {"API=v1"};
  // One address of 4 bytes and one of 16, which become the A and the AAAA record of gw.local in
  // the cases below.
  return RecordSet::Build(e, {{10, 0, 0, 2}, std::vector<uint8_t>(16, 0xfd)});
}

std::vector<std::string> Texts(const std::vector<Record>& rs) {
  std::vector<std::string> out;
  // The type is printed as its number: 1 is A, 12 PTR, 16 TXT, 28 AAAA and 33 SRV.
  for (const auto& r : rs) out.push_back(NameText(r.Name) + " " + std::to_string(r.Type));
  return out;
}

TEST(DnsRecords, AnswersByQuestion) {
  RecordSet s = Gateway();
  const std::string inst = "Gateway 00:11:22:AA:BB:CC._kdswgw._tcp.local.";
  // Additionals carry what the asker would need next: a PTR answer brings SRV, TXT and both
  // addresses, an SRV answer the addresses, a TXT answer nothing. A known name with a type it
  // lacks gets no answer, just like an unknown name. Order counts, since whole lists are compared.
  struct Case {
    Question q;
    std::vector<std::string> answers;
    std::vector<std::string> additionals;
  } cases[] = {
      {{N({"_kdswgw", "_tcp", "local"}), kTypePTR, kClassIN},
       {"_kdswgw._tcp.local. 12"},
       {inst + " 33", inst + " 16", "gw.local. 1", "gw.local. 28"}},
      {{N({"_services", "_dns-sd", "_udp", "local"}), kTypePTR, kClassIN},
       {"_services._dns-sd._udp.local. 12"},
       {}},
      {{N({"Gateway 00:11:22:aa:bb:cc", "_kdswgw", "_tcp", "local"}), kTypeSRV, kClassIN},
       {inst + " 33"},
       {"gw.local. 1", "gw.local. 28"}},
      {{N({"Gateway 00:11:22:AA:BB:CC", "_kdswgw", "_tcp", "local"}), kTypeTXT, kClassIN},
       {inst + " 16"},
       {}},
      {{N({"Gateway 00:11:22:AA:BB:CC", "_kdswgw", "_tcp", "local"}), kTypeANY, kClassIN},
       {inst + " 33", inst + " 16"},
       {"gw.local. 1", "gw.local. 28"}},
      {{N({"gw", "local"}), kTypeA, kClassIN}, {"gw.local. 1"}, {}},
      {{N({"gw", "local"}), kTypeAAAA, kClassIN}, {"gw.local. 28"}, {}},
      {{N({"_http", "_tcp", "local"}), kTypePTR, kClassIN}, {}, {}},
      {{N({"gw", "local"}), kTypeTXT, kClassIN}, {}, {}},
  };
  for (const auto& c : cases) {
    Message q;
    q.Questions = {c.q};
    std::vector<Record> answers, additionals;
    s.Answer(q, answers, additionals);
    // The SRV question spells the instance in lower case, yet the answer carries the name as it
    // was registered.
    EXPECT_EQ(Texts(answers), c.answers) << NameText(c.q.Name);
    EXPECT_EQ(Texts(additionals), c.additionals) << NameText(c.q.Name);
  }
  // The TXT record holds API=v1; the SRV record the port and host.
  EXPECT_EQ(s.TXT.RData, (std::vector<uint8_t>{6, 'A', 'P', 'I', '=', 'v', '1'}));
  // The short host "gw" is completed to gw.local inside the SRV data, matching the name of the
  // address records.
  EXPECT_EQ(s.SRV.RData, SRVData(8080, N({"gw", "local"})));
  // A known answer with enough lifetime left is not repeated.
  Message known;
  known.Questions = {{N({"_kdswgw", "_tcp", "local"}), kTypePTR, kClassIN}};
  // The set's own record is handed back with its full TTL, as a browser that has just heard it
  // would do.
  known.Answers = {s.PTR};
  std::vector<Record> answers, additionals;
  s.Answer(known, answers, additionals);
  EXPECT_TRUE(answers.empty());
}

TEST(DnssdService, ParsePort) {
  // The texts show which of two steps failed. ":" splits well into an empty host and an empty port
  // and fails in the conversion, while "gateway" fails in the split. An IPv6 host needs its
  // brackets, because otherwise its colons cannot be told from the one before the port.
  struct Case {
    const char* addr;
    int port;
    const char* err;
  } cases[] = {
      {":8080", 8080, ""},
      {"127.0.0.1:80", 80, ""},
      {"[::1]:443", 443, ""},
      {"gateway", 0, "split host/port: address gateway: missing port in address"},
      {"a:b:c", 0, "split host/port: address a:b:c: too many colons in address"},
      {"[::1", 0, "split host/port: address [::1: missing ']' in address"},
      {":http", 0, "convert port to int: strconv.Atoi: parsing \"http\": invalid syntax"},
      {":", 0, "convert port to int: strconv.Atoi: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = ParsePort(c.addr);
    // An empty text marks a row that must succeed; in the failing rows the port is not looked at.
    if (*c.err) {
      ASSERT_FALSE(got) << c.addr;
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got) << c.addr << ": " << got.error().Message();
      EXPECT_EQ(*got, c.port);
    }
  }
}

TEST(DnssdService, AddressWithoutPortFailsEveryStart) {
  // The constructor takes the bad address without complaint; the error comes from Run.
  Service s(log::Silent(), "Gateway", "00:11:22:aa:bb:cc", "gateway");
  // Run twice on one object, because a restart must report the same error again and not act on
  // something left by the first attempt.
  for (int start = 0; start < 2; ++start) {
    Error err = s.Run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "parse port: split host/port: address gateway: missing port in address");
  }
}

// Runs `f` on a thread inside namespace `ns` (threads it starts stay there).
void InNamespace(const zipsim::NetnsPair& pair, bool a, const std::function<void()>& f) {
  pair.RunIn(a, f);
}

TEST(DnssdNamespace, FoundByZeroconfAndDigThenWithdrawn) {
  HW_REQUIRE(geteuid() == 0, "needs root for network namespaces");
  HW_REQUIRE_PROGRAM("/usr/bin/python3");
  // Importing the module in a child process is the check itself: a status other than 0 means it
  // cannot be loaded.
  HW_REQUIRE(RunProc({"/usr/bin/python3", "-c", "import zeroconf"}).status == 0,
             "python3-zeroconf is missing (scripts/setup installs it)");
  HW_REQUIRE_PROGRAM("dig");
  zipsim::NetnsPair pair(71);
  HW_REQUIRE(pair.Ok(), pair.Reason());
  TempDir dir;
  const std::string seen = dir.File("seen");
  // The browser starts first and appends its events to the file that this test polls. Waiting for
  // "ready" makes sure it is listening before the service appears.
  Proc browser({"/usr/sbin/ip", "netns", "exec", pair.A(), "/usr/bin/python3",
                HW_SOURCE_DIR "/tests/drivers/dnssd/browse.py", seen, "60"});
  ASSERT_TRUE(
      TempDir::Eventually([&] { return TempDir::Read(seen).find("ready") != std::string::npos; }));

  auto service = std::make_shared<Service>(log::Silent(), "Gateway", "00:11:22:aa:bb:cc", ":8080");
  std::future<Error> run;
  std::thread runner([&] {
    // On Linux a network namespace belongs to a thread and new threads inherit it. Starting the
    // run from inside keeps the service in the namespace after the helper thread has ended.
    InNamespace(pair, false,
                [&] { run = std::async(std::launch::async, [&] { return service->Run(); }); });
  });
  // Joined before anything uses the future, which the helper thread assigns.
  runner.join();

  ASSERT_TRUE(TempDir::Eventually([&] {
    return TempDir::Read(seen).find("added") != std::string::npos;
  })) << TempDir::Read(seen);
  // The address was given in lower case and is published in upper case as part of the instance
  // name.
  EXPECT_THAT(TempDir::Read(seen),
              HasSubstr("added Gateway 00:11:22:AA:BB:CC._kdswgw._tcp.local. 8080 API=v1\n"));

  // A plain resolver asking the group from another port gets a unicast answer with its
  // id (the group needs a route in the namespace: its own link).
  ASSERT_TRUE(zipsim::Sh("ip -n " + pair.A() + " route add 224.0.0.0/4 dev " + pair.DevA()));
  auto legacy = RunProc({"/usr/sbin/ip", "netns", "exec", pair.A(), "/usr/bin/python3",
                         HW_SOURCE_DIR "/tests/drivers/dnssd/legacy_query.py"});
  // The reply repeats the query's id 4242, which a plain resolver needs to match an answer to its
  // question.
  EXPECT_THAT(legacy.out, HasSubstr("reply " + pair.Gw4() + " id=4242 an=1 ")) << legacy.err;
  // dig (BIND 9.18) connects its socket to the server it asks, so only an answer from
  // that address reaches it: asked at the group it never sees one (an answer cannot come
  // from a group address); asked at the gateway's port 5353 it reads the same answer.
  auto dig = RunProc({"/usr/sbin/ip", "netns", "exec", pair.A(), "dig", "-p", "5353",
                      "@" + pair.Gw4(), "_kdswgw._tcp.local", "PTR", "+time=3", "+tries=3"});
  EXPECT_THAT(dig.out, HasSubstr("ANSWER: 1")) << dig.out;
  EXPECT_THAT(dig.out, HasSubstr("00:11:22:AA:BB:CC._kdswgw._tcp.local.")) << dig.out;
  // The TTL is only 10 seconds here: a plain resolver does not hear later withdrawals, so it
  // should not keep the answer for long.
  EXPECT_THAT(dig.out, HasSubstr("_kdswgw._tcp.local.\t10\tIN\tPTR")) << dig.out;

  ASSERT_TRUE(hubwarden::testing::StopUntilReturned(*service, run));
  // A requested stop is a normal end, so Run returns no error.
  EXPECT_FALSE(run.get());
  // The browser is still running at this point, so it can report the withdrawal that follows the
  // stop.
  ASSERT_TRUE(TempDir::Eventually([&] {
    return TempDir::Read(seen).find("removed") != std::string::npos;
  })) << TempDir::Read(seen);
  EXPECT_THAT(TempDir::Read(seen),
              HasSubstr("removed Gateway 00:11:22:AA:BB:CC._kdswgw._tcp.local.\n"));
  browser.Signal(SIGTERM);
  (void)browser.Wait();
}

TEST(DnssdNamespace, Conformance) {
  HW_REQUIRE(geteuid() == 0, "needs root for network namespaces");
  zipsim::NetnsPair pair(72);
  HW_REQUIRE(pair.Ok(), pair.Reason());
  // The whole conformance check runs inside the namespace, so that the threads it starts for each
  // service inherit it.
  InNamespace(pair, false, [] {
    hubwarden::testing::ExpectServiceConformance([] {
      return std::make_shared<Service>(log::Silent(), "Gateway", "00:11:22:aa:bb:cc", ":8080");
    });
  });
}

}  // namespace
}  // namespace hubwarden::dnssd
