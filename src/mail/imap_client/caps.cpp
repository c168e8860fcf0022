#include "mail/imap_client/caps.h"

#include <fmt/core.h>

#include <algorithm>

#include "logging/log.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/session.h"
#include "mail/imap_client/status.h"

namespace brimlet::mail::imap_caps {

CapsTable& caps() {
  static CapsTable table;
  return table;
}

void forget(std::string_view account_id) {
  auto& table = caps();
  std::lock_guard lock(table.mutex);
  if (auto it = table.entries.find(account_id); it != table.entries.end()) table.entries.erase(it);
}

}  // namespace brimlet::mail::imap_caps

namespace brimlet::mail::imap_client {

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::imap_client::caps";
constexpr std::chrono::seconds kCapabilityLimit{120};
constexpr std::chrono::seconds kSelectLimit{120};
}  // namespace

MailboxStatus mailbox_status_from(const CommandReply& reply) {
  MailboxStatus status;
  auto apply_code = [&](const std::optional<imap_parser::ResponseCode>& code) {
    if (!code) return;
    if (auto* v = std::get_if<imap_parser::ResponseCode::UidValidity>(&code->value)) status.uid_validity = v->value;
    if (auto* v = std::get_if<imap_parser::ResponseCode::UidNext>(&code->value)) status.uid_next = v->value;
    if (auto* v = std::get_if<imap_parser::ResponseCode::HighestModSeq>(&code->value)) status.highest_modseq = v->value;
  };
  for (const auto& response : reply.untagged) {
    const auto& value = response.get().value;
    if (auto* data = std::get_if<imap_parser::Response::MailboxData>(&value)) {
      if (auto* exists = std::get_if<imap_parser::MailboxDatum::Exists>(&data->datum.value)) status.exists = exists->count;
    } else if (auto* untagged = std::get_if<imap_parser::Response::UntaggedStatus>(&value)) {
      apply_code(untagged->code);
    }
  }
  if (auto* tagged = std::get_if<imap_parser::Response::TaggedStatus>(&reply.tagged.get().value)) {
    apply_code(tagged->code);
  }
  const auto trusted = trusted_exists(status.exists, status.uid_next);
  if (trusted != status.exists) {
    logging::warn(kTarget, "[IMAP] EXISTS {} 가 UIDNEXT {} 를 넘음 — {} 로 제한", status.exists, *status.uid_next, trusted);
    status.exists = trusted;
  }
  return status;
}

std::uint32_t trusted_exists(std::uint32_t exists, std::optional<std::uint32_t> uid_next) {
  if (!uid_next) return exists;
  const std::uint32_t most = *uid_next > 0 ? *uid_next - 1 : 0;
  return exists > most ? most : exists;
}

asio::awaitable<Capabilities> resolve_caps(ImapSession& session, std::string account_id) {
  auto& table = imap_caps::caps();
  {
    const auto now = session.clock().now();
    std::lock_guard lock(table.mutex);
    if (auto it = table.entries.find(account_id);
        it != table.entries.end() && now - it->second.fetched_at < imap_caps::kCapsFreshFor) {
      logging::trace(kTarget, "[IMAP] capability 캐시 적중 account={} (CONDSTORE={}, IDLE={})", account_id,
                     it->second.condstore, it->second.idle);
      co_return Capabilities{it->second.condstore, it->second.idle};
    }
  }
  std::expected<CommandReply, std::string> reply;
  bool timed_out = false;
  {
    FrameTimer timer(session, kCapabilityLimit);
    reply = co_await session.run(CommandLine("CAPABILITY"));
    timed_out = timer.fired();
  }
  if (timed_out) {
    logging::warn(kTarget, "[IMAP] CAPABILITY 조회 타임아웃 — 미지원 취급");
    co_return Capabilities{};
  }
  if (!reply || !reply->ok()) {
    logging::warn(kTarget, "[IMAP] CAPABILITY 조회 실패 — 미지원 취급: {}", reply ? reply->server_text() : reply.error());
    co_return Capabilities{};
  }
  Capabilities found;
  found.condstore = session.has_capability("CONDSTORE");
  found.idle = session.has_capability("IDLE");
  logging::info(kTarget, "[IMAP] 서버 capability 조회 account={} (CONDSTORE={}, IDLE={})", account_id, found.condstore,
                found.idle);
  const auto now = session.clock().now();
  {
    std::lock_guard lock(table.mutex);
    table.entries[account_id] = imap_caps::CapsEntry{found.condstore, found.idle, now};
  }
  co_return found;
}

namespace {

CommandLine select_command(const std::string& mailbox, bool condstore) {
  CommandLine select("SELECT");
  select.mailbox(mailbox);
  if (condstore) select.raw("(CONDSTORE)");
  return select;
}

std::string_view select_label(bool condstore) { return condstore ? "select_folder_condstore" : "select_folder"; }

std::expected<MailboxStatus, std::string> select_outcome(ImapSession& session, const std::string& mailbox,
                                                         bool condstore,
                                                         std::expected<CommandReply, std::string> reply) {
  const std::string_view prefix = condstore ? "error.mail.folder_list_failed: condstore " : "error.mail.folder_list_failed: ";
  if (!reply) {
    if (reply.error().starts_with("error.network.imap_timeout")) return std::unexpected(std::move(reply.error()));
    return std::unexpected(fmt::format("{}{}", prefix, reply.error()));
  }
  if (!reply->ok()) return std::unexpected(fmt::format("{}{}", prefix, reply->server_text()));
  auto status = mailbox_status_from(*reply);
  session.note_selected(mailbox, status.uid_validity);
  return status;
}

asio::awaitable<std::expected<MailboxStatus, std::string>> run_select(ImapSession& session, const std::string& mailbox,
                                                                      bool condstore) {
  auto reply = co_await session.run_framed(select_label(condstore), kSelectLimit, select_command(mailbox, condstore));
  co_return select_outcome(session, mailbox, condstore, std::move(reply));
}

}  // namespace

asio::awaitable<std::expected<MailboxStatus, std::string>> select_folder(ImapSession& session, std::string mailbox) {
  co_return co_await run_select(session, mailbox, false);
}

asio::awaitable<ProbedSelect> noop_then_select(ImapSession& session, std::string mailbox) {
  std::vector<ImapSession::Pipelined> both;
  both.push_back({std::string(kNoopLabel), kNoopLimit, CommandLine("NOOP")});
  both.push_back({std::string(select_label(false)), kSelectLimit, select_command(mailbox, false)});
  auto replies = co_await session.run_pipelined(std::move(both));
  ProbedSelect out;
  out.noop = noop_outcome(session, std::move(replies[0]));
  out.select = select_outcome(session, mailbox, false, std::move(replies[1]));
  co_return out;
}

asio::awaitable<std::expected<std::pair<MailboxStatus, bool>, std::string>> select_folder_with_condstore_fallback(
    ImapSession& session, std::string mailbox, bool use_condstore, const rt::CancellationToken* cancel) {
  if (use_condstore) {
    auto with = co_await run_select(session, mailbox, true);
    if (with) co_return std::make_pair(*with, true);
    if (poisons_session(with.error()) || session.poisoned()) co_return std::unexpected(std::move(with.error()));
    logging::warn(kTarget, "[IMAP] CONDSTORE SELECT 거절 — 일반 SELECT fallback: {}", with.error());
    if (auto cancelled = check_cancel(cancel); !cancelled) co_return std::unexpected(std::move(cancelled.error()));
  }
  auto plain = co_await run_select(session, mailbox, false);
  if (!plain) co_return std::unexpected(std::move(plain.error()));
  co_return std::make_pair(*plain, false);
}

}  // namespace brimlet::mail::imap_client
