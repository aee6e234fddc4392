/*
 * Checks the return codes, output bytes and ownership rules of the platform helpers on small
 * literal inputs: locked lists, wrapping clocks, the message loop, addresses and files, Intel HEX
 * images, node ids and encoded values. The list tests store plain ints, which IntCmp compares and
 * Items reads back. The message loop tests share g_loop_rec, because the loop's free callback
 * receives no user pointer. It has to point at a live LoopRec from before the loop starts until
 * util_msg_loop_exit has returned. Memory handed out by a helper is released here with free.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "zip/platform/address_file.h"
#include "zip/platform/list.h"
#include "zip/platform/node_id_list.h"

namespace hubwarden::zwave::lib {
namespace {

// Good for equality only. The bytes are compared in memory order, so on a little-endian host 256
// (00 01 00 00) sorts before 1 (01 00 00 00).
int IntCmp(const void* a, const void* b) { return memcmp(a, b, sizeof(int)); }

// Walks the list without taking its mutex, so no other thread may change the list meanwhile. The
// value is copied out of wr_buf, which assumes nothing about the buffer's alignment.
std::vector<int> Items(_util_lst* h) {
  std::vector<int> v;
  for (; h; h = h->next) {
    int x;
    memcpy(&x, h->wr_buf, sizeof x);
    v.push_back(x);
  }
  return v;
}

TEST(UtilList, FifoFindUpdateRemoveReplace) {
  plt_mtx_t* m;
  ASSERT_EQ(plt_mtx_init(&m), 1);
  _util_lst* h = nullptr;
  int key = 7;
  EXPECT_EQ(util_list_find(m, h, &key, IntCmp), 0);  // empty list
  for (int i : {1, 2, 3}) ASSERT_EQ(util_list_add(m, &h, &i, sizeof i), 0);
  EXPECT_EQ(Items(h), (std::vector<int>{1, 2, 3}));
  // no_dup compares with the last entry only.
  int two = 2, three = 3;
  // The last entry is 3 here, so a second 2 goes in although the list already holds one. The next
  // call finds 2 at the end and refuses it with 1.
  EXPECT_EQ(util_list_add_no_dup(m, &h, &two, sizeof two, IntCmp), 0);
  EXPECT_EQ(util_list_add_no_dup(m, &h, &two, sizeof two, IntCmp), 1);
  (void)three;
  EXPECT_EQ(Items(h), (std::vector<int>{1, 2, 3, 2}));
  key = 3;
  EXPECT_EQ(util_list_find(m, h, &key, IntCmp), 1);
  // Removes the single 3 and leaves 1, 2, 2; the repeat finds nothing and returns 0.
  EXPECT_EQ(util_list_rm(m, &h, IntCmp, &key), 1);
  EXPECT_EQ(util_list_rm(m, &h, IntCmp, &key), 0);
  int nine = 9;
  EXPECT_EQ(util_list_rplc(m, &h, &nine, sizeof nine, IntCmp), 0);  // appended
  EXPECT_EQ(util_list_rplc(m, &h, &nine, sizeof nine, IntCmp), 1);  // replaced
  EXPECT_EQ(Items(h), (std::vector<int>{1, 2, 2, 9}));
  // util_list_get detaches the first entry and hands it to the caller, who must free it. The flush
  // below releases only what is still linked.
  _util_lst* first = util_list_get(m, &h);
  ASSERT_NE(first, nullptr);
  free(first);
  util_list_flush(m, &h);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(util_list_get(m, &h), nullptr);
  plt_mtx_destroy(m);
}

TEST(UtilTick, ExpiryAndDifference) {
  // The wanted results follow the sign of the wrapped difference now - exp. For now 5 and expiry
  // 0xFFFFFFF0 it is 21, so the expiry has passed; with the two swapped it is -21, so it is still
  // ahead. A plain now >= exp would get both wrong. Equal values count as expired.
  struct {
    uint32_t now, exp;
    bool want;
  } c32[] = {{5, 0xFFFFFFF0u, true},
             {0xFFFFFFF0u, 5, false},
             {10, 10, true},
             {11, 10, true},
             {10, 11, false}};
  for (auto c : c32)
    EXPECT_EQ(util_tmr_exp_chk32(c.now, c.exp) != 0, c.want) << c.now << " " << c.exp;
  // The same rule in 16 bits: 0x0010 - 0xFFF0 wraps to 32, so that expiry lies in the past.
  struct {
    uint16_t now, exp;
    bool want;
  } c16[] = {{0x0010, 0xFFF0, true}, {0xFFF0, 0x0010, false}, {100, 50, true}, {50, 100, false}};
  for (auto c : c16)
    EXPECT_EQ(util_tmr_exp_chk(c.now, c.exp) != 0, c.want) << c.now << " " << c.exp;
  // The distance is the shorter way round the counter, whichever argument comes first: from
  // 0xFFFFFFFE to 2 is 4 steps.
  EXPECT_EQ(util_time_diff32(2, 0xFFFFFFFEu), 4u);
  EXPECT_EQ(util_time_diff32(0xFFFFFFFEu, 2), 4u);
  EXPECT_EQ(util_time_diff32(10, 3), 7u);
  EXPECT_EQ(util_time_diff(3, 0xFFFF), 4);
}

// What the loop's callbacks leave for the test. The counters are atomic, but seen is a plain
// vector filled by the handler, so a test should read it after the loop's thread has ended.
struct LoopRec {
  std::atomic<int> handled{0};
  std::atomic<int> freed{0};
  std::vector<int> seen;
  int stop_on = -1;
};

// Records the message, then returns non-zero for the value in stop_on, which ends the loop from
// inside the handler. The default of -1 matches none of the values sent here.
int Handler(void* usr, void* msg) {
  auto* r = static_cast<LoopRec*>(usr);
  int v;
  memcpy(&v, msg, sizeof v);
  r->seen.push_back(v);
  r->handled++;
  return v == r->stop_on ? 1 : 0;
}
// Reaches the record for FreeFn, whose one argument is the message. FreeFn counts calls and
// releases nothing.
LoopRec* g_loop_rec = nullptr;
void FreeFn(void*) { g_loop_rec->freed++; }

TEST(UtilMsgLoop, HandlesInOrderAndStopsOnNonZero) {
  LoopRec r;
  r.stop_on = 3;
  g_loop_rec = &r;
  _util_msg_loop_ctx* loop = nullptr;
  ASSERT_EQ(util_msg_loop_init(Handler, &r, FreeFn, 42, &loop), 0);
  EXPECT_EQ(loop->id, 42u);
  for (int i : {1, 2, 3}) ASSERT_EQ(util_msg_loop_send(loop, &i, sizeof i), 0);
  // The handler's 1 for message 3 ends the thread without a shutdown call, so the test polls the
  // thread's status flag. The bound keeps a loop that does not stop from hanging this wait. The
  // third message must have been freed by the time the flag drops, as freed is read right after.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (plt_flag_get(&loop->thrd_sts) && std::chrono::steady_clock::now() < end) plt_sleep(10);
  EXPECT_EQ(r.seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(r.freed.load(), 3);
  int four = 4;
  // A stopped loop refuses new messages with -120, yet shutdown still succeeds and the context
  // still has to go through util_msg_loop_exit.
  EXPECT_EQ(util_msg_loop_send(loop, &four, sizeof four), -120);
  EXPECT_EQ(util_msg_loop_shutdown(loop, 0), 0);
  util_msg_loop_exit(loop);
}

// The gate goes from 0 to 1 when the handler is entered, and the test sets 2 to let it go. A
// second call would store 1 again and wait with nobody left to release it, so the test depends on
// the second message staying unhandled.
int SlowHandler(void* usr, void*) {
  auto* gate = static_cast<std::atomic<int>*>(usr);
  gate->store(1);
  while (gate->load() != 2) plt_sleep(5);
  return 0;
}

TEST(UtilMsgLoop, ShutdownTimesOutWhileHandlerBusyThenExitFreesQueued) {
  std::atomic<int> gate{0};
  LoopRec r;
  g_loop_rec = &r;
  _util_msg_loop_ctx* loop = nullptr;
  ASSERT_EQ(util_msg_loop_init(SlowHandler, &gate, FreeFn, 1, &loop), 0);
  int a = 1, b = 2;
  ASSERT_EQ(util_msg_loop_send(loop, &a, sizeof a), 0);
  while (gate.load() != 1) plt_sleep(5);
  // Sent once the gate shows the handler busy with the first message, so this one must wait in the
  // queue.
  ASSERT_EQ(util_msg_loop_send(loop, &b, sizeof b), 0);
  // The handler cannot return yet, so the wait runs out with -122. The request to stop has to
  // remain in force after that: otherwise the loop could take the second message once the gate
  // opens.
  EXPECT_EQ(util_msg_loop_shutdown(loop, 250), -122);
  gate = 2;
  EXPECT_EQ(util_msg_loop_shutdown(loop, 0), 0);
  // The first message was freed after handling, the second is freed by exit unhandled.
  util_msg_loop_exit(loop);
  EXPECT_EQ(r.freed.load(), 2);
}

TEST(UtilTickTimer, Counts) {
  _util_tmr_tick_ctx* t = nullptr;
  ASSERT_EQ(util_tmr_tick_init(&t, 10), 0);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (util_tmr_tick_get(t) < 3 && std::chrono::steady_clock::now() < end) plt_sleep(5);
  // Checked from below only, since the count runs on while the test sleeps between reads.
  EXPECT_GE(util_tmr_tick_get(t), 3u);
  util_tmr_tick_exit(t);
}

TEST(UtilAddr, TextConversions) {
  uint8_t a[16];
  int v4 = -1;
  ASSERT_EQ(util_ip_aton("192.168.0.1", a, &v4), 0);
  EXPECT_EQ(v4, 1);
  char text[64];
  ASSERT_EQ(util_ip_ntoa(a, text, sizeof text, 1), 0);
  EXPECT_STREQ(text, "192.168.0.1");
  ASSERT_EQ(util_ip_aton("fd00::1", a, &v4), 0);
  EXPECT_EQ(v4, 0);
  ASSERT_EQ(util_ip_ntoa(a, text, sizeof text, 0), 0);
  EXPECT_STREQ(text, "fd00::1");
  // Text that is no numeric address gives -2; a host name is not resolved.
  EXPECT_EQ(util_ip_aton("gateway", a, &v4), -2);
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
  EXPECT_TRUE(util_is_ipv4_mapped_ipv6(mapped));
  EXPECT_NE(util_ipv6_zero_cmp(mapped), 0);
}

TEST(UtilAddr, LocalAddressForLoopbackPeer) {
  const uint8_t peer[4] = {127, 0, 0, 1};
  uint8_t local[4];
  ASSERT_EQ(util_local_addr_get(peer, local, 1), 0);
  EXPECT_EQ(local[0], 127);
}

TEST(UtilAddr, ControlDataWalkIsBounded) {
  // A control message whose length runs past the control buffer is not read.
  alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  auto* c = reinterpret_cast<cmsghdr*>(ctl);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  // Claims 64 bytes more than the buffer holds. A walk that trusted this length would read past
  // ctl, so the expected answer is 0, no address found.
  c->cmsg_len = sizeof ctl + 64;
  msghdr mh{};
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof ctl;
  uint8_t out[16];
  EXPECT_EQ(util_rx_pkt_dest_addr_get(&mh, out, 1), 0);
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo pi{};
  pi.ipi_addr.s_addr = htonl(0x7F000102);
  memcpy(CMSG_DATA(c), &pi, sizeof pi);
  ASSERT_EQ(util_rx_pkt_dest_addr_get(&mh, out, 1), 1);
  EXPECT_EQ(out[3], 2);
  mh.msg_controllen = 4;  // shorter than one header
  EXPECT_EQ(util_rx_pkt_dest_addr_get(&mh, out, 1), 0);
}

TEST(UtilAddr, PathsAndFiles) {
  // The copy ends in exactly one slash whether or not the input had one, and the caller frees it.
  // An empty path yields null.
  char* p = util_path_dup("/tmp");
  EXPECT_STREQ(p, "/tmp/");
  free(p);
  p = util_path_dup("/tmp/");
  EXPECT_STREQ(p, "/tmp/");
  free(p);
  EXPECT_EQ(util_path_dup(""), nullptr);
  EXPECT_STREQ(util_file_ext_get("a.b.hex"), "hex");
  EXPECT_EQ(util_file_ext_get("noext"), nullptr);
  EXPECT_EQ(util_file_write(nullptr, nullptr, 0), 0);
  char dir_tmpl[] = "/tmp/zwlib_fileXXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string dir = dir_tmpl, file = dir + "/node.dat";
  {
    // The old content is 24 bytes and its mode is 0644, so the checks below show that a write
    // replaces the whole content and narrows the mode as well. Had the file been overwritten in
    // place without truncation, the read into the 8-byte buffer would return more than 3 bytes.
    FILE* old = fopen(file.c_str(), "wb");  // an older, world-readable file
    ASSERT_NE(old, nullptr);
    fputs("older and longer content", old);
    fclose(old);
    chmod(file.c_str(), 0644);
  }
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(util_file_write(file.c_str(), data, 3), 1);
  FILE* f = fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  uint8_t back[8];
  EXPECT_EQ(fread(back, 1, sizeof back, f), 3u);
  fclose(f);
  EXPECT_EQ(back[2], 3);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder that is missing: nothing written, no file left behind.
  EXPECT_EQ(util_file_write((dir + "/missing/node.dat").c_str(), data, 3), 0);
  // remove_all counts what it deletes, so a temporary file left by either write would raise the
  // count above 2.
  EXPECT_EQ(std::filesystem::remove_all(dir), 2u);  // the folder and the one file
  uint16_t vals[2] = {0x1234, 0xABCD};
  // Swaps in place. This expectation and the next hold on a little-endian host; on a big-endian
  // one 0x1234 would stay as it is.
  util_ntohs(vals, 2);
  EXPECT_EQ(vals[0], 0x3412);
  EXPECT_EQ(util_is_host_big_endian(), 0);
}

// One HEX text with the size limit passed to the reader and the expected return code. The size is
// compared only when want is 0.
struct HexCase {
  const char* name;
  std::string text;
  uint32_t max;
  int want;
  uint32_t size;
};

TEST(UtilIntelHex, Table) {
  // Sixteen bytes, 00 to 0F, at address 0x0010. The record's bytes add up to 0x98, and the
  // checksum 0x68 brings the sum to 0x100, zero in the low byte.
  const std::string rec16 = ":10001000000102030405060708090A0B0C0D0E0F68\n";
  // Image sizes count from address 0 to the end of the data: 16 bytes at 0x10 give 32, which also
  // exceeds the limit of 16 in the "too large" case. In "segment base" the value 0x0001 is
  // multiplied by 16, so ten bytes start at 16 and end at 26. The "too small" record has a correct
  // checksum and is refused for its 4-byte image alone.
  HexCase cases[] = {
      {"fill before data", rec16 + ":00000001FF\n", 1024, 0, 32},
      {"checksum error", ":10001000000102030405060708090A0B0C0D0E0F69\n", 1024, -5, 0},
      {"too large", rec16, 16, -1, 0},
      {"too small", ":0400000001020304F2\n", 1024, -3, 0},
      {"malformed hex", ":10001000zz0102030405060708090A0B0C0D0E0F68\n", 1024, -2, 0},
      {"short data", ":10001000000102\n", 1024, -2, 0},
      // An extended linear address of 0xFFFF plus a record at 0xFFF8: the image would
      // need more than 4 GiB; 64-bit arithmetic rejects it instead of wrapping to 0.
      {"wrap-around rejected", ":02000004FFFFFC\n:10FFF800000102030405060708090A0B0C0D0E0F81\n",
       0xFFFFFFFFu, -1, 0},
      {"over-long line", ":" + std::string(600, '0') + "\n", 1024, -2, 0},
      {"segment base", ":020000020001FB\n:0A0000000102030405060708090ABF\n", 1024, 0, 26},
  };
  for (auto& c : cases) {
    // The stream reads the string's own storage, so the case must outlive it. The cast is needed
    // for the parameter type; mode "r" does not write.
    FILE* f = fmemopen(const_cast<char*>(c.text.data()), c.text.size(), "r");
    ASSERT_NE(f, nullptr);
    uint8_t* img = nullptr;
    uint32_t sz = 0;
    EXPECT_EQ(util_intel_hex_2_bin(f, c.max, &img, &sz), c.want) << c.name;
    if (c.want == 0) {
      EXPECT_EQ(sz, c.size) << c.name;
      if (std::string(c.name) == "fill before data") {
        // The gap below the first data address is filled with 0xFF, not zero.
        for (int i = 0; i < 16; i++) {
          EXPECT_EQ(img[i], 0xFF);
        }
        EXPECT_EQ(img[16], 0x00);
        EXPECT_EQ(img[31], 0x0F);
      }
      if (std::string(c.name) == "segment base") {
        EXPECT_EQ(img[16], 0x01);
      }
    } else {
      EXPECT_EQ(img, nullptr) << c.name;
    }
    // Runs for failed cases too, where img is expected to be null and free does nothing.
    free(img);
    fclose(f);
  }
}

TEST(NodeIds, PushAndFrameFormat) {
  // The zeroed memory is an empty list, with cnt 0.
  auto* l = static_cast<node_id_list*>(calloc(1, sizeof(node_id_list)));
  struct {
    uint16_t id;
    int want;
  } pushes[] = {{233, 1}, {2255, 1}, {256, 1}, {234, 0}, {255, 0}, {2256, 0}, {0, 0}};
  // The table probes the edges of the two accepted ranges, up to 233 and 256 to 2255. Ids 0, 234,
  // 255 and 2256 are refused and leave the count at 3.
  for (auto p : pushes) EXPECT_EQ(node_id_push(l, p.id), p.want) << p.id;
  EXPECT_EQ(l->cnt, 3);
  EXPECT_NE(node_id_find(l, 2255), nullptr);
  EXPECT_EQ(node_id_find(l, 5), nullptr);
  struct {
    uint16_t id;
    int want;
    uint8_t f[3];
  } frames[] = {{5, 1, {0x05, 0x00, 0x05}}, {1000, 1, {0xFF, 0x03, 0xE8}}, {240, 0, {0, 0, 0}}};
  for (auto& c : frames) {
    // Filled with 9 first, so the refused id 240 shows that the output is set to zeros and not
    // left untouched.
    uint8_t f[3] = {9, 9, 9};
    EXPECT_EQ(node_id_to_frame_format(c.id, f), c.want);
    EXPECT_EQ(memcmp(f, c.f, 3), 0) << c.id;
  }
  uint16_t id;
  // A first byte of 0xFF means that the id follows in two bytes, high byte first: 0x03E8 is 1000.
  // Otherwise the first byte is the id itself. 240 is refused with -1, not 0.
  const uint8_t f1[3] = {0xFF, 0x03, 0xE8}, f2[3] = {7, 0, 7}, f3[3] = {240, 0, 0};
  EXPECT_EQ(frame_format_to_node_id(f1, &id), 1);
  EXPECT_EQ(id, 1000);
  EXPECT_EQ(frame_format_to_node_id(f2, &id), 1);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(frame_format_to_node_id(f3, &id), -1);
  free(l);
}

TEST(NodeIds, BitmaskToList) {
  auto* l = static_cast<node_id_list*>(calloc(1, sizeof(node_id_list)));
  // 29 bytes cover ids 1 to 232: bit b of byte i stands for base + 8*i + b, so the top bit of byte
  // 28 is 1 + 224 + 7 = 232.
  std::vector<uint8_t> classic(29, 0);
  classic[0] = 0x01;   // node 1
  classic[28] = 0x80;  // node 232
  EXPECT_EQ(node_id_bitm2list(classic.data(), 29, 1, l), 1);
  EXPECT_EQ(l->cnt, 2);
  EXPECT_EQ(l->ids[1], 232);
  node_id_list_clear(l);
  std::vector<uint8_t> lr(250, 0);
  lr[249] = 0x80;  // 256 + 8*249 + 7 = 2255
  EXPECT_EQ(node_id_bitm2list(lr.data(), 250, 256, l), 1);
  ASSERT_EQ(l->cnt, 1);
  EXPECT_EQ(l->ids[0], 2255);
  // One byte more would reach ids up to 2263. The vector has only 250 bytes, so the length must be
  // refused before the mask is read to its end.
  EXPECT_EQ(node_id_bitm2list(lr.data(), 251, 256, l), 0);
  EXPECT_EQ(node_id_bitm2list(lr.data(), 0, 256, l), 0);
  free(l);
}

TEST(Encoding, CommandClassListParse) {
  // 0xEF ends the supported classes, so 0x26 after it appears in neither output. The pair 0xF1
  // 0x00 opens the secure part, which holds 0x98.
  const uint8_t in[] = {0x25, 0xEF, 0x26, 0xF1, 0x00, 0x98};
  uint8_t n, ns;
  uint16_t *sup, *sec;
  ASSERT_EQ(util_cmd_cls_parse(in, sizeof in, &n, &sup, &ns, &sec), 1);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(sup[0], 0x25);
  ASSERT_EQ(ns, 1);
  EXPECT_EQ(sec[0], 0x98);
  free(sup);
  free(sec);
  const uint8_t ext[] = {0xF2, 0x05, 0x20, 0xF3};  // extended class, then a lone first byte
  ASSERT_EQ(util_cmd_cls_parse(ext, sizeof ext, &n, &sup, &ns, &sec), 1);
  ASSERT_EQ(n, 2);
  // A first byte of 0xF2 joins with the next into one 16-bit class. The trailing 0xF3 has no
  // second byte and is dropped, which leaves two entries.
  EXPECT_EQ(sup[0], 0xF205);
  EXPECT_EQ(sup[1], 0x20);
  free(sup);
  free(sec);
  EXPECT_EQ(util_cmd_cls_parse(in, 0, &n, &sup, &ns, &sec), 0);
}

// Values are scaled to integers and stored big-endian in 1, 2 or 4 bytes. With one decimal
// allowed, -1.25 is cut to -1.2 and stored as -12, 0xF4, with precision 1. 100000 would fit in
// three bytes but takes four. The error codes tell apart a misplaced minus, a second point, a
// foreign character and a text without digits.
TEST(Encoding, NumberText) {
  struct {
    const char* in;
    uint8_t max_dec;
    int rc;
    uint8_t precision, size;
    std::vector<uint8_t> data;
  } cases[] = {
      {"-1.25", 1, 0, 1, 1, {0xF4}},
      {"300", 0, 0, 0, 2, {0x01, 0x2C}},
      {"100000", 0, 0, 0, 4, {0x00, 0x01, 0x86, 0xA0}},
      {"1-2", 0, -1, 0, 0, {}},
      {"1.2.3", 2, -2, 0, 0, {}},
      {"12a", 0, -3, 0, 0, {}},
      {"-", 0, -4, 0, 0, {}},
  };
  for (auto& c : cases) {
    char buf[32];
    snprintf(buf, sizeof buf, "%s", c.in);
    util_num_type v{};
    ASSERT_EQ(util_str_2_num_type(buf, c.max_dec, &v), c.rc) << c.in;
    if (c.rc != 0) continue;
    EXPECT_EQ(v.precision, c.precision) << c.in;
    ASSERT_EQ(v.size, c.size) << c.in;
    EXPECT_EQ(std::vector<uint8_t>(v.data, v.data + v.size), c.data) << c.in;
  }
}

TEST(Encoding, BitmasksTlvAndUtf8) {
  const uint8_t vals[] = {1, 9};
  uint8_t mask[4];
  // Carries the buffer's capacity in and the used length out, so it is set back to 4 before each
  // further call.
  uint8_t len = 4;
  // With the last argument 0, value n sets bit n - 1: 1 is bit 0 of the first byte and 9 is bit 0
  // of the second. Value 0 has no bit and gives -2; 40 needs a fifth byte and gives -3.
  ASSERT_EQ(util_bitmsk_str_encode(vals, 2, mask, &len, 0), 0);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(mask[0], 0x01);
  EXPECT_EQ(mask[1], 0x01);
  const uint8_t zero[] = {0};
  len = 4;
  EXPECT_EQ(util_bitmsk_str_encode(zero, 1, mask, &len, 0), -2);
  const uint8_t far[] = {40};
  len = 4;
  EXPECT_EQ(util_bitmsk_str_encode(far, 1, mask, &len, 0), -3);
  const uint8_t m[] = {0x05};
  uint8_t out[8], cnt = 8;
  ASSERT_EQ(util_bitmsk_str_decode(m, 1, out, &cnt, 0), 1);
  ASSERT_EQ(cnt, 2);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 3);

  // Two items of type, length and value. The search steps over the first by its length and returns
  // a pointer into the input, to BB at offset 5.
  const uint8_t tlv[] = {0x01, 0x01, 0xAA, 0x03, 0x02, 0xBB, 0xCC};
  uint8_t il = 0;
  const uint8_t* v = util_tlv_get(tlv, sizeof tlv, 3, &il);
  ASSERT_EQ(v, tlv + 5);
  EXPECT_EQ(il, 2);
  EXPECT_EQ(util_tlv_get(tlv, 6, 3, &il), nullptr);  // the item would run past the data

  // The letter A, a two-byte character and the first two bytes of a three-byte one. The third call
  // returns 0 for the cut character and leaves pos at its start, 3.
  const uint8_t txt[] = {0x41, 0xC3, 0xA9, 0xE2, 0x82};
  uint16_t pos = 0;
  uint8_t cl;
  const uint8_t* ch;
  ASSERT_EQ(util_utf8_char_get(txt, sizeof txt, &pos, &cl, &ch), 1);
  ASSERT_EQ(util_utf8_char_get(txt, sizeof txt, &pos, &cl, &ch), 1);
  EXPECT_EQ(cl, 2);
  EXPECT_EQ(util_utf8_char_get(txt, sizeof txt, &pos, &cl, &ch), 0);
  EXPECT_EQ(pos, 3);

  const uint16_t arr[] = {5, 6, 7};
  const uint16_t key = 6;
  // Takes the item count and then the item width in bytes; the result points into the array
  // itself.
  EXPECT_EQ(util_find_item(arr, 3, 2, &key), &arr[1]);
  EXPECT_EQ(util_find_item(arr, 0, 2, &key), nullptr);
  char s[32] = "";
  util_num_string_add(s, 0, 5);
  util_hex_string_add(s, 0, 10);
  EXPECT_STREQ(s, "5, 0A, ");
}

}  // namespace
}  // namespace hubwarden::zwave::lib
