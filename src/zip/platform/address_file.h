// Address, file and firmware-image helpers.
//
// Files that the system writes (databases, node-information files, certificates) are written so
// that a crash leaves the old or the new version, never half of one (write to a temporary file,
// flush, rename). Secrets are written with mode 0600. In the Z/IP library every file write goes
// through `util_file_replace` (`platform/address_file.h`): a temporary file of its own per write
// (`mkostemp` beside the file), flushed, renamed over it, the folder flushed; writers of one name
// take turns
// (`util_file_lock`, recursive, taken before the network mutex and never while holding it);
// `ps_ni_save` holds the turn from its snapshot to its rename, so concurrent saves (the saving
// facility and a name change's direct save) never fail and never leave an older snapshot last.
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
// Writes the file whole through a private (0600) temporary file of its own (a unique name
// beside the file), flushed and renamed over it, the folder flushed after: a reader sees the
// old content or the new, never part of one, and concurrent writers never share a temporary
// file. Writers of one name in this process take turns (util_file_lock). 0; -1 when the
// temporary file cannot be created; -2 when writing, flushing or the rename fails (the old
// file, if any, is then unchanged and the temporary file removed).
int util_file_replace(const char* name, const uint8_t* data, uint32_t len);
// util_file_replace as 1 on success, 0 on failure.
int util_file_write(const char* name, const uint8_t* data, uint32_t len);

// Holds the writer's turn of one file name in this process for its lifetime (recursive: a
// holder may write the file itself). A writer that takes a snapshot and then writes it holds
// the turn across both, so that an older snapshot never lands after a newer one. Taken
// before the network mutex, never while holding it.
class util_file_lock {
 public:
  explicit util_file_lock(const char* name);
  ~util_file_lock();
  util_file_lock(const util_file_lock&) = delete;
  util_file_lock& operator=(const util_file_lock&) = delete;

 private:
  void* ent_;
};
int util_intel_hex_2_bin(FILE* f, uint32_t max_sz, uint8_t** img, uint32_t* img_sz);

}  // namespace hubwarden::zwave::lib
