/*
 * Keeps prepared statements and normalised subjects for one session. A request for SQL text lends
 * the cached statement and marks it busy until the lease's destructor resets it and clears the
 * mark. The lease points into the session's cache, so it must end before the session does.
 */
#include "mail/storage/write_session.h"

#include "mail/thread_subject.h"

namespace brimlet::mail::storage {
namespace {

// Distinct subjects of one batch are few; the bound only keeps a pathological batch from growing without end.
constexpr std::size_t kMaxRememberedSubjects = 4096;

}  // namespace

WriteSession::Lease::Lease(Lease&& other) noexcept
    : own_(std::move(other.own_)), stmt_(std::exchange(other.stmt_, nullptr)), busy_(std::exchange(other.busy_, nullptr)) {}

WriteSession::Lease::~Lease() {
  // A moved-from lease holds a null statement, so the reset and the busy mark are left to the
  // lease that took over.
  if (!stmt_) return;
  (void)stmt_->reset();
  if (busy_) *busy_ = false;
}

db::DbResult<WriteSession::Lease> WriteSession::statement(std::string_view sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    auto prepared = conn_.prepare(sql);
    if (!prepared) return std::unexpected(prepared.error());
    auto cached = std::make_unique<Cached>(Cached{std::move(*prepared), false});
    it = statements_.emplace(std::string(sql), std::move(cached)).first;
  }
  Cached& cached = *it->second;
  // A second request for the same text while the first lease is open gets a statement of its own,
  // since sharing would disturb the outer caller's rows and bindings.
  if (!cached.busy) return Lease(&cached.stmt, &cached.busy);
  auto own = conn_.prepare(sql);
  if (!own) return std::unexpected(own.error());
  return Lease(std::move(*own));
}

db::DbResult<void> WriteSession::exec(std::string_view sql) {
  auto stmt = statement(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto done = (*stmt)->run();
  if (!done) return std::unexpected(done.error());
  return {};
}

const std::string& WriteSession::normalized_subject(const std::optional<std::string>& subject) {
  static const std::string kEmpty;
  if (!subject || subject->empty()) return kEmpty;
  if (auto it = subjects_.find(std::string_view(*subject)); it != subjects_.end()) return it->second;
  // Clearing ends the references handed out earlier, so copy a result that must outlast the next
  // call.
  if (subjects_.size() >= kMaxRememberedSubjects) subjects_.clear();
  return subjects_.emplace(*subject, thread_subject::normalize_thread_subject(subject)).first->second;
}

}  // namespace brimlet::mail::storage
