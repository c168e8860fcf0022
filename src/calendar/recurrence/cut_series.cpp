/*
 * Keeps, by account and under one mutex, the series whose stored rows may fall short of the
 * coverage window. note_expansion adds or clears an entry, note_listed replaces it with the range
 * a listing wrote, and cut_series_of returns copies, so serves needs no lock.
 */
#include "calendar/recurrence/cut_series.h"

#include <map>
#include <mutex>

namespace brimlet::calendar::recurrence {
namespace {

using Held = std::optional<ListedRange>;

std::mutex cut_mutex;
std::map<std::string, std::map<std::string, Held>>& cut_by_account() {
  static std::map<std::string, std::map<std::string, Held>> table;
  return table;
}

}  // namespace

void note_expansion(const std::string& account_id, const std::string& event_id, bool cut) {
  std::lock_guard lock(cut_mutex);
  auto& table = cut_by_account();
  if (cut) {
    // An empty value still lists the series but forgets any range held, so serves answers false
    // until note_listed runs.
    table[account_id][event_id] = std::nullopt;
    return;
  }
  const auto found = table.find(account_id);
  if (found == table.end()) return;
  found->second.erase(event_id);
  if (found->second.empty()) table.erase(found);
}

void note_listed(const std::string& account_id, const std::string& event_id, std::string start, std::string end,
                 bool cut, std::size_t limit) {
  std::lock_guard lock(cut_mutex);
  cut_by_account()[account_id][event_id] = ListedRange{std::move(start), std::move(end), cut, limit};
}

bool CutSeries::serves(const std::string& start, const std::string& end, std::size_t limit) const {
  if (!held) return false;
  // Cut rows serve only the identical request. Whole rows written under limit 500 serve a narrower
  // range at 800, not at 100.
  if (held->cut) return held->start == start && held->end == end && held->limit == limit;
  // Whole rows of a wider range are more than this listing keeps when a lower limit would have cut them.
  return held->start <= start && held->end >= end && held->limit <= limit;
}

std::vector<CutSeries> cut_series_of(const std::string& account_id) {
  std::lock_guard lock(cut_mutex);
  const auto found = cut_by_account().find(account_id);
  if (found == cut_by_account().end()) return {};
  std::vector<CutSeries> out;
  for (const auto& [id, held] : found->second) out.push_back({id, held});
  return out;
}

}  // namespace brimlet::calendar::recurrence
