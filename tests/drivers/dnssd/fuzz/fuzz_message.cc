// libFuzzer target: the mDNS packet parser over arbitrary bytes (an exact-length copy, so
// that a read past the end is seen), and a parsed message written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "drivers/dnssd/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  auto m = hubwarden::dnssd::ParseMessage(copy.data(), copy.size());
  if (!m) return 0;
  hubwarden::dnssd::Writer w(m->ID, m->Flags);
  for (const auto& q : m->Questions) w.Add(q);
  for (const auto& r : m->Answers) w.AddAnswer(r);
  for (const auto& r : m->Authorities) w.AddAuthority(r);
  for (const auto& r : m->Additionals) w.AddAdditional(r);
  auto bytes = w.Bytes();
  auto again = hubwarden::dnssd::ParseMessage(bytes.data(), bytes.size());
  if (!again || again->Questions.size() != m->Questions.size() ||
      again->Answers.size() != m->Answers.size()) {
    std::abort();  // what we write we must read back
  }
  return 0;
}
