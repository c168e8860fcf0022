#include "mail/outbox/individual.h"

#include "mail/outbox/sent_copy.h"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "account/ids.h"
#include "auth/oauth_tokens.h"
#include "logging/log.h"
#include "mail/compose/builder.h"
#include "mail/outbox/draft_cleanup.h"
#include "mail/outbox/record.h"
#include "mail/outbox/send_error.h"
#include "mail/outbox/sent_copy.h"
#include "mail/storage/common.h"
#include "mail/storage/folders.h"
#include "platform/change_events.h"
#include "rt/task.h"
#include "sync/imap_provider/server_credentials.h"

namespace brimlet::mail::outbox {
namespace {

using sync::imap_provider::kOAuthService;

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";
using SessionPtr = std::unique_ptr<send_transport::SmtpSendSession>;

int severity(const std::string& text) {
  switch (from_send_error(text)) {
    case SendFailureClass::Interrupted: return 2;
    case SendFailureClass::Rejected: return 1;
    case SendFailureClass::Unreachable: return 0;
  }
  return 1;
}

std::string random_hex_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return account::new_uuid_v4();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<std::string> addr_json(const std::optional<std::vector<compose::AddrEntry>>& list) {
  if (!list) return std::nullopt;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : *list) {
    nlohmann::ordered_json e;
    e["email"] = a.email;
    e["name"] = a.name ? nlohmann::ordered_json(*a.name) : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(e));
  }
  return out.dump();
}

// Opens, or renews the OAuth token once after an authentication refusal and opens again.
struct Run {
  IndividualSendInput& in;
  IndividualSendProgressSink& sink;

  asio::awaitable<std::expected<std::string, smtp_client::SmtpSendError>> renew_token(
      const smtp_client::SmtpSendError& refusal) {
    (void)co_await auth::force_expire_token_if_stale(in.pool, in.account_id, std::string(kOAuthService),
                                                     in.credential.secret);
    auto token = co_await auth::get_valid_access_token(in.pool, in.account_id, std::string(kOAuthService));
    if (!token) co_return std::unexpected(oauth_refresh_after_auth_reject(token.error(), refusal));
    co_return std::move(*token);
  }

  asio::awaitable<std::expected<SessionPtr, smtp_client::SmtpSendError>> open() {
    auto opened = co_await in.transport.smtp_open_session(in.server, in.credential.to_auth());
    if (!opened && opened.error().failure == smtp_client::SmtpFailure::Auth && in.auth_type == "oauth2") {
      auto token = co_await renew_token(opened.error());
      if (!token) co_return std::unexpected(token.error());
      in.credential.secret = std::move(*token);
      opened = co_await in.transport.smtp_open_session(in.server, in.credential.to_auth());
    }
    co_return opened;
  }

  asio::awaitable<SessionPtr> reopen() {
    auto opened = co_await in.transport.smtp_open_session(in.server, in.credential.to_auth());
    if (!opened) {
      logging::warn(kTarget, "[Outbox] 개별 발송 세션 재개 실패 — 남은 통을 전부 실패 처리하고 종료: {}",
                    opened.error().message);
      co_return nullptr;
    }
    co_return std::move(*opened);
  }
};

std::optional<smtp_client::SharedBytes> build_sent_copy(const IndividualSendInput& in,
                                                        const compose::ComposeRequest& request) {
  compose::BuildInput b;
  b.from_address = in.from.address;
  b.from_name = in.from.name;
  b.reply_to = in.reply_to;
  b.message_id = in.rfc_message_id;
  auto built = compose::build_message(b, request);
  if (!built) {
    logging::warn(kTarget, "[Sent APPEND] 사본 생성 실패 — 서버 APPEND 생략 msg_id={}: {}", in.message_id, built.error());
    return std::nullopt;
  }
  return smtp_client::SharedBytes(std::move(built->bytes));
}

struct SplitRecorded {
  SentFolderTarget target;
  bool copy_queued = false;
};

// The split with the server Sent copy of the delivered part queued in its own transaction.
asio::awaitable<std::expected<std::optional<SplitRecorded>, std::string>> split_with_sent_copy(
    const IndividualSendInput& in, const compose::ComposeRequest& sent_request,
    const compose::ComposeRequest& failed_request, const std::string& failed_error,
    const std::optional<smtp_client::SharedBytes>& copy) {
  auto target = co_await resolve_sent_folder(in.pool, in.account_id);
  std::optional<SentCopyRider> rider;
  if (target) rider.emplace(in.account_id, in.message_id, in.rfc_message_id, copy, *target);
  RecordRider ride = [&rider](db::Connection& conn) {
    if (rider) rider->ride(conn);
  };
  auto split = co_await persist_individual_split(in.pool, in.account_id, in.message_id, in.rfc_message_id,
                                                 sent_request, failed_request, failed_error, ride);
  const bool queued = rider && rider->queued_with(split && *split);
  if (!split) co_return std::unexpected(split.error());
  if (!*split) co_return std::optional<SplitRecorded>();
  co_return std::optional<SplitRecorded>(SplitRecorded{std::move(**split), queued});
}

// Keeps trying the split on the finalizer's delays until it is written or the row leaves "sending", so that a
// reached recipient is never sent to again by a later retry of the whole row.
asio::awaitable<void> retry_split(IndividualSendInput in, compose::ComposeRequest sent_request,
                                  compose::ComposeRequest failed_request, std::string failed_error,
                                  std::optional<smtp_client::SharedBytes> copy, rt::Clock& clock) {
  using namespace std::chrono_literals;
  static constexpr std::chrono::seconds kDelays[] = {1s, 5s, 30s};
  for (std::size_t counter = 0;; ++counter) {
    co_await clock.sleep_for(kDelays[std::min<std::size_t>(counter, 2)]);
    auto split = co_await split_with_sent_copy(in, sent_request, failed_request, failed_error, copy);
    if (!split) {
      logging::warn(kTarget, "[Outbox] 개별 발송 분리 기록 재시도 실패 #{} msg_id={}: {}", counter + 1, in.message_id,
                    split.error());
      continue;
    }
    if (!*split) {
      logging::warn(kTarget, "[Outbox] 개별 발송 분리 — 행이 이미 sending 이 아니라 종료 msg_id={}", in.message_id);
      co_return;
    }
    co_await finish_sent_success(in.pool, in.account_id, in.message_id, in.rfc_message_id, std::move(copy),
                                 std::move((*split)->target), sent_request, in.app, (*split)->copy_queued);
    if (in.app) platform::emit_scoped_on_handle_with(*in.app, "mail", in.account_id, nlohmann::json::object());
    co_return;
  }
}

}  // namespace

std::vector<RecipientGroup> recipient_groups(const compose::ComposeRequest& request) {
  std::vector<RecipientGroup> groups;
  for (const auto& to : request.to_addr) {
    RecipientGroup g{request, {to}, RecipientGroup::Kind::To};
    g.request.to_addr = {to};
    g.request.cc_addr.reset();
    g.request.bcc_addr.reset();
    groups.push_back(std::move(g));
  }
  if (request.cc_addr) {
    for (const auto& cc : *request.cc_addr) {
      RecipientGroup g{request, {cc}, RecipientGroup::Kind::Cc};
      g.request.to_addr.clear();
      g.request.cc_addr = std::vector<compose::AddrEntry>{cc};
      g.request.bcc_addr.reset();
      groups.push_back(std::move(g));
    }
  }
  if (request.bcc_addr && !request.bcc_addr->empty()) {
    RecipientGroup g{request, *request.bcc_addr, RecipientGroup::Kind::Bcc};
    g.request.to_addr.clear();
    g.request.cc_addr.reset();
    groups.push_back(std::move(g));
  }
  return groups;
}

compose::ComposeRequest combine_recipient_groups(const compose::ComposeRequest& request,
                                                 const std::vector<const RecipientGroup*>& groups) {
  compose::ComposeRequest out = request;
  out.to_addr.clear();
  std::vector<compose::AddrEntry> cc, bcc;
  for (const auto* g : groups) {
    auto& target = g->kind == RecipientGroup::Kind::To ? out.to_addr : g->kind == RecipientGroup::Kind::Cc ? cc : bcc;
    target.insert(target.end(), g->recipients.begin(), g->recipients.end());
  }
  out.cc_addr = cc.empty() ? std::nullopt : std::optional(std::move(cc));
  out.bcc_addr = bcc.empty() ? std::nullopt : std::optional(std::move(bcc));
  return out;
}

asio::awaitable<std::expected<std::optional<SentFolderTarget>, std::string>> persist_individual_split(
    db::pool::PoolHandle pool, std::string account_id, std::string message_id, std::string rfc_message_id,
    const compose::ComposeRequest& sent_request, const compose::ComposeRequest& failed_request,
    std::string failed_error, RecordRider rider) {
  using Fail = std::unexpected<std::string>;
  auto sent = co_await resolve_sent_folder(pool, account_id);
  if (!sent) co_return Fail(sent.error());
  auto outbox = co_await storage::ensure_local_folder(pool, account_id, "outbox", "보낼 편지함");
  if (!outbox) co_return Fail("error.mail.outbox_failed: " + outbox.error());
  const std::string failed_id = account::new_uuid_v4();
  const std::string now = storage::now_text();
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return Fail(tx.error().text());
  auto& c = tx->conn();
  auto sending = db::query_bool(c, "SELECT EXISTS (SELECT 1 FROM messages WHERE id = ? AND sync_status = 'sending')",
                                message_id);
  if (!sending) co_return Fail(sending.error().text());
  if (!*sending) co_return std::optional<SentFolderTarget>();
  auto inserted = db::execute(
      c,
      "INSERT INTO messages (id, account_id, thread_id, subject, from_addr, from_name, in_reply_to, references_, "
      "has_attachments, preview, size, body_fetched, priority, to_addr, cc_addr, bcc_addr, date, created_at, "
      "updated_at, flags, is_read, sync_status, send_error, individual_send, priority_probed, message_id) "
      "SELECT ?1, account_id, thread_id, subject, from_addr, from_name, in_reply_to, references_, has_attachments, "
      "preview, size, body_fetched, priority, ?2, ?3, ?4, ?5, ?5, ?5, '[\"Seen\"]', 1, 'send_failed', ?6, 1, 1, NULL "
      "FROM messages WHERE id = ?7 AND account_id = ?8",
      failed_id, addr_json(std::optional(failed_request.to_addr)),
      addr_json(failed_request.cc_addr), addr_json(failed_request.bcc_addr), now, failed_error, message_id, account_id);
  if (!inserted) co_return Fail(inserted.error().text());
  if (*inserted != 1) co_return Fail("error.mail.not_found");
  if (auto r = db::execute(c,
                           "INSERT INTO message_bodies (id, message_id, html, text, is_loaded, cid_resolved, created_at) "
                           "SELECT ?, ?, html, text, is_loaded, cid_resolved, ? FROM message_bodies WHERE message_id = ?",
                           account::new_uuid_v4(), failed_id, now, message_id);
      !r)
    co_return Fail(r.error().text());
  {
    auto ids = db::query_texts(c, "SELECT id FROM attachments WHERE message_id = ?", message_id);
    if (!ids) co_return Fail(ids.error().text());
    for (const auto& att : *ids) {
      auto r = db::execute(c,
                           "INSERT INTO attachments (id, message_id, filename, mime_type, size, part_id, content_id, "
                           "is_inline, method, local_path, content, fetched, created_at) SELECT ?, ?, filename, "
                           "mime_type, size, part_id, content_id, is_inline, method, local_path, content, fetched, ? "
                           "FROM attachments WHERE id = ?",
                           random_hex_id(), failed_id, now, att);
      if (!r) co_return Fail(r.error().text());
    }
  }
  if (auto r = db::execute(c,
                           "INSERT INTO message_references (message_pk, ref_message_id) SELECT ?, ref_message_id "
                           "FROM message_references WHERE message_pk = ?",
                           failed_id, message_id);
      !r)
    co_return Fail(r.error().text());
  if (auto r = db::execute(c,
                           "INSERT OR IGNORE INTO message_bridge (message_id, folder_id, uid, flags, is_read) "
                           "VALUES (?, ?, NULL, '[\"Seen\"]', 1)",
                           failed_id, outbox->id);
      !r)
    co_return Fail(r.error().text());
  if (auto r = db::execute(c,
                           "UPDATE messages SET to_addr = ?, cc_addr = ?, bcc_addr = ?, message_id = ? WHERE id = ? "
                           "AND account_id = ?",
                           addr_json(std::optional(sent_request.to_addr)), addr_json(sent_request.cc_addr),
                           addr_json(sent_request.bcc_addr), rfc_message_id, message_id, account_id);
      !r)
    co_return Fail(r.error().text());
  if (auto r = join_early_copy_thread(c, account_id, rfc_message_id, message_id); !r) co_return Fail(r.error().text());
  if (auto r = db::execute(c, "UPDATE messages SET sync_status = 'sent', send_error = NULL, updated_at = ? WHERE id = ?",
                           now, message_id);
      !r)
    co_return Fail(sent_write_err(message_id, r.error().text()));
  if (auto r = insert_sent_bridge_read(c, message_id, sent->folder_id); !r) co_return Fail(r.error().text());
  if (auto r = delete_outbox_bridges(c, message_id, account_id); !r) co_return Fail(r.error().text());
  if (rider) rider(c);
  auto committed = tx->commit();
  if (!committed) co_return Fail(committed.error().text());
  co_return std::optional<SentFolderTarget>(std::move(*sent));
}

asio::awaitable<SendOutcome> process_send_individual_smtp(IndividualSendInput in, rt::Clock* clock) {
  AppProgressSink app_sink(in.app);
  IndividualSendProgressSink& sink = in.sink ? *in.sink : app_sink;
  const auto groups = recipient_groups(in.request);
  if (groups.empty()) {
    auto out = co_await mark_send_failed(in.pool, in.message_id, "error.mail.compose_failed: individual_send no_recipients");
    co_return out;
  }
  const auto total = static_cast<std::uint32_t>(groups.size());
  Run run{in, sink};
  SessionPtr session;
  std::optional<std::string> session_error;
  {
    auto opened = co_await run.open();
    if (opened) {
      session = std::move(*opened);
    } else {
      logging::warn(kTarget, "[Outbox] 개별 발송 세션 열기 실패 msg_id={}: {}", in.message_id, opened.error().message);
      session_error = smtp_send_error_key(opened.error().failure, opened.error().message);
    }
  }
  std::optional<std::string> kept;
  std::vector<const RecipientGroup*> delivered, failed;
  std::vector<std::string> failed_addresses;
  for (const auto& group : groups) {
    std::optional<std::string> failure;
    if (!session) {
      failure = session_error.value_or("error.network.smtp_connect_failed: individual_send session_unavailable");
    } else {
      compose::BuildInput b;
      b.from_address = in.from.address;
      b.from_name = in.from.name;
      b.reply_to = in.reply_to;
      b.message_id = in.rfc_message_id;
      auto built = compose::build_message(b, group.request);
      if (!built) {
        failure = built.error();
      } else {
        auto message = send_transport::smtp_message(std::move(*built));
        auto sent = co_await session->send(message);
        bool reopen = false;
        if (!sent && sent.error().failure == smtp_client::SmtpFailure::Auth && in.auth_type == "oauth2") {
          auto token = co_await run.renew_token(sent.error());
          if (!token) {
            failure = smtp_send_error_key(token.error().failure, token.error().message);
            session.reset();
            session_error = failure;
          } else {
            in.credential.secret = std::move(*token);
            auto fresh = co_await run.reopen();
            if (!fresh) {
              failure = smtp_send_error_key(sent.error().failure, sent.error().message);
              session.reset();
              session_error = failure;
            } else {
              session = std::move(fresh);
              auto again = co_await session->send(message);
              if (!again) {
                failure = smtp_send_error_key(again.error().failure, again.error().message);
                reopen = true;
              }
            }
          }
        } else if (!sent) {
          failure = smtp_send_error_key(sent.error().failure, sent.error().message);
          reopen = true;
        }
        if (reopen) {
          session = co_await run.reopen();
          if (!session) session_error = failure;
        }
      }
    }
    if (failure) {
      logging::warn(kTarget, "[Outbox] 개별 발송 1건 실패 msg_id={} ({}/{}): {}", in.message_id,
                    delivered.size() + failed.size() + 1, total, *failure);
      if (!kept || severity(*failure) > severity(*kept)) kept = *failure;
      failed.push_back(&group);
      for (const auto& r : group.recipients) failed_addresses.push_back(r.email);
    } else {
      delivered.push_back(&group);
    }
    logging::info(kTarget, "[Outbox] 개별 발송 진행 msg_id={} sent={} failed={} total={}", in.message_id,
                  delivered.size(), failed.size(), total);
    sink.report(in.message_id, static_cast<std::uint32_t>(delivered.size()), static_cast<std::uint32_t>(failed.size()),
                total, failed_addresses, false);
  }
  session.reset();
  const auto n_sent = static_cast<std::uint32_t>(delivered.size());
  const auto n_failed = static_cast<std::uint32_t>(failed.size());

  if (failed.empty()) {
    logging::info(kTarget, "[Outbox] 개별 발송 전부 성공 msg_id={} total={}", in.message_id, total);
    auto copy = build_sent_copy(in, in.request);
    co_await settle_accepted_smtp(in.pool, in.account_id, in.message_id, in.rfc_message_id, std::move(copy),
                                  in.request, in.app);
    sink.report(in.message_id, total, 0, total, {}, true);
    co_return SendOutcome::success();
  }
  if (delivered.empty()) {
    std::string error = kept.value_or("error.mail.send_failed: individual_send all_failed");
    logging::warn(kTarget, "[Outbox] 개별 발송 전부 실패 msg_id={} total={}: {}", in.message_id, total, error);
    std::optional<std::string> stored_error = error;
    auto written = co_await finalize_message_state(in.pool, in.message_id, "send_failed", std::move(stored_error));
    sink.report(in.message_id, 0, total, total, failed_addresses, true);
    if (written) {
      spawn_failed_send_draft_cleanup(in.pool, in.message_id);
      co_return SendOutcome{std::move(error), true};
    }
    logging::error(kTarget, "send_failed 전이 실패 (좀비 'sending' 잔존 가능) msg_id={}: {} (원본 에러: {})",
                   in.message_id, written.error(), error);
    co_return SendOutcome{error + " | " + written.error(), false};
  }
  auto sent_request = combine_recipient_groups(in.request, delivered);
  auto failed_request = combine_recipient_groups(in.request, failed);
  auto copy = build_sent_copy(in, sent_request);
  std::string failed_error = kept.value_or("error.mail.send_failed: individual_send partial");
  auto split = co_await split_with_sent_copy(in, sent_request, failed_request, failed_error, copy);
  if (split && *split) {
    co_await finish_sent_success(in.pool, in.account_id, in.message_id, in.rfc_message_id, std::move(copy),
                                 std::move((*split)->target), sent_request, in.app, (*split)->copy_queued);
    sink.report(in.message_id, n_sent, n_failed, total, failed_addresses, true);
    co_return SendOutcome::success();
  }
  std::string error = split ? "error.mail.send_failed: individual_send split row not sending" : split.error();
  logging::error(kTarget, "[Outbox] 개별 발송 부분 실패 분리 기록 실패 (행은 sending) msg_id={}: {}", in.message_id, error);
  sink.report(in.message_id, n_sent, n_failed, total, failed_addresses, true);
  if (split) co_return SendOutcome{std::move(error), false};
  rt::Clock& c = clock ? *clock : rt::system_clock();
  IndividualSendInput kept_input{in.pool, in.transport, in.account_id, in.message_id, in.request, in.from,
                                 in.reply_to, in.rfc_message_id, in.server, in.credential, in.auth_type, in.app};
  rt::spawn_detached(retry_split(std::move(kept_input), std::move(sent_request), std::move(failed_request),
                                 std::move(failed_error), std::move(copy), c),
                     "individual send split retry");
  co_return SendOutcome{std::move(error), false};
}

}  // namespace brimlet::mail::outbox
