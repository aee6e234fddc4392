// Entry points of library parts that are not built yet, with their real signatures. Each
// is a weak stub in zwstub.cc that does nothing and answers as the absent part would when
// idle, so the part that brings the real function overrides it without touching this
// file; that part then removes its stub (and its line here).
//
// Stubs:
//   zwif_nameloc_set         Node Naming and Location interface: send name and location
#pragma once

#include <cstdint>

#include "zwave/lib/zip_appl.h"
#include "zwave/lib/zwdev.h"
#include "zwave/lib/zwdpoll.h"
#include "zwave/lib/zwevtg.h"
#include "zwave/lib/zwnet.h"
#include "zwave/lib/zwnhchk.h"
#include "zwave/lib/zwpoll.h"
#include "zwave/lib/zwsdev.h"
#include "zwave/lib/zwspoll.h"
#include "zwave/lib/zwspv.h"

namespace hubwarden::zwave::lib {

struct _zwif;

// Result of the last send (the stub: kZwErrUnsupported, nothing sent).
int zwif_nameloc_set(zwifd_p ifd, const zw_nameloc_t* nameloc);
// Node-information file of the network (zwnet_ni_file.cc): 0 or a negative file error.
int zwutl_ni_save(zwnet_p net, const char* path);
int zwutl_ni_load(zwnet_p net, const char* path);

// Parameters of the initialisation machine (kept by it while it runs).
struct zwnet_init_sm_prm_t {
  uint8_t op;                // the operation it runs for (start-up or learn mode)
  uint8_t enable_file_load;  // load the node-information file
  void* join_ctx;
};
constexpr int kInitSmEvtStart = 1;
// 0 when the machine took the event (zwnet_init_sm.cc).
int zwnet_init_sm(zwnet_p net, int evt, void* data);
void zwnet_plst_shutdown(zwnet_p net);
// One request of the network-execution thread (the entry's data); the handler frees
// what the request owns, not the entry.
void zwnet_nw_exec_hdlr(zwnet_p net, void* req, uint16_t len);

// The endpoint interview of one end point (zwnet_ep_sm.cc; events in zwnet_ni.h): 1 when a
// start event was accepted, else 0. Mutex held.
int zwnet_1_ep_info_sm(zwnet_p net, int32_t evt, void* data);
// Handles a report command of the interface (locked: the mutex is held once); 1 when a
// handler consumed it (zwif_rep.cc).
int zwif_rep_hdlr(_zwif* intf, uint8_t* cmd, uint16_t len, int locked);
// The node interview (zwnet_ni_sm.cc, mutex held): 1 when a start event began a run, else
// 0. The start event's data is a zwnet_ni_job (zwnet_sm.h).
int zwnet_node_info_sm(zwnet_p net, int evt, void* data);
// Stops the interview without a completion notification (mutex held).
void zwnet_ni_sm_stop(zwnet_p net);
// Dispatches the commands held back during start-up (mutex held).
void zwnet_appl_cmd_replay(zwnet_p net);


// Facility contexts. The network allocates each zeroed, sets `net` and hands it to the
// facility's init; shutdown stops the facility's threads and timers, exit frees what the
// facility holds (not the context). The real facilities extend these records.
// The network-saving facility (zwsave.cc).
struct _zwsave_ctx {
  _zwnet* net;
  int run;
  int pending;                // a save was asked for and not done yet
  uint16_t tmr;               // the periodic retry timer
  _util_msg_loop_ctx* loop;   // messages: 0 retry tick, 1 save request
};
struct _ifsm_ctx;

// 0 or a negative code (the stubs: 0).
int zwsave_init(_zwsave_ctx* ctx);
int zwsave_shutdown(_zwsave_ctx* ctx);
void zwsave_exit(_zwsave_ctx* ctx);
// Asks the facility to save the network soon; never blocks on the save.
void zwsave_save(_zwsave_ctx* ctx);
// The facility's retry tick (its timer posts it every 60 s).
void zwsave_tick(_zwsave_ctx* ctx);

}  // namespace hubwarden::zwave::lib
