// Address, file and firmware-image helpers.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>

namespace hubwarden::zwave::lib {

// One local IPv6 address with the index of its interface.
struct util_ipv6_addr_ent {
  uint32_t if_idx;
  uint8_t addr[16];
};

int util_ip_aton(const char* text, uint8_t* addr, int* ipv4);
int util_ip_ntoa(const uint8_t* addr, char* out, int out_sz, int ipv4);
// IPv4: out is an array of 4-byte addresses; IPv6: an array of util_ipv6_addr_ent.
int util_ip_addr_get(int max, void* out, int ipv4);
int util_local_addr_get(const uint8_t* peer, uint8_t* local, int ipv4);
int util_ipv6_zero_cmp(const uint8_t* addr);
int util_ipv4_zero_cmp(const uint8_t* addr);
int util_is_ipv4_mapped_ipv6(const uint8_t* addr);
int util_rx_pkt_dest_addr_get(const struct msghdr* msg, uint8_t* addr, int ipv4);
int util_is_host_big_endian(void);
void util_ntohs(uint16_t* vals, int count);
char* util_path_dup(const char* dir);
const char* util_file_ext_get(const char* name);
// Writes the file whole through a private (0600) temporary file renamed over it; 1 on
// success, 0 on failure (the old file, if any, is then unchanged).
int util_file_write(const char* name, const uint8_t* data, uint32_t len);
int util_intel_hex_2_bin(FILE* f, uint32_t max_sz, uint8_t** img, uint32_t* img_sz);

}  // namespace hubwarden::zwave::lib
