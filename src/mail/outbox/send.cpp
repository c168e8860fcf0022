/*
 * Takes one Outbox row from claim to recorded outcome. The claim turns the row to "sending"; after
 * that, a failure found here before a server accepts the message goes through mark_send_failed,
 * which puts the row back into a state a later claim admits. Gmail accounts hand raw bytes to the
 * Gmail API and are recorded here, while other accounts go over SMTP and leave the record to
 * settle_accepted_smtp or, for individual sends, the whole delivery to
 * process_send_individual_smtp. Once a server has accepted the message, this code no longer writes
 * "send_failed": a record that fails is repeated by a finalizer while the row stays in "sending".
 * The loaders each take their own connection for one statement, so they hold none during network
 * work.
 */
#include "mail/outbox/send.h"

#include "account/credential.h"
#include "appconfig/policy.h"
#include "auth/oauth_tokens.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/compose/address.h"
#include "mail/compose/builder.h"
#include "mail/outbox/draft_cleanup.h"
#include "mail/outbox/gmail_record.h"
#include "mail/outbox/identity.h"
#include "mail/outbox/individual.h"
#include "mail/outbox/record.h"
#include "mail/outbox/send_error.h"
#include "mail/storage/common.h"
#include "mime_parser/mail/text_util.h"
#include "sync/imap_provider/server_credentials.h"

namespace brimlet::mail::outbox {
namespace {

using sync::imap_provider::kOAuthService;

// The same target as in the Sent copy and settle code, so one log filter follows a send through
// all its stages.
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";

// These names go to log lines; the text stored in the row comes from smtp_send_error_key.
std::string_view smtp_failure_name(smtp_client::SmtpFailure f) {
  switch (f) {
    case smtp_client::SmtpFailure::Unreachable: return "Unreachable";
    case smtp_client::SmtpFailure::Transport: return "Transport";
    case smtp_client::SmtpFailure::Auth: return "Auth";
    case smtp_client::SmtpFailure::Protocol: return "Protocol";
  }
  // Reached for a value that matches no case above, so the function still returns a name.
  return "Protocol";
}

// Owned copies of the account's columns, usable after the statement and connection are gone. Two
// of them choose the path: provider "gmail" selects the Gmail API, and auth_type "oauth2" selects
// a token login over SMTP, with a password for any other value.
struct AccountRow {
  std::string email;
  std::optional<std::string> display_name;
  std::string auth_type;
  std::string provider;
};

// A missing account comes back as an error text just like a database failure, so the caller needs
// a single failure branch.
asio::awaitable<std::expected<AccountRow, std::string>> load_account(db::pool::PoolHandle pool,
                                                                    const std::string& account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare("SELECT email, display_name, auth_type, provider FROM accounts WHERE id = ?");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(account_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  // A step can succeed without producing a row; that case is told apart here from the failed step
  // above.
  if (!*row) co_return std::unexpected(std::string("Query returned no rows"));
  co_return AccountRow{stmt->column_text(0), stmt->column_optional_text(1), stmt->column_text(2),
                       stmt->column_text(3)};
}

// An account with several server rows is narrowed to its "smtp" one, and the absence of that row
// is an error.
asio::awaitable<std::expected<send_transport::SmtpServer, std::string>> load_smtp_server(db::pool::PoolHandle pool,
                                                                                        const std::string& account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT host, port, security, username FROM server_configs WHERE account_id = ? AND server_type = 'smtp'");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(account_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  if (!*row) co_return std::unexpected(std::string("Query returned no rows"));
  // The columns are read by position, 0 to 3 in the order of the SELECT, so the two must be
  // changed together.
  co_return send_transport::SmtpServer{stmt->column_text(0), static_cast<std::uint16_t>(stmt->column_int(1)),
                                       stmt->column_text(2), stmt->column_text(3)};
}

// Finds the Message-ID an earlier attempt left in the row, so that a retry goes out under the same
// one. A missing row, NULL, blank text and a database failure all read as none, and the caller
// then generates an id.
asio::awaitable<std::optional<std::string>> stored_message_id(db::pool::PoolHandle pool, const std::string& id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  auto stmt = conn->get().prepare("SELECT message_id FROM messages WHERE id = ?");
  if (!stmt) co_return std::nullopt;
  stmt->bind_all(id);
  auto row = stmt->step();
  if (!row || !*row) co_return std::nullopt;
  auto value = stmt->column_optional_text(0);
  // The blank test works on a trimmed view; the value handed back keeps its stored form.
  if (!value || mime_parser::mail::trim_unicode_ws(*value).empty()) co_return std::nullopt;
  co_return value;
}

// Returns the number of rows changed, where 0 means the claim was refused. State test and state
// change are one UPDATE: of two concurrent claims the first sets "sending", which the second's
// WHERE clause no longer accepts. The old error is cleared in the same statement. A "synced" row
// qualifies only while it still names a Gmail draft.
asio::awaitable<std::expected<std::int64_t, std::string>> claim(db::pool::PoolHandle pool, const std::string& id,
                                                                const std::optional<ClaimGuard>& guard) {
  std::string sql =
      "UPDATE messages SET sync_status = 'sending', send_error = NULL, updated_at = ? WHERE id = ? AND (sync_status "
      "IN ('queued', 'draft', 'send_failed') OR (sync_status = 'synced' AND gmail_draft_id IS NOT NULL))";
  // IS is needed because NULL = NULL is not true in SQL: a guard without an error text would match
  // no row with "=". Comparing updated_at also refuses a row that was rewritten after the guard
  // was read, even if its error text is the same.
  if (guard) sql += " AND send_error IS ? AND updated_at = ?";
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return std::unexpected(stmt.error().text());
  // Fills placeholders 1 and 2. The guard's condition is appended behind them, which makes its
  // placeholders 3 and 4.
  stmt->bind_all(storage::now_text(), id);
  if (guard) {
    stmt->bind(3, guard->send_error);
    stmt->bind(4, guard->updated_at);
  }
  auto changed = stmt->run();
  if (!changed) co_return std::unexpected(changed.error().text());
  co_return *changed;
}

// The condition on "sending" keeps a late write from changing a row that has already moved on. An
// update that matches no row still returns success; only a database error is reported.
asio::awaitable<std::expected<void, std::string>> keep_message_id(db::pool::PoolHandle pool, const std::string& id,
                                                                  const std::string& rfc_message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto done = db::execute(conn->get(), "UPDATE messages SET message_id = ? WHERE id = ? AND sync_status = 'sending'",
                          rfc_message_id, id);
  if (!done) co_return std::unexpected(done.error().text());
  co_return std::expected<void, std::string>{};
}

// Records an SMTP failure as send_failed (with the draft clean-up on success).
asio::awaitable<SendOutcome> record_smtp_failure(db::pool::PoolHandle pool, const std::string& id,
                                                 const smtp_client::SmtpSendError& error) {
  // Built once, so the log line and the row carry the same text.
  std::string key = smtp_send_error_key(error);
  logging::warn(kTarget, "[Outbox] 발송 실패 class={} msg_id={}: {}", smtp_failure_name(error.failure), id, key);
  auto outcome = co_await mark_send_failed(std::move(pool), id, std::move(key));
  co_return outcome;
}

// Yields one line without spaces, an array holding a single object with "email" first and "name"
// second. The ordered JSON type keeps the keys in the order of insertion.
std::string compact_from_json(const FromIdentity& from) {
  nlohmann::ordered_json entry;
  entry["email"] = from.address;
  entry["name"] = from.name;
  return nlohmann::ordered_json::array({entry}).dump();
}

}  // namespace

asio::awaitable<SendOutcome> mark_send_failed(db::pool::PoolHandle pool, std::string message_id, std::string text) {
  // The write consumes this copy, while the original text is still needed for the outcome or the
  // log line.
  std::optional<std::string> stored_text = text;
  auto written = co_await finalize_message_state(pool, message_id, "send_failed", std::move(stored_text));
  if (written) {
    // Runs only once the row really says "send_failed". The pool handle may be moved because this
    // is its last use.
    spawn_failed_send_draft_cleanup(std::move(pool), message_id);
    co_return SendOutcome{std::move(text), true};
  }
  logging::error(kTarget, "send_failed 전이 실패 (좀비 'sending' 잔존 가능) msg_id={}: {} (원본 에러: {})", message_id,
                 written.error(), text);
  // The row may still be "sending", a state the claim refuses. The caller therefore gets both
  // texts, "send error | write error", with persisted left false.
  co_return SendOutcome{text + " | " + written.error(), false};
}

// Coordinates the whole send. A failure at the claim leaves persisted false; later failures return
// what mark_send_failed reports. The order matters: everything that can fail without the network's
// help is checked or prepared before the transfer, so that little remains between acceptance and
// the record.
asio::awaitable<SendOutcome> process_send_guarded_outcome_with(OptApp app, db::pool::PoolHandle pool,
                                                               std::string account_id, std::string message_id,
                                                               compose::ComposeRequest request,
                                                               std::optional<ClaimGuard> guard,
                                                               send_transport::SendTransport& transport) {
  // Refers to the coroutine's own parameter, which lives in its frame and so stays valid across
  // every suspension.
  const std::string& id = message_id;
  logging::info(kTarget, "[Outbox] 발송 시작 msg_id={} to={}건", id, request.to_addr.size());
  auto claimed = co_await claim(pool, id, guard);
  if (!claimed) co_return SendOutcome{claimed.error(), false};
  // The row must not be marked failed here: it may belong to a send still under way, and
  // overwriting its "sending" would let another claim start a second delivery.
  if (*claimed == 0) {
    logging::warn(kTarget, "[Outbox] 발송 진입 거부 — 이미 발송 중이거나 완료됨(또는 claim guard 불일치) msg_id={}", id);
    co_return SendOutcome{"error.mail.send_failed: already sending or sent: " + id, false};
  }
  // Not a coroutine itself: it copies the pool and id into mark_send_failed and returns the
  // awaitable, which each use below awaits at once.
  auto fail = [&](std::string text) { return mark_send_failed(pool, id, std::move(text)); };

  // Asked after the claim, so that a refusal can be written to the row. The policy's message is
  // stored without another key in front, because classify_send_error recognises a policy refusal
  // by how the text starts.
  auto policy = co_await appconfig::policy::ensure_email_sync_allowed(pool);
  if (!policy) {
    logging::warn(kTarget, "[Outbox] 관리자 정책 거부 — 발신 차단 msg_id={}", id);
    auto out = co_await fail(policy.error().message);
    co_return out;
  }
  auto account = co_await load_account(pool, account_id);
  if (!account) {
    // This key reads back as Rejected, unlike the connect failure keys, so a missing or unreadable
    // account does not count as an unreachable server.
    auto out = co_await fail("error.mail.send_failed: account_lookup " + account.error());
    co_return out;
  }
  auto from = co_await resolve_from_identity(account->email, account->display_name, pool, account_id, request);
  if (!from) {
    auto out = co_await fail(from.error());
    co_return out;
  }
  auto reply_to = co_await load_reply_to_setting(pool, account_id);

  if (account->provider == "gmail") {
    // Refused before anything is built or sent; individual delivery exists only on the SMTP path
    // below.
    if (request.individual_send) {
      logging::warn(kTarget, "[Outbox] Gmail 개별 발송 행 — 발신하지 않고 send_failed msg_id={}", id);
      auto out = co_await fail("error.mail.individual_send_unsupported: gmail");
      co_return out;
    }
    compose::BuildInput in;
    in.from_address = from->address;
    in.from_name = from->name;
    // gmail_send_raw receives bytes and a thread but no recipient list, and Gmail takes the
    // recipients from the headers. Without the Bcc header those recipients would get nothing.
    in.keep_bcc = true;
    in.reply_to = reply_to;
    auto built = compose::build_message(in, request);
    if (!built) {
      auto out = co_await fail(built.error());
      co_return out;
    }
    auto thread = co_await gmail_send_thread_id(pool, account_id, id);
    smtp_client::SharedBytes raw(std::move(built->bytes));
    auto sent = co_await transport.gmail_send_raw(pool, account_id, raw, thread);
    if (!sent) {
      std::string key = gmail_send_error_key(sent.error());
      logging::warn(kTarget, "[Gmail] 발송 실패 msg={}: {}", id, key);
      auto out = co_await fail(std::move(key));
      co_return out;
    }
    // Gmail has accepted the message from here on. The sender's JSON is built once, so the first
    // record and a later finalizer write the same value.
    const std::string from_json = compact_from_json(*from);
    // Three results follow: an error when the record failed, false when the row had already left
    // "sending", true when it was recorded. All three end in success below, since reporting a
    // failure would invite a second delivery.
    auto recorded = co_await try_record_sent_gmail(pool, account_id, id, sent->id, from_json, from->name);
    if (!recorded) {
      logging::error(kTarget, "[Gmail] sent 전이 실패 — finalizer 가 재시도 (행은 sending) msg={}: {}", id,
                     recorded.error());
      // Carries the remote id, so the finalizer can repeat the record without contacting Gmail for
      // the message again.
      spawn_sent_finalizer(pool, account_id, id, AcceptedGmail{sent->id, from_json, from->name}, request, app);
    } else if (!*recorded) {
      logging::warn(kTarget, "[Gmail] 수락 뒤 기록 — 행이 이미 sending 이 아니라 생략 msg={}", id);
    } else {
      co_await finish_gmail_sent(pool, account_id, id, request, app);
    }
    logging::info(kTarget, "[Gmail] 발송 성공 msg={} → id={} thread={}", id, sent->id, sent->thread_id);
    co_return SendOutcome::success();
  }

  auto server = co_await load_smtp_server(pool, account_id);
  if (!server) {
    auto out = co_await fail("error.mail.send_failed: smtp_config " + server.error());
    co_return out;
  }
  // Also decides below whether a refused login is worth a second attempt: a token can be renewed,
  // a wrong password cannot.
  const bool oauth = account->auth_type == "oauth2";
  SmtpCredential credential;
  if (oauth) {
    auto token = co_await auth::get_valid_access_token(pool, account_id, std::string(kOAuthService));
    if (!token) {
      // A network failure while renewing the token is given the SMTP connect failure key, so the
      // automatic pass can treat it as an unreachable server.
      std::string text = oauth_token_send_error(token.error());
      // The class is read back from the text itself, so the log shows what a later reader of the
      // row will conclude.
      logging::warn(kTarget, "[Outbox] 발신 전 oauth_token 갱신 실패 class={} msg_id={}: {}",
                    failure_class_name(from_send_error(text)), id, text);
      auto out = co_await fail(std::move(text));
      co_return out;
    }
    credential = SmtpCredential{SmtpCredential::Kind::OAuth2, std::move(*token)};
  } else {
    auto password = co_await account::credential::get_password_db(pool, account_id, "smtp");
    if (!password) {
      auto out = co_await fail("error.mail.send_failed: smtp_password " + password.error().display());
      co_return out;
    }
    credential = SmtpCredential{SmtpCredential::Kind::Password, std::move(*password)};
  }
  // Looked up even on a first attempt. With an id stored, a retry builds its message under that
  // id; without one, a new id is generated and written before the transfer.
  auto stored_id = co_await stored_message_id(pool, id);
  const std::string rfc_message_id = stored_id ? *stored_id : compose::generate_message_id(from->address);
  // Kept before anything goes out: should the process end before the server's answer is recorded, the row still
  // names the Message-ID by which the Sent folder can tell whether the message arrived.
  if (!stored_id) {
    // If this write fails the send ends here, while the server has seen nothing and the row can
    // still be marked failed.
    auto kept = co_await keep_message_id(pool, id, rfc_message_id);
    if (!kept) {
      auto out = co_await fail("error.mail.send_failed: message_id " + kept.error());
      co_return out;
    }
  }

  // Branches off after credentials and Message-ID are settled, which it shares with the ordinary
  // path. It builds, delivers and reports by itself, and nothing below runs for such a row.
  if (request.individual_send) {
    IndividualSendInput input{pool, transport, account_id, id, request, *from, reply_to, rfc_message_id,
                              *server, credential, account->auth_type, app};
    auto out = co_await process_send_individual_smtp(std::move(input));
    co_return out;
  }

  compose::BuildInput in;
  in.from_address = from->address;
  in.from_name = from->name;
  in.reply_to = reply_to;
  // The bytes carry the id already stored in the row; a search of the Sent folder relies on the
  // two being equal.
  in.message_id = rfc_message_id;
  auto built = compose::build_message(in, request);
  if (!built) {
    auto out = co_await fail(built.error());
    co_return out;
  }
  // Looked up before the transfer, so that nothing but the record itself stands between the server's answer
  // and the row that keeps it.
  auto sent_folder = co_await resolve_sent_folder(pool, account_id);
  // A failed folder lookup does not stop the send. The target stays empty, no copy is prepared,
  // and record_with_sent_copy looks the folder up again after acceptance.
  std::optional<SentFolderTarget> sent_target;
  if (sent_folder) sent_target = std::move(*sent_folder);
  auto message = send_transport::smtp_message(std::move(*built));
  // The Sent copy's file is written before the transfer, so that only the record's transaction stands between the
  // server's answer and a row that says "sent" with its copy queued; a failed send removes the file.
  std::shared_ptr<SentCopyRider> prepared_copy;
  if (sent_target)
    prepared_copy = std::make_shared<SentCopyRider>(account_id, id, rfc_message_id,
                                                    std::optional<smtp_client::SharedBytes>(message.bytes), *sent_target);
  auto sent = co_await transport.smtp_send(*server, credential.to_auth(), message);
  // One further attempt, and only for a refused OAuth login. SMTP authenticates before any message
  // data is transferred, so the second attempt cannot deliver a duplicate; after other failures
  // that would not be certain.
  if (!sent && sent.error().failure == smtp_client::SmtpFailure::Auth && oauth) {
    logging::warn(kTarget, "SMTP XOAUTH2 인증 거부, 토큰 갱신 후 재시도: {}", sent.error().message);
    (void)co_await auth::force_expire_token_if_stale(pool, account_id, std::string(kOAuthService), std::string());
    // Comes after the forced expiry, whose own result is dropped, so that a token just refused is
    // not simply read back from storage.
    auto token = co_await auth::get_valid_access_token(pool, account_id, std::string(kOAuthService));
    if (!token) {
      // The renewal failure replaces the result of the send, so both kinds of failure leave
      // through the same branch below.
      sent = std::unexpected(oauth_refresh_after_auth_reject(token.error(), sent.error()));
    } else {
      // Only the secret changes; the credential stays an OAuth2 one, and the message goes out with
      // the same bytes and Message-ID.
      credential.secret = std::move(*token);
      sent = co_await transport.smtp_send(*server, credential.to_auth(), message);
    }
  } else if (!sent) {
    logging::debug(kTarget, "[Outbox] XOAUTH2 토큰 갱신 재시도 대상 아님 (class={}) msg_id={}",
                   smtp_failure_name(sent.error().failure), id);
  }
  // Leaving here also drops the prepared copy: no queue row names its file, so the rider's
  // destructor deletes it.
  if (!sent) {
    auto out = co_await record_smtp_failure(pool, id, sent.error());
    co_return out;
  }
  // A second handle to the same bytes, kept for the fallbacks that run when the copy could not be
  // queued with the record.
  std::optional<smtp_client::SharedBytes> raw = message.bytes;
  co_await settle_accepted_smtp(pool, account_id, id, rfc_message_id, std::move(raw), request, app,
                                std::move(sent_target), std::move(prepared_copy));
  // Returned even if the record failed inside the call above, because the server has the message
  // and a finalizer is at work on the row.
  co_return SendOutcome::success();
}

}  // namespace brimlet::mail::outbox
