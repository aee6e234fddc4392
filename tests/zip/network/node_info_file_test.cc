// The node-information file on a bare network context: a save read by python3's json and
// one written by it loaded back, the load failures, a save that cannot be written, and the
// network-saving facility driven by injected ticks.
#include "zip/network/node_info_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zip/cc/interface_internal.h"
#include "zip/network/context.h"
#include "zip/network/machines.h"
#include "zip/node/node_tree.h"
#include "zip/platform/address_file.h"
#include "zip/platform/internal.h"
#include "zip/store/files.h"
#include "zip/support/op_slot.h"
#include "zip/zwif_cfg.h"

namespace hubwarden::zwave::lib {
namespace {

// Guards g_trace: the saving facility's thread may log through Trace while a test polls
// TraceCount.
std::mutex g_trace_mu;
std::vector<std::string> g_trace;
// The text is copied into the vector, so a message only has to stay valid for the length of the
// call.
void Trace(void* msg) {
  std::lock_guard l(g_trace_mu);
  g_trace.emplace_back(static_cast<const char*>(msg));
}
// Counts messages, not occurrences: a message holding the needle twice adds one. The match is by
// substring, so a short needle such as "Unknown" sums over several kinds of line.
int TraceCount(const std::string& needle) {
  std::lock_guard l(g_trace_mu);
  int n = 0;
  for (auto& t : g_trace) n += t.find(needle) != std::string::npos;
  return n;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a caller that
// needs to tell them apart must check the size or use Exists.
std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}
// The script goes to the shell inside single quotes, so it may use double quotes but no single
// quote. A failed assert or an uncaught exception makes python3 exit nonzero, which makes the
// result nonzero too.
int Py(const std::string& script) {
  const std::string cmd = "/usr/bin/python3 -c '" + script + "'";
  return system(cmd.c_str());
}

// Gives each test its own temporary folder and a network context with home id 0xFFFFFFFF. Tests
// that load usually build a second context with NewNet, so that a value found there can only have
// come from the file.
class NiFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hw_nifile_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    {
      // The trace is shared by the whole process. Without clearing it, the counts of one test
      // would include the messages of the tests before it.
      std::lock_guard l(g_trace_mu);
      g_trace.clear();
    }
    net_ = NewNet(0xFFFFFFFF);
    // Save and load are given the .dat path, and the JSON form lies beside it with the extension
    // .jsn. The tests pass name_ to the calls and look at json_ for the result.
    name_ = dir_ + "/nifFFFFFFFF.dat";
    json_ = dir_ + "/nifFFFFFFFF.jsn";
  }
  void TearDown() override {
    FreeNet(net_);
    system(("rm -rf " + dir_).c_str());
  }
  // Builds a context with just what the file code needs: a home id to compare, the controller as
  // node 1, and a zeroed association record for the load to fill. The caller releases it with
  // FreeNet.
  static _zwnet* NewNet(uint32_t home) {
    _zwnet* n = zwnet_ctx_alloc(Trace);
    {
      detail::MtxGuard lock(n->mtx);
      n->homeid = home;
      n->ctl.nodeid = 1;
    }
    n->agi_grp = static_cast<_zwnet::zwagi_grp*>(calloc(1, sizeof(_zwnet::zwagi_grp)));
    return n;
  }
  static void FreeNet(_zwnet* n) { zwnet_ctx_free(n); }
  // Node 2 with two end points and interfaces, node 300 plain; the controller with one class.
  void Fill(_zwnet* n) {
    // Fill takes the mutex itself, so it is called without the mutex held.
    detail::MtxGuard lock(n->mtx);
    // The controller gets an interface so that the file has one to offer. The round trip can then
    // show that a load leaves the controller's own list empty.
    zwif_add(&n->ctl.ep, zwif_create(0x5F, 1, 0));
    // Node 5, end point 2, and the flag that the end point id is valid.
    n->agi_grp->member = {5, 2, 1};
    _zwnode* a = zwnode_add(n, 2);
    a->vid = 0x0086;
    a->vtype = 0x0003;
    a->pid = 0x0060;
    a->listen = 1;
    a->wkup_intv = -1;
    a->category = 9;
    // The third value is the length of the id, which must match the three bytes that follow it.
    a->dev_id = {1, 2, 3, {0xDE, 0xAD, 0x01}};
    // The firmware versions sit at the end of the record, so the allocation adds four bytes for
    // the two of them.
    a->ext_ver = static_cast<ext_ver_t*>(malloc(sizeof(ext_ver_t) + 4));
    a->ext_ver->hw_ver = 4;
    a->ext_ver->fw_cnt = 2;
    a->ext_ver->fw_ver[0] = 0x0102;
    a->ext_ver->fw_ver[1] = 0x0A0B;
    a->s2_keys_valid = 1;
    a->s2_grnt_keys = 0x82;
    strcpy(a->s2_dsk, "12345-");
    a->zwsw_ver_cnt = 1;
    // The last value is the build number. 300 does not fit in one byte: cut to eight bits it would
    // come back as 44.
    a->zwsw_ver[0] = {1, 7, 12, 2, 300};
    a->ep.generic = 0x10;
    a->ep.specific = 0x01;
    a->ep.zwplus_info = {2, 5, 1, 0x0700, 0x0701};
    strcpy(a->ep.name, "Hall");
    zwif_add(&a->ep, zwif_create(0x25, 2, 0x01));
    zwif_add(&a->ep, zwif_create(0x86, 3, 0));
    _zwep* e1 = zwep_add(a, 1);
    e1->generic = 0x11;
    // The count says how many entries of aggr_members hold a value, so it has to agree with the
    // two set below.
    e1->aggr_ep_cnt = 2;
    e1->aggr_members[0] = 3;
    e1->aggr_members[1] = 4;
    zwif_add(e1, zwif_create(0x26, 4, 0));
    // Node 300 has an id above 255 and none of the optional data, so its object in the file lacks
    // entries such as s2_dsk and device_id_data.
    zwnode_add(n, 300)->wkup_intv = 3600;
  }
  // The names in the folder, sorted.
  std::vector<std::string> Names() const {
    // Lists whatever is in the folder, so a comparison with the one expected name also finds a
    // temporary file whose name the test does not know. Directory order is unspecified, hence the
    // sort.
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string dir_, name_, json_;
  _zwnet* net_ = nullptr;
};

// Python checks the saved document, changes two values, adds a copy of node 2 as node 9 and writes
// the whole document back in its own layout. The load then has to cope with text that the library
// did not format.
TEST_F(NiFile, SaveReadByPythonAndPythonWriteLoads) {
  Fill(net_);
  ASSERT_EQ(ps_ni_save(net_, name_.c_str()), 0);
  EXPECT_FALSE(Exists(json_ + ".tmp"));
  struct stat st;
  ASSERT_EQ(stat(json_.c_str(), &st), 0);
  // What another reader finds in it, and what it writes back.
  const std::string py =
      "import json;d=json.load(open(\"" + json_ +
      "\"));"
      "assert d[\"ver_major\"]==1 and d[\"ver_minor\"]==1;"
      "n=d[\"network\"];assert n[\"home_id\"]==4294967295,n;"
      "assert n[\"assc_node_id\"]==5 and n[\"assc_ep_id\"]==2;"
      "ids=[x[\"node_id\"] for x in d[\"node\"]];assert ids==[1,2,300],ids;"
      "a=d[\"node\"][1];assert a[\"device_id_data\"]==[222,173,1];"
      "assert a[\"firmware_versions\"]==[258,2571] and a[\"hardware_ver\"]==4;"
      "assert a[\"s2_granted_keys\"]==130 and a[\"s2_dsk\"]==\"12345-\";"
      "assert \"device_id_data\" not in d[\"node\"][2] and \"s2_dsk\" not in d[\"node\"][2];"
      "e=a[\"ep\"];assert [x[\"ep_id\"] for x in e]==[0,1];"
      "assert [i[\"cc\"] for i in e[0][\"intf\"]]==[37,134];"
      "assert e[0][\"ep_name\"]==\"Hall\" and \"ep_location\" not in e[0];"
      "assert e[1][\"aggregated_ep_members\"]==[3,4];"
      "a[\"vendor_id\"]=77;e[1][\"ep_location\"]=\"Loft\";"
      "d[\"node\"].append(dict(a,node_id=9));"
      "json.dump(d,open(\"" +
      json_ + "\",\"w\"))";
  // The script makes its edits before it copies node 2, so node 9 differs from node 2 in its id
  // alone. Nothing but the missing node in the network keeps it from being loaded.
  ASSERT_EQ(Py(py), 0);

  // A fresh network with nodes 2 and 300 (the gateway's list): node 9 is not created.
  _zwnet* back = NewNet(0xFFFFFFFF);
  {
    // The load fills nodes that the network already has, so they are added first. The lock's scope
    // ends before the load is called.
    detail::MtxGuard lock(back->mtx);
    zwnode_add(back, 2);
    zwnode_add(back, 300);
  }
  ASSERT_EQ(ps_ni_load(back, name_.c_str()), 0);
  {
    detail::MtxGuard lock(back->mtx);
    EXPECT_EQ(zwnode_find(&back->ctl, 9), nullptr);
    EXPECT_EQ(back->ctl.ep.intf, nullptr);  // the controller's interfaces are not read
    EXPECT_EQ(back->agi_grp->member.node_id, 5);
    // Set again because the file has an association end point id.
    EXPECT_EQ(back->agi_grp->member.ep_id_valid, 1);
    _zwnode* a = zwnode_find(&back->ctl, 2);
    ASSERT_NE(a, nullptr);
    // 77 is the value Python wrote, where Fill had 0x86. With the location "Loft" further down, it
    // proves that the edited document was read.
    EXPECT_EQ(a->vid, 77);
    EXPECT_EQ(a->pid, 0x60);
    EXPECT_EQ(a->category, 9);
    EXPECT_EQ(a->wkup_intv, -1);
    EXPECT_EQ(a->dev_id.len, 3);
    ASSERT_NE(a->ext_ver, nullptr);
    EXPECT_EQ(a->ext_ver->fw_ver[1], 0x0A0B);
    EXPECT_EQ(a->s2_keys_valid, 1);
    EXPECT_STREQ(a->s2_dsk, "12345-");
    EXPECT_EQ(a->zwsw_ver_cnt, 1);
    EXPECT_EQ(a->zwsw_ver[0].build, 300);
    EXPECT_EQ(a->ep.zwplus_info.usr_icon, 0x0701);
    EXPECT_STREQ(a->ep.name, "Hall");
    _zwif* sw = zwif_find_cls(a->ep.intf, 0x25);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->ver, 2);
    _zwep* e1 = zwep_find(&a->ep, 1);
    ASSERT_NE(e1, nullptr);
    EXPECT_STREQ(e1->loc, "Loft");
    EXPECT_EQ(e1->aggr_ep_cnt, 2);
    EXPECT_NE(zwif_find_cls(e1->intf, 0x26), nullptr);
    _zwnode* b = zwnode_find(&back->ctl, 300);
    EXPECT_EQ(b->wkup_intv, 3600);
    // Node 300's object has no security or firmware entries. Their absence is no error and leaves
    // the fields zero and null.
    EXPECT_EQ(b->s2_keys_valid, 0);
    EXPECT_EQ(b->ext_ver, nullptr);
  }
  FreeNet(back);
}

// Each case takes the saved document, breaks one thing in it with Python, and loads the result
// into a fresh network, so no case sees the damage or the nodes of another.
TEST_F(NiFile, LoadFailures) {
  Fill(net_);
  ASSERT_EQ(ps_ni_save(net_, name_.c_str()), 0);
  const std::string good = Slurp(json_);
  // A missing minor version is accepted while a missing major is not. In the out-of-range case the
  // minor 256 has a zero low byte, so a reader that narrowed it to eight bits before comparing
  // would take it for 0.
  struct Case {
    const char* name;
    std::string py;  // edits d, the document
    int want;
  } cases[] = {
      {"version 1.2", "d[\"ver_minor\"]=2", kZwErrVersion},
      {"version 1 without minor", "del d[\"ver_minor\"]", 0},
      {"version out of range", "d[\"ver_major\"]=2147483647;d[\"ver_minor\"]=256", kZwErrVersion},
      {"no version", "del d[\"ver_minor\"];del d[\"ver_major\"]", kZwErrVersion},
      {"another home id", "d[\"network\"][\"home_id\"]=1", kZwErrFileHomeId},
      {"no network", "del d[\"network\"]", kZwErrMissingEntry},
      {"no association node", "del d[\"network\"][\"assc_node_id\"]", kZwErrMissingEntry},
      {"no node array", "del d[\"node\"]", kZwErrMissingEntry},
      {"node without vendor", "del d[\"node\"][1][\"vendor_id\"]", kZwErrMissingEntry},
      {"node without end points", "del d[\"node\"][2][\"ep\"]", kZwErrMissingEntry},
      {"interface without version", "del d[\"node\"][1][\"ep\"][0][\"intf\"][0][\"cc_ver\"]",
       kZwErrMissingEntry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(json_, std::ios::binary | std::ios::trunc) << good; }
    // Asserting on the exit status makes sure that the edit was made. A snippet naming a key that
    // is not there would raise KeyError and leave the good document in place.
    ASSERT_EQ(Py("import json;d=json.load(open(\"" + json_ + "\"));" + c.py +
                 ";json.dump(d,open(\"" + json_ + "\",\"w\"))"),
              0);
    _zwnet* back = NewNet(0xFFFFFFFF);
    {
      detail::MtxGuard lock(back->mtx);
      // 11 differs from the 0x86 in the file, so finding it after the load means that the node was
      // not written to.
      zwnode_add(back, 2)->vid = 11;
      zwnode_add(back, 300);
    }
    EXPECT_EQ(ps_ni_load(back, name_.c_str()), c.want);
    // The nodes are compared only for a wrong home id, which has to be noticed before any node is
    // filled. For the other failures the test checks the result code alone.
    if (c.want == kZwErrFileHomeId) {
      detail::MtxGuard lock(back->mtx);
      EXPECT_EQ(zwnode_find(&back->ctl, 2)->vid, 11);  // nodes unchanged
      EXPECT_EQ(zwnode_find(&back->ctl, 2)->ep.intf, nullptr);
    }
    FreeNet(back);
  }
  // Not JSON at all (the binary form beside it is not read instead); no file.
  std::ofstream(json_, std::ios::binary | std::ios::trunc) << "{\"ver_major\":1,";
  // With both files present the damaged JSON decides the result: zwutl_ni_load turns to the binary
  // form only when there is no JSON file.
  std::ofstream(name_, std::ios::binary | std::ios::trunc) << "binary";
  EXPECT_EQ(zwutl_ni_load(net_, name_.c_str()), kZwErrParseFile);
  unlink(json_.c_str());
  // The .dat file is still there, yet the result is an open failure: ps_ni_load reads the JSON
  // form and nothing else.
  EXPECT_EQ(ps_ni_load(net_, name_.c_str()), kZwErrFileOpen);
}

// An interface object for a class the end point has already is skipped with its data.
TEST_F(NiFile, DuplicateInterfaceSkipped) {
  Fill(net_);
  ASSERT_EQ(ps_ni_save(net_, name_.c_str()), 0);
  // Appends a copy of the first interface with version 9, so class 0x25 appears as version 2, then
  // 0x86, then 0x25 again as version 9.
  ASSERT_EQ(Py("import json;d=json.load(open(\"" + json_ +
               "\"));i=d[\"node\"][1][\"ep\"][0][\"intf\"];"
               "i.append(dict(i[0],cc_ver=9));json.dump(d,open(\"" +
               json_ + "\",\"w\"))"),
            0);
  _zwnet* back = NewNet(0xFFFFFFFF);
  {
    detail::MtxGuard lock(back->mtx);
    zwnode_add(back, 2);
  }
  ASSERT_EQ(ps_ni_load(back, name_.c_str()), 0);
  {
    detail::MtxGuard lock(back->mtx);
    _zwnode* a = zwnode_find(&back->ctl, 2);
    int n = 0;
    // The next pointer has the type of the common list header, hence the cast back to the
    // interface.
    for (_zwif* i = a->ep.intf; i; i = reinterpret_cast<_zwif*>(i->obj.next)) n++;
    EXPECT_EQ(n, 2);
    // The first object wins: version 2 stays and the later 9 is dropped.
    EXPECT_EQ(zwif_find_cls(a->ep.intf, 0x25)->ver, 2);
  }
  FreeNet(back);
}

// A save that cannot be written (file size limit, in a child process) leaves the old file
// byte for byte and no temporary file.
TEST_F(NiFile, FailedWriteKeepsTheOldFile) {
  // Saved before Fill, so the old file describes little more than the controller.
  ASSERT_EQ(ps_ni_save(net_, name_.c_str()), 0);
  const std::string before = Slurp(json_);
  Fill(net_);  // the next document is much longer
  // A file size limit holds for a whole process, so it is set in a child. The child works on its
  // own copy of net_ but writes to the same folder as the parent.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ ends the process at the limit. With the signal ignored the write fails
    // with an error instead, which the save can report.
    signal(SIGXFSZ, SIG_IGN);
    // 64 bytes for both the soft and the hard limit, far less than the filled document needs.
    rlimit lim{64, 64};
    setrlimit(RLIMIT_FSIZE, &lim);
    // _exit skips the exit handlers and the flushing of stdio buffers inherited from the parent,
    // which would otherwise print test output twice. The outcome travels back as the exit status.
    _exit(ps_ni_save(net_, name_.c_str()) == kZwErrFileWrite ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // False if a signal killed the child, in which case the exit status read below would mean
  // nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Slurp(json_), before);
  EXPECT_EQ(Names(), std::vector<std::string>{"nifFFFFFFFF.jsn"});  // no temporary file left
}

// Saves of one file from several threads at once (the saving facility's thread and the
// direct save of a name change do this): every save succeeds, a reader always finds the
// file whole, and no temporary file stays behind.
TEST_F(NiFile, ConcurrentSavesStayWhole) {
  Fill(net_);
  ASSERT_EQ(ps_ni_save(net_, name_.c_str()), 0);
  // The tree does not change from here on, so each save produces this same text and a read that
  // differs from it caught a file in the middle of being written.
  const std::string whole = Slurp(json_);
  // Also rules out an empty string from a failed read, against which the later comparisons would
  // prove little.
  ASSERT_GT(whole.size(), 1000u);
  constexpr int kWriters = 4, kSaves = 50;
  // writing starts at the full number of writers, not at zero, so the reader cannot finish before
  // the first writer has started.
  std::atomic<int> failed{0}, writing{kWriters};
  std::atomic<long> reads{0}, partial{0};
  std::thread reader([&] {
    while (writing > 0) {
      // Opens the file anew on each pass. A moment without the file would read as empty and count
      // as partial, so a save has to replace the file in one step and not remove it first.
      std::ifstream f(json_, std::ios::binary);
      std::stringstream got;
      got << f.rdbuf();
      reads++;
      if (got.str() != whole) partial++;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&] {
      for (int i = 0; i < kSaves; i++)
        if (ps_ni_save(net_, name_.c_str()) != 0) failed++;
      // Reached after failed saves too, since those are only counted. The reader loops until this
      // comes down to zero.
      writing--;
    });
  }
  // The writers are joined first because the reader ends only once they have all counted
  // themselves out.
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
  // Without at least one read, a partial count of zero would say nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(Slurp(json_), whole);
  EXPECT_EQ(Names(), std::vector<std::string>{"nifFFFFFFFF.jsn"});
}

// The saving facility with injected ticks.
class SaveFacility : public NiFile {
 protected:
  // The facility is started last, when the network has its file name and the context points back
  // to the network, so its thread finds both in place.
  void SetUp() override {
    NiFile::SetUp();
    {
      detail::MtxGuard lock(net_->mtx);
      net_->node_info_file = strdup(name_.c_str());
    }
    net_->zwsave_ctx = static_cast<_zwsave_ctx*>(calloc(1, sizeof(_zwsave_ctx)));
    net_->zwsave_ctx->net = net_;
    ASSERT_EQ(zwsave_init(net_->zwsave_ctx), 0);
  }
  void TearDown() override {
    // Shut down before the base class frees the network, because the facility's context points
    // into it.
    zwsave_shutdown(net_->zwsave_ctx);
    NiFile::TearDown();
  }
  // Polls for up to 30 seconds, 3000 times 10 ms. n is the total since the start of the test, not
  // the number of new saves, and more than n also passes, so exact counts are checked separately.
  bool WaitSaves(int n) {
    for (int i = 0; i < 3000; i++) {
      if (TraceCount("Network info saved") >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until the facility has handled everything posted so far (a marker message).
  void Drain() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
  // Reads the operation slot under the mutex, since the facility's thread changes it as well.
  uint8_t Op() {
    detail::MtxGuard lock(net_->mtx);
    return CurrOp(net_);
  }
  void SetOp(uint8_t op) {
    detail::MtxGuard lock(net_->mtx);
    SetCurrOp(net_, op);
  }
};

TEST_F(SaveFacility, RequestsTicksAndRunningOperations) {
  // Two requests: two saves.
  zwsave_save(net_->zwsave_ctx);
  // Waiting here keeps the second request from arriving while the first is still pending, where
  // the two could be served by one save.
  ASSERT_TRUE(WaitSaves(1));
  zwsave_save(net_->zwsave_ctx);
  ASSERT_TRUE(WaitSaves(2));
  // The save took the slot for its own operation and has given it back.
  EXPECT_EQ(Op(), OP_NONE);
  EXPECT_TRUE(Exists(json_));

  // During another operation: nothing until a tick finds the network idle.
  SetOp(OP_ADD_NODE);
  zwsave_save(net_->zwsave_ctx);
  // The request alone and a tick on top of it both have to leave the running operation in peace.
  zwsave_tick(net_->zwsave_ctx);
  Drain();
  EXPECT_EQ(TraceCount("Network info saved"), 2);
  EXPECT_EQ(Op(), OP_ADD_NODE);
  SetOp(OP_NONE);
  // No new request is made here, so the third save can only come from the one remembered while the
  // slot was taken.
  zwsave_tick(net_->zwsave_ctx);
  ASSERT_TRUE(WaitSaves(3));
  // A tick without a request saves nothing.
  zwsave_tick(net_->zwsave_ctx);
  Drain();
  EXPECT_EQ(TraceCount("Network info saved"), 3);

  // Before the home id is known the request waits for a tick after it is.
  {
    detail::MtxGuard lock(net_->mtx);
    // Zero stands for a home id that is not known yet.
    net_->homeid = 0;
  }
  zwsave_save(net_->zwsave_ctx);
  Drain();
  EXPECT_EQ(TraceCount("Network info saved"), 3);
  {
    detail::MtxGuard lock(net_->mtx);
    net_->homeid = 0xFFFFFFFF;
  }
  // Setting the home id does not start the save by itself; the next tick finds the request that is
  // still waiting.
  zwsave_tick(net_->zwsave_ctx);
  ASSERT_TRUE(WaitSaves(4));
}

// A save that outlives the abort of its operation leaves the operation that started next.
TEST_F(SaveFacility, SaveOutlivingAnAbortKeepsTheNextOperation) {
  // The test holds the file's writer turn: the save waits for it.
  auto turn = std::make_unique<util_file_lock>(json_.c_str());
  zwsave_save(net_->zwsave_ctx);
  // Waits until the save has taken the slot. Only then is it a save under way, held up by the
  // lock, and not one that has yet to begin.
  for (int i = 0; i < 3000 && Op() != OP_SAVE_NW; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Op(), OP_SAVE_NW);
  // Overwrites OP_SAVE_NW while the save is still blocked, which is the state the save finds when
  // it goes on.
  SetOp(OP_ADD_NODE);  // the abort gave up waiting; an inclusion started
  // Gives up the writer turn, and the save can run to its end.
  turn.reset();
  // Either message shows that the save got past the lock. No earlier save in this test could have
  // logged one, so waiting for a sum above zero is enough.
  for (int i = 0;
       i < 3000 && TraceCount("Save node information file") + TraceCount("Network info saved") == 0;
       i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A save that cleared the slot without checking that it still held OP_SAVE_NW would leave
  // OP_NONE here and cut off the inclusion.
  EXPECT_EQ(Op(), OP_ADD_NODE);
}

// The older binary form, written with python3's struct and CRC: read when no JSON file
// exists, refused for another version, home id, marker or CRC.
TEST_F(NiFile, LegacyBinaryFile) {
  // A record is a 16-bit tag, a 16-bit length and the data, big-endian, with a zero byte added
  // after data of odd length that the length does not count. The network record has items of 6 and
  // 3 bytes: its length says 9 and 10 bytes follow. The CRC covers all that comes before it. The
  // flip is made after the CRC and hits byte 10, the first byte of the home id, turning 0xFF into
  // 0xFE.
  const std::string gen =
      "import struct,binascii,sys\n"
      "def rec(tag,data):\n"
      "  return struct.pack(\">HH\",tag,len(data))+data+(b\"\\0\" if len(data)%2 else b\"\")\n"
      "def item(t,v):\n"
      "  return bytes([t,len(v)])+v\n"
      "ver,home,mark,flip=int(sys.argv[2]),int(sys.argv[3],16),int(sys.argv[4],16),int(sys.argv[5])"
      "\n"
      "d=struct.pack(\">BBH\",mark,0xB3,ver)\n"
      "d+=rec(0xA704,item(0,struct.pack(\">I\",home))+item(1,b\"\\x07\"))\n"
      "d+=rec(0xA701,item(0,b\"\\x02\")+item(1,b\"\\x00\\x86\")+item(3,b\"\\x00\\x60\")+item(0x13,"
      "b\"\\x00\")+item(8,b\"\\x01\")"
      "+item(0x0D,b\"\\x02\")+item(0x0E,b\"\\xab\\xcd\")+item(0x23,struct.pack(\">i\",900)))\n"
      "d+=rec(0xA702,item(0,b\"\\x00\")+item(1,b\"\\x10\")+item(3,b\"Hall\\0\"))\n"
      "d+=rec(0xA703,item(0,b\"\\x00\\x25\")+item(1,b\"\\x02\")+item(2,b\"\\x01\")+item(5,"
      "b\"\\x01\\x02\\x03\"))\n"
      // Old layouts of the set-point block and the barrier cache: dropped, interfaces kept.
      "d+=rec(0xA703,item(0,b\"\\x00\\x43\")+item(1,b\"\\x02\")+item(2,b\"\\x00\")+item(3,"
      "b\"\\x01\")+item(4,b\"\\x03\")"
      "+item(5,b\"\\x01\\x02\\x0b\")+item(0x0E,b\"\\x01\")+item(0x0F,b\"\\x0a\")+item(0x12,bytes("
      "10)))\n"
      "d+=rec(0xA703,item(0,b\"\\x00\\x66\")+item(1,b\"\\x01\")+item(2,b\"\\x00\")+item(0x0E,"
      "b\"\\x01\")+item(0x0F,b\"\\x06\")"
      "+item(0x12,bytes(6)))\n"
      "d+=rec(0xA701,item(0,b\"\\x09\")+item(1,b\"\\x00\\x01\"))\n"
      "d+=rec(0xA702,item(0,b\"\\x00\")+item(1,b\"\\x11\"))\n"
      "d+=struct.pack(\">H\",binascii.crc_hqx(d,0x1D0F))\n"
      "if flip: d=d[:10]+bytes([d[10]^1])+d[11:]\n"
      "open(sys.argv[1],\"wb\").write(d)\n";
  { std::ofstream(dir_ + "/gen.py") << gen; }
  // ver, home, mark and flip go to the script in this order. The flipped byte changes the home id
  // but is expected to give kZwErrFile, not kZwErrFileHomeId, so the CRC has to be checked before
  // the home id is compared.
  struct Case {
    const char* name;
    int ver;
    const char* home;
    const char* mark;
    int flip;
    int want;
  } cases[] = {
      {"version 17", 17, "FFFFFFFF", "8A", 0, 0},
      {"version 11", 11, "FFFFFFFF", "8A", 0, 0},
      {"version 28", 28, "FFFFFFFF", "8A", 0, kZwErrVersion},
      {"another home id", 17, "00000001", "8A", 0, kZwErrFileHomeId},
      {"wrong marker", 17, "FFFFFFFF", "8B", 0, kZwErrFile},
      {"a flipped byte", 17, "FFFFFFFF", "8A", 1, kZwErrFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cmd = "/usr/bin/python3 " + dir_ + "/gen.py " + name_ + " " +
                            std::to_string(c.ver) + " " + c.home + " " + c.mark + " " +
                            std::to_string(c.flip);
    ASSERT_EQ(system(cmd.c_str()), 0);
    // The binary file is read only if there is no JSON file beside it.
    unlink(json_.c_str());
    _zwnet* back = NewNet(0xFFFFFFFF);
    {
      detail::MtxGuard lock(back->mtx);
      // A value that the file does not contain, to show below that a refused file left the node
      // alone.
      zwnode_add(back, 2)->vid = 11;
    }
    EXPECT_EQ(zwutl_ni_load(back, name_.c_str()), c.want);
    detail::MtxGuard lock(back->mtx);
    _zwnode* a = zwnode_find(&back->ctl, 2);
    if (c.want == 0) {
      EXPECT_EQ(back->agi_grp->member.node_id, 7);
      EXPECT_EQ(a->vid, 0x86);
      EXPECT_EQ(a->pid, 0x60);
      EXPECT_EQ(a->dev_id.len, 2);
      EXPECT_EQ(a->dev_id.dev_id[1], 0xCD);
      // The file carries the interval 900 for both versions. The load takes it from version 17 and
      // gives -1 for version 11.
      EXPECT_EQ(a->wkup_intv, c.ver < 17 ? -1 : 900);
      EXPECT_EQ(a->listen, 0);  // sleeping, not frequently listening
      // The file ends with an end point record of generic class 0x11 that belongs to node 9. Since
      // node 9 is not in the network, that record has to be dropped with it and not applied to
      // node 2.
      EXPECT_EQ(a->ep.generic, 0x10);
      EXPECT_STREQ(a->ep.name, "Hall");
      _zwif* i = zwif_find_cls(a->ep.intf, 0x25);
      ASSERT_NE(i, nullptr);
      EXPECT_EQ(i->ver, 2);
      EXPECT_EQ(i->data, nullptr);  // the writer's data layout is not taken over
      for (uint16_t cls : {0x43, 0x66}) {
        // This c is the interface and hides the test case of the same name inside the loop.
        _zwif* c = zwif_find_cls(a->ep.intf, cls);
        ASSERT_NE(c, nullptr) << cls;
        EXPECT_EQ(c->data, nullptr) << cls;
        EXPECT_EQ(c->cch_data, nullptr) << cls;
      }
      EXPECT_EQ(zwnode_find(&back->ctl, 9), nullptr);
    } else {
      EXPECT_EQ(a->vid, 11);
    }
    // The mutex lies inside the context, so it has to be released before FreeNet. Left to the end
    // of the scope, the guard would unlock memory already freed.
    lock.Unlock();
    FreeNet(back);
  }
}

// Record tags and item types the binary form does not know (a later writer's) are logged
// and skipped; what follows them in the file is still read.
TEST_F(NiFile, LegacyUnknownTagsAndSubTagsLogged) {
  // Most of the unknown items stand between known ones, so a reader that stopped at them would
  // miss values checked below, such as the association node 7. The unknown record repeats node 2
  // with vendor 0x99, which must not reach the node.
  const std::string gen =
      "import struct,binascii,sys\n"
      "def rec(tag,data):\n"
      "  return struct.pack(\">HH\",tag,len(data))+data+(b\"\\0\" if len(data)%2 else b\"\")\n"
      "def item(t,v):\n"
      "  return bytes([t,len(v)])+v\n"
      "d=struct.pack(\">BBH\",0x8A,0xB3,27)\n"
      "d+=rec(0xA704,item(0,struct.pack(\">I\",0xFFFFFFFF))+item(0x09,b\"\\x01\")+item(1,"
      "b\"\\x07\"))\n"
      "d+=rec(0xA7FF,item(0,b\"\\x02\")+item(1,b\"\\x00\\x99\"))\n"
      "d+=rec(0xA701,item(0,b\"\\x02\")+item(0x30,b\"\\xaa\\xbb\")+item(1,b\"\\x00\\x86\"))\n"
      "d+=rec(0xA702,item(0,b\"\\x00\")+item(0x40,b\"\\x01\")+item(1,b\"\\x10\"))\n"
      "d+=rec(0xA703,item(0,b\"\\x00\\x25\")+item(1,b\"\\x02\")+item(2,b\"\\x01\")+item(0x7F,"
      "b\"\\x00\")"
      "+item(0x12,bytes(4)))\n"
      "d+=rec(0xA701,item(0,b\"\\x02\")+item(3,b\"\\x00\\x60\"))\n"
      "d+=struct.pack(\">H\",binascii.crc_hqx(d,0x1D0F))\n"
      "open(sys.argv[1],\"wb\").write(d)\n";
  { std::ofstream(dir_ + "/gen_unknown.py") << gen; }
  ASSERT_EQ(system(("/usr/bin/python3 " + dir_ + "/gen_unknown.py " + name_).c_str()), 0);
  {
    detail::MtxGuard lock(net_->mtx);
    zwnode_add(net_, 2);
  }
  ASSERT_EQ(zwutl_ni_load(net_, name_.c_str()), 0);
  // The needles end with the line break so that they match up to the end of the message. The last
  // entry sums all "Unknown" lines: five, one for each planted tag or item, so no known item was
  // reported as unknown.
  struct Want {
    const char* line;
    int count;
  } wants[] = {
      {"Unknown tag:A7FF\n", 1},
      {"Unknown sub-tag:09\n", 1},  // network record
      {"Unknown sub-tag:30\n", 1},  // node
      {"Unknown sub-tag:40\n", 1},  // endpoint
      {"Unknown sub-tag:7F\n", 1},  // interface
      {"Unknown sub-tag:12\n", 0},  // a known report cache, dropped with its class's data
      {"Unknown", 5},
  };
  for (const Want& w : wants) EXPECT_EQ(TraceCount(w.line), w.count) << w.line;
  detail::MtxGuard lock(net_->mtx);
  EXPECT_EQ(net_->agi_grp->member.node_id, 7);
  _zwnode* a = zwnode_find(&net_->ctl, 2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->vid, 0x86);  // not the unknown record's
  // Comes from a second record for node 2 at the end of the file, after all the unknown ones, and
  // does not undo the vendor read from the first.
  EXPECT_EQ(a->pid, 0x60);
  EXPECT_EQ(a->ep.generic, 0x10);
  _zwif* sw = zwif_find_cls(a->ep.intf, 0x25);
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->cch_data, nullptr);
}

// Signed configuration values come back from the file as they were (-5 of a 2-byte parameter
// as -5, not as its two bytes), at every size down to its negative limit; python3's json
// reads them as the negative numbers; unsigned ones stay unsigned.
TEST_F(NiFile, SignedConfigurationValuesRoundTrip) {
  // Format 0 is signed and 1 unsigned. Some pairs share their bits: -5 in two bytes is 0xFFFB, the
  // same as the unsigned 65531, and 200 in one byte would read as -56 if taken as signed. Only the
  // format tells them apart.
  struct Param {
    uint8_t format, size;
    int32_t min, max, dflt;
  } const params[] = {
      {0, 1, -128, 127, -5}, {0, 2, -32768, 32767, -5}, {0, 4, INT32_MIN, INT32_MAX, -5},
      {0, 1, -5, -1, -2},    {1, 1, 0, 255, 200},       {1, 2, 0, 65535, 65531},
  };
  const uint16_t n = sizeof params / sizeof params[0];
  {
    detail::MtxGuard lock(net_->mtx);
    _zwnode* a = zwnode_add(net_, 2);
    _zwif* i = zwif_create(0x70, 4, 0);
    ASSERT_NE(i, nullptr);
    zwif_add(&a->ep, i);
    zwcfg_info_lst l{1, n, static_cast<zwcfg_param_ent*>(calloc(n, sizeof(zwcfg_param_ent)))};
    for (uint16_t k = 0; k < n; k++) {
      const Param& p = params[k];
      // Parameter numbers start at 1, so entry k has number k + 1. The two null pointers are the
      // name and the info text, which the file then leaves out.
      l.ent[k] = {nullptr, nullptr, static_cast<uint16_t>(k + 1), 0, 0, 0, p.format, p.size, p.min,
                  p.max,   p.dflt};
    }
    ASSERT_TRUE(zwif_data_set(i, &l, sizeof l, 1));
  }
  ASSERT_EQ(ps_ni_save(net_, name_.c_str()), 0);
  // The controller is the first node in the document, so node 2 is at index 1. Class 112 is 0x70
  // in decimal.
  const std::string py = "import json;d=json.load(open(\"" + json_ +
                         "\"));"
                         "i=[x for x in d[\"node\"][1][\"ep\"][0][\"intf\"] if x[\"cc\"]==112][0];"
                         "got=[(p[\"min_value\"],p[\"max_value\"],p[\"default_value\"]) for p in "
                         "i[\"config_param_info\"]];"
                         "want=[(-128,127,-5),(-32768,32767,-5),(-2147483648,2147483647,-5),(-5,-1,"
                         "-2),(0,255,200),(0,65535,65531)];"
                         "assert got==want,got";
  ASSERT_EQ(Py(py), 0);
  _zwnet* back = NewNet(0xFFFFFFFF);
  {
    detail::MtxGuard lock(back->mtx);
    zwnode_add(back, 2);
  }
  ASSERT_EQ(zwutl_ni_load(back, name_.c_str()), 0);
  {
    detail::MtxGuard lock(back->mtx);
    // Node 2, end point 0, class 0x70.
    _zwif* i = zwif_get_by_id(back, 2, 0, 0x70);
    ASSERT_NE(i, nullptr);
    ASSERT_NE(i->data, nullptr);
    const auto* l = static_cast<const zwcfg_info_lst*>(i->data);
    ASSERT_EQ(l->cnt, n);
    for (uint16_t k = 0; k < n; k++) {
      SCOPED_TRACE(k + 1);
      EXPECT_EQ(l->ent[k].format, params[k].format);
      EXPECT_EQ(l->ent[k].size, params[k].size);
      EXPECT_EQ(l->ent[k].min, params[k].min);
      EXPECT_EQ(l->ent[k].max, params[k].max);
      EXPECT_EQ(l->ent[k].dflt, params[k].dflt);
    }
  }
  FreeNet(back);
}

// The class data of User Code, Configuration and Group Information in the older binary form
// (python3 struct, the writer's little-endian records), by file version, and the same tree
// written by python3's json. Meter, Notification and Door Lock data of the older form are
// dropped; their interfaces stay.
constexpr char kNiClsGen[] = R"PY(
import binascii, json, struct, sys
out, ver, form = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def rec(tag, data):
    return struct.pack(">HH", tag, len(data)) + data + (b"\0" if len(data) % 2 else b"")
def item(t, v):
    if len(v) > 0x7F:
        return bytes([t, 0x80]) + struct.pack(">H", len(v)) + v
    return bytes([t, len(v)]) + v
def intf(cls, ver, *items):
    return rec(0xA703, item(0, struct.pack(">H", cls)) + item(1, bytes([ver])) + item(2, b"\0") + b"".join(items))
INFO = "a" + "\u00e9" * 600
def param(num, ro, fmt, size, lo, hi, dflt):
    return item(0x13, struct.pack("<IIHBBBBBBiii", 0x11111111, 0x22222222, num, 0, ro, 0, fmt, size, 0, lo, hi, dflt))
if form == "bin":
    d = struct.pack(">BBH", 0x8A, 0xB3, ver)
    d += rec(0xA704, item(0, struct.pack(">I", 0xFFFFFFFF)) + item(1, b"\x05"))
    d += rec(0xA701, item(0, b"\x02") + item(1, b"\x00\x86"))
    d += rec(0xA702, item(0, b"\x00") + item(1, b"\x40"))
    # User Code: the number of users, one byte (the form below 27).
    d += intf(0x63, 2, item(3, b"\x01"), item(4, b"\x01"), item(5, b"\x07"))
    # Configuration: the list head, two entries with texts, a third beyond the count.
    d += intf(0x70, 4, item(3, b"\x01"), item(4, b"\x08"), item(5, struct.pack("<BBHI", 1, 0, 2, 0xDEADBEEF)),
              param(3, 1, 0, 2, -5, 1000, 20), item(0x14, b"Volume\0"), item(0x15, INFO.encode() + b"\0"),
              param(7, 0, 1, 1, 0, 255, 255), item(0x14, b"Mode\0"), param(9, 0, 1, 1, 0, 1, 0))
    # Group information: two groups; a current group beyond the count takes nothing.
    d += intf(0x59, 3, item(6, struct.pack(">H", 2)), item(7, b"\x01"),
              item(8, b"\x01"), item(9, b"\x01"), item(0x0A, struct.pack(">H", 1)), item(0x0C, b"Lifeline\0"),
              item(0x0D, struct.pack("<HBB", 0x71, 5, 0)),
              item(8, b"\x02"), item(9, b"\x02"), item(0x0A, struct.pack(">H", 0x2001)), item(0x0B, struct.pack(">H", 5)),
              item(0x0C, b"Switch\0"), item(0x0D, struct.pack("<HBBHBB", 0x25, 1, 0, 0x26, 1, 0)),
              item(8, b"\x03"), item(9, b"\x01"))
    # Older layouts left open: dropped, interfaces kept.
    d += intf(0x32, 4, item(3, b"\x01"), item(4, b"\x03"), item(5, b"\x01\x02\x03"), item(0x0E, b"\x01"),
              item(0x0F, b"\x08"), item(0x12, bytes(8)))
    d += intf(0x71, 8, item(3, b"\x01"), item(4, b"\x0c"), item(5, bytes(12)))
    d += intf(0x62, 4, item(0x0E, b"\x01"), item(0x0F, b"\x20"), item(0x12, bytes(32)))
    d += rec(0xA702, item(0, b"\x01") + item(1, b"\x41"))
    # User Code: the whole record (the form from 27), Configuration with a 4-byte item.
    d += intf(0x63, 2, item(3, b"\x01"), item(4, b"\x1c"),
              item(5, struct.pack("<HHBBB", 300, 0x05, 2, 1, 2) + bytes([0, 1] + [0] * 8) + bytes([1] + [0] * 9) + b"#*"))
    d += intf(0x70, 4, item(3, b"\x01"), item(4, b"\x04"), item(5, b"\x01\x00\x02\x00"))
    d += struct.pack(">H", binascii.crc_hqx(d, 0x1D0F))
    open(out, "wb").write(d)
else:
    def i(cls, ver, **kw):
        return dict(cc=cls, cc_ver=ver, cc_propty=0, **kw)
    node = dict(node_id=2, vendor_id=0x86, vendor_product_type=0, product_id=0, endpoint_count=1,
                aggregated_ep_count=0, node_property=0, sleep_capability=0, always_listening=1,
                zwave_lib_type=0, zwave_protocol_ver=0, application_ver=0, multi_cmd_support=0,
                listening_sleeping_slave=0, device_category=0, basic_device_class=0, wakeup_interval=-1)
    p = [dict(name="Volume", info=INFO, param_number=3, advanced=0, read_only=1, trigger_change=0, format=0,
              size=2, min_value=-5, max_value=1000, default_value=20),
         dict(name="Mode", param_number=7, advanced=0, read_only=0, trigger_change=0, format=1, size=1,
              min_value=0, max_value=255, default_value=255)]
    g = [dict(group_id=1, group_profile=1, group_name="Lifeline", cmd_list=[{"class": 0x71, "cmd": 5}]),
         dict(group_id=2, group_profile=0x2001, group_name="Switch",
              cmd_list=[{"class": 0x25, "cmd": 1}, {"class": 0x26, "cmd": 1}])]
    node["ep"] = [
        dict(ep_id=0, generic_dev_class=0x40, specific_dev_class=0, intf=[
            i(0x63, 2), i(0x70, 4, config_param_capabilities=1, config_param_info=p),
            i(0x59, 3, assoc_grp_info_dynamic=1, assoc_grp_info=g), i(0x32, 4), i(0x71, 8), i(0x62, 4)]),
        dict(ep_id=1, generic_dev_class=0x41, specific_dev_class=0, intf=[
            i(0x63, 2, max_user=300, cap_bitmask=5, supp_status=[0, 1], supp_keypad_mode=[1],
              supp_ascii_key=[35, 42]),
            i(0x70, 4)])]
    json.dump(dict(ver_major=1, ver_minor=1, network=dict(home_id=0xFFFFFFFF, assc_node_id=5), node=[node]),
              open(out, "w"))
)PY";

// What the fixture's tree holds after a load of file version `ver` (27 for the json form,
// which carries no event codes).
void NiClsCheck(_zwnet* n, int ver, bool json) {
  // A failed ASSERT here returns from this function only, so the calling test still goes on to
  // free the network.
  detail::MtxGuard lock(n->mtx);
  _zwnode* a = zwnode_find(&n->ctl, 2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(n->agi_grp->member.node_id, 5);
  _zwep* e1 = zwep_find(&a->ep, 1);
  ASSERT_NE(e1, nullptr);
  // End point 0 carries the one-byte user count used below version 27 and end point 1 the whole
  // record used from 27. A load takes the form that fits the file's version and leaves the other
  // interface without data: 7 and none for version 26, none and 300 for 27. In the JSON form the
  // first has no max_user and ends up the same as in 27.
  struct Users {
    _zwif* i;
    uint16_t users;  // 0: no data
  } users[] = {{zwif_find_cls(a->ep.intf, 0x63), static_cast<uint16_t>(ver < 27 ? 7 : 0)},
               {zwif_find_cls(e1->intf, 0x63), static_cast<uint16_t>(ver < 27 ? 0 : 300)}};
  for (const Users& u : users) {
    ASSERT_NE(u.i, nullptr);
    if (!u.users) {
      EXPECT_EQ(u.i->data, nullptr);
      continue;
    }
    ASSERT_NE(u.i->data, nullptr);
    EXPECT_EQ(*static_cast<const uint16_t*>(u.i->data), u.users);
    // The data is a 16-bit number of users followed directly by the capability record, hence the
    // offset of two bytes.
    const auto* cap =
        reinterpret_cast<const zwusrcod_cap_t*>(static_cast<const uint8_t*>(u.i->data) + 2);
    if (u.users == 300) {
      EXPECT_EQ(cap->flags, 0x05);
      ASSERT_EQ(cap->sts_cnt, 2);
      EXPECT_EQ(cap->sts[1], 1);
      EXPECT_EQ(cap->kp_cnt, 1);
      ASSERT_EQ(cap->key_cnt, 2);
      // The keys are "#*" in the binary form and 35 and 42 in JSON, the same two characters.
      EXPECT_EQ(cap->keys[1], '*');
    } else {
      // The older form has nothing but the number of users, so the capability lists are empty.
      EXPECT_EQ(cap->sts_cnt, 0);
    }
  }
  _zwif* c = zwif_find_cls(a->ep.intf, 0x70);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->data, nullptr);
  const auto* l = static_cast<const zwcfg_info_lst*>(c->data);
  EXPECT_EQ(l->flags, 1);
  // The binary file holds a third entry, parameter 9, but its list head says two, and the entry
  // beyond the count is dropped.
  ASSERT_EQ(l->cnt, 2);
  const zwcfg_param_ent& p0 = l->ent[0];
  EXPECT_EQ(p0.param_num, 3);
  EXPECT_EQ(p0.read_only, 1);
  EXPECT_EQ(p0.size, 2);
  // The mask compares the low two bytes only, so -5 and 65531 would both pass.
  EXPECT_EQ(p0.min & 0xFFFF, 0xFFFB);  // -5 in two bytes
  EXPECT_EQ(p0.max, 1000);
  EXPECT_EQ(p0.dflt, 20);
  EXPECT_STREQ(p0.name, "Volume");
  ASSERT_NE(p0.info, nullptr);
  // The text is one "a" and 600 characters of two bytes each, 1201 bytes in all. 1 + 2 * 511 is
  // 1023, and one more character would make 1025, so the cut falls before it and does not split
  // it.
  EXPECT_EQ(strlen(p0.info), 1023u);  // whole characters within 1024 bytes
  const zwcfg_param_ent& p1 = l->ent[1];
  EXPECT_EQ(p1.param_num, 7);
  EXPECT_EQ(p1.format, 1);
  EXPECT_EQ(p1.dflt, 255);
  EXPECT_STREQ(p1.name, "Mode");
  // The second parameter has a name and no info text. In the binary form its entry starts with
  // nonzero words, and null here shows that none of them was taken for a pointer.
  EXPECT_EQ(p1.info, nullptr);
  _zwif* c1 = zwif_find_cls(e1->intf, 0x70);
  ASSERT_NE(c1, nullptr);
  // End point 1 offers no usable list: the binary form has an item of only four bytes and the JSON
  // form has no parameters.
  EXPECT_EQ(c1->data, nullptr);
  _zwif* g = zwif_find_cls(a->ep.intf, 0x59);
  ASSERT_NE(g, nullptr);
  // The group table hangs on tmp_data, unlike the class data checked above.
  const auto* t = static_cast<const zwagi_tmp_t*>(g->tmp_data);
  if (ver < 17) {
    EXPECT_EQ(t, nullptr);  // the table came with version 17
  } else {
    ASSERT_NE(t, nullptr);
    // The binary file also selects a group 3 and gives it a profile. With a count of two there is
    // no place for it, and nothing may be written past the table.
    ASSERT_EQ(t->cnt, 2);
    EXPECT_EQ(t->rec_cnt, 2);
    EXPECT_EQ(t->dynamic, 1);
    const auto* g1 = static_cast<const zwagi_grp_t*>(t->ptr[0]);
    const auto* g2 = static_cast<const zwagi_grp_t*>(t->ptr[1]);
    ASSERT_NE(g1, nullptr);
    ASSERT_NE(g2, nullptr);
    EXPECT_EQ(g1->grp_id, 1);
    EXPECT_STREQ(g1->name, "Lifeline");
    ASSERT_EQ(g1->cmd_cnt, 1);
    EXPECT_EQ(g1->cmd_lst[0].cls, 0x71);
    EXPECT_EQ(g1->cmd_lst[0].cmd, 5);
    EXPECT_EQ(g2->profile, 0x2001);
    if (!json) {
      EXPECT_EQ(g2->evt_code, 5);
    }
    EXPECT_STREQ(g2->name, "Switch");
    // The binary item has four bytes for each command, so its eight bytes make two.
    ASSERT_EQ(g2->cmd_cnt, 2);
    EXPECT_EQ(g2->cmd_lst[1].cls, 0x26);
  }
  for (uint16_t cls : {0x32, 0x71, 0x62}) {
    _zwif* k = zwif_find_cls(a->ep.intf, cls);
    ASSERT_NE(k, nullptr) << cls;
    EXPECT_EQ(k->data, nullptr) << cls;
    EXPECT_EQ(k->cch_data, nullptr) << cls;
  }
}

TEST_F(NiFile, LegacyClassDataAndTheSameTreeFromJson) {
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before python3 runs it.
  std::ofstream(dir_ + "/gen_cls.py") << kNiClsGen;
  // The versions lie on both sides of the two changes in the format: 16 is the last without the
  // group table, and 26 the last with the one-byte user count.
  struct Case {
    const char* form;
    int ver;
  } cases[] = {{"bin", 16}, {"bin", 26}, {"bin", 27}, {"json", 27}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.form) + " " + std::to_string(c.ver));
    // Both files go, because a JSON file left over would be read in place of the binary one and
    // answer for the wrong case.
    unlink(json_.c_str());
    unlink(name_.c_str());
    const bool json = std::string(c.form) == "json";
    // The script writes to the path of its own form, while the load below is given name_ in both
    // and finds the right file itself.
    const std::string cmd = "/usr/bin/python3 " + dir_ + "/gen_cls.py " + (json ? json_ : name_) +
                            " " + std::to_string(c.ver) + " " + c.form;
    ASSERT_EQ(system(cmd.c_str()), 0);
    _zwnet* back = NewNet(0xFFFFFFFF);
    {
      detail::MtxGuard lock(back->mtx);
      zwnode_add(back, 2);
    }
    EXPECT_EQ(zwutl_ni_load(back, name_.c_str()), 0);
    NiClsCheck(back, c.ver, json);
    FreeNet(back);
  }
}

// First the names of the files, then a round trip through both kinds, then damaged copies of one
// of them.
TEST_F(NiFile, PreferenceFiles) {
  char* name = nullptr;
  // The last argument picks the kind of name. With 0 it is the given prefix and the home id, and
  // the 5 is not used; with 1 it is "cli", the home id and the 5, and the prefix is not used. The
  // caller frees the result.
  ASSERT_EQ(zwutl_file_name_get("net", "/d/", 0xAB, 5, &name, 0), 0);
  EXPECT_STREQ(name, "/d/net000000AB.dat");
  free(name);
  ASSERT_EQ(zwutl_file_name_get("net", "/d/", 0xAB, 5, &name, 1), 0);
  EXPECT_STREQ(name, "/d/cli000000AB_00000005.dat");
  free(name);
  // Without a folder the result is the bare file name.
  ASSERT_EQ(zwutl_file_name_get("nif", nullptr, 0xC0FFEE01, 0, &name, 0), 0);
  EXPECT_STREQ(name, "nifC0FFEE01.dat");
  free(name);

  net_->pref_dir = strdup((dir_ + "/").c_str());
  const uint8_t bytes[] = {1, 2, 3, 250};
  // Four bytes go to the file for id 5 and two to the one for the network, so the lengths read
  // back show that the two files are kept apart.
  ASSERT_EQ(zwutl_pref_set(net_, bytes, sizeof bytes, 5, 1), 0);
  ASSERT_EQ(zwutl_pref_set(net_, bytes, 2, 0, 0), 0);
  uint8_t* got = nullptr;
  uint16_t len = 0;
  ASSERT_EQ(zwutl_pref_get(net_, 5, &got, &len, 1), 0);
  EXPECT_EQ(std::vector<uint8_t>(got, got + len), std::vector<uint8_t>(bytes, bytes + 4));
  free(got);
  ASSERT_EQ(zwutl_pref_get(net_, 0, &got, &len, 0), 0);
  EXPECT_EQ(len, 2);
  free(got);
  const std::string cli = dir_ + "/cliFFFFFFFF_00000005.dat";
  const std::string good = Slurp(cli);
  // The file has four bytes of head with the version in the last, then the payload, then two check
  // bytes: ten in all here, and index 5 is the second payload byte. The version 2 case leaves the
  // check bytes as they were and still expects kZwErrVersion, so the version has to be judged
  // first.
  struct Case {
    const char* name;
    std::string content;
    int want;
  } cases[] = {
      {"last byte changed", good.substr(0, good.size() - 1) + char(good.back() ^ 0x10), kZwErrFile},
      {"a payload byte changed", good.substr(0, 5) + char(good[5] ^ 1) + good.substr(6),
       kZwErrFile},
      {"five bytes", good.substr(0, 5), kZwErrFile},
      {"empty", "", kZwErrFile},
      {"version 2", good.substr(0, 3) + char(2) + good.substr(4), kZwErrVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(cli, std::ios::binary | std::ios::trunc) << c.content;
    // Cleared for each case so that the null found after the call belongs to this case and not to
    // an earlier one. A failed read hands out no buffer to free.
    got = nullptr;
    EXPECT_EQ(zwutl_pref_get(net_, 5, &got, &len, 1), c.want);
    EXPECT_EQ(got, nullptr);
  }
  unlink(cli.c_str());
  EXPECT_EQ(zwutl_pref_get(net_, 5, &got, &len, 1), kZwErrFileOpen);
}

// The application's preference calls name their file by the home id, which a network change
// sets under the mutex on a thread of its own: they read it under the mutex too (under
// ThreadSanitizer a read without it is a race). The application's thread shares nothing else
// with the writer: the flag it waits on is relaxed.
TEST_F(NiFile, PreferenceFileNamedDuringANetworkChange) {
  net_->pref_dir = strdup((dir_ + "/").c_str());
  const uint8_t bytes[] = {7};
  std::atomic<bool> changed{false};
  // Stands in for the library's thread that learns of a new network. The flag is set after the
  // mutex is released.
  std::thread change([&] {
    {
      detail::MtxGuard lock(net_->mtx);
      net_->homeid = 0x00C0FFEE;
    }
    changed.store(true, std::memory_order_relaxed);
  });
  int rc = 0;
  // Keeps writing while the home id changes underneath, so the calls overlap with the change. Ends
  // early at the first failed write.
  while (rc == 0 && !changed.load(std::memory_order_relaxed))
    rc = zwutl_pref_set(net_, bytes, sizeof bytes, 0, 0);
  // The last write of the loop may still have used the old home id. This one comes after the
  // change and creates the file checked below.
  if (rc == 0) rc = zwutl_pref_set(net_, bytes, sizeof bytes, 0, 0);  // after the change
  // Joined before the checks and on the failure path as well, since destroying a thread that is
  // still joinable ends the program.
  change.join();
  EXPECT_EQ(rc, 0);
  // Four bytes of head, one of payload and two check bytes make seven. A file under the new name
  // that was not written would give a size of zero.
  EXPECT_EQ(Slurp(dir_ + "/net00C0FFEE.dat").size(), 4u + sizeof bytes + 2u);
}

}  // namespace
}  // namespace hubwarden::zwave::lib
