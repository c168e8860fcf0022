#pragma once
// What a run of store writes inside one transaction keeps between its statements: the prepared statements, so
// that a batch of saves parses each SQL text once instead of once per message, and the normalised subjects,
// which the thread rules ask for again and again for the messages of one conversation.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/sqlite.h"

namespace brimlet::mail::storage {

class WriteSession {
 public:
  explicit WriteSession(db::Connection& conn) : conn_(conn) {}
  WriteSession(const WriteSession&) = delete;
  WriteSession& operator=(const WriteSession&) = delete;

  db::Connection& conn() { return conn_; }

  // A statement lent for one use. It is reset and its bindings cleared when the lease ends, so a SELECT read only
  // to its first row never stays open into the next use (nor keeps its bound texts).
  class Lease {
   public:
    Lease(db::Statement* shared, bool* busy) : stmt_(shared), busy_(busy) { *busy_ = true; }
    explicit Lease(db::Statement own) : own_(std::make_unique<db::Statement>(std::move(own))), stmt_(own_.get()) {}
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    db::Statement* operator->() { return stmt_; }
    db::Statement& operator*() { return *stmt_; }

   private:
    std::unique_ptr<db::Statement> own_;  // a one-off statement when the cached one is already lent
    db::Statement* stmt_ = nullptr;
    bool* busy_ = nullptr;
  };

  db::DbResult<Lease> statement(std::string_view sql);

  // The thread-matching form of a subject (absent and empty give ""), computed once per distinct text.
  const std::string& normalized_subject(const std::optional<std::string>& subject);

  // Runs statement texts without parameters (savepoints) through the cache as well.
  db::DbResult<void> exec(std::string_view sql);

 private:
  struct Cached {
    db::Statement stmt;
    bool busy = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  db::Connection& conn_;
  std::unordered_map<std::string, std::unique_ptr<Cached>, TextHash, std::equal_to<>> statements_;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> subjects_;
};

}  // namespace brimlet::mail::storage
