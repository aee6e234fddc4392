// The BLE line protocol, the pipe and the worker with the co-processor played by a thread
// of the test: what each command line gets as its answer, the phone's requests, the end of
// a run and its restart, and the two tasks.
#include "drivers/ble/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/chan.h"
#include "base/io.h"
#include "drivers/ble/message.h"
#include "drivers/ble/pipe.h"
#include "support/assert_ok.h"
#include "support/service_conformance.h"
#include "util/log/logger.h"

namespace hubwarden::ble {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// ---- decoding ----

struct DecodeCase {
  const char* line;
  const char* error;  // "" for success; else the error text's beginning
};

// Which field must be present depends on the type: a response needs error and a phone request
// needs actionId, so {"type":2,"error":0} still fails for its actionId. An absent type reads as 0,
// which is why {} and null complain about error and not about type. A null error counts as absent.
TEST(BleDecode, MessagesAndTheirErrors) {
  const DecodeCase cases[] = {
      {R"({"type":0,"error":0})", ""},
      {R"({"type":0,"error":null})", "error field is missing"},
      {R"({"type":0})", "error field is missing"},
      {R"({})", "error field is missing"},
      {"null", "error field is missing"},
      {R"({"type":2,"actionId":1,"data":{"ssid":"x"}})", ""},
      {R"({"type":2,"actionId":0})", ""},
      {R"({"type":2})", "actionId field is missing"},
      {R"({"type":2,"error":0})", "actionId field is missing"},
      {R"({"type":1,"error":0})", "unsupported message type: 1"},
      {R"({"type":-3,"error":0})", "unsupported message type: -3"},
      {"hello", "unmarshal: "},
      {R"({"type":0,"error":0)", "unmarshal: "},
      {R"([{"type":0,"error":0}])", "unmarshal: cannot decode array into a message"},
      {R"({"type":"0","error":0})",
       "unmarshal: cannot decode string into the integer field \"type\""},
      {R"({"type":0.5,"error":0})", "unmarshal: cannot decode 0.5 into the integer field \"type\""},
      {R"({"type":0,"error":18446744073709551615})", "unmarshal: "},
      {R"({"type":2,"actionId":true})",
       "unmarshal: cannot decode bool into the integer field \"actionId\""},
  };
  for (const auto& c : cases) {
    // A new Message for each row, so that a field left by an earlier row cannot stand in for one
    // that this row lacks.
    Message m;
    Error err = DecodeLine(c.line, m);
    if (*c.error == 0) {
      EXPECT_OK(err) << c.line;
    } else {
      ASSERT_TRUE(err) << c.line;
      // rfind with position 0 is a test for the beginning of the text. Rows that expect just
      // "unmarshal: " leave the rest of the wording open.
      EXPECT_EQ(err.Message().rfind(c.error, 0), 0u) << c.line << ": " << err.Message();
    }
  }
  // A line nested thousands deep (its data is written out again, by recursion) is refused
  // when it is read.
  std::string deep =
      R"({"type":2,"actionId":1,"data":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  // The brackets balance, so depth is the one thing wrong with this line: the outer object is one
  // level and the data adds 20000 more, far past the limit of 64.
  Message m;
  Error err = DecodeLine(deep, m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unmarshal: JSON nested more than 64 levels");
}

// One Message is decoded into again and again, which also shows that DecodeLine clears what the
// line before it left: error 7 is gone once a request is read, and the "Home" data is gone once a
// line without data is read.
TEST(BleDecode, FieldsErrAndData) {
  Message m;
  ASSERT_OK(DecodeLine(R"({"type":0,"error":7,"extra":[1]})", m));
  EXPECT_EQ(m.Type, kResponse);
  EXPECT_EQ(m.Err().Message(), "error: 7");
  EXPECT_FALSE(m.Data);
  // GetAction has no value of its own for a message without an actionId: it returns
  // kNetworksRequest, as for a real networks request. Callers must look at Type first.
  EXPECT_EQ(m.GetAction(), kNetworksRequest);

  ASSERT_OK(
      DecodeLine(R"({"type":2,"actionId":1,"data":{"ssid":"Home","pass":"p w","mode":2}})", m));
  EXPECT_OK(m.Err());
  EXPECT_EQ(m.GetAction(), kLoginRequest);
  LoginRequest login;
  ASSERT_OK(m.UnmarshalData(login));
  EXPECT_EQ(login.SSID, "Home");
  EXPECT_EQ(login.Key, "p w");
  // Encryption still holds the phone's plain number here; EncryptionFor turns it into the driver's
  // value and refuses unknown ones.
  EXPECT_EQ(login.Encryption, 2);

  // Absent data leaves the target empty; data of the wrong shape fails.
  ASSERT_OK(DecodeLine(R"({"type":2,"actionId":1})", m));
  LoginRequest empty;
  EXPECT_OK(m.UnmarshalData(empty));
  EXPECT_EQ(empty.SSID, "");
  const char* bad[] = {R"({"type":2,"actionId":1,"data":{"ssid":5}})",
                       R"({"type":2,"actionId":1,"data":{"mode":"2"}})",
                       R"({"type":2,"actionId":1,"data":[1]})"};
  for (const char* line : bad) {
    // DecodeLine accepts these lines because it does not check the shape of data. The mismatch
    // shows when UnmarshalData knows the target type, so a caller has to check both errors.
    ASSERT_OK(DecodeLine(line, m)) << line;
    LoginRequest r;
    EXPECT_TRUE(m.UnmarshalData(r)) << line;
  }
  NetworksRequest networks;
  ASSERT_OK(DecodeLine(R"({"type":2,"actionId":0,"data":{"any":1}})", m));
  // A networks request takes nothing from its data, so unknown keys pass, yet the data must still
  // be an object: the string in the next line fails.
  EXPECT_OK(m.UnmarshalData(networks));
  ASSERT_OK(DecodeLine(R"({"type":2,"actionId":0,"data":"text"})", m));
  EXPECT_TRUE(m.UnmarshalData(networks));
}

// A byte source that hands out `text` in chunks of at most `chunk` bytes, then the end.
LineReader::Source Chunks(std::string text, size_t chunk) {
  // The lambda is not mutable, so the remaining text sits behind a shared pointer: it can be
  // shortened on each call, and copies of the source read on from the same position.
  auto rest = std::make_shared<std::string>(std::move(text));
  return [rest, chunk](std::span<char> buf) -> Result<size_t> {
    if (rest->empty()) return Fail(ErrEOF);
    // The smallest of three limits: the wished chunk, the room in the caller's buffer and what is
    // left. With a chunk of 7, a larger buffer and 3 bytes left, this gives 3.
    size_t n = std::min({chunk, buf.size(), rest->size()});
    std::copy_n(rest->data(), n, buf.data());
    rest->erase(0, n);
    return n;
  };
}

TEST(BleDecode, LinesFromTheConsole) {
  // Longer than the largest chunk below, so the second message takes more than one read at each
  // chunk size.
  std::string long_data(6000, 'a');
  std::string text =
      "\r\n  \r\n"
      R"(  {"type":0,"error":3}  )"
      "\r\n"
      R"({"type":2,"actionId":1,"data":{"ssid":")" +
      long_data +
      R"("}})"
      "\n"
      R"({"type":0,"error":0})";
  // Chunks of 1 and 7 bytes cut lines, and even "\r\n", at awkward places. With 4096 a read can
  // hold one whole line and the start of the next, so the reader must keep the surplus for the
  // following Decode.
  for (size_t chunk : {size_t(1), size_t(7), size_t(4096)}) {
    LineReader reader(Chunks(text, chunk));
    Message m;
    // The two blank lines at the front are skipped within this one call, and the spaces around the
    // object do no harm.
    ASSERT_OK(Decode(reader, m)) << chunk;
    EXPECT_EQ(m.Err().Message(), "error: 3");
    ASSERT_OK(Decode(reader, m)) << chunk;
    LoginRequest login;
    ASSERT_OK(m.UnmarshalData(login));
    EXPECT_EQ(login.SSID, long_data);
    // The last line has no end: the end of the data is a read failure.
    EXPECT_EQ(Decode(reader, m).Message(), "read bytes: EOF") << chunk;
  }
}

TEST(BleDecode, EncryptionsAndNetworkNames) {
  const std::pair<int64_t, driver::WiFiEncryption> modes[] = {
      {0, driver::kWiFiNone}, {1, driver::kWiFiWEP}, {2, driver::kWiFiWPA2PSK}};
  for (auto [mode, want] : modes) EXPECT_EQ(EncryptionFor(mode).value(), want) << mode;
  // One value below the known range, the first one above it and one further out: each is refused
  // by number, with no fallback to an open network.
  for (int64_t mode : {-1, 3, 5}) {
    EXPECT_EQ(EncryptionFor(mode).error().Message(),
              "unsupported wifi encryption: " + std::to_string(mode));
  }

  // The second value is the reason for refusal, empty when the name may be used. Spaces are looked
  // for first, so a name with both a space and quotes reports "spaces". Tab and newline count as
  // unsafe characters, not as spaces, and UTF-8 bytes outside ASCII are accepted.
  const std::pair<const char*, const char*> names[] = {
      {"Home", ""},
      {"Caf\xc3\xa9-5G_2.4", ""},
      {"a=b,c%d+e@f:g/h", ""},
      {"My Net", "spaces"},
      {"a;reboot", "unsafe characters"},
      {"$(reboot)", "unsafe characters"},
      {"`id`", "unsafe characters"},
      {"a|b", "unsafe characters"},
      {"a&b", "unsafe characters"},
      {"a>b", "unsafe characters"},
      {"it's", "unsafe characters"},
      {"say \"hi\"", "spaces"},
      {"back\\slash", "unsafe characters"},
      {"line\nbreak", "unsafe characters"},
      {"tab\tname", "unsafe characters"},
      {"bell\x07", "unsafe characters"},
      {"glob*", "unsafe characters"},
      {"#comment", "unsafe characters"},
  };
  for (auto [name, reason] : names) EXPECT_EQ(UnsafeNameReason(name), reason) << name;
  // The backslash is doubled as well, so that an escape such as \x0a in the output cannot be
  // confused with the same four characters in a real name.
  EXPECT_EQ(PrintableName("a\nb\\c\x7f"), "a\\x0ab\\\\c\\x7f");
}

// ---- the pipe ----

TEST(BlePipe, AWriteReturnsOnceEveryByteIsTaken) {
  Pipe pipe;
  // Set on the writer's thread and read on this one, hence atomic.
  std::atomic<bool> written{false};
  auto writer = std::async(std::launch::async, [&] {
    Error err = pipe.Write("hello world");
    written = true;
    return err;
  });
  std::string got;
  char buf[4];
  while (got.size() < 11) {
    // Checked before each read, at 0, 4 and 8 bytes taken, while part of the text is still in the
    // pipe. After the last read of 3 bytes the writer may finish at any moment, so a check there
    // would depend on timing.
    EXPECT_FALSE(written) << "after " << got.size() << " bytes";
    auto n = pipe.Read(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n);
    got.append(buf, *n);
  }
  // An Error converts to true when it holds a failure, so false means the write succeeded. The get
  // also waits for the writer's thread.
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(got, "hello world");
}

TEST(BlePipe, ClosingEitherEndFailsTheOther) {
  {
    Pipe pipe;
    auto writer = std::async(std::launch::async, [&] { return pipe.Write("never read"); });
    // The time-out is the wanted result: nobody reads, so the write must hang. Should the thread
    // start late, the outcome below is the same, because a write after the close fails with the
    // same error.
    EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
    pipe.CloseRead();
    EXPECT_TRUE(Is(writer.get(), ErrClosedPipe));
    EXPECT_TRUE(Is(pipe.Write("x"), ErrClosedPipe));
    char buf[4];
    // Reading from an end that was closed for reading is a misuse and gives ErrClosedPipe; ErrEOF
    // is kept for a writer that has finished.
    EXPECT_TRUE(Is(pipe.Read(std::span<char>(buf, 4)).error(), ErrClosedPipe));
  }
  {
    Pipe pipe;
    auto reader = std::async(std::launch::async, [&] {
      char buf[4];
      return pipe.Read(std::span<char>(buf, 4));
    });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    pipe.CloseWrite();
    // For the reader a closed write end is the ordinary end of the data, while a later write on it
    // is an error.
    EXPECT_TRUE(Is(reader.get().error(), ErrEOF));
    EXPECT_TRUE(Is(pipe.Write("x"), ErrClosedPipe));
  }
}

// ---- the worker with a console of the test ----

// The co-processor: records every command line and answers it through the worker's Write
// on a thread of its own (as the serial task would), unless held back.
class ThreadConsole final : public StringWriter {
 public:
  explicit ThreadConsole(Worker& worker) : worker_(worker) {
    // Started in the constructor's body, when all other members exist, because the loop uses the
    // channel and the mutex at once.
    thread_ = std::thread([this] {
      for (;;) {
        auto r = out_.Recv();
        if (r.status != Chan<std::string>::Status::kValue) return;
        // Called without the mutex: Write can block until the worker reads, and a console line
        // written meanwhile needs the mutex in WriteString.
        Error err = worker_.Write(*r.value);
        std::lock_guard lock(mu_);
        write_errors_.push_back(err);
      }
    });
  }
  ~ThreadConsole() override {
    // The close must come before the join, since it is what makes Recv return something other than
    // a value and so ends the loop.
    out_.Close();
    thread_.join();
  }
  Error WriteString(std::string_view text) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so a command whose write fails still appears in Lines().
    lines_.emplace_back(text);
    if (fail_writes) return Error("write: port closed");
    // Doubled braces are literal ones for fmt: with next_error_ 7 the answer is
    // {"type":0,"error":7}. The code serves one answer and then falls back to 0, so a test must
    // call NextError before the command it is meant for.
    std::string answer = fmt::format(R"({{"type":0,"error":{}}})"
                                     "\r\n",
                                     next_error_);
    next_error_ = 0;
    if (hold_) {
      kept_.push_back(answer);
    } else {
      // Queued for the other thread instead of written to the worker here, because this runs
      // inside the worker's own sending of a command and must not wait for its reader.
      out_.TrySend(answer);
    }
    return {};
  }
  // Console output that is not an answer (a request, a bad line).
  void Send(std::string text) { out_.TrySend(std::move(text)); }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    // Held answers leave in the order of their commands. The mutex stays locked meanwhile, so a
    // command written at the same time cannot get its answer in ahead of them.
    for (auto& a : kept_) out_.TrySend(a);
    kept_.clear();
  }
  void NextError(int code) {
    std::lock_guard lock(mu_);
    next_error_ = code;
  }
  std::vector<std::string> Lines() {
    // The list is returned as a copy, so the caller can look at it while the worker goes on adding
    // lines.
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until `n` lines were written.
  bool WaitLines(size_t n) {
    // Polls for up to 3000 times 10 ms, about 30 seconds, and returns as soon as there are n lines
    // or more. Callers that need an exact list compare Lines() afterwards.
    for (int i = 0; i < 3000; ++i) {
      if (Lines().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Tests switch this without taking the mutex, hence atomic.
  std::atomic<bool> fail_writes{false};

 private:
  Worker& worker_;
  Chan<std::string> out_{1024};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> kept_;
  std::vector<Error> write_errors_;
  bool hold_ = false;
  int next_error_ = 0;
  std::thread thread_;
};

class FakeWiFi final : public WiFi {
 public:
  Result<std::vector<std::string>> Scan(const Ctx&) override {
    std::lock_guard lock(mu);
    // A set scan error wins over the names, so a test can have both and switch by clearing the
    // error.
    if (scan_error) return Fail(scan_error);
    return names;
  }
  Error Connect(const Ctx&, std::string_view ssid, std::string_view key,
                driver::WiFiEncryption encryption) override {
    std::lock_guard lock(mu);
    // The attempt is recorded whatever its result, so failed logins count in connects too.
    connects.emplace_back(std::string(ssid), std::string(key), encryption);
    return connect_error;
  }
  std::mutex mu;
  std::vector<std::string> names;
  Error scan_error, connect_error;
  std::vector<std::tuple<std::string, std::string, driver::WiFiEncryption>> connects;
};

// The fixture builds the worker but does not run it: each case calls StartService itself, and so
// can rebuild with another time-out first or watch what happens without a run.
class BleWorker : public ::testing::Test {
 protected:
  void SetUp() override { Build(5s); }
  // A worker with this response time-out, its console and its service.
  void Build(std::chrono::nanoseconds timeout) {
    console_.reset();
    log_ = std::make_shared<log::MemoryWriter>();
    logger_ = log::NewLogfmt(log_);
    wifi_ = std::make_shared<FakeWiFi>();
    worker_ = std::make_shared<Worker>(logger_, wifi_, timeout);
    // The console and the worker need each other: the console is given the worker for its answers,
    // then SetWriter gives the worker its console. Commands before that call fail.
    console_ = std::make_shared<ThreadConsole>(*worker_);
    worker_->SetWriter(console_);
    service_ = std::make_shared<Service>(logger_, worker_);
  }
  void TearDown() override {
    (void)StopService();  // a case that cares checks the run's error itself
    console_.reset();
  }
  void StartService() {
    run_ = std::async(std::launch::async, [this] { return service_->Run(); });
  }
  Error StopService() {
    // The future is invalid when no run was started and also after a case has taken the result
    // with get, so TearDown can call this in either state.
    if (!run_.valid()) return {};
    EXPECT_TRUE(hubwarden::testing::StopUntilReturned(*service_, run_));
    return run_.get();
  }
  // Waits until the log holds `text` (`times` times).
  bool Logged(const std::string& text, size_t times = 1) {
    // The log is never emptied between steps, so an old line satisfies a later wait. Use a text
    // that belongs to the awaited step alone, or ask for a higher count.
    for (int i = 0; i < 3000; ++i) {
      std::string all = log_->Text();
      size_t found = 0;
      for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
        ++found;
      }
      if (found >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<log::MemoryWriter> log_;
  log::LoggerPtr logger_;
  std::shared_ptr<FakeWiFi> wifi_;
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<ThreadConsole> console_;
  std::shared_ptr<Service> service_;
  // Declared last and therefore destroyed first: the future of std::async waits for its thread on
  // destruction, and that thread uses the members above.
  std::future<Error> run_;
};

TEST_F(BleWorker, CommandsWithoutAWriterFail) {
  Worker bare(logger_, wifi_, 1s);
  EXPECT_EQ(bare.EnableAdvertising(Ctx::Background()).Message(), "ble: not initialized");
}

TEST_F(BleWorker, AdvertisingCommandsAndTheirAnswers) {
  StartService();
  EXPECT_OK(worker_->EnableAdvertising(Ctx::Background()));
  console_->NextError(7);
  // The code travels from the console's answer through the pipe to the run, which hands it to the
  // waiting command. Without StartService nobody would read it and the command would time out.
  EXPECT_EQ(worker_->DisableAdvertising(Ctx::Background()).Message(), "error: 7");
  EXPECT_THAT(console_->Lines(), ElementsAre("ble_advertise on", "ble_advertise off"));
  EXPECT_TRUE(Logged("ble: execute command, args=[ble_advertise on]"));
  EXPECT_TRUE(Logged("ble: enable advertising"));
  EXPECT_TRUE(Logged("ble: disable advertising"));

  console_->fail_writes = true;
  // A failed write is returned at once and as it is, with no wait for an answer. The login path
  // puts "execute command: " in front of the same error.
  EXPECT_EQ(worker_->EnableAdvertising(Ctx::Background()).Message(), "write: port closed");
}

TEST_F(BleWorker, ALateResponseAnswersTheNextCommand) {
  // A short time-out makes the first command give up quickly. It has to be set before
  // StartService, because Build replaces the worker and its service.
  Build(200ms);
  StartService();
  console_->Hold();
  console_->NextError(9);
  Error first = worker_->EnableAdvertising(Ctx::Background());
  EXPECT_TRUE(Is(first, kDeadlineExceeded)) << first.Message();
  // The first command's answer comes now; the second command's own answer stays back.
  console_->Release();
  console_->Hold();
  // Answers carry no id, so a response goes to whichever command is waiting: the 9 was meant for
  // "on" and is reported for "off".
  EXPECT_EQ(worker_->DisableAdvertising(Ctx::Background()).Message(), "error: 9");

  // A caller whose context has ended sends nothing and gets its context's error.
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  cancel();
  EXPECT_TRUE(Is(worker_->EnableAdvertising(ctx), kCanceled));
  EXPECT_THAT(console_->Lines(), ElementsAre("ble_advertise on", "ble_advertise off"));
}

TEST_F(BleWorker, NetworksRequestOffersOnlyNamesTheShellTakesAsOneWord) {
  wifi_->names = {"Home", "My Net", "a;reboot", "$(id)", "tab\tname", "Office"};
  StartService();
  console_->Send(R"({"type":2,"actionId":0,"data":{}})"
                 "\r\n");
  // Of the six names two are usable, Home and Office. With the closing status line that makes
  // three commands.
  ASSERT_TRUE(console_->WaitLines(3));
  EXPECT_THAT(console_->Lines(),
              ElementsAre("ble_set_wifi_networks Home", "ble_set_wifi_networks Office",
                          "ble_set_networks_scanning_status 2"));
  EXPECT_TRUE(Logged("ble: skip ssid with spaces, ssid=[My Net]"));
  EXPECT_TRUE(Logged("ble: skip ssid with unsafe characters, ssid=[a;reboot]"));
  // PrintableName turns the tab into \x09; the log may escape that backslash once more, so both
  // spellings are accepted.
  EXPECT_TRUE(Logged("ble: skip ssid with unsafe characters, ssid=[tab\\\\x09name]") ||
              Logged("ble: skip ssid with unsafe characters, ssid=[tab\\x09name]"));
  EXPECT_TRUE(Logged("ble: report wifi network, ssid=Home"));
  EXPECT_TRUE(Logged("ble: notify wifi scan complete"));
}

TEST_F(BleWorker, RequestFailuresAreLoggedAndTheRunGoesOn) {
  StartService();
  // A failing scan, a failing first report, a login the phone gave an unknown mode: each
  // is logged, sends nothing more, and the next request is still handled.
  wifi_->scan_error = Error("scan: busy");
  console_->Send(R"({"type":2,"actionId":0})"
                 "\r\n");
  // Waiting for each log line before the next request keeps one request in progress at a time, so
  // changing the fake's results cannot affect an earlier one.
  ASSERT_TRUE(Logged("ble: cannot handle request: scan: busy"));
  console_->Send(R"({"type":2,"actionId":1,"data":{"ssid":"Home","pass":"x","mode":5}})"
                 "\r\n");
  ASSERT_TRUE(Logged("ble: cannot handle request: unsupported wifi encryption: 5"));
  console_->Send(R"({"type":2,"actionId":1,"data":{"ssid":7}})"
                 "\r\n");
  ASSERT_TRUE(Logged("ble: cannot handle request: unmarshal login data: "));
  // Nothing is awaited for this unlisted action. The exact command list at the end shows that it
  // sent nothing, and the good request after it that the run survived.
  console_->Send(R"({"type":2,"actionId":9})"
                 "\r\n");
  {
    std::lock_guard lock(wifi_->mu);
    wifi_->scan_error = {};
    wifi_->names = {"Home"};
  }
  // The first report of the next scan is answered with error 4, so handling stops there: the list
  // below has the name but no scanning status.
  console_->NextError(4);
  console_->Send(R"({"type":2,"actionId":0})"
                 "\r\n");
  ASSERT_TRUE(Logged("ble: cannot handle request: error: 4"));
  EXPECT_THAT(console_->Lines(), ElementsAre("ble_set_wifi_networks Home"));
  // Mode and data are checked before the driver is called, so neither bad login reached Connect.
  EXPECT_TRUE(wifi_->connects.empty());
}

TEST_F(BleWorker, LoginConnectsAndReportsTheResult) {
  struct Case {
    int mode;
    driver::WiFiEncryption want;
    Error connect_error;
    const char* line;
  };
  // A failed connection is not a failed request: the phone is told with result 3 in place of 2,
  // and the run carries on.
  const Case cases[] = {
      {2, driver::kWiFiWPA2PSK, {}, "ble_notify_login_result 2"},
      {2, driver::kWiFiWPA2PSK, Error("ping: no answer"), "ble_notify_login_result 3"},
      {1, driver::kWiFiWEP, {}, "ble_notify_login_result 2"},
      {0, driver::kWiFiNone, {}, "ble_notify_login_result 2"},
  };
  StartService();
  size_t n = 0;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(wifi_->mu);
      wifi_->connect_error = c.connect_error;
    }
    // A space in the name is fine for a login, unlike in a networks report: the name goes to
    // Connect as an argument and is not put on a console command line.
    console_->Send(fmt::format(
        R"({{"type":2,"actionId":1,"data":{{"ssid":"Home Net","pass":"s3cret","mode":{}}}}})"
        "\r\n",
        c.mode));
    // Each login sends one line, and sends it after Connect has returned, so n lines mean that n
    // attempts are recorded.
    ASSERT_TRUE(console_->WaitLines(++n));
    EXPECT_EQ(console_->Lines().back(), c.line) << c.mode;
    std::lock_guard lock(wifi_->mu);
    ASSERT_EQ(wifi_->connects.size(), n);
    EXPECT_EQ(wifi_->connects.back(), std::make_tuple("Home Net", "s3cret", c.want));
  }
  // No case sends mode 3: the number logged is the converted driver value, not the phone's.
  EXPECT_TRUE(Logged("ble: invoke wifi connect, ssid=Home Net,encrypt=3"));
  EXPECT_TRUE(Logged("cannot connect to wifi Home Net: ping: no answer"));
  EXPECT_EQ(log_->Text().find("s3cret"), std::string::npos) << "the passphrase is logged";

  console_->fail_writes = true;
  console_->Send(R"({"type":2,"actionId":1,"data":{"ssid":"Home","mode":2}})"
                 "\r\n");
  EXPECT_TRUE(Logged("ble: cannot handle request: execute command: write: port closed"));
}

TEST_F(BleWorker, ABadLineEndsTheRunAndReleasesAWriteBlockedInThePipe) {
  StartService();
  ASSERT_OK(worker_->EnableAdvertising(Ctx::Background()));
  // One console chunk: a bad line, then more than the reader takes at once. The reader
  // stops at the bad line; the rest of the write must not wait for it for ever.
  std::string chunk = "login: \r\n" + std::string(6000, 'x');
  // The chunk is 6009 bytes and Write returns once all are taken, so it is still blocked when the
  // run ends. Closing the read end is what frees it.
  Error written = worker_->Write(chunk);
  EXPECT_TRUE(Is(written, ErrClosedPipe)) << written.Message();
  ASSERT_EQ(run_.wait_for(30s), std::future_status::ready);
  // Taking the result leaves run_ invalid, so the later StartService can assign a new run.
  Error ended = run_.get();
  EXPECT_EQ(ended.Message().rfind("unmarshal: ", 0), 0u) << ended.Message();
  EXPECT_TRUE(Logged("ble service, complete: unmarshal: "));

  // The restart as the supervisor does it: Stop, then Run on a fresh pipe. Console output
  // in between waits for the new pipe, for a while.
  service_->Stop();
  // The short wait makes the refusal quick to observe. The hour set after it is long enough that
  // the next write can end only through a new run.
  worker_->SetStoppedWait(50ms);
  EXPECT_TRUE(Is(worker_->Write("{}\n"), ErrStopped));
  worker_->SetStoppedWait(1h);
  auto between = std::async(std::launch::async, [this] {
    return worker_->Write(R"({"type":2,"actionId":5})"
                          "\n");
  });
  EXPECT_EQ(between.wait_for(100ms), std::future_status::timeout);
  StartService();
  // No error: the bytes waited for the new pipe and were read from it. Their unknown action adds
  // no command to the list below.
  EXPECT_FALSE(between.get());
  EXPECT_OK(worker_->EnableAdvertising(Ctx::Background()));
  EXPECT_THAT(console_->Lines(), ElementsAre("ble_advertise on", "ble_advertise on"));
}

TEST_F(BleWorker, AWriteWaitingForThePipeFailsAfterStop) {
  // No run yet: the console's output waits for the pipe.
  auto waiting = std::async(std::launch::async, [this] { return worker_->Write("{}\n"); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  service_->Stop();
  EXPECT_EQ(waiting.get().Message(), "ble stopped");
  // Without any run the wait is bounded.
  {
    Worker idle(logger_, wifi_, 1s);
    // With nothing to start or stop this worker, the 50 ms bound is the only thing that ends the
    // write.
    idle.SetStoppedWait(50ms);
    EXPECT_TRUE(Is(idle.Write("{}\n"), ErrStopped));
  }
  // ... and one that waits for a run gets it.
  Worker fresh(logger_, wifi_, 1s);
  auto later = std::async(std::launch::async, [&] {
    return fresh.Write(R"({"type":2,"actionId":7})"
                       "\n");
  });
  EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout);
  // No Service drives this worker, so the test calls Init and then Run itself.
  fresh.Init();
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  auto run = std::async(std::launch::async, [&] { return fresh.Run(ctx); });
  EXPECT_FALSE(later.get());
  // Cancelling the context ends Run, which returns the context's own error.
  cancel();
  EXPECT_TRUE(Is(run.get(), kCanceled));
}

TEST_F(BleWorker, ServiceConformance) {
  hubwarden::testing::ExpectServiceConformance([this] {
    auto worker = std::make_shared<Worker>(logger_, wifi_, 1s);
    return std::make_shared<Service>(logger_, worker);
  });
}

TEST_F(BleWorker, AutoStartSwitchesAdvertisingOnThenOff) {
  StartService();
  {
    // A duration of zero means that advertising stays on: Run enables it, skips the wait and the
    // disable, and returns.
    AutoStart on_only(logger_, worker_, 0s);
    EXPECT_OK(on_only.Run());
    EXPECT_TRUE(Logged("skip disable ble advertising"));
  }
  {
    AutoStart timed(logger_, worker_, 50ms);
    timed.WithContext(Ctx::Background());
    EXPECT_OK(timed.Run());
    EXPECT_TRUE(Logged("enable ble advertising, duration=50ms"));
    EXPECT_TRUE(Logged("disable ble advertising"));
  }
  EXPECT_THAT(console_->Lines(),
              ElementsAre("ble_advertise on", "ble_advertise on", "ble_advertise off"));

  // A stop during the wait ends the run; the context stays cancelled until a new one.
  AutoStart a(logger_, worker_, 1h);
  a.WithContext(Ctx::Background());
  auto run = std::async(std::launch::async, [&] { return a.Run(); });
  // The fourth line proves that the run is past its enable, so the Stop below falls into the
  // one-hour wait.
  ASSERT_TRUE(console_->WaitLines(4));
  EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout);
  a.Stop();
  EXPECT_TRUE(Is(run.get(), kCanceled));
  EXPECT_EQ(a.Run().Message(), "ble enable: context canceled");
  a.WithContext(Ctx::Background());
  console_->NextError(3);
  EXPECT_EQ(a.Run().Message(), "ble enable: error: 3");
  // Three lines from the first two instances, one from the interrupted run and one from the run
  // answered with error 3. The interrupted run sent no "off", and the run on the cancelled context
  // sent nothing.
  EXPECT_EQ(console_->Lines().size(), 5u);
}

}  // namespace
}  // namespace hubwarden::ble
