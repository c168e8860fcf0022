// Reading one message: answered from the store when its body is there, downloaded while the user waits on first
// open. Two opens of one message meet at its body-fetch slot, so only one download takes place; everything the
// download brings is written only while the message is still where the download found it. A first open answers
// once the message is parsed; its write (body, attachment rows, inline image files) follows, still holding the
// slot.
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <variant>

#include "commands/mail/reading.h"
#include "commands/mail/stored_repairs.h"
#include "data_root/data_root.h"
#include "logging/log.h"
#include "mail/inline/disk.h"
#include "mail/inline/persist.h"
#include "mail/reading/body_fetch_slot.h"
#include "mail/reading/fetch_handle.h"
#include "mail/search/pending_bodies.h"
#include "mail/storage/common.h"
#include "mime_parser/mail/parser.h"
#include "platform/change_events.h"
#include "rt/mutex.h"
#include "rt/runtime.h"
#include "rt/semaphore.h"
#include "rt/task.h"
#include "sync/body_priority.h"
#include "sync/imap_provider/header_save.h"

namespace brimlet::commands::mail {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
using error::IpcError;
using brimlet::mail::storage::MessageDetail;
namespace store = brimlet::mail::storage;
namespace reading = brimlet::mail::reading;
using Clock = std::chrono::steady_clock;

using DetailResult = std::expected<MessageDetail, IpcError>;

long long ms_since(Clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

bool needs_download(const MessageDetail& d) {
  return d.message.sync_status == "synced" && (!d.body || !d.body->is_loaded);
}

bool needs_slot(const MessageDetail& d) {
  if (needs_download(d)) return true;
  if (d.message.is_draft) return false;
  if (d.message.has_attachments) return true;
  const auto& html = d.body ? d.body->html : std::nullopt;
  return html && (html->find("cid:") != std::string::npos ||
                  html->find("brimlet-inline://localhost/") != std::string::npos);
}

// The guard re-pointed at the body this download wrote: later writes hold only while that body is still there.
store::ServerWriteGuard with_body(store::ServerWriteGuard guard, const std::string& body_id) {
  std::visit([&](auto& g) { g.body_token = body_id; }, guard);
  return guard;
}

namespace inl = brimlet::mail::inline_images;
using FilesTask = rt::TaskHandle<std::expected<inl::WrittenFiles, std::string>>;

// Work that should run beside this open rather than after it: on the process runtime's own threads when there is
// one (a task spawned on the open's strand would start only once the open next waits).
asio::any_io_executor beside(const asio::any_io_executor& own) {
  return rt::has_process_runtime() ? rt::process_executor() : own;
}

// The files written ahead, once their writer is done; none when it failed (the images are then written when
// they are linked, as without the head start).
asio::awaitable<std::optional<inl::WrittenFiles>> take_written(std::optional<FilesTask>& writing) {
  if (!writing) co_return std::nullopt;
  auto joined = co_await writing->join();
  writing.reset();
  if (!joined || !*joined) co_return std::nullopt;
  co_return std::move(**joined);
}

asio::awaitable<void> drop_written(std::optional<FilesTask>& writing) {
  auto files = co_await take_written(writing);
  if (files) {
    co_await inl::discard_inline_files(std::move(*files));
  }
}

struct Timings {
  Clock::time_point start = Clock::now();
  long long detail = 0, slot = 0, remote_id = 0, fetch = 0, save = 0, extras = 0, inline_ = 0, reread = 0;
};

void log_timing(const std::string& message_id, const Timings& t) {
  const auto total = ms_since(t.start);
  logging::log(total >= 1000 ? logging::Level::info : logging::Level::debug, kTarget,
               "[get_message] timing msg={} detail={}ms slot+reread={}ms remote_id={}ms fetch={}ms inline={}ms "
               "save={}ms extras={}ms reread={}ms total={}ms",
               message_id, t.detail, t.slot, t.remote_id, t.fetch, t.inline_, t.save, t.extras, t.reread, total);
}

using reading::FetchBodyResult;

// Stores what a first open downloaded, under the guard: the body (with the metadata derived from it), the
// attachment rows, the inline images and their resolved mark; announces the change once the body is in. A guard
// that no longer holds stores nothing and is no failure: the message is answered as the store has it.
asio::awaitable<std::expected<void, IpcError>> store_download(db::pool::PoolHandle pool,
                                                              std::optional<platform::AppHandle> app,
                                                              const std::string& message_id,
                                                              const std::string& account_id,
                                                              std::filesystem::path root, FetchBodyResult fetched,
                                                              store::ServerWriteGuard guard,
                                                              store::DerivedMetadata derived, Timings& t) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<FilesTask> writing;
  if (!fetched.inline_images.empty()) {
    auto dir = brimlet::mail::inline_images::ensure_inline_dir(root, message_id);
    if (!dir) co_return std::unexpected(IpcError::internal_with_detail("error.mail.body_fetch_failed", dir.error()));
    // The image files are written and flushed while the body is saved: each flush waits for the disk, and the
    // save does not need them. They are linked only after the save, under its guard, or removed.
    auto files = inl::write_inline_files(root, message_id, fetched.inline_images);
    writing.emplace(rt::spawn(beside(executor), std::move(files)));
  }

  auto save_at = Clock::now();
  auto saved = co_await store::save_server_body(pool, message_id, std::move(fetched.html), std::move(fetched.text),
                                                guard, std::move(derived), store::BodyIndexing::after_save);
  if (!saved) {
    co_await drop_written(writing);
    co_return std::unexpected(IpcError::from_keyed(std::move(saved.error())));
  }
  if (auto* skipped = std::get_if<store::BodySkipped>(&*saved)) {
    co_await drop_written(writing);
    logging::info(kTarget, "[get_message] msg={} 서버 본문 저장 생략({}) — 로컬 상태 반환", message_id, skipped->reason);
    co_return std::expected<void, IpcError>{};
  }
  t.save = ms_since(save_at);
  brimlet::mail::search::schedule_pending_body_index(pool, beside(executor));
  const auto written = with_body(guard, std::get<store::BodyWritten>(*saved).body_id);

  auto extras_at = Clock::now();
  bool attachments_failed = false;
  if (!fetched.attachments.empty()) {
    auto rows = sync::imap_provider::headers::to_store_attachments(fetched.attachments);
    auto stored = co_await store::save_server_attachments(pool, message_id, std::move(rows), written);
    if (!stored) {
      attachments_failed = true;
      logging::warn(kTarget, "[get_message] 첨부 메타 저장 실패 msg={}: {}", message_id, stored.error());
    } else if (*stored) {
      logging::debug(kTarget, "[get_message] msg={} 첨부 메타 저장 생략(대상 변경)", message_id);
    }
  }
  t.extras = ms_since(extras_at);

  auto inline_at = Clock::now();
  std::uint64_t unstored = 0;
  bool warned = false;
  const auto image_count = fetched.inline_images.size();
  if (attachments_failed && fetched.has_attachments && image_count > 0) {
    logging::warn(kTarget, "[get_message] msg={} 첨부 메타 저장 실패 — 인라인 정착·cid 표식 보류", message_id);
    co_await drop_written(writing);
    unstored = image_count;
    warned = true;
  } else if (image_count > 0) {
    auto prewritten = co_await take_written(writing);
    auto persisted = co_await inl::persist_inline_images(pool, root, message_id, std::move(fetched.inline_images),
                                                         written, std::nullopt, std::move(prewritten));
    if (!persisted) {
      logging::warn(kTarget, "[get_message] 인라인 정착 실패 msg={}: {}", message_id, persisted.error());
      unstored = std::max<std::uint64_t>(image_count, 1);
    } else {
      unstored = *persisted;
    }
  }
  t.inline_ = ms_since(inline_at);
  // A body without inline images went in already marked (DerivedMetadata::cid_settled).
  if (unstored == 0 && image_count > 0) {
    auto marked = co_await store::mark_cid_resolved(pool, message_id, written);
    if (!marked) logging::warn(kTarget, "[get_message] cid_resolved 표식 실패 msg={}: {}", message_id, marked.error());
  } else if (unstored > 0 && !warned) {
    logging::warn(kTarget, "[get_message] msg={} 인라인 {}건 저장 실패 — cid 표식 보류(다음 열람에서 재시도)", message_id,
                  unstored);
  }
  emit_mail_changed(app, account_id);
  co_return std::expected<void, IpcError>{};
}

// The answer as the store will hold it once the download is written: the rows' changes made in memory.
MessageDetail as_stored(MessageDetail detail, const store::DerivedMetadata& derived, std::optional<std::string> html,
                        std::optional<std::string> text) {
  auto& m = detail.message;
  m.body_fetched = true;
  m.has_attachments = derived.has_attachments;
  m.invite_type = derived.invite_type;
  if (derived.preview && !derived.preview->empty()) m.preview = derived.preview;
  m.updated_at = *derived.written_at;
  store::MessageBody body;
  body.id = *derived.body_id;
  body.message_id = m.id;
  body.html = std::move(html);
  body.text = std::move(text);
  body.is_loaded = true;
  body.created_at = *derived.written_at;
  detail.body = std::move(body);
  return detail;
}

// Writes that may still run behind their answers: opens beyond that wait for one to end before answering, so a
// reader faster than the disk never piles up parsed bodies in memory (the store takes one writer at a time).
constexpr std::size_t kWritesBehind = 2;
rt::Semaphore& writes_behind() {
  static auto* permits = new rt::Semaphore(kWritesBehind);  // never destroyed: writes may outlive static teardown
  return *permits;
}

// Writes behind the answers go to the store one at a time. The store lets one writer in anyway, and a second one
// waiting in BEGIN IMMEDIATE sleeps in SQLite's busy handler: it holds a thread of the runtime the sessions' readers
// need, and sees the lock free only at its next look, milliseconds after the first one committed.
rt::Mutex& store_turn() {
  static auto* turn = new rt::Mutex();  // never destroyed, as the permits above
  return *turn;
}

// Everything a write that runs after the answer keeps alive until it is done.
struct WriteAfterAnswer {
  rt::SemaphorePermit permit;
  reading::MessageOpSlot slot;  // a second open of the message waits here, then finds the body stored
  reading::PendingBodyWrite pending;
  std::unique_ptr<const brimlet::mail::search::OpenInProgress> opening;
};

// Stores an answered download; `held` keeps the message's slot, the write's permit and its pending mark until the
// write has ended, whatever its outcome.
asio::awaitable<void> write_after_answer(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                         std::string message_id, std::string account_id, std::filesystem::path root,
                                         FetchBodyResult fetched, store::ServerWriteGuard guard,
                                         store::DerivedMetadata derived, Timings t,
                                         [[maybe_unused]] WriteAfterAnswer held) {
  // A task spawned from a thread of its own runtime starts on that thread at once, and the write below does not
  // wait on anything the runtime could switch on: it would run before the answer it is meant to follow.
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  auto turn = co_await store_turn().lock();
  auto stored = co_await store_download(pool, std::move(app), message_id, account_id, std::move(root),
                                        std::move(fetched), std::move(guard), std::move(derived), t);
  // Not stored, the message keeps no loaded body, so the next open downloads it again.
  if (!stored) {
    logging::warn(kTarget, "[get_message] msg={} 응답 후 본문 저장 실패 — 다음 열람에서 다시 받음: {}", message_id,
                  stored.error().display());
  } else {
    log_timing(message_id, t);
  }
}

asio::awaitable<DetailResult> download_first_open(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                  const std::string& message_id, const DataRootLookup& data_root,
                                                  MessageDetail detail, std::optional<reading::MessageOpSlot>& slot,
                                                  Timings& t) {
  const std::string account_id = detail.message.account_id;
  auto opening = std::make_unique<const brimlet::mail::search::OpenInProgress>();
  std::optional<std::string> expected_body = detail.body ? std::optional<std::string>(detail.body->id) : std::nullopt;

  auto remote_at = Clock::now();
  auto gmail_id = co_await reading::stored_gmail_id(pool, detail.message.id);
  t.remote_id = ms_since(remote_at);

  // Prefetch and background downloads of the account wait while the user waits for this one.
  std::optional<sync::body_priority::ForegroundGuard> foreground;
  reading::MessageFetchHandle handle;
  if (gmail_id) {
    handle = reading::GmailHandle{*gmail_id};
  } else {
    foreground.emplace(sync::body_priority::foreground(account_id));
    const auto& m = detail.message;
    if (!m.folder_id || !m.uid || *m.uid < 0 || *m.uid > 0xffffffffLL)
      co_return std::unexpected(IpcError::not_found("error.mail.not_found"));
    handle = reading::ImapHandle{*m.folder_id, static_cast<std::uint32_t>(*m.uid)};
  }

  auto fetch_at = Clock::now();
  auto fetched = co_await reading::fetch_by_handle(pool, app, account_id, detail.message.id, handle);
  if (!fetched) co_return std::unexpected(reading::body_fetch_error(fetched.error()));
  t.fetch = ms_since(fetch_at);

  auto root = data_root();
  if (!root) co_return std::unexpected(std::move(root.error()));

  store::DerivedMetadata derived;
  derived.has_attachments = fetched->has_attachments;
  derived.invite_type = fetched->invite_type;
  derived.preview = mime_parser::mail::preview_from_body_parts(fetched->text, fetched->html);
  derived.cid_settled = fetched->inline_images.empty();
  const auto guard = reading::write_guard(handle, expected_body, *fetched);

  if (!slot) {
    auto stored = co_await store_download(pool, app, message_id, account_id, std::move(*root), std::move(*fetched),
                                          guard, std::move(derived), t);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    auto reread_at = Clock::now();
    auto current = co_await store::get_message_detail(pool, message_id);
    if (!current) co_return current;
    t.reread = ms_since(reread_at);
    log_timing(message_id, t);
    co_return current;
  }

  // Answered now, with the rows as the write will leave them; the write goes on beside the next open. It keeps
  // the slot, so a second open of this message waits for it and never downloads again; the attachment list,
  // through which the reader finds the inline image files, waits for it too.
  auto permit = co_await writes_behind().acquire();
  derived.body_id = store::new_id();
  derived.written_at = store::now_text();
  auto answer = as_stored(std::move(detail), derived, store::cap_body(fetched->html), store::cap_body(fetched->text));
  WriteAfterAnswer held{std::move(permit), std::move(*slot), reading::PendingBodyWrite(message_id), std::move(opening)};
  slot.reset();
  auto executor = co_await asio::this_coro::executor;
  rt::spawn_detached(beside(executor),
                     write_after_answer(pool, std::move(app), message_id, account_id, std::move(*root),
                                        std::move(*fetched), guard, std::move(derived), t, std::move(held)),
                     "get_message write after answer");
  co_return answer;
}

}  // namespace

DataRootLookup process_data_root() {
  return []() -> std::expected<std::filesystem::path, IpcError> {
    auto root = data_root::get();
    if (!root)
      return std::unexpected(
          IpcError::internal_with_detail("error.mail.body_fetch_failed", "error.internal: data root not initialized"));
    return *root;
  };
}

asio::awaitable<DetailResult> get_message_with_context(db::pool::PoolHandle pool,
                                                       std::optional<platform::AppHandle> app,
                                                       std::string message_id, DataRootLookup data_root) {
  logging::debug(kTarget, "[IPC get_message] message_id={}", message_id);
  Timings t;
  auto detail = co_await store::get_message_detail(pool, message_id);
  if (!detail) co_return detail;
  t.detail = ms_since(t.start);

  auto slot_at = Clock::now();
  std::optional<reading::MessageOpSlot> slot;
  if (needs_slot(*detail)) {
    auto held = co_await reading::acquire_body_fetch_slot(message_id);
    slot.emplace(std::move(held));
    // Whoever held the slot before may have stored the body meanwhile.
    detail = co_await store::get_message_detail(pool, message_id);
    if (!detail) co_return detail;
  }
  t.slot = ms_since(slot_at);

  if (!needs_download(*detail)) {
    auto repaired = co_await repair_stored_message(pool, app, message_id, data_root, std::move(*detail), slot);
    if (!repaired) co_return repaired;
    const auto total = ms_since(t.start);
    logging::log(total >= 1000 ? logging::Level::info : logging::Level::debug, kTarget,
                 "[get_message] timing msg={} cached detail={}ms slot={}ms total={}ms", message_id, t.detail, t.slot,
                 total);
    co_return repaired;
  }
  auto done = co_await download_first_open(pool, std::move(app), message_id, data_root, std::move(*detail), slot, t);
  co_return done;
}

}  // namespace brimlet::commands::mail
