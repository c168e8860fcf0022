#pragma once
// What a drain pass and its executors share: the executor concept the loop drives, the records crossing between
// them, and the blocking keys that keep later operations on a message behind an earlier unfinished one.
#include <asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "mail/op_queue/types.h"
#include "rt/cancellation.h"

namespace brimlet::mail::op_queue {

struct PrepareError {
  struct FolderMissing {
    bool operator==(const FolderMissing&) const = default;
  };
  struct Transport {
    std::string text;
    bool operator==(const Transport&) const = default;
  };
  struct SelectRejected {
    std::string text;
    bool operator==(const SelectRejected&) const = default;
  };
  std::variant<FolderMissing, Transport, SelectRejected> v;

  static PrepareError folder_missing() { return {FolderMissing{}}; }
  static PrepareError transport(std::string text) { return {Transport{std::move(text)}}; }
  static PrepareError select_rejected(std::string text) { return {SelectRejected{std::move(text)}}; }
  // The variant's text, empty for FolderMissing.
  std::string text() const;
  std::string debug() const;
  bool operator==(const PrepareError&) const = default;
};

struct Outcome {
  enum class Kind { Done, Transport, Rejected, Abandon, AppendTransport, Deferred };
  Kind kind = Kind::Done;
  std::string text;

  static Outcome done() { return {Kind::Done, {}}; }
  static Outcome transport(std::string t) { return {Kind::Transport, std::move(t)}; }
  static Outcome rejected(std::string t) { return {Kind::Rejected, std::move(t)}; }
  static Outcome abandon(std::string t) { return {Kind::Abandon, std::move(t)}; }
  static Outcome append_transport(std::string t) { return {Kind::AppendTransport, std::move(t)}; }
  static Outcome deferred(std::string t) { return {Kind::Deferred, std::move(t)}; }
  std::string debug() const;
  bool operator==(const Outcome&) const = default;
};

enum class GenerationVerdict { Run, Stale, Legacy, ServerUnknown };
std::string_view verdict_name(GenerationVerdict v) noexcept;

struct DrainReport {
  std::uint64_t flags = 0;
  std::uint64_t done = 0;
  std::uint64_t rejected = 0;
  std::uint64_t dropped = 0;
  std::uint64_t skipped = 0;
  bool transport_stop = false;
  bool applied = false;
  bool moved = false;
  bool operator==(const DrainReport&) const = default;
};

using BlockedSet = std::set<std::string>;

// De-duplicated local message ids the operation touches; an unparsable payload contributes none.
std::vector<std::string> blocking_keys(const PendingOp& op);
bool is_blocked(const PendingOp& op, const BlockedSet& blocked);
void skip_op(const PendingOp& op, BlockedSet& blocked, DrainReport& report);
// The same over keys computed once, so a large payload is parsed once per pass.
bool is_blocked(const std::vector<std::string>& keys, const BlockedSet& blocked);
void skip_op(const std::vector<std::string>& keys, BlockedSet& blocked, DrainReport& report);

// The executor a drain pass drives. The permit is held while a folder group is worked on; `acquire_permit` answers
// nothing when the token fired first. The session reports the UIDVALIDITY its last SELECT saw (never, for Gmail).
template <typename E>
concept OpExecutor = requires(E& e, const E& ce, db::pool::PoolHandle pool, std::string s, const PendingOp& op,
                              typename E::Session& session, typename E::Session owned, rt::CancellationToken token) {
  typename E::Permit;
  typename E::Session;
  { e.prepare_session(pool, s, s) } -> std::same_as<asio::awaitable<std::expected<typename E::Session, PrepareError>>>;
  { e.acquire_permit(s, token) } -> std::same_as<asio::awaitable<std::optional<typename E::Permit>>>;
  { e.reselect_source(session, pool, s, s) } -> std::same_as<asio::awaitable<std::expected<void, PrepareError>>>;
  { e.execute(op, pool, session, s) } -> std::same_as<asio::awaitable<Outcome>>;
  { e.compensate(pool, op) } -> std::same_as<asio::awaitable<bool>>;
  { e.release(std::move(owned), s, true) } -> std::same_as<asio::awaitable<void>>;
  { e.flags_sync(pool, s, token) } -> std::same_as<asio::awaitable<std::expected<std::uint64_t, Outcome>>>;
  { ce.selected_uid_validity(session) } -> std::same_as<std::optional<std::uint32_t>>;
};

}  // namespace brimlet::mail::op_queue
