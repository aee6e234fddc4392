// Node-id lists and data encoding helpers.
#pragma once

#include <cstdint>

namespace hubwarden::zwave::lib {

// Capacity of node_id_list::ids, with valid indexes 0 to 2232. The ids are stored inline, so a
// list takes 2 + 2233 * 2 = 4468 bytes wherever one is declared or copied by value.
constexpr int kMaxNodeIds = 2233;

struct node_id_list {
  // The type reaches 65535, far past the array, so cnt must stay within kMaxNodeIds before it
  // bounds a loop over ids.
  uint16_t cnt;
  uint16_t ids[kMaxNodeIds];
};

// Result of util_str_2_num_type.
struct util_num_type {
  uint8_t precision;
  uint8_t size;
  uint8_t data[4];
};

int node_id_list_valid(const node_id_list* lst);
uint16_t* node_id_find(node_id_list* lst, uint16_t id);
void node_id_list_copy(node_id_list* dst, const node_id_list* src);
void node_id_list_clear(node_id_list* lst);
int node_id_push(node_id_list* lst, uint16_t id);
int node_id_bitm2list(const uint8_t* mask, uint16_t mask_len, uint16_t first_id, node_id_list* lst);
int node_id_to_frame_format(uint16_t id, uint8_t* field);
// The compiler treats field[3] as a plain pointer, so the caller must ensure the three bytes
// exist.
int frame_format_to_node_id(const uint8_t field[3], uint16_t* id);

int util_cmd_cls_parse(const uint8_t* cls, uint8_t len, uint8_t* cnt, uint16_t** lst,
                       uint8_t* sec_cnt, uint16_t** sec_lst);
// No capacity is passed for out, so the caller must size it for the mask; cnt can report at most
// 255 values.
int util_bitmsk_str_decode(const uint8_t* mask, uint8_t mask_len, uint8_t* out, uint8_t* cnt,
                           int zero_based);
int util_bitmsk_str_encode(const uint8_t* vals, uint8_t n, uint8_t* mask, uint8_t* mask_len,
                           int zero_based);
const uint8_t* util_tlv_get(const uint8_t* items, uint16_t len, uint8_t type, uint8_t* item_len);
int util_utf8_char_get(const uint8_t* txt, uint16_t len, uint16_t* pos, uint8_t* ch_len,
                       const uint8_t** ch);
const void* util_find_item(const void* arr, uint16_t n, uint16_t item_sz, const void* key);
int util_str_2_num_type(char* txt, uint8_t max_dec, util_num_type* out);
void util_num_string_add(char* txt, uint16_t unused, unsigned num);
void util_hex_string_add(char* txt, uint16_t unused, unsigned num);

}  // namespace hubwarden::zwave::lib
