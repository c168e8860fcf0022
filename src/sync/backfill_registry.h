#pragma once
// The process-wide tables of the metadata backfill that other code consults: which folder an account's backfill
// batch works on right now (the older-mail fetches stay off it), and the priority-idle mark of IMAP accounts
// without the backfill setting, which header saves clear so that the next round probes again.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::sync::metadata_backfill {

// True when the account's running batch works on exactly this folder.
bool is_working_on(std::string_view account_id, std::string_view folder_id);

// Marks the account's batch as working on the folder until the guard is dropped.
class CurrentWorkGuard {
 public:
  CurrentWorkGuard(std::string account_id, std::string folder_id);
  CurrentWorkGuard(CurrentWorkGuard&& other) noexcept : account_id_(std::move(other.account_id_)) {}
  CurrentWorkGuard(const CurrentWorkGuard&) = delete;
  CurrentWorkGuard& operator=(const CurrentWorkGuard&) = delete;
  CurrentWorkGuard& operator=(CurrentWorkGuard&&) = delete;
  ~CurrentWorkGuard();

 private:
  std::string account_id_;
};

struct PriorityIdle {
  std::uint64_t generation = 0;
  std::optional<std::chrono::steady_clock::time_point> idle_since;
};

// A header save stored at least one message of the account: raise the generation and clear the idle mark.
void note_headers_saved(std::string_view account_id);
// The account's entry, {0, none} when it has none.
PriorityIdle priority_idle(std::string_view account_id);
// Sets idle_since to `now` only while the generation is still `seen`; true when it was set.
bool mark_priority_idle(std::string_view account_id, std::uint64_t seen, std::chrono::steady_clock::time_point now);

}  // namespace brimlet::sync::metadata_backfill
