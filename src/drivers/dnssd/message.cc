/*
 * Reads and writes DNS messages in their wire format. ParseMessage leads a bounds-checked Reader
 * through the header, the questions and the three record sections, and returns nothing if one part
 * is malformed. Writer collects entries, and Bytes lays them out in the same order, with the names
 * it encodes written in full. Names inside PTR and SRV data are also decoded into Target, because
 * a compression pointer has meaning only within its own message; when such a record is written,
 * the name comes from Target.
 */
#include "drivers/dnssd/message.h"

#include <cctype>

namespace hubwarden::dnssd {

namespace {

// The DNS limit for an encoded name, its length bytes and closing zero included.
constexpr size_t kMaxNameBytes = 255;

// ASCII case by hand: the parser depends on nothing of ours (it is fuzzed on its own).
bool SameLabel(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because std::tolower is undefined for negative values, which a plain
    // char from 0x80 up may be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A cursor over bytes it does not own, which must outlive it. `pos_` never passes `len_`, so `len_
// - pos_` cannot wrap, while a sum such as `pos_ + n` would need its own overflow check. A failed
// read may already have moved the position (U32 after its first half), so callers give up the
// whole message.
class Reader {
 public:
  Reader(const uint8_t* data, size_t len) : data_(data), len_(len) {}
  size_t pos() const { return pos_; }
  bool U16(uint16_t& v) {
    if (len_ - pos_ < 2) return false;
    v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    uint16_t hi, lo;
    if (!U16(hi) || !U16(lo)) return false;
    v = uint32_t{hi} << 16 | lo;
    return true;
  }
  // A name at the current position (the position moves past its first encoding).
  bool ReadName(Name& out) { return NameAt(pos_, out, true); }
  // A name at `at` inside the message (record data), the position unchanged.
  bool NameInside(size_t at, Name& out) { return NameAt(at, out, false); }
  bool Bytes(size_t n, std::vector<uint8_t>& out) {
    if (len_ - pos_ < n) return false;
    out.assign(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return true;
  }

 private:
  bool NameAt(size_t at, Name& out, bool advance) {
    out.clear();
    // Starts at 1 for the closing zero; each label adds its length plus one, so "local" alone
    // makes 7.
    size_t total = 1;
    size_t p = at;
    size_t end_of_first = 0;
    bool jumped = false;
    size_t lowest = at;  // pointers must go strictly below every place already read
    for (;;) {
      if (p >= len_) return false;
      uint8_t c = data_[p];
      if (c == 0) {
        if (!jumped) end_of_first = p + 1;
        break;
      }
      if ((c & 0xC0) == 0xC0) {
        if (len_ - p < 2) return false;
        // The low six bits of the first byte are the high part of the offset: C0 0C points to 12,
        // C1 02 to 258.
        size_t target = size_t{c & 0x3Fu} << 8 | data_[p + 1];
        // Only the first pointer sets the end: in the record the name stops after those two bytes,
        // wherever the rest of it is read.
        if (!jumped) end_of_first = p + 2;
        // This makes the loop finite: after a jump to 12 the next pointer must go below 12, so a
        // pointer back to 12 is refused.
        if (target >= lowest) return false;
        lowest = target;
        jumped = true;
        p = target;
        continue;
      }
      if ((c & 0xC0) != 0) return false;  // the extended label types are not used
      if (len_ - p - 1 < c) return false;
      total += size_t{c} + 1;
      if (total > kMaxNameBytes) return false;
      out.emplace_back(reinterpret_cast<const char*>(data_ + p + 1), c);
      p += size_t{c} + 1;
    }
    if (advance) pos_ = end_of_first;
    return true;
  }

  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
};

bool ReadRecord(Reader& r, Record& rec) {
  uint16_t rdlen;
  if (!r.ReadName(rec.Name) || !r.U16(rec.Type) || !r.U16(rec.Klass) || !r.U32(rec.TTL) ||
      !r.U16(rdlen)) {
    return false;
  }
  size_t start = r.pos();
  // Copying the data first proves that `rdlen` bytes exist and leaves the position at the next
  // record. The name is then read from `start` without moving it.
  if (!r.Bytes(rdlen, rec.RData)) return false;
  if (rec.Type == kTypePTR) {
    if (!r.NameInside(start, rec.Target)) return false;
  } else if (rec.Type == kTypeSRV) {
    // Priority, weight and port take six bytes and the shortest name one more, hence at least 7.
    if (rdlen < 7 || !r.NameInside(start + 6, rec.Target)) return false;
  }
  return true;
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutRecord(std::vector<uint8_t>& out, const Record& r) {
  auto name = EncodeName(r.Name);
  out.insert(out.end(), name.begin(), name.end());
  PutU16(out, r.Type);
  PutU16(out, r.Klass);
  PutU16(out, static_cast<uint16_t>(r.TTL >> 16));
  PutU16(out, static_cast<uint16_t>(r.TTL));
  // The name inside PTR and SRV data is written out whole: as read it may point into the
  // message it came from.
  std::vector<uint8_t> data = r.RData;
  if (r.Type == kTypePTR) {
    data = EncodeName(r.Target);
  } else if (r.Type == kTypeSRV && r.RData.size() >= 6) {
    // Priority, weight and port are kept from the raw data; only the name after them is replaced.
    data.assign(r.RData.begin(), r.RData.begin() + 6);
    auto name = EncodeName(r.Target);
    data.insert(data.end(), name.begin(), name.end());
  }
  // The length is that of the rebuilt data: a two-byte pointer to "_http._tcp.local" grows to 18
  // bytes.
  PutU16(out, static_cast<uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

bool SameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameLabel(a[i], b[i])) return false;
  }
  return true;
}

std::string NameText(const Name& n) {
  std::string s;
  for (const auto& l : n) s += l + ".";
  return s.empty() ? "." : s;
}

std::optional<Message> ParseMessage(const uint8_t* data, size_t len) {
  Reader r(data, len);
  Message m;
  uint16_t counts[4];
  if (!r.U16(m.ID) || !r.U16(m.Flags)) return std::nullopt;
  for (uint16_t& c : counts) {
    if (!r.U16(c)) return std::nullopt;
  }
  for (uint16_t c : counts) {
    // The limit holds for each section by itself and is checked before an entry is read, so a
    // header with a huge count is refused early.
    if (c > kMaxEntries) return std::nullopt;
  }
  for (uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    if (!r.ReadName(q.Name) || !r.U16(q.Type) || !r.U16(q.Klass)) {
      return std::nullopt;
    }
    m.Questions.push_back(std::move(q));
  }
  // This must be the wire order: counts[0] belongs to the questions, so section s takes counts[s +
  // 1].
  std::vector<Record>* sections[3] = {&m.Answers, &m.Authorities, &m.Additionals};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      Record rec;
      if (!ReadRecord(r, rec)) return std::nullopt;
      sections[s]->push_back(std::move(rec));
    }
  }
  return m;
}

Writer::Writer(uint16_t id, uint16_t flags) : id_(id), flags_(flags) {}
void Writer::Add(const Question& q) { questions_.push_back(q); }
void Writer::AddAnswer(const Record& r) { answers_.push_back(r); }
void Writer::AddAuthority(const Record& r) { authorities_.push_back(r); }
void Writer::AddAdditional(const Record& r) { additionals_.push_back(r); }

// The header gives the counts ahead of the entries, which is why the Add methods store copies and
// nothing is encoded before this call.
std::vector<uint8_t> Writer::Bytes() const {
  std::vector<uint8_t> out;
  PutU16(out, id_);
  PutU16(out, flags_);
  PutU16(out, static_cast<uint16_t>(questions_.size()));
  PutU16(out, static_cast<uint16_t>(answers_.size()));
  PutU16(out, static_cast<uint16_t>(authorities_.size()));
  PutU16(out, static_cast<uint16_t>(additionals_.size()));
  for (const auto& q : questions_) {
    auto name = EncodeName(q.Name);
    out.insert(out.end(), name.begin(), name.end());
    PutU16(out, q.Type);
    PutU16(out, q.Klass);
  }
  for (const auto* section : {&answers_, &authorities_, &additionals_}) {
    for (const auto& r : *section) PutRecord(out, r);
  }
  return out;
}

std::vector<uint8_t> EncodeName(const Name& n) {
  std::vector<uint8_t> out;
  for (const auto& l : n) {
    // A length byte has six usable bits, as the top two mark a pointer, so a label of 70 bytes is
    // cut to 63.
    size_t len = l.size() > 63 ? 63 : l.size();
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), l.begin(), l.begin() + static_cast<long>(len));
  }
  out.push_back(0);
  return out;
}

// The name starts at offset 6, where ReadRecord and PutRecord expect it.
std::vector<uint8_t> SRVData(uint16_t port, const Name& target) {
  std::vector<uint8_t> out;
  PutU16(out, 0);  // priority
  PutU16(out, 0);  // weight
  PutU16(out, port);
  auto name = EncodeName(target);
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

std::vector<uint8_t> TXTData(const std::vector<std::string>& entries) {
  std::vector<uint8_t> out;
  for (const auto& e : entries) {
    // One byte holds the length, so a longer entry is cut to 255; "API=v1" becomes the byte 6 and
    // its six characters.
    size_t len = e.size() > 255 ? 255 : e.size();
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), e.begin(), e.begin() + static_cast<long>(len));
  }
  // TXT data must hold at least one string, so an empty list is written as a single string of
  // length zero.
  if (out.empty()) out.push_back(0);
  return out;
}

}  // namespace hubwarden::dnssd
