// DNS messages as multicast DNS uses them: a parser that is a pure bounded function of
// (bytes, length) and a writer of answers. Names are lists of labels, compared without
// regard to ASCII case. The parser reads compressed names (pointers must point backwards,
// so they cannot loop), refuses names over 255 bytes and lengths past the end, and reads
// at most kMaxEntries entries per section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hubwarden::dnssd {

using Name = std::vector<std::string>;  // labels, without the root

bool SameName(const Name& a, const Name& b);
// "a.b.c." (labels as they are, for logs and tests)
std::string NameText(const Name& n);

enum : uint16_t {
  kTypeA = 1,
  kTypePTR = 12,
  kTypeTXT = 16,
  kTypeAAAA = 28,
  kTypeSRV = 33,
  kTypeNSEC = 47,
  kTypeANY = 255,
};
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kCacheFlush = 0x8000;    // in a record's class
inline constexpr uint16_t kUnicastReply = 0x8000;  // in a question's class
inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;
inline constexpr size_t kMaxEntries = 64;

struct Question {
  dnssd::Name Name;
  uint16_t Type = 0;
  uint16_t Klass = 0;  // with the unicast-response bit
};

struct Record {
  dnssd::Name Name;
  uint16_t Type = 0;
  uint16_t Klass = 0;  // with the cache-flush bit
  uint32_t TTL = 0;
  std::vector<uint8_t> RData;  // as received (names inside stay as written)
  dnssd::Name Target;          // PTR and SRV: the name the record points to (written from
                               // here, not from rdata)
};

struct Message {
  uint16_t ID = 0;
  uint16_t Flags = 0;
  std::vector<Question> Questions;
  std::vector<Record> Answers;
  std::vector<Record> Authorities;
  std::vector<Record> Additionals;
};

// None for a malformed message. Depends on nothing else of ours (so that the fuzz
// target builds it alone).
std::optional<Message> ParseMessage(const uint8_t* data, size_t len);

// Writes one message; names are written uncompressed.
class Writer {
 public:
  Writer(uint16_t id, uint16_t flags);
  void Add(const Question& q);
  void AddAnswer(const Record& r);
  void AddAuthority(const Record& r);
  void AddAdditional(const Record& r);
  std::vector<uint8_t> Bytes() const;

 private:
  uint16_t id_, flags_;
  std::vector<Question> questions_;
  std::vector<Record> answers_, authorities_, additionals_;
};

// Record data.
std::vector<uint8_t> EncodeName(const Name& n);
std::vector<uint8_t> SRVData(uint16_t port, const Name& target);
std::vector<uint8_t> TXTData(const std::vector<std::string>& entries);

}  // namespace hubwarden::dnssd
