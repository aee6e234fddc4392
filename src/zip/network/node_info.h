// Node information into node objects and the small services of the network interface (the
// lookups of zwnet.h live with the object model).
#pragma once

#include <cstdint>

#include "zip/zwnet.h"

namespace hubwarden::zwave::lib {

struct _zwep;
struct _zwnode;
struct appl_node_info;

// S2 information that the inclusion paths pass with node information.
struct zwnet_s2_info {
  int keys_valid;
  uint8_t grnt_keys;
  const char* dsk;  // may be null
};

// ---- class lists ----
uint16_t* zwnet_cmd_cls_find(uint16_t* lst, uint16_t cls, uint8_t cnt);
// Removes repeats in place (first kept, order kept); the new count.
uint8_t zwnet_cmd_cls_dedup(uint16_t* lst, uint8_t cnt);
// A new list with cls first (free() it when it differs from lst), or lst itself when it is
// empty or has cls already. 0 or kZwErrMemory.
int zwnet_cmd_cls_add(uint16_t cls, uint16_t* lst, uint8_t cnt, uint16_t** out, uint8_t* out_cnt);
void zwnet_cmd_cls_show(_zwnet* net, const uint16_t* lst, uint8_t cnt);

// ---- node information (mutex taken / held as the Part says) ----
// Creates, refreshes or rebuilds the node: 0, 1 when secure interfaces were created, or
// kZwErrMemory; *replaced is 1 when an existing node object was rebuilt.
int zwnet_node_info_update(_zwnet* net, const appl_node_info* ni, const zwnet_s2_info* s2,
                           int* replaced);
int zwnet_node_secure_propty_set(_zwnode* node, const uint16_t* lst, uint8_t cnt, uint8_t sec_cnt);
int zwnet_ni_sec_updt(_zwep* ep, const uint16_t* sec, uint8_t cnt, int add_basic);
int zwnet_sw_ver_chk(const _zwnode* node, uint16_t proto, uint16_t app, uint8_t lib,
                     const ext_ver_t* ext);
void zwnet_ep_redundant_intf_rm(_zwep* ep);
// The node's capability fields from its root interfaces.
void zwnet_sm_node_propty_updt(_zwnode* node);
void zwnet_dev_usr_def_ver_updt(_zwnet* net, _zwnode* node);

// ---- small services ----
void zwnet_node_info_dump(zwnet_p net);
int zwnet_ip_aton(const char* text, uint8_t* addr, int* ipv4);
int zwnet_ip_ntoa(const uint8_t* addr, char* out, int out_sz, int ipv4);
// kZwErrUnsupported while the gateway's prefix is unknown, else the prefix and 64.
int zwnet_pan_prefix_get(zwnet_p net, uint8_t* prefix, uint8_t* len);
uint8_t zwnet_node_sts_get(zwnet_p net, uint16_t node_id);
void zwnet_all_node_sts_get(zwnet_p net, uint8_t* tbl);  // 2256 bytes
int zwnet_pref_set(zwnet_p net, const uint8_t* buf, uint16_t len);
int zwnet_pref_get(zwnet_p net, uint8_t** buf, uint16_t* len);
int zwnet_client_pref_set(zwnet_p net, uint32_t client_id, const uint8_t* buf, uint16_t len);
int zwnet_client_pref_get(zwnet_p net, uint32_t client_id, uint8_t** buf, uint16_t* len);
typedef void (*zwnet_lr_ch_fn)(void* usr_ctx, uint8_t channel);
int zwnet_ima_lr_channel_set(zwnet_p net, uint8_t channel);
int zwnet_ima_lr_channel_get(zwnet_p net, zwnet_lr_ch_fn cb, void* usr_ctx);

}  // namespace hubwarden::zwave::lib
