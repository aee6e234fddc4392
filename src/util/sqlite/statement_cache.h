// Prepared statements kept per connection, keyed by their text, so that a statement run
// again is not compiled again.
//
// A statement handed out is leased: while the lease lives nobody else gets that
// statement; a second use of the same text meanwhile (a statement run from a row
// callback inside a transaction) gets a statement of its own, finalized when its lease
// ends. When a lease ends the statement is reset and its bindings cleared at once, so
// an idle cached statement holds no read lock and no pointer into the caller's
// arguments. At most `capacity` idle statements are kept; the least recently used goes
// first. Statements prepared with sqlite3_prepare_v2 compile themselves again after a
// schema change, so a cached one stays valid across migrations.
//
// Not thread-safe: the owner uses it only while holding its connection.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace hubwarden::sqlite {

// Idle statements a connection keeps.
inline constexpr size_t kStatementCacheCapacity = 32;

class StatementCache {
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool leased = false;
  };
  using Entries = std::list<Entry>;  // most recently used first

 public:
  explicit StatementCache(size_t capacity = kStatementCacheCapacity) : capacity_(capacity) {}
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  class Lease {
   public:
    Lease() = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    sqlite3_stmt* get() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }
    // The statement ran before this lease (it was taken from the cache).
    bool reused() const { return reused_; }
    // Finalize the statement when the lease ends instead of keeping it.
    void Discard() { discard_ = true; }

   private:
    friend class StatementCache;
    void Release();
    StatementCache* cache_ = nullptr;
    Entries::iterator entry_{};
    bool cached_ = false;
    sqlite3_stmt* stmt_ = nullptr;
    bool reused_ = false;
    bool discard_ = false;
  };

  // Leases a statement for `sql` on `conn`: the idle cached one, else a new one
  // (cached when no statement of that text is cached yet). Returns the result code of
  // sqlite3_prepare_v2; a text of only white space or comments leases no statement.
  int Acquire(sqlite3* conn, std::string_view sql, Lease& lease);

  // Finalizes every idle statement. Called before the connection is closed.
  void Clear();

  size_t size() const { return entries_.size(); }

 private:
  void Return(Entries::iterator it, bool discard);
  void Trim();

  size_t capacity_;
  Entries entries_;
  std::unordered_map<std::string_view, Entries::iterator> index_;  // keys point into entries_
};

}  // namespace hubwarden::sqlite
