/*
 * Asks the server for its mailboxes with a single LIST and turns the answer into folder records.
 * While run_each drives the command, a handler stores the responses and counts those that are LIST
 * data; the count is still there after a failed run, so it can decide which error the caller sees.
 * folders_from_list runs only on a completed listing within the limit and filters with the same
 * test as the counter.
 */
#include "mail/imap_client/list_folders.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "imap_parser/parser.h"
#include "logging/log.h"
#include "mail/imap_client/exchange.h"

namespace brimlet::mail::imap_client {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::imap_client";

std::string attribute_text(const imap_parser::NameAttribute& attribute) {
  using Kind = imap_parser::NameAttribute::Kind;
  switch (attribute.kind) {
    case Kind::no_inferiors: return "NoInferiors";
    case Kind::no_select: return "NoSelect";
    case Kind::marked: return "Marked";
    case Kind::unmarked: return "Unmarked";
    case Kind::all: return "All";
    case Kind::archive: return "Archive";
    case Kind::drafts: return "Drafts";
    case Kind::flagged: return "Flagged";
    case Kind::junk: return "Junk";
    case Kind::sent: return "Sent";
    case Kind::trash: return "Trash";
    case Kind::extension: break;
  }
  // The server's own word is quoted with its backslashes and quotes escaped, so that a quote
  // inside it is not mistaken for the closing one: a"b gives Extension("a\"b").
  std::string out = "Extension(\"";
  for (char c : attribute.extension) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\")";
}

// Both levels have to match, the kind of response and then the kind of mailbox datum. The std::get
// calls in folders_from_list rely on this and would throw std::bad_variant_access without it.
bool is_list_response(const ImapResponse& response) {
  const auto* data = std::get_if<imap_parser::Response::MailboxData>(&response.get().value);
  return data && std::holds_alternative<imap_parser::MailboxDatum::List>(data->datum.value);
}

}  // namespace

std::vector<ImapFolder> folders_from_list(std::span<const ImapResponse> responses) {
  std::vector<ImapFolder> out;
  for (const auto& response : responses) {
    if (!is_list_response(response)) continue;
    const auto& data = std::get<imap_parser::Response::MailboxData>(response.get().value);
    const auto& list = std::get<imap_parser::MailboxDatum::List>(data.datum.value);
    ImapFolder folder;
    folder.full_path = std::string(list.name);
    for (const auto& attribute : list.attributes) folder.flags.push_back(attribute_text(attribute));
    if (list.delimiter) folder.delimiter = std::string(*list.delimiter);
    logging::debug(kTarget, "[IMAP 폴더] name={}, delimiter={}, attributes={}", folder.full_path,
                   folder.delimiter ? fmt::format("Some({:?})", *folder.delimiter) : std::string("None"),
                   folder.flags);
    folder.name = imap_parser::decode_utf7_imap(folder.full_path);
    out.push_back(std::move(folder));
  }
  return out;
}

asio::awaitable<std::expected<std::vector<ImapFolder>, std::string>> list_folders(ImapSession& session) {
  CommandLine command("LIST");
  command.raw("\"\"").raw("*");
  ExchangeErrors errors{"error.mail.folder_list_failed: ", "error.mail.folder_list_failed: "};
  // A little room beside the mailboxes for the other untagged data a server may send meanwhile; each line of a
  // listing is short.
  constexpr std::size_t kAnswerLines = kMaxFolders + 64;
  // The limits come to 10,000 + 64 = 10,064 lines and 10,064 * 2,048 = 20,611,072 for the size.
  // The scope has to be in place before run_each, during which the answer arrives.
  AnswerBudgetScope budget(session, {kAnswerLines, kAnswerLines * 2048});
  std::vector<ImapResponse> responses;
  std::size_t listed = 0;
  KeptHandler collect = [&](ImapResponse response) {
    listed += is_list_response(response) ? 1 : 0;
    responses.push_back(std::move(response));
  };
  auto done = co_await run_each(session, "list_folders", kLimit120, std::move(command), Keep::list, std::move(errors),
                                std::move(collect));
  // Past the answer's bound the refusal says what was exceeded: the mailboxes, or lines that were no mailboxes
  // (a server that floods the answer with other untagged data).
  if (!done && done.error().find(kTooMuchUntagged) != std::string::npos) {
    logging::warn(kTarget, "[IMAP 폴더] LIST 응답이 한도를 넘음 (LIST {} 줄) — 목록 거부: {}", listed, done.error());
    // With 10,001 mailboxes counted, the tree itself is too large. With 12 counted among thousands
    // of other lines it is not, and the error then gives both numbers.
    if (listed > kMaxFolders)
      co_return std::unexpected(fmt::format("{}: the server lists more than {} mailboxes", kTooManyFolders, kMaxFolders));
    co_return std::unexpected(fmt::format(
        "error.mail.folder_list_failed: the answer to LIST holds more than {} lines, {} of them mailboxes",
        kAnswerLines, listed));
  }
  if (!done) co_return std::unexpected(done.error());
  // A listing of 10,001 to 10,064 mailboxes still fits the line budget and can complete normally,
  // so the count is checked here as well; exactly 10,000 passes.
  if (listed > kMaxFolders) {
    co_return std::unexpected(fmt::format("{}: the server lists more than {} mailboxes", kTooManyFolders, kMaxFolders));
  }
  co_return folders_from_list(responses);
}

}  // namespace brimlet::mail::imap_client
