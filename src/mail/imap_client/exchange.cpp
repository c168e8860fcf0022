#include "mail/imap_client/exchange.h"

#include <algorithm>

#include "ascii/ascii.h"
#include "mail/imap_client/frame.h"

namespace brimlet::mail::imap_client {
namespace {

bool kept(const ImapResponse& response, Keep keep) {
  const auto& value = response.get().value;
  switch (keep) {
    case Keep::fetch:
      return std::holds_alternative<imap_parser::Response::Fetch>(value);
    case Keep::search:
      if (const auto* data = std::get_if<imap_parser::Response::MailboxData>(&value)) {
        return std::holds_alternative<imap_parser::MailboxDatum::Search>(data->datum.value);
      }
      return false;
    case Keep::list:
      if (const auto* data = std::get_if<imap_parser::Response::MailboxData>(&value)) {
        return std::holds_alternative<imap_parser::MailboxDatum::List>(data->datum.value);
      }
      return false;
    case Keep::none:
      return false;
  }
  return false;
}

// Whether an unreadable response carried the kind of data the command keeps.
bool needed(const ImapResponse& response, Keep keep) {
  const auto* unknown = std::get_if<imap_parser::Response::Unknown>(&response.get().value);
  if (unknown == nullptr) return false;
  auto is = [&](std::string_view name) { return ascii::ieq(unknown->name, name); };
  switch (keep) {
    case Keep::fetch:
      return unknown->number.has_value() && is("FETCH");
    case Keep::search:
      return is("SEARCH");
    case Keep::list:
      return is("LIST") || is("LSUB");
    case Keep::none:
      return false;
  }
  return false;
}

bool is_expunge(const ImapResponse& response) {
  return std::holds_alternative<imap_parser::Response::Expunge>(response.get().value);
}

std::string prefixed(const std::string& prefix, const std::string& error) {
  if (error.starts_with("error.network.imap_timeout")) return error;
  return prefix + error;
}

asio::awaitable<std::expected<void, std::string>> exchange(ImapSession& session, CommandLine command, Keep keep,
                                                           ExchangeErrors errors, KeptHandler on_kept) {
  if (command.error()) co_return std::unexpected(errors.command + *command.error());
  auto tag = co_await session.send(command);
  if (!tag) co_return std::unexpected(prefixed(errors.command, tag.error()));
  std::vector<ImapResponse> unsolicited;
  // The first response of the kind this command keeps that could not be read: the command fails once its
  // completion has arrived, and the session, still in step, stays usable.
  std::optional<std::string> unreadable;
  while (true) {
    auto next = co_await session.next_response();
    if (!next) {
      session.push_unsolicited(std::move(unsolicited));
      co_return std::unexpected(prefixed(errors.collect, next.error()));
    }
    if (next->is_tagged()) {
      session.push_unsolicited(std::move(unsolicited));
      const auto& done = std::get<imap_parser::Response::TaggedStatus>(next->get().value);
      if (done.status != imap_parser::Status::ok) co_return std::unexpected(errors.command + completion_text(*next));
      if (unreadable) co_return std::unexpected(errors.collect + *unreadable);
      co_return std::expected<void, std::string>{};
    }
    if (next->unreadable()) {
      if (!unreadable && needed(*next, keep)) unreadable = *next->unreadable();
      continue;
    }
    if (next->is_continuation()) {
      // Nothing of ours waits for a continuation here; the stream is out of step.
      session.poison();
      session.push_unsolicited(std::move(unsolicited));
      co_return std::unexpected(errors.collect + "unexpected continuation request during parsing of the reply");
    }
    if (kept(*next, keep)) {
      on_kept(std::move(*next));
    } else if (!(keep == Keep::none && is_expunge(*next))) {
      unsolicited.push_back(std::move(*next));
    }
  }
}

}  // namespace

std::string completion_text(const ImapResponse& tagged) {
  std::string_view raw = tagged.raw();
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  auto space = raw.find(' ');
  return std::string(space == std::string_view::npos ? raw : raw.substr(space + 1));
}

bool valid_uid_set_text(std::string_view set) {
  return !set.empty() && std::all_of(set.begin(), set.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == ',' || c == ':' || c == '*';
  });
}

asio::awaitable<std::expected<std::vector<ImapResponse>, std::string>> run_collect(
    ImapSession& session, std::string_view label, std::chrono::seconds limit, CommandLine command, Keep keep,
    ExchangeErrors errors) {
  std::vector<ImapResponse> responses;
  KeptHandler collect = [&responses](ImapResponse response) { responses.push_back(std::move(response)); };
  auto work = exchange(session, std::move(command), keep, std::move(errors), std::move(collect));
  auto done = co_await with_cmd_timeout<void>(session, label, limit, std::move(work));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return responses;
}

asio::awaitable<std::expected<void, std::string>> run_each(ImapSession& session, std::string_view label,
                                                           std::chrono::seconds limit, CommandLine command,
                                                           Keep keep, ExchangeErrors errors, KeptHandler on_kept) {
  auto work = exchange(session, std::move(command), keep, std::move(errors), std::move(on_kept));
  co_return co_await with_cmd_timeout<void>(session, label, limit, std::move(work));
}

}  // namespace brimlet::mail::imap_client
