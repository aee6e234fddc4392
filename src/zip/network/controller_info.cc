// Controller-information machine: the gateway's own node id and address, node
// information, class versions, Z-Wave version, DSK, mailbox and manufacturer data, and the
// capability bits derived from them. Also the version walk over an end point's classes
// that the node interview shares.
#include <cstdlib>
#include <cstring>

#include "zip/cc/report_dispatch.h"
#include "zip/interview/interview.h"
#include "zip/network/callback_dispatch.h"
#include "zip/network/context.h"
#include "zip/network/machines.h"
#include "zip/node/command_queue.h"
#include "zip/node/device_database.h"
#include "zip/platform/address_file.h"
#include "zip/platform/internal.h"
#include "zip/protocol/command_util.h"
#include "zip/protocol/network_management.h"
#include "zip/store/files.h"

namespace hubwarden::zwave::lib {

using detail::MtxGuard;

namespace {

// Asks the gateway about itself one question at a time: id and address, node information, class
// versions, its own versions, DSK, mailbox, manufacturer and device id. Requests set the state in
// ctlr_sm_sta and start the shared timer; answers and time-outs both come back as events to
// zwnet_ctlr_info_sm, which takes the mutex and acts by state. The steps after the class versions
// are optional and pass on to the next when they cannot be asked. Finish returns the machine to
// idle and gives the result to the callback. The version walk, zwnet_sm_ver_rpt_hdlr, also serves
// the end points of other nodes.
constexpr uint32_t kCtlrWaitMs = 7700;
// Pause before the one node-information retry that follows a time-out.
constexpr uint32_t kCtlrRetryMs = 100;
// Pause after a busy answer, which allows up to five retries.
constexpr uint32_t kCtlrBusyMs = 2000;

// States.
constexpr uint8_t kCtlrIdle = 0;
constexpr uint8_t kCtlrWaitId = 1;
constexpr uint8_t kCtlrWaitNodeInfo = 2;
constexpr uint8_t kCtlrWaitVer = 3;
constexpr uint8_t kCtlrWaitDsk = 4;
constexpr uint8_t kCtlrWaitMailbox = 5;
constexpr uint8_t kCtlrWaitManf = 6;
// Version sub-states.
constexpr uint8_t kSubClsVer = '6';
constexpr uint8_t kSubZwVer = '7';
// The manufacturer and device-id questions share the state kCtlrWaitManf; the sub-state decides
// which of the two reports is accepted.
constexpr uint8_t kSubManf = 0x10;
constexpr uint8_t kSubDevId = 0x11;

bool Listed(const uint16_t* l, uint8_t n, uint16_t c) {
  for (uint8_t i = 0; i < n; i++)
    if (l[i] == c) return true;
  return false;
}

// Expiry becomes an event. The retry pause has its own callback, so its end is not taken for a
// missing answer, though both use sm_tmr_ctx.
void CtlrTmr(_zwnet* net, void*) { zwnet_ctlr_info_sm(net, kCtlrEvtTmout, nullptr); }
void CtlrRetryTmr(_zwnet* net, void*) { zwnet_ctlr_info_sm(net, kCtlrEvtRetryNodeInfo, nullptr); }

// False means no time-out will come, so a caller must end the run or move on rather than wait for
// an answer that may never arrive.
bool CtlrWait(_zwnet* net, uint32_t ms) {
  return zwnet_sm_tmr_start(net, &net->sm_tmr_ctx, ms, CtlrTmr, nullptr) == 0;
}

// Ends the machine; the callback learns the result.
void Finish(_zwnet* net, bool error) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
  // Idle before the callback runs, so the callback may start a new run; a start is refused in any
  // other state.
  net->ctlr_sm_sta = kCtlrIdle;
  net->ctlr_sm_sub_sta = 0;
  int result;
  // Bit 0x08 comes from class 0x52 at version 3 or more. A run that ends without an error but
  // never saw that version therefore still reports -1. Otherwise 1 means the interfaces changed
  // and 0 that they did not.
  if (error || !(net->ctl_propty & 0x08)) {
    result = -1;
  } else {
    result = net->ctlr_sm_ctx.ctl_intf_chg ? 1 : 0;
  }
  zwnet_ctlr_sm_cb_fn cb = net->ctlr_sm_ctx.ctlr_sm_cb;
  // Called with the mutex held.
  if (cb) cb(net, result);
}

_zwif* CtlIf(_zwnet* net, uint16_t cls) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  return zwif_find_cls(net->ctl.ep.intf, cls);
}

// ---- report callbacks (interface object; mutex taken here) ----

_zwnet* NetOfIf(_zwif* intf) { return intf->ep->node->net; }

void ClsVerCb(_zwif* intf, uint16_t cls, uint8_t ver) {
  _zwnet* net = NetOfIf(intf);
  MtxGuard lock(net->mtx);
  // Class and version travel as two words; CtlrVerWait checks the class against the one being
  // asked.
  uint16_t d[2] = {cls, ver};
  zwnet_ctlr_info_sm(net, kCtlrEvtClsVer, d);
}

struct ZwVer {
  uint16_t proto, app;
  uint8_t lib;
  ext_ver_t* ext;
};
void ZwVerCb(_zwif* intf, uint16_t proto, uint16_t app, uint8_t lib, ext_ver_t* ext) {
  _zwnet* net = NetOfIf(intf);
  MtxGuard lock(net->mtx);
  // Lives on this stack: the machine handles the event before the call returns and copies what it
  // keeps.
  ZwVer v{proto, app, lib, ext};
  zwnet_ctlr_info_sm(net, kCtlrEvtZwVer, &v);
}

void MailboxCb(_zwif* intf, zw_mailbox_cfg* cfg) {
  _zwnet* net = NetOfIf(intf);
  MtxGuard lock(net->mtx);
  zwnet_ctlr_info_sm(net, kCtlrEvtMailbox, cfg);
}

void ManfCb(_zwif* intf, zw_manf_rec* rec) {
  _zwnet* net = NetOfIf(intf);
  MtxGuard lock(net->mtx);
  zwnet_ctlr_info_sm(net, kCtlrEvtManf, rec);
}

void DevIdCb(_zwif* intf, dev_id_t* id) {
  _zwnet* net = NetOfIf(intf);
  MtxGuard lock(net->mtx);
  zwnet_ctlr_info_sm(net, kCtlrEvtDevId, id);
}

void CtlrIdAddrCb(_appl_layer_ctx* ctx, appl_node_advt* advt) {
  auto* net = static_cast<_zwnet*>(ctx->data);
  plt_msg_show(&net->plt_ctx, "zwnet_ctlr_id_addr_cb:");
  MtxGuard lock(net->mtx);
  // 0 is a current answer. Both 1, an obsolete node id, and other values go on as
  // kCtlrEvtIdNotFound, which ends a run waiting for the id.
  if (advt->valid == 0) {
    plt_msg_show(&net->plt_ctx, "Home id:%08X,  ctlr node id:%u, local=%u, ip:", advt->home_id,
                 advt->node_id, advt->local);
    plt_bin_show(&net->plt_ctx, advt->ipv6, 16);
    zwnet_ctlr_info_sm(net, kCtlrEvtIdAddr, advt);
    return;
  }
  if (advt->valid == 1) {
    plt_msg_show(&net->plt_ctx, "Obsolete node id:%u, local=%u, ip:", advt->node_id, advt->local);
    plt_bin_show(&net->plt_ctx, advt->ipv6, 16);
  } else {
    plt_msg_show(&net->plt_ctx, "Node not found");
  }
  zwnet_ctlr_info_sm(net, kCtlrEvtIdNotFound, advt);
}

void CtlrNodeInfoCb(_appl_layer_ctx* ctx, appl_node_info* ni) {
  auto* net = static_cast<_zwnet*>(ctx->data);
  plt_msg_show(&net->plt_ctx, "zwnet_ctlr_node_info_cb for node id:%u", ni->node_id);
  plt_msg_show(&net->plt_ctx, "listening=%u, optional functions=%u", ni->listen, ni->optional);
  // The low four bits of the age are an exponent: 3 means 8 minutes.
  plt_msg_show(&net->plt_ctx, "status=%u, age=%u minutes old", ni->status, 1u << (ni->age & 0x0F));
  plt_msg_show(&net->plt_ctx, "Device type: basic=%02Xh, generic=%02Xh, specific=%02X", ni->basic,
               ni->generic, ni->specific);
  MtxGuard lock(net->mtx);
  zwnet_ctlr_info_sm(net, kCtlrEvtNodeInfo, ni);
}

// ---- steps ----

// Asks for the controller's cached node information.
bool AskNodeInfo(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  return zip_node_info_chd_get(&net->appl_ctx, CtlrNodeInfoCb, net->ctl.nodeid, 0) == 0;
}

// Node file name of the home id; a different file in use is deleted first.
void NodeFileSwitch(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  if (!net->net_info_dir) return;
  char* name = nullptr;
  // If no name can be built, the old name and its file stay in use.
  if (zwutl_file_name_get("nif", net->net_info_dir, net->homeid, 0, &name, 0) != 0) return;
  // A changed name means another home id, so the files of the former network go. With an equal
  // name only the string is exchanged, and net owns the new one.
  if (net->node_info_file && strcmp(net->node_info_file, name) != 0) {
    zwutl_ni_files_rm(net->node_info_file);
  }
  free(net->node_info_file);
  net->node_info_file = name;
}

}  // namespace

// Keeps the gateway's classes: non-secure ones, then the secure ones not already present.
int zwnet_gw_classes_save(_zwnet* net, const appl_node_info* ni)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  const int total = ni->cc_cnt + ni->sec_cc_cnt;
  // A gateway that lists no class at all is an error, and the previous list is kept.
  if (total == 0) return kZwErrValue;
  auto* arr = static_cast<zwnet_sup_cmd_cls*>(
      calloc(static_cast<size_t>(total), sizeof(zwnet_sup_cmd_cls)));
  if (!arr) return kZwErrMemory;
  int n = 0;
  // The last value tells the two lists apart: 1 for a non-secure class, 2 for a secure one. A
  // class in both lists keeps its non-secure entry, so the array may end up shorter than
  // allocated.
  for (uint8_t i = 0; i < ni->cc_cnt; i++) arr[n++] = {ni->cc_list[i], 1, 1};
  for (uint8_t i = 0; i < ni->sec_cc_cnt; i++) {
    if (Listed(ni->cc_list, ni->cc_cnt, ni->sec_cc_list[i])) continue;
    arr[n++] = {ni->sec_cc_list[i], 1, 2};
  }
  // The old array goes only now that the new one is complete, so a failure above leaves it in
  // place.
  free(net->gw_sup_cmd_cls);
  net->gw_sup_cmd_cls = arr;
  // The count is one byte; entries past 255 stay in the array but are not counted.
  net->gw_sup_cmd_cls_cnt = static_cast<uint8_t>(n > 255 ? 255 : n);
  return 0;
}

namespace {

// The controller's interfaces follow its class lists; true when anything changed.
int SyncInterfaces(_zwnet* net, const appl_node_info* ni, bool* changed) {
  _zwep* ep = &net->ctl.ep;
  auto listed = [&](uint16_t c) {
    return Listed(ni->cc_list, ni->cc_cnt, c) || Listed(ni->sec_cc_list, ni->sec_cc_cnt, c);
  };
  for (_zwif* i = ep->intf; i;) {
    // Taken before the interface may be deleted, since the loop cannot read it afterwards.
    auto* next = reinterpret_cast<_zwif*>(i->obj.next);
    if (!listed(i->cls)) {
      zwif_dat_rm(i);
      zwobj_del(reinterpret_cast<_zwobj**>(&ep->intf), &i->obj);
      *changed = true;
    }
    i = next;
  }
  auto add = [&](uint16_t c, uint8_t propty) -> int {
    // An interface that exists keeps its version and data, so an unchanged class list leaves
    // *changed as it was.
    if (zwif_find_cls(ep->intf, c)) return 0;
    _zwif* i = zwif_create(c, 1, propty);
    // A null result has two meanings: a class without report slots is not known here and is
    // skipped, anything else is lack of memory and ends the run.
    if (!i) return zwif_rpt_slots(c, 1, nullptr) < 0 ? 0 : kZwErrMemory;
    zwif_add(ep, i);
    *changed = true;
    return 0;
  };
  for (uint8_t i = 0; i < ni->cc_cnt; i++)
    if (int rc = add(ni->cc_list[i], 0); rc) return rc;
  // Comes second, so a class in both lists already has its interface without the secure property.
  for (uint8_t i = 0; i < ni->sec_cc_cnt; i++)
    if (int rc = add(ni->sec_cc_list[i], kZwIfProptySecure); rc) return rc;
  return 0;
}

// Steps after the versions: DSK, mailbox, manufacturer data.
void StepDsk(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx);
void StepMailbox(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx);
void StepManf(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx);

bool SendVersionGet(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  _zwif* vi = CtlIf(net, 0x86);
  if (!vi) return false;
  _zwifd d{};
  zwif_get_desc(vi, &d);
  // The report callback is registered before the Get goes out, so that the answer finds it.
  if (zwif_set_report(&d, reinterpret_cast<zwrep_fn>(ZwVerCb), 0x12) != 0) return false;
  if (zwif_get_report_ex(&d, nullptr, 0, 0x11, nullptr, 1) < 0) return false;
  net->ctlr_sm_sta = kCtlrWaitVer;
  net->ctlr_sm_sub_sta = kSubZwVer;
  // Also clears the count when called for a retry, which is why CtlrVerWait saves and restores it.
  net->sm_gen_retry = 0;
  return CtlrWait(net, kCtlrWaitMs);
}

void VersionsDone(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  // If the gateway's versions cannot be asked, the run goes on without them.
  if (!SendVersionGet(net)) StepDsk(net);
}

void StepDsk(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  // Asked only with capability bit 0x01, which comes from class 0x9F in the list or class 0x34 at
  // version 2 or more. If the request or the timer fails, the mailbox is next.
  if ((net->ctl_cap & 0x01) && zw_sec2_dsk_get(&net->appl_ctx, zwnet_sm_gw_dsk_cb, 1) == 0) {
    net->ctlr_sm_sta = kCtlrWaitDsk;
    if (CtlrWait(net, kCtlrWaitMs)) return;
  }
  StepMailbox(net);
}

void StepMailbox(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  // A gateway without a mailbox class, or one that cannot be asked, goes straight to the
  // manufacturer.
  if (_zwif* mb = CtlIf(net, 0x69)) {
    _zwifd d{};
    zwif_get_desc(mb, &d);
    if (zwif_set_report(&d, reinterpret_cast<zwrep_fn>(MailboxCb), 0x03) == 0 &&
        zwif_get_report_ex(&d, nullptr, 0, 0x01, nullptr, 1) >= 0) {
      net->ctlr_sm_sta = kCtlrWaitMailbox;
      if (CtlrWait(net, kCtlrWaitMs)) return;
    }
  }
  StepManf(net);
}

void StepManf(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  _zwif* mi = CtlIf(net, 0x72);
  if (!mi) {
    Finish(net, false);
    return;
  }
  _zwifd d{};
  zwif_get_desc(mi, &d);
  int rc = zwif_set_report(&d, reinterpret_cast<zwrep_fn>(ManfCb), 0x05);
  if (rc == 0) rc = zwif_get_report_ex(&d, nullptr, 0, 0x04, nullptr, 1);
  // A request that cannot be sent ends the run without an error, as the manufacturer data is
  // optional. A timer that cannot start is treated as an error below.
  if (rc < 0) {
    plt_msg_show(&net->plt_ctx, "zwnet_ctlr_sm_manf_get: zwif_get_report with error:%d", rc);
    Finish(net, false);
    return;
  }
  net->ctlr_sm_sta = kCtlrWaitManf;
  net->ctlr_sm_sub_sta = kSubManf;
  if (!CtlrWait(net, kCtlrWaitMs)) Finish(net, true);
}

void StepDevId(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  _zwif* mi = CtlIf(net, 0x72);
  // Device ids are asked from version 2 of class 0x72 on. The walk over the versions has already
  // raised the interface to the version used here.
  if (!mi || mi->ver < 2) {
    Finish(net, false);
    return;
  }
  _zwifd d{};
  zwif_get_desc(mi, &d);
  const uint8_t type = 0;
  int rc = zwif_set_report(&d, reinterpret_cast<zwrep_fn>(DevIdCb), 0x07);
  if (rc == 0) rc = zwif_get_report_ex(&d, &type, 1, 0x06, nullptr, 1);
  if (rc < 0) {
    plt_msg_show(&net->plt_ctx, "zwnet_ctlr_sm_dev_id_get: zwif_get_report with error:%d", rc);
    Finish(net, false);
    return;
  }
  // The state stays kCtlrWaitManf; the sub-state alone moves on, so a late manufacturer report is
  // no longer accepted.
  net->ctlr_sm_sub_sta = kSubDevId;
  if (!CtlrWait(net, kCtlrWaitMs)) Finish(net, true);
}

// The first class of the controller whose version is asked, or 0.
uint16_t FirstVerClass(_zwnet* net) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  for (_zwif* i = net->ctl.ep.intf; i; i = reinterpret_cast<_zwif*>(i->obj.next)) {
    // The version request has one byte for the class, so classes above 0xFF cannot be asked. 0x20
    // is passed over for the gateway.
    if (i->cls == 0x20 || i->cls > 0xFF) continue;
    // Classes the client supports itself are not asked of the gateway.
    if (zwnet_sup_cmd_cls_find(net->sup_cmd_cls, net->sup_cmd_cls_cnt, i->cls)) continue;
    return i->cls;
  }
  return 0;
}

bool AskClsVer(_zwnet* net, uint16_t cls) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  _zwif* vi = CtlIf(net, 0x86);
  if (!vi) return false;
  _zwifd d{};
  zwif_get_desc(vi, &d);
  if (zwif_set_report(&d, reinterpret_cast<zwrep_fn>(ClsVerCb), 0x14) != 0) return false;
  const uint8_t c = static_cast<uint8_t>(cls);
  if (zwif_get_report_ex(&d, &c, 1, 0x13, nullptr, 1) < 0) return false;
  // Remembered for two uses: to check that an answer belongs to this question, and to ask again
  // after a time-out.
  net->ni_sm_cls = cls;
  net->ctlr_sm_sta = kCtlrWaitVer;
  net->ctlr_sm_sub_sta = kSubClsVer;
  return CtlrWait(net, kCtlrWaitMs);
}

// A class version answer (or a given-up class, as version 1).
void OnClsVer(_zwnet* net, uint16_t cls, uint8_t ver) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  // A class that never answered arrives here as version 1 and goes through the same rules as a
  // real answer.
  zwnet_ctl_cap_from_ver(net, cls, ver);
  if (cls == 0x23) plt_msg_show(&net->plt_ctx, "ZIP CC version:%u", ver);
  if (cls == 0x67) plt_msg_show(&net->plt_ctx, "Network Mgmt IMA CC version:%u", ver);
  if (cls == 0x52) {
    plt_msg_show(&net->plt_ctx, "Network Mgmt Proxy CC version:%u", ver);
    // A gateway whose class 0x52 is at version 2 or lower cannot be used, so the run ends with an
    // error. The same happens when that class stays silent and is given up as version 1.
    if (ver <= 2) {
      Finish(net, true);
      return;
    }
  }
  // Passed by address because the version of class 0x86 itself may replace this very interface.
  _zwif* vi = CtlIf(net, 0x86);
  const int flags = zwnet_sm_ver_rpt_hdlr(net, &vi, &net->ctl.ep, reinterpret_cast<void*>(ClsVerCb),
                                          cls, ver, 1, 1);
  // Unless another question went out, the class versions are over. An error in the walk also leads
  // on to the next step and does not end the run.
  if (flags < 0 || (flags & kVerRptDone) || !(flags & kVerRptNext)) {
    VersionsDone(net);
    return;
  }
  net->ctlr_sm_sub_sta = kSubClsVer;
  // The next class gets its own retries.
  net->sm_gen_retry = 0;
  if (!CtlrWait(net, kCtlrWaitMs)) Finish(net, true);
}

}  // namespace

// ---- capability bits ----

uint8_t zwnet_ctl_role_get(const uint16_t* cls, uint8_t cnt, const uint16_t* sec, uint8_t sec_cnt) {
  // A class counts whether it is listed as secure or not. Example: 0x52 and 0x34 without 0x54 give
  // 0x03.
  auto any = [&](uint16_t c) { return Listed(cls, cnt, c) || Listed(sec, sec_cnt, c); };
  uint8_t r = 0;
  if (any(0x52)) r |= 0x01;
  if (any(0x34)) r |= 0x02;
  if (any(0x54)) r |= 0x04;
  return r;
}

uint8_t zwnet_zw_role_get(uint8_t ctl_role, uint16_t ctl_id, uint16_t suc_id) {
  // The result depends on two role bits and on whether the controller is the SUC. With both bits
  // set, controller id 1 and SUC id 1 give 3, and SUC id 2 gives 0. With 0x02 alone the same ids
  // give 1 and 2.
  const bool incl = ctl_role & 0x02, prim = ctl_role & 0x04;
  if (!incl && !prim) return 4;
  if (!incl) return 0;
  if (!prim) return suc_id == ctl_id ? 1 : 2;
  return suc_id == ctl_id ? 3 : 0;
}

void zwnet_ctl_cap_from_nif(_zwnet* net, const uint16_t* cls, uint8_t cnt, const uint16_t* sec,
                            uint8_t sec_cnt) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  // Built afresh, so bits earned by versions in an earlier run are gone until the versions are
  // answered again. 0x9F and 0x74 count in the non-secure list only, 0x78 in either.
  uint8_t cap = 0;
  if (Listed(cls, cnt, 0x9F)) cap |= 0x01;
  if (Listed(cls, cnt, 0x74)) cap |= 0x02;
  if (Listed(cls, cnt, 0x78) || Listed(sec, sec_cnt, 0x78)) cap |= 0x04;
  net->ctl_cap = cap;
  // Clearing bit 0x08 as well means that Finish reports success only if class 0x52 answers with a
  // sufficient version in this run.
  net->ctl_propty &= 0x04;  // the unsolicited destination bit stays
  net->ctl.propty &= static_cast<uint8_t>(~kZwNodeProptyIdentify);
  net->use_encap_hdr = 0;
}

void zwnet_ctl_cap_from_ver(_zwnet* net, uint16_t cls, uint8_t ver)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  // Bits are only added here; zwnet_ctl_cap_from_nif must have cleared them first. Example: class
  // 0x34 at version 4 sets 0x41, at version 3 just 0x01.
  switch (cls) {
    case 0x34:
      if (ver == 2 || ver == 3) net->ctl_cap |= 0x01;
      if (ver >= 4) net->ctl_cap |= 0x41;
      break;
    case 0x67:
      if (ver >= 2) net->ctl_cap |= 0x08;
      if (ver >= 3) net->ctl_cap |= 0x40;
      break;
    case 0x23:
      if (ver >= 5) net->ctl_cap |= 0x10;
      if (ver >= 3) net->use_encap_hdr = 1;
      break;
    case 0x87:
      if (ver >= 3) {
        net->ctl_cap |= 0x20;
        net->ctl.propty |= kZwNodeProptyIdentify;
      }
      break;
    case 0x52:
      // The thresholds add up: version 4 sets 0x01 and 0x08 in ctl_propty and 0x40 in ctl_cap.
      if (ver >= 2) net->ctl_propty |= 0x01;
      if (ver >= 3) net->ctl_propty |= 0x08;
      if (ver >= 4) net->ctl_cap |= 0x40;
      break;
    case 0x4D:
      if (ver >= 2) net->ctl_propty |= 0x02;
      break;
    default:
      break;
  }
}

// ---- version walk ----

int zwnet_ver_rpt_synth(_zwnet* net, const _zwifd* ver_ifd, uint16_t cls, uint8_t ver) {
  // Room for the replay header and the 4 report bytes behind it.
  alignas(zwnet_cb_replay) uint8_t req[sizeof(zwnet_cb_replay) + 4] = {};
  auto* r = reinterpret_cast<zwnet_cb_replay*>(req);
  r->ifd = *ver_ifd;
  r->len = 4;
  const uint8_t rpt[4] = {0x86, 0x14, static_cast<uint8_t>(cls), ver};
  memcpy(r->cmd, rpt, sizeof rpt);
  // Queued instead of calling the callback directly, so the walk does not call itself once per
  // class and the answer takes the usual path of a report.
  return zwnet_cb_req_queue(net, nullptr, kCbReqReplay, req, sizeof req);
}

// Stores the version of cls and asks for that of the next class in the list. A negative result is
// an error; otherwise the flags tell that no class is left (kVerRptDone), that a question is out
// (kVerRptNext), or that the interface of cls was replaced (kVerRptRebuilt), which makes pointers
// to the old one stale.
int zwnet_sm_ver_rpt_hdlr(_zwnet* net, _zwif** ver_intf, _zwep* ep, void* cb, uint16_t cls,
                          uint8_t ver, int get_opt, int ctlr)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  _zwif* intf = zwif_find_cls(ep->intf, cls);
  if (!intf) return kZwErrIntfNotFound;
  int flags = 0;
  uint8_t eff = ver;
  _zwnode* node = ep->node;
  if (node->dev_cfg_valid) {
    const uint8_t dv = zwdev_if_ver_get(node->dev_cfg_rec.ep_rec, ep->epid, cls);
    // The device database can raise the version but not lower it. Example: a report of 1 with 3 in
    // the database gives an interface of version 3 whose real_ver is 1.
    if (dv > eff) eff = dv;
  }
  // A higher version needs a new object, since its reports may differ. If that cannot be created,
  // the old one stays and the walk goes on.
  if (intf->ver < eff) {
    _zwif* fresh = zwif_create(cls, eff, intf->propty);
    if (fresh) {
      fresh->tmout = intf->tmout;
      if (ver) fresh->real_ver = ver;
      fresh->ep = ep;
      // Callbacks registered on the old object stay with the class.
      for (int k = 0; k < fresh->rpt_num; k++)
        for (int o = 0; o < intf->rpt_num; o++)
          if (intf->rpt[o].rpt_cmd == fresh->rpt[k].rpt_cmd) {
            fresh->rpt[k].rpt_cb = intf->rpt[o].rpt_cb;
            fresh->rpt[k].sm_rpt_cb = intf->rpt[o].sm_rpt_cb;
          }
      // Noted before the exchange. *ver_intf must then follow to the new object, or the next
      // question would go through the one just replaced.
      const bool was_ver_intf = cls == 0x86 && *ver_intf == intf;
      zwif_dat_rm(intf);
      zwobj_rplc(reinterpret_cast<_zwobj**>(&ep->intf), &intf->obj, &fresh->obj);
      if (was_ver_intf) *ver_intf = fresh;
      // The search below continues from this object's place in the list.
      intf = fresh;
      flags |= kVerRptRebuilt;
    }
  } else if (ver) {
    intf->real_ver = ver;
  }
  // 0x20 is the last class a node is asked about, so its answer ends the walk.
  if (cls == 0x20) return flags | kVerRptDone;

  uint16_t next = 0;
  bool later = false;
  for (_zwif* i = reinterpret_cast<_zwif*>(intf->obj.next); i;
       i = reinterpret_cast<_zwif*>(i->obj.next)) {
    later = true;
    if (i->cls == 0x20 || i->cls > 0xFF) continue;
    if (ctlr && zwnet_sup_cmd_cls_find(net->sup_cmd_cls, net->sup_cmd_cls_cnt, i->cls)) continue;
    next = i->cls;
    break;
  }
  if (!next) {
    // A node that has class 0x20 is asked for it when the answered class is the last in the list.
    // The gateway is not asked for it.
    if (later || ctlr || !zwif_find_cls(ep->intf, 0x20)) return flags | kVerRptDone;
    next = 0x20;
  }
  _zwif* vi = *ver_intf;
  if (!vi) return flags | kVerRptDone;
  _zwifd vd{};
  zwif_get_desc(vi, &vd);
  if (zwif_set_report(&vd, reinterpret_cast<zwrep_fn>(cb), 0x14) != 0) return flags | kVerRptDone;
  _zwep* root = &ep->node->ep;
  _zwif* root_if = zwif_find_cls(root->intf, next);
  // An end point that uses the root's version interface shares the root's version for a class they
  // both have; the answer is made up locally and saves a transmission.
  if (vi->ep == root && ep != root && root_if) {
    zwnet_ver_rpt_synth(net, &vd, next, root_if->ver);
  } else {
    const uint8_t c = static_cast<uint8_t>(next);
    int rc;
    if (ctlr) {
      rc = zwif_get_report_ex(&vd, &c, 1, 0x13, nullptr, get_opt);
    } else {
      // A node's walk: the interview's transmit-error rule and transmit status.
      rc = zwnet_get_report_opt(&vd, &c, 1, 0x13);
    }
    // A failed request returns the error alone, so the kVerRptRebuilt flag is lost to the caller.
    if (rc < 0) {
      plt_msg_show(&net->plt_ctx, "zwnet_get_report_opt version with error:%d", rc);
      return rc;
    }
  }
  // Set once the question is on its way; an answer for another class can then be told apart.
  net->ni_sm_cls = next;
  return flags | kVerRptNext;
}

// ---- the steps of the machine (mutex held) ----

namespace {

// Starts a run: asks the gateway's own node id and address. 0, or -1 when it did not start.
int CtlrStart(_zwnet* net, const zwnet_ctlr_sm_start* s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  // Also clears the mark for changed interfaces, so the result speaks of this run alone.
  net->ctlr_sm_ctx = zwnet_ctlr_sm_ctx{s->cb, s->join, 0};
  net->sm_gen_retry = 0;
  net->sm_busy_retry = 0;
  // A start that fails returns -1 with the machine idle and does not call the callback; the caller
  // learns of it from the return value.
  if (zip_node_id_get(&net->appl_ctx, CtlrIdAddrCb, net->zip_router_addr, 0) != 0) {
    plt_msg_show(&net->plt_ctx,
                 "zwnet_ctlr_info_sm: failed to get Z/IP gateway controller node id");
    return -1;
  }
  net->ctlr_sm_sta = kCtlrWaitId;
  if (!CtlrWait(net, kCtlrWaitMs)) {
    net->ctlr_sm_sta = kCtlrIdle;
    return -1;
  }
  return 0;
}

// The gateway's node id, home id and address came (after a join: a network other than the
// one joined clears the network's information); its node information is asked next.
void IdAddrAnswer(_zwnet* net, const appl_node_advt* a) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
  if (zwnet_initiate_ctx* j = net->ctlr_sm_ctx.initiate_ctx) {
    // Both home id and node id must be the same for the network to count as unchanged; otherwise
    // its information is cleared before the new ids are stored.
    if (j->homeid == a->home_id && j->ctlr_node == a->node_id) {
      if (net->curr_op == OP_INITIATE)
        plt_msg_show(&net->plt_ctx, "Learn mode resulted in replication or controller shift");
    } else {
      plt_msg_show(&net->plt_ctx, net->curr_op == OP_INITIATE
                                      ? "Learn mode resulted in leaving network"
                                      : "Controller network id has changed! Please refresh "
                                        "network structure.");
      zwnet_nw_info_clear(net, 1);
    }
  }
  net->ctl.nodeid = a->node_id;
  net->appl_ctx.ctl_node_id = a->node_id;
  appl_updt_node_sts(&net->appl_ctx, a->node_id, kApplNodeAlive, 0);
  net->homeid = a->home_id;
  // Builds the file name from net->homeid, so it must come after the line above.
  NodeFileSwitch(net);
  memcpy(net->zip_pan, a->ipv6, 8);
  // An IPv4-mapped address carries the IPv4 address in its last 4 bytes, hence the offset of 12.
  if (net->appl_ctx.use_ipv4 && util_is_ipv4_mapped_ipv6(a->ipv6)) {
    zip_node_ipaddr_set(&net->appl_ctx, a->ipv6 + 12, 4, a->node_id);
  } else {
    zip_node_ipaddr_set(&net->appl_ctx, a->ipv6, 16, a->node_id);
  }
  net->sm_gen_retry = 0;
  net->sm_busy_retry = 0;
  if (!AskNodeInfo(net)) {
    plt_msg_show(&net->plt_ctx, "Failed to get Z/IP gateway controller node info");
    Finish(net, true);
    return;
  }
  net->ctlr_sm_sta = kCtlrWaitNodeInfo;
  if (!CtlrWait(net, kCtlrWaitMs)) Finish(net, true);
}

// The gateway's node information came: its capabilities, role and interfaces; then the
// versions of its classes.
void CtlrNodeInfoAnswer(_zwnet* net, const appl_node_info* ni)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
  // Must come before the version questions, whose answers add to the bits it resets.
  zwnet_ctl_cap_from_nif(net, ni->cc_list, ni->cc_cnt, ni->sec_cc_list, ni->sec_cc_cnt);
  net->ctl_grnt_keys = ni->grnt_keys;
  if (int rc = zwnet_gw_classes_save(net, ni); rc != 0) {
    plt_msg_show(&net->plt_ctx, "zwnet_ctlr_info_sm: Save Z/IP gw supported command class error:%d",
                 rc);
    Finish(net, true);
    return;
  }
  net->ctl_role = zwnet_ctl_role_get(ni->cc_list, ni->cc_cnt, ni->sec_cc_list, ni->sec_cc_cnt);
  net->ctl.basic = ni->basic;
  net->ctl.ep.generic = ni->generic;
  net->ctl.ep.specific = ni->specific;
  net->ctl.listen = 1;
  bool changed = false;
  if (int rc = SyncInterfaces(net, ni, &changed); rc != 0) {
    plt_msg_show(&net->plt_ctx, "zwnet_ctlr_info_sm: Create Z/IP gw interfaces error:%d", rc);
    Finish(net, true);
    return;
  }
  if (changed) {
    plt_msg_show(&net->plt_ctx, "Z/IP gw interfaces have changed");
    // Finish turns this into result 1.
    net->ctlr_sm_ctx.ctl_intf_chg = 1;
  }
  zwnode_secure_propty_set(&net->ctl);
  if (!CtlIf(net, 0x86)) {
    plt_msg_show(&net->plt_ctx,
                 "zwnet_ctlr_info_sm: Z/IP controller doesn't support version command class");
    // Ends without the error flag, yet the callback still gets -1: bit 0x08 was cleared above and
    // no version can set it.
    Finish(net, false);
    return;
  }
  net->sm_gen_retry = 0;
  const uint16_t first = FirstVerClass(net);
  // With no class to ask about, or when the first question fails, the gateway's own versions are
  // next.
  if (!first || !AskClsVer(net, first)) VersionsDone(net);
}

// The gateway's own versions came; the DSK is asked next.
void CtlrZwVerAnswer(_zwnet* net, const ZwVer* v) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
  net->ctl.proto_ver = v->proto;
  net->ctl.app_ver = v->app;
  net->ctl.lib_type = v->lib;
  free(net->ctl.ext_ver);
  net->ctl.ext_ver = nullptr;
  if (v->ext) {
    // The record ends in 2 bytes per firmware entry: 3 entries take 6 bytes beyond the structure.
    const size_t sz = sizeof(ext_ver_t) + 2u * v->ext->fw_cnt;
    net->ctl.ext_ver = static_cast<ext_ver_t*>(malloc(sz));
    // A copy, because the record belongs to the report. Without memory ext_ver stays null and the
    // run continues.
    if (net->ctl.ext_ver) memcpy(net->ctl.ext_ver, v->ext, sz);
  }
  StepDsk(net);
}

// The mailbox configuration came: a mailbox that is off but could serve is turned on; then
// the manufacturer is asked.
void CtlrMailboxAnswer(_zwnet* net, const zw_mailbox_cfg* c)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
  plt_msg_show(&net->plt_ctx, "Mailbox: supported mode=%u, current mode=%u, capacity=%u",
               c->sup_modes, c->mode, c->capacity);
  // Switched on only when it is not in mode 1 already and bit 0x01 of the supported modes allows
  // it.
  if (c->mode != 1 && (c->sup_modes & 0x01)) {
    if (_zwif* mb = CtlIf(net, 0x69)) {
      uint8_t set[21] = {0x69, 0x02, 0x01};
      _zwifd d{};
      zwif_get_desc(mb, &d);
      // The result is not awaited: the manufacturer step follows at once, and a failed Set does
      // not stop the run.
      zwif_exec_ex(&d, set, sizeof set, zwif_tx_sts_cb, nullptr, 0x023E, nullptr);
    }
  }
  StepManf(net);
}

}  // namespace

// ---- the machine ----

namespace {
// Steps of zwnet_ctlr_info_sm (network mutex held).

// Waiting for the controller's node information: time-out and busy retries, the answer.
int CtlrNodeInfoWait(_zwnet* net, int evt, void* data) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  if (evt == kCtlrEvtTmout || evt == kCtlrEvtBusy) {
    const bool busy = evt == kCtlrEvtBusy;
    // A first data byte of 1 means busy, try later; any other value, or no data, is a rejection
    // and ends the run.
    if (busy && !(data && static_cast<const uint8_t*>(data)[0] == 1)) {
      Finish(net, true);  // rejected
      return 0;
    }
    // Separate counters: five retries for busy answers, one after a time-out. The state does not
    // change during the pause, so an answer arriving late is still accepted.
    const bool again = busy ? net->sm_busy_retry++ < 5 : net->sm_gen_retry++ == 0;
    if (again && zwnet_sm_tmr_start(net, &net->sm_tmr_ctx, busy ? kCtlrBusyMs : kCtlrRetryMs,
                                    CtlrRetryTmr, nullptr) == 0)
      return 0;
    Finish(net, true);
    return 0;
  }
  if (evt == kCtlrEvtRetryNodeInfo) {
    if (AskNodeInfo(net)) {
      plt_msg_show(&net->plt_ctx, "Retrying to get Z/IP gateway controller node info ...");
      if (CtlrWait(net, kCtlrWaitMs)) return 0;
    }
    Finish(net, true);
    return 0;
  }
  if (evt == kCtlrEvtNodeInfo && data) {
    CtlrNodeInfoAnswer(net, static_cast<const appl_node_info*>(data));
    return 0;
  }
  return -1;
}

// Waiting for a class version or the protocol version: the answers, the retries, a class given up
// as version 1.
int CtlrVerWait(_zwnet* net, int evt, void* data) ABSL_EXCLUSIVE_LOCKS_REQUIRED(net->mtx) {
  if (evt == kCtlrEvtClsVer && data && net->ctlr_sm_sub_sta == kSubClsVer) {
    const auto* d = static_cast<const uint16_t*>(data);
    // A late answer to an earlier question is dropped and the timer keeps running for the current
    // one.
    if (d[0] != net->ni_sm_cls) return 0;
    OnClsVer(net, d[0], static_cast<uint8_t>(d[1]));
    return 0;
  }
  if (evt == kCtlrEvtZwVer && data && net->ctlr_sm_sub_sta == kSubZwVer) {
    CtlrZwVerAnswer(net, static_cast<const ZwVer*>(data));
    return 0;
  }
  if (evt == kCtlrEvtTmout) {
    if (net->ctlr_sm_sub_sta == kSubClsVer) {
      // Two retries, so a class is asked three times before it is taken as version 1. If asking
      // again fails, it is given up at once.
      if (net->sm_gen_retry++ < 2 && AskClsVer(net, net->ni_sm_cls)) return 0;
      OnClsVer(net, net->ni_sm_cls, 1);  // given up: as version 1
      return 0;
    }
    if (net->sm_gen_retry++ < 2) {
      // SendVersionGet sets the counter to 0; without restoring it a silent gateway would be asked
      // forever.
      const uint8_t keep = net->sm_gen_retry;
      if (SendVersionGet(net)) {
        net->sm_gen_retry = keep;
        return 0;
      }
    }
    StepDsk(net);
    return 0;
  }
  return -1;
}

}  // namespace

int zwnet_ctlr_info_sm(_zwnet* net, int evt, void* data) {
  // Timer callbacks arrive without the mutex, report callbacks with it already held.
  MtxGuard lock(net->mtx);
  switch (net->ctlr_sm_sta) {
    case kCtlrIdle:
      // A start is accepted in the idle state alone; during a run it gets -1, like other events
      // that do not fit the state.
      if (evt != kCtlrEvtStart || !data) return -1;
      return CtlrStart(net, static_cast<const zwnet_ctlr_sm_start*>(data));

    case kCtlrWaitId:
      if (evt == kCtlrEvtTmout) {
        // One retry after a time-out, then the run fails, since nothing else can be asked without
        // the node id.
        if (net->sm_gen_retry++ == 0 &&
            zip_node_id_get(&net->appl_ctx, CtlrIdAddrCb, net->zip_router_addr, 0) == 0 &&
            CtlrWait(net, kCtlrWaitMs))
          return 0;
        plt_msg_show(&net->plt_ctx,
                     "zwnet_ctlr_info_sm: failed to get Z/IP gateway controller node id");
        Finish(net, true);
        return 0;
      }
      if (evt == kCtlrEvtIdNotFound) {
        Finish(net, true);
        return 0;
      }
      if (evt == kCtlrEvtIdAddr && data) {
        IdAddrAnswer(net, static_cast<const appl_node_advt*>(data));
        return 0;
      }
      return -1;

    case kCtlrWaitNodeInfo:
      return CtlrNodeInfoWait(net, evt, data);
    case kCtlrWaitVer:
      return CtlrVerWait(net, evt, data);
    case kCtlrWaitDsk:
      // Answer and time-out lead the same way, as the DSK is optional. Stopping the timer keeps an
      // old expiry from ending the mailbox wait early.
      if (evt == kCtlrEvtGwDsk || evt == kCtlrEvtTmout) {
        zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
        StepMailbox(net);
        return 0;
      }
      return -1;

    case kCtlrWaitMailbox:
      if (evt == kCtlrEvtMailbox && data) {
        CtlrMailboxAnswer(net, static_cast<const zw_mailbox_cfg*>(data));
        return 0;
      }
      // No retry: a silent mailbox is left as it is.
      if (evt == kCtlrEvtTmout) {
        StepManf(net);
        return 0;
      }
      return -1;

    case kCtlrWaitManf:
      if (evt == kCtlrEvtManf && data && net->ctlr_sm_sub_sta == kSubManf) {
        const auto* r = static_cast<const zw_manf_rec*>(data);
        zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
        net->ctl.vid = r->manf_id;
        net->ctl.vtype = r->prod_type;
        net->ctl.pid = r->prod_id;
        // The values above are stored before the device id is asked, so they remain if that
        // question fails.
        StepDevId(net);
        return 0;
      }
      if (evt == kCtlrEvtDevId && data && net->ctlr_sm_sub_sta == kSubDevId) {
        zwnet_sm_tmr_stop(net, &net->sm_tmr_ctx);
        net->ctl.dev_id = *static_cast<const dev_id_t*>(data);
        Finish(net, false);
        return 0;
      }
      // Counts as a normal end for both sub-states: manufacturer data and device id are welcome
      // but not required.
      if (evt == kCtlrEvtTmout) {
        Finish(net, false);
        return 0;
      }
      return -1;
  }
  return -1;
}

}  // namespace hubwarden::zwave::lib
