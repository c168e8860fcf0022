/*
 * Runs the metadata backfill of one account as a loop of small batches. Each round asks next_work
 * for a WorkItem, waits for the process-wide batch permit, runs the item through the function in
 * batch_seams that fits its provider and kind, and then decides from the outcome whether to emit
 * progress, pause, set the folder aside or stop. RunState carries counters, pauses and deferred
 * folders between rounds and dies with the run, so a later run tries the deferred folders again.
 * Cancellation and the mail gate are checked again after the waits that can outlast them.
 */
#include "sync/backfill_work.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "ascii/ascii.h"
#include "db/sqlite.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "mail/storage/folders.h"
#include "mail/storage/priority_backfill.h"
#include "platform/change_events.h"
#include "rt/select.h"
#include "sync/backfill_registry.h"
#include "sync/imap_provider/priority_limits.h"

namespace brimlet::sync::metadata_backfill {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::metadata_backfill";
constexpr std::int64_t kPreviewLimit = 100;

bool iequals(std::string_view a, std::string_view b) { return ascii::ieq(a, b); }

// Lowest rank first; among equals, the first in list order.
const Folder* best(const std::vector<const Folder*>& candidates) {
  const Folder* chosen = nullptr;
  for (const auto* f : candidates)
    if (!chosen || backfill_rank(*f) < backfill_rank(*chosen)) chosen = f;
  return chosen;
}

// Default for a batch seam: it ignores its arguments and answers with a protocol error naming
// `what`. In the run loop an IMAP protocol error defers the folder rather than ending the run at
// once.
template <typename T>
std::function<asio::awaitable<std::expected<BatchOutcome, SyncError>>(db::pool::PoolHandle, std::string, WorkItem,
                                                                      rt::CancellationToken)>
failing_batch(std::string what) {
  return [what](db::pool::PoolHandle, std::string, WorkItem,
                rt::CancellationToken) -> asio::awaitable<std::expected<BatchOutcome, SyncError>> {
    co_return std::unexpected(SyncError::protocol("error.sync.backfill_unavailable: " + what));
  };
}

}  // namespace

std::string WorkItem::printed() const {
  // Dumping the id as JSON escapes quotes and control characters, so an odd folder id cannot break
  // up the log line.
  const auto quoted = nlohmann::json(folder_id).dump();
  switch (kind) {
    case Kind::Imap: return "Imap { folder_id: " + quoted + " }";
    case Kind::ImapPreview:
      return "ImapPreview { folder_id: " + quoted + ", targets: " + std::to_string(targets.size()) + " }";
    case Kind::ImapPriority:
      return "ImapPriority { folder_id: " + quoted + ", targets: " + std::to_string(targets.size()) + " }";
    case Kind::Gmail: return "Gmail { folder_id: " + quoted + " }";
  }
  return {};
}

// Flags that parse as a JSON array of strings are compared one by one, without leading backslashes
// and ignoring case, so "\Noselect" matches but "NoselectX" does not. Any other text is only
// searched for "noselect" as a substring. Absent flags mean the folder can be selected.
bool is_noselect(const Folder& folder) {
  if (!folder.flags) return false;
  auto parsed = json_input::parse_or_discarded(*folder.flags);
  if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), [](const auto& v) { return v.is_string(); })) {
    for (const auto& v : parsed) {
      std::string_view flag = v.template get_ref<const std::string&>();
      while (!flag.empty() && flag.front() == '\\') flag.remove_prefix(1);
      if (iequals(flag, "noselect")) return true;
    }
    // A well-formed list is final, even an empty one; the substring search is only for text that
    // is not such a list.
    return false;
  }
  return ascii::lower(*folder.flags).find("noselect") != std::string::npos;
}

// Either the stored type or the name is enough to make a folder an inbox, and a lower rank is
// served earlier.
int backfill_rank(const Folder& folder) {
  if (folder.folder_type && iequals(*folder.folder_type, "inbox")) return 0;
  return iequals(folder.name, "INBOX") ? 0 : 1;
}

// Binds the pool and account id into the lookups that next_work needs, so that function can be
// driven by other sources. The lambdas own copies of both and may outlive this call.
WorkSources store_sources(db::pool::PoolHandle pool, std::string account_id) {
  WorkSources s;
  s.folders = [pool, account_id]() { return mail::storage::list_folders(pool, account_id); };
  s.preview_folders = [pool, account_id]() -> asio::awaitable<std::expected<std::set<std::string>, std::string>> {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    // This query selects folders only. Their messages come from preview_targets in a separate
    // call, so next_work has to cope with a folder that yields no targets.
    auto ids = db::query_texts(conn->get(),
                               "SELECT DISTINCT mb.folder_id FROM messages m JOIN message_bridge mb ON mb.message_id = "
                               "m.id JOIN folders f ON f.id = mb.folder_id WHERE m.account_id = ? AND f.is_local = 0 "
                               "AND mb.uid IS NOT NULL AND m.invite_probed = 0 AND m.body_prefetch_eligible = 0 AND "
                               "m.body_fetched = 0",
                               account_id);
    if (!ids) co_return std::unexpected(ids.error().text());
    co_return std::set<std::string>(ids->begin(), ids->end());
  };
  s.preview_targets = [pool, account_id](std::string folder_id, std::int64_t limit) {
    // The seam is looked up at each call, so one replaced after the sources were built still takes
    // effect.
    return batch_seams().list_preview_sweep_targets(pool, account_id, std::move(folder_id), limit);
  };
  s.priority_batch = [pool, account_id](std::set<std::string> excluded, std::int64_t limit)
      -> asio::awaitable<std::expected<std::optional<std::pair<std::string, Targets>>, std::string>> {
    auto batch = co_await mail::storage::next_priority_backfill_batch(pool, account_id, std::move(excluded), limit);
    if (!batch) co_return std::unexpected(batch.error());
    if (!*batch) co_return std::optional<std::pair<std::string, Targets>>();
    co_return std::optional<std::pair<std::string, Targets>>(
        std::pair{(*batch)->folder_id, std::move((*batch)->targets)});
  };
  s.priority_limit = imap_provider::priority_sweep::priority_batch_limit;
  return s;
}

// Chooses the next batch, or none when nothing is left. Gmail has a single anchor folder and needs
// `enabled`. IMAP tries older mail first, then previews, then priority targets, and moves on only
// when the step before it has no usable folder. Folders in `deferred` are left out of all three
// IMAP steps; a failed lookup is returned as an error and is not taken for "no work".
asio::awaitable<std::expected<std::optional<WorkItem>, std::string>> next_work(const WorkSources& sources,
                                                                              ProviderKind provider, bool enabled,
                                                                              const std::set<std::string>& deferred) {
  using Result = std::expected<std::optional<WorkItem>, std::string>;
  auto folders = co_await sources.folders();
  if (!folders) co_return std::unexpected(folders.error());
  if (provider == ProviderKind::Gmail) {
    if (!enabled) co_return Result(std::nullopt);
    auto anchor = std::find_if(folders->begin(), folders->end(), [](const Folder& f) {
      return f.folder_type && iequals(*f.folder_type, "all_mail");
    });
    // Without an "all_mail" folder, the first folder that is not local stands in as the anchor.
    if (anchor == folders->end())
      anchor = std::find_if(folders->begin(), folders->end(), [](const Folder& f) { return !f.is_local; });
    if (anchor == folders->end()) co_return std::unexpected("error.sync.folder_not_found: Gmail backfill anchor");
    // Gmail progress is judged by the anchor alone; the flags of the other folders play no part.
    if (anchor->fully_fetched) co_return Result(std::nullopt);
    co_return Result(WorkItem{WorkItem::Kind::Gmail, anchor->id, {}});
  }
  if (enabled) {
    std::vector<const Folder*> older;
    for (const auto& f : *folders)
      if (!f.is_local && !f.fully_fetched && !is_noselect(f) && !deferred.contains(f.id)) older.push_back(&f);
    // The candidates point into *folders, which stays alive in this coroutine, so the pointer
    // remains good across the awaits below.
    if (const auto* chosen = best(older)) co_return Result(WorkItem{WorkItem::Kind::Imap, chosen->id, {}});

    auto preview_ids = co_await sources.preview_folders();
    if (!preview_ids) co_return std::unexpected(preview_ids.error());
    std::vector<const Folder*> previews;
    for (const auto& f : *folders)
      if (preview_ids->contains(f.id) && !f.is_local && !is_noselect(f) && !deferred.contains(f.id))
        previews.push_back(&f);
    if (const auto* chosen = best(previews)) {
      auto targets = co_await sources.preview_targets(chosen->id, kPreviewLimit);
      if (!targets) co_return std::unexpected(targets.error());
      // An empty list is not an error; control goes on to the priority step.
      if (!targets->empty()) co_return Result(WorkItem{WorkItem::Kind::ImapPreview, chosen->id, std::move(*targets)});
    }
  }
  // Also reached when `enabled` is false, so an IMAP account without the setting still gets
  // priority batches.
  auto batch = co_await sources.priority_batch(deferred, imap_provider::priority_sweep::kMaxPriorityBatch);
  if (!batch) co_return std::unexpected(batch.error());
  if (!*batch) co_return Result(std::nullopt);
  auto& [folder_id, targets] = **batch;
  // The folder's own limit can be asked for only once the folder is known, so the largest batch is
  // fetched and then cut. With a limit of 20, 50 targets shrink to the first 20; a limit of 0 or
  // less becomes 1, so a non-empty batch never turns into an empty one.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(1, sources.priority_limit(folder_id)));
  if (targets.size() > limit) targets.resize(limit);
  co_return Result(WorkItem{WorkItem::Kind::ImapPriority, folder_id, std::move(targets)});
}

// Returns a mutable reference to one process-wide set of functions, each of which reports an error
// until it is replaced. The object is never destroyed, so batches still running at process exit
// can reach it.
BatchSeams& batch_seams() {
  static auto* s = new BatchSeams{
      failing_batch<void>("older fetch"), failing_batch<void>("preview sweep"), failing_batch<void>("priority sweep"),
      [](db::pool::PoolHandle, std::string, WorkItem, rt::CancellationToken)
          -> asio::awaitable<std::pair<std::expected<BatchOutcome, SyncError>, std::uint32_t>> {
        co_return std::pair{std::expected<BatchOutcome, SyncError>(
                                std::unexpected(SyncError::protocol("error.sync.backfill_unavailable: gmail older"))),
                            0u};
      },
      [](db::pool::PoolHandle, std::string, std::string,
         std::int64_t) -> asio::awaitable<std::expected<Targets, std::string>> {
        co_return std::unexpected(std::string("error.mail.unavailable: list_preview_sweep_targets"));
      }};
  return *s;
}

namespace {

struct RunState {
  std::int64_t fetched = 0;
  // Value of `fetched` at the last progress event; a difference between the two means there is
  // progress not yet announced.
  std::int64_t last_emitted = 0;
  std::optional<rt::Clock::time_point> last_event;
  bool started = false;
  std::chrono::milliseconds gmail_pause{2000};
  std::uint32_t gmail_failed_rounds = 0;
  // How long one folder has answered "busy" without its watermark moving. A change of folder or
  // watermark starts a new window.
  struct Stall {
    std::optional<std::int64_t> watermark;
    std::string folder_id;
    rt::Clock::time_point since;
  };
  std::optional<Stall> stall;
  // Folders set aside for this run. next_work skips them, which keeps the loop from choosing the
  // same stuck folder again.
  std::set<std::string> deferred;
  // Failed IMAP batches, counted across folders; only an IMAP batch that is neither busy nor
  // waiting for its first pass sets it back to 0.
  std::uint32_t folder_failures = 0;
};

// Stores the permit where the run keeps it, so that a select over it and the tokens loses nothing.
asio::awaitable<void> take_batch_permit(rt::SemaphorePermit* out) { *out = co_await batch_semaphore().acquire(); }

std::string deferred_list(const std::set<std::string>& deferred) { return nlohmann::json(deferred).dump(); }

// Sends the item to the seam for its provider and kind. The second value is the number of rate
// limits seen, which only the Gmail function reports; the IMAP paths return 0. A provider and kind
// that do not belong together give a protocol error and run nothing.
asio::awaitable<std::pair<std::expected<BatchOutcome, SyncError>, std::uint32_t>> run_batch(
    db::pool::PoolHandle pool, std::string account_id, WorkItem work, rt::CancellationToken token,
    ProviderKind provider) {
  auto& s = batch_seams();
  using Kind = WorkItem::Kind;
  if (provider == ProviderKind::Gmail && work.kind == Kind::Gmail) {
    auto r = co_await s.gmail_older(pool, account_id, work, token);
    co_return r;
  }
  std::expected<BatchOutcome, SyncError> out =
      std::unexpected(SyncError::protocol("metadata backfill provider/work mismatch"));
  if (provider == ProviderKind::Imap && work.kind == Kind::Imap) {
    out = co_await s.imap_older(pool, account_id, work, token);
  } else if (provider == ProviderKind::Imap && work.kind == Kind::ImapPreview) {
    out = co_await s.preview_sweep(pool, account_id, work, token);
  } else if (provider == ProviderKind::Imap && work.kind == Kind::ImapPriority) {
    out = co_await s.priority_sweep(pool, account_id, work, token);
  }
  co_return std::pair{std::move(out), 0u};
}

void emit_progress(const std::optional<platform::AppHandle>& app, const std::string& id, RunState& st, bool complete) {
  emit_mail_change(app, id, st.fetched, complete);
  st.last_emitted = st.fetched;
}

}  // namespace

// The loop ends when no work is left, on cancellation, when the gate is closed, or on an error
// that deferring or retrying does not cover. Each pass handles at most one batch and chooses its
// work afresh, so changes to the folders made in between are taken into account.
asio::awaitable<void> run_backfill_work(std::optional<platform::AppHandle> app, std::string id,
                                        db::pool::PoolHandle pool, rt::CancellationToken task,
                                        rt::CancellationToken account, ProviderKind provider, bool enabled) {
  auto& c = *clock();
  RunState st;
  const auto sources = store_sources(pool, id);
  const auto stop_with_log = [&] { log_stopped(id, provider, st.fetched, st.started); };
  const auto cancelled = [&] { return task.is_cancelled() || account.is_cancelled(); };
  for (;;) {
    if (cancelled()) {
      stop_with_log();
      co_return;
    }
    // The gate is asked before work is chosen and again once the permit is held, because waiting
    // for other accounts' batches can take long enough for the answer to change.
    const bool gate = co_await mail_gate_open(pool, id);
    if (!gate) {
      stop_with_log();
      co_return;
    }
    auto next = co_await next_work(sources, provider, enabled, st.deferred);
    if (!next) {
      logging::warn(kTarget, "[MetadataBackfill] 다음 배치 선택 실패 — 다음 정상 sync에서 재개 account={}: {}", id,
                    next.error());
      co_return;
    }
    if (!*next) {
      // No work left but folders deferred is not completion, so the last event carries `complete`
      // as false. With nothing deferred, a run that did at least one batch reports completion, and
      // one that never started only logs.
      if (!st.deferred.empty()) {
        if (st.started) emit_progress(app, id, st, false);
        logging::info(kTarget,
                      "[MetadataBackfill] run 종료 — 보류 폴더 {}개는 다음 정규 sync kick 에서 재시도 account={} "
                      "fetched={} deferred={}",
                      st.deferred.size(), id, st.fetched, deferred_list(st.deferred));
      } else if (st.started) {
        emit_progress(app, id, st, true);
        logging::info(kTarget, "[MetadataBackfill] 완료 account={} provider={} metadata_enabled={} fetched={}", id,
                      provider_kind_name(provider), enabled, st.fetched);
      } else {
        logging::debug(kTarget, "[MetadataBackfill] 이미 완료 — no-op account={} provider={}", id,
                       provider_kind_name(provider));
      }
      co_return;
    }
    const WorkItem work = std::move(**next);

    // One batch at a time in the whole process; a token that fires while waiting ends the run.
    rt::SemaphorePermit permit;
    auto woke = co_await rt::select(take_batch_permit(&permit), task.cancelled(), account.cancelled());
    (void)woke;
    // The select returns whichever finished first, so its result says too little. A token may have
    // fired although the permit was taken, and an empty permit means the wait ended without one.
    if (cancelled() || !permit) co_return;
    const bool gate_now = co_await mail_gate_open(pool, id);
    if (cancelled() || !gate_now) co_return;
    if (!st.started) {
      logging::info(kTarget, "[MetadataBackfill] 시작 account={} provider={} metadata_enabled={} first={}", id,
                    provider_kind_name(provider), enabled, work.printed());
      st.started = true;
    }
    // The starting value only fills the pair until run_batch assigns the real result.
    std::pair<std::expected<BatchOutcome, SyncError>, std::uint32_t> batch{std::unexpected(SyncError::account_stopped()),
                                                                           0u};
    {
      // The inner block ends the guard before the permit is released, so the folder is no longer
      // marked as worked on when another account's batch can begin.
      CurrentWorkGuard guard(id, work.folder_id);
      batch = co_await run_batch(pool, id, work, task, provider);
    }
    permit.release();
    // Progress from earlier batches that the throttle held back is sent now, provided the gate is
    // still open; no later round would send it.
    if (cancelled()) {
      const bool open = co_await mail_gate_open(pool, id);
      if (st.fetched > st.last_emitted && open) emit_progress(app, id, st, true);
      {
      stop_with_log();
      co_return;
    }
    }
    const auto rate_limits = batch.second;
    if (batch.first) {
      const auto& o = *batch.first;
      st.gmail_failed_rounds = 0;
      // This and the busy case are successful results, not errors: the batch ran but could not
      // advance the folder.
      if (provider == ProviderKind::Imap && o.awaiting_first_pass) {
        // Waiting would only burn the stall window: the bound comes from the next regular pass, which also
        // starts the next run. Nothing touched the server, so no pause either.
        st.stall.reset();
        st.deferred.insert(work.folder_id);
        logging::info(kTarget,
                      "[MetadataBackfill] 정규 sync 가 아직 지나가지 않은 폴더(uid_next 없음) — 이 run 에서 보류 "
                      "account={} folder={}",
                      id, work.folder_id);
        continue;
      }
      if (provider == ProviderKind::Imap && o.busy) {
        auto folder = co_await mail::storage::get_folder(pool, work.folder_id);
        std::optional<std::int64_t> watermark;
        // If the folder cannot be read the watermark stays empty. Two empty values compare equal,
        // so repeated failures to read it still let the stall window run out.
        if (folder && *folder) watermark = (*folder)->sync_oldest_uid;
        const auto now = c.now();
        // Any movement of the watermark restarts the window. Busy at 0 s with watermark 500 and at
        // 20 s with 480 means the folder is deferred at 50 s at the earliest, and only if 480
        // still stands then.
        if (!st.stall || st.stall->folder_id != work.folder_id || st.stall->watermark != watermark)
          st.stall = RunState::Stall{watermark, work.folder_id, now};
        if (now - st.stall->since >= std::chrono::seconds(30)) {
          st.deferred.insert(work.folder_id);
          st.stall.reset();
          logging::info(kTarget,
                        "[MetadataBackfill] sync_in_progress 중 watermark 가 {}초 정체 — 이 run 에서 보류하고 다음 "
                        "폴더로 account={} folder={}",
                        30, id, work.folder_id);
        }
      } else if (provider == ProviderKind::Imap) {
        st.stall.reset();
        st.folder_failures = 0;
        // A sweep that updated nothing would be chosen again with the same targets, so one pending
        // target is looked up. If one remains, or the lookup fails, the folder is deferred; if
        // none remains, next_work will pass it by on its own.
        if (work.kind == WorkItem::Kind::ImapPreview && o.zero_updates) {
          auto pending = co_await sources.preview_targets(work.folder_id, 1);
          if (!pending) {
            st.deferred.insert(work.folder_id);
            logging::warn(kTarget, "[MetadataBackfill] preview sweep pending 재확인 실패 — 폴더 보류 account={} folder={}: {}",
                          id, work.folder_id, pending.error());
          } else if (pending->empty()) {
            logging::debug(kTarget,
                           "[MetadataBackfill] preview sweep 갱신 0건이지만 pending 없음 — 다른 경로가 먼저 채움 "
                           "account={} folder={}",
                           id, work.folder_id);
          } else {
            st.deferred.insert(work.folder_id);
            logging::info(kTarget,
                          "[MetadataBackfill] preview sweep 갱신 0건에 pending 잔존 — 이 run 에서 폴더 보류 account={} "
                          "folder={}",
                          id, work.folder_id);
          }
        }
      }
      // A negative count is taken as 0, so the total never falls below what was last announced.
      st.fetched += std::max<std::int64_t>(o.fetched, 0);
      const auto now = c.now();
      // Open for the first event and then again 10 seconds after the last one.
      const bool throttle_open = !st.last_event || now - *st.last_event >= std::chrono::seconds(10);
      bool emit = false;
      // The last older-mail batch of a folder ignores the throttle. With an event at 100 s, a
      // batch ending at 104 s stays silent while has_more is true but emits when it is false. The
      // other kinds need new messages and an open throttle.
      if (work.kind == WorkItem::Kind::Imap) {
        emit = !o.busy && (!o.has_more || throttle_open);
      } else {
        emit = o.fetched > 0 && throttle_open;
      }
      if (emit) {
        // An unchanged total can occur here only for an older-mail batch that fetched nothing,
        // since the other kinds need o.fetched above 0. Such a batch sends a "mailboxes" event in
        // place of a count.
        if (st.fetched != st.last_emitted) {
          emit_progress(app, id, st, false);
        } else if (app) {
          platform::emit_scoped_on_handle_with(*app, "mail", id, {{"phase", "mailboxes"}});
        }
        st.last_event = now;
      }
      std::chrono::milliseconds pause{1000};
      if (provider == ProviderKind::Gmail) {
        // The anchor is finished, so the run ends here without asking next_work again.
        if (!o.has_more && !o.busy) {
          emit_progress(app, id, st, true);
          logging::info(kTarget, "[MetadataBackfill] 완료 account={} provider=Gmail fetched={}", id, st.fetched);
          co_return;
        }
        // A batch can succeed and still have met rate limits, so the pause is adjusted for those
        // as well.
        if (rate_limits > 0) {
          st.gmail_pause = next_gmail_pause(st.gmail_pause);
          logging::info(kTarget, "[MetadataBackfill] Gmail rate limit {}회 관측 — 다음 pause {}ms account={}",
                        rate_limits, st.gmail_pause.count(), id);
          pause = st.gmail_pause;
        } else if (o.has_more && !o.busy && o.fetched > 0) {
          // Each good page halves the pause down to a floor of 2 seconds: 16 s becomes 8, 4, 2 and
          // then stays at 2.
          st.gmail_pause = std::max<std::chrono::milliseconds>(st.gmail_pause / 2, std::chrono::seconds(2));
          pause = st.gmail_pause;
        } else {
          // A busy or empty page waits at least 10 seconds but leaves gmail_pause as it was, so a
          // stored pause of 2 s gives 10 s now and 2 s remains the base for the next good page.
          pause = std::max<std::chrono::milliseconds>(st.gmail_pause, std::chrono::seconds(10));
        }
      }
      // The pause follows the release of the permit, so other accounts can run their batches
      // meanwhile.
      const bool slept = co_await cancellable_sleep(pause, task, account);
      if (!slept) co_return;
      continue;
    }

    const auto& e = batch.first.error();
    const auto text = e.text();
    // Cancellation arrives as an error text. It is an ordinary end of the run, so it is neither
    // logged as a failure nor counted against the folder.
    if (provider::is_cancelled_text(text)) {
      const bool open = co_await mail_gate_open(pool, id);
      if (st.fetched > st.last_emitted && open) emit_progress(app, id, st, true);
      co_return;
    }
    // Two rate-limited failures in a row are each followed by a pause and another try; the third
    // ends the run. Any successful batch in between sets the count back to 0.
    if (provider == ProviderKind::Gmail && rate_limits > 0) {
      ++st.gmail_failed_rounds;
      if (st.gmail_failed_rounds <= 2) {
        st.gmail_pause = next_gmail_pause(st.gmail_pause);
        logging::info(kTarget,
                      "[MetadataBackfill] Gmail rate limit {}회 관측(라운드 실패 {}회 연속) — 다음 pause {}ms 뒤 같은 "
                      "page 재시도 account={}: {}",
                      rate_limits, st.gmail_failed_rounds, st.gmail_pause.count(), id, text);
        const bool slept = co_await cancellable_sleep(st.gmail_pause, task, account);
        if (!slept) co_return;
        continue;
      }
      logging::warn(kTarget, "[MetadataBackfill] Gmail rate limit 으로 라운드 {}회 연속 실패 — 중단, 다음 정상 sync에서 cursor 재개 account={}: {}",
                    st.gmail_failed_rounds, id, text);
      co_return;
    }
    // Only protocol and storage errors on IMAP are treated as belonging to one folder. Other
    // kinds, and Gmail errors without rate limits, end the run at once.
    const bool folder_kind = provider == ProviderKind::Imap &&
                             (e.kind == SyncError::Kind::Protocol || e.kind == SyncError::Kind::Storage);
    if (folder_kind) {
      st.stall.reset();
      ++st.folder_failures;
    }
    // The first and second folder failures defer their folder and let the run go on; a third
    // without a normal IMAP batch in between ends it, as the trouble is then unlikely to lie in a
    // single folder.
    if (!folder_kind || st.folder_failures > 2) {
      logging::warn(kTarget, "[MetadataBackfill] 배치 실패 — 다음 정상 sync에서 cursor 재개 account={} provider={}: {}", id,
                    provider_kind_name(provider), text);
      co_return;
    }
    // Without this, next_work could return the same folder in the next round and fail on it again.
    st.deferred.insert(work.folder_id);
    logging::warn(kTarget, "[MetadataBackfill] 폴더 배치 실패 — 이 run 에서 보류하고 다음 폴더로 account={} folder={}: {}", id,
                  work.folder_id, text);
    const bool slept = co_await cancellable_sleep(std::chrono::seconds(1), task, account);
    if (!slept) co_return;
  }
}

}  // namespace brimlet::sync::metadata_backfill
