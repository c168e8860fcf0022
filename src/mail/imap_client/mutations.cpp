/*
 * Builds the IMAP commands that change mail or folders, checks the parts that go onto the line as
 * raw text, and runs them on a session the caller owns. Flags, dates and store items are checked
 * before anything is sent, because CommandLine::raw gets them as already formed protocol text.
 * Most operations end in run_simple, which reduces the exchange to success or a prefixed error;
 * uid_store_flags calls run_collect itself, once per chunk. The coroutines take their strings and
 * vectors by value, so these live in the coroutine frame across every suspension.
 */
#include "mail/imap_client/mutations.h"

#include <algorithm>

#include "imap_parser/parser.h"
#include "mail/imap_client/exchange.h"

namespace brimlet::mail::imap_client {
namespace {

// The parameter is unsigned so that bytes from 0x80 up compare as large values and fail the upper
// bound; as a negative char they would depend on the platform. Space and control characters fail
// the lower bound.
bool atom_char(unsigned char c) {
  return c > 0x20 && c < 0x7F && c != '(' && c != ')' && c != '{' && c != '%' && c != '*' && c != '"' &&
         c != '\\' && c != ']';
}

// "\Seen" or a keyword such as "$Forwarded": nothing that could end the flag list or the line.
bool valid_flag(std::string_view flag) {
  // Exactly one leading backslash is dropped: "\Seen" is checked as "Seen", a lone "\" becomes
  // empty and is refused, and in "\\Seen" the second backslash fails atom_char.
  if (flag.starts_with('\\')) flag.remove_prefix(1);
  return !flag.empty() && std::all_of(flag.begin(), flag.end(), [](char c) { return atom_char(c); });
}

// A date-time argument in double quotes with printable ASCII inside and no quote or backslash.
bool valid_date(std::string_view date) {
  // The size check comes first because a single quote character is both front and back, and size()
  // - 2 below would then wrap around.
  if (date.size() < 2 || date.front() != '"' || date.back() != '"') return false;
  std::string_view inner = date.substr(1, date.size() - 2);
  // Spaces are allowed here, unlike in a flag, since the date-time form has them between date,
  // time and zone.
  return std::all_of(inner.begin(), inner.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
  });
}

// Looser than valid_flag, because the item is a whole fragment with its own spaces, parentheses
// and backslashes. Only the bytes that could end or cut the command line are refused; its grammar
// is left to the server.
bool valid_store_item(std::string_view item) {
  return !item.empty() && std::none_of(item.begin(), item.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Runs one command whose answer data nobody needs and passes on only whether it worked. The label
// is a view, so it must outlive the coroutine; the callers here pass string literals.
asio::awaitable<std::expected<void, std::string>> run_simple(ImapSession& session, std::string_view label,
                                                             std::chrono::seconds limit, CommandLine command,
                                                             std::string prefix) {
  // Both fields get the same prefix, so the caller sees one error form whichever of them is used.
  ExchangeErrors errors{prefix, prefix};
  auto done = co_await run_collect(session, label, limit, std::move(command), Keep::none, std::move(errors));
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, std::string>();
}

}  // namespace

std::vector<std::vector<std::uint32_t>> uid_chunks(std::span<const std::uint32_t> uids, std::size_t per_chunk) {
  std::vector<std::vector<std::uint32_t>> chunks;
  for (std::uint32_t uid : uids) {
    if (uid == 0) continue;
    // A new chunk is opened only when a UID is waiting for it, so no chunk is ever empty: 2500
    // UIDs at 1000 per chunk give 1000, 1000 and 500, and an input of zeros gives no chunks at
    // all.
    if (chunks.empty() || chunks.back().size() == per_chunk) chunks.emplace_back();
    chunks.back().push_back(uid);
  }
  return chunks;
}

// Adds the arguments in the order APPEND demands: mailbox, optional flag list, optional date, then
// the message as a literal. Flags or a date that fail their check end the build before the message
// is added.
std::expected<CommandLine, std::string> append_command(std::string_view mailbox, std::span<const std::string> flags,
                                                       std::string_view message,
                                                       std::optional<std::string_view> date) {
  CommandLine command("APPEND");
  command.mailbox(mailbox);
  if (!flags.empty()) {
    // The flags "\Seen" and "$Forwarded" become "(\Seen $Forwarded)". With no flags the list is
    // left out altogether rather than sent as "()".
    std::string list = "(";
    for (std::size_t i = 0; i < flags.size(); ++i) {
      if (!valid_flag(flags[i])) return std::unexpected(std::string("invalid argument: flag"));
      if (i) list += ' ';
      list += flags[i];
    }
    list += ')';
    command.raw(list);
  }
  if (date) {
    if (!valid_date(*date)) return std::unexpected(std::string("invalid argument: date"));
    command.raw(*date);
  }
  command.literal(message);
  // CommandLine keeps its own error while arguments are chained, so one look at the end covers the
  // mailbox and the literal.
  if (command.error()) return std::unexpected(*command.error());
  return command;
}

// Sends one UID STORE per chunk, each waiting for the one before. The first failure stops the
// loop, and chunks already done stay changed on the server, so an error does not mean that no flag
// was updated.
asio::awaitable<std::expected<void, std::string>> uid_store_flags(ImapSession& session,
                                                                  std::vector<std::uint32_t> uids,
                                                                  std::string store_item) {
  auto chunks = uid_chunks(uids, kUidsPerStore);
  // Nothing to change counts as success, and this is decided before the store item is checked.
  if (chunks.empty()) co_return std::expected<void, std::string>();
  if (!valid_store_item(store_item)) {
    co_return std::unexpected(std::string("error.mail.flag_update_failed: invalid argument: store item"));
  }
  for (const auto& chunk : chunks) {
    CommandLine command("UID STORE");
    command.uids(chunk).raw(store_item);
    // The FETCH answers that report the new flags are not needed.
    ExchangeErrors errors{"error.mail.flag_update_failed: ", "error.mail.flag_update_failed: "};
    auto done = co_await run_collect(session, "uid_store_flags", kLimit120, std::move(command), Keep::fetch,
                                     std::move(errors));
    if (!done) co_return std::unexpected(done.error());
  }
  co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<void, std::string>> uid_expunge(ImapSession& session, std::vector<std::uint32_t> uids) {
  // Zero is not a valid UID. It is removed before the empty check, so a list of zeros succeeds
  // without sending a command.
  std::erase(uids, 0u);
  if (uids.empty()) co_return std::expected<void, std::string>();
  // This text is only for the error prefix; the command gets the UIDs themselves.
  std::string set = imap_client::uid_set(uids);
  CommandLine command("UID EXPUNGE");
  command.uids(uids);
  co_return co_await run_simple(session, "uid_expunge", kLimit120, std::move(command),
                                "error.mail.delete_failed: uids=" + set + " ");
}

asio::awaitable<std::expected<void, std::string>> append_message(ImapSession& session, std::string mailbox,
                                                                 std::vector<std::string> flags, std::string message) {
  co_return co_await append_message_at(session, std::move(mailbox), std::move(flags), std::move(message),
                                       std::nullopt);
}

asio::awaitable<std::expected<void, std::string>> append_message_at(ImapSession& session, std::string mailbox,
                                                                    std::vector<std::string> flags,
                                                                    std::string message,
                                                                    std::optional<std::string> date) {
  // The prefix is built first because a refused argument and a failed exchange both report it.
  std::string prefix = "error.mail.append_failed: mailbox=" + mailbox + " ";
  std::optional<std::string_view> date_view;
  // The view points into the date parameter, which stays in this coroutine's frame until the end.
  if (date) date_view = *date;
  auto command = append_command(mailbox, flags, message, date_view);
  if (!command) co_return std::unexpected(prefix + command.error());
  co_return co_await run_simple(session, "append_message", kLimit300, std::move(*command), prefix);
}

asio::awaitable<std::expected<void, std::string>> create_folder(ImapSession& session, std::string name) {
  CommandLine command("CREATE");
  command.mailbox(name);
  co_return co_await run_simple(session, "create_folder", kLimit120, std::move(command),
                                "error.mail.folder_create_failed: ");
}

asio::awaitable<std::expected<void, std::string>> rename_folder(ImapSession& session, std::string old_name,
                                                                std::string new_name) {
  CommandLine command("RENAME");
  command.mailbox(old_name).mailbox(new_name);
  co_return co_await run_simple(session, "rename_folder", kLimit120, std::move(command),
                                "error.mail.folder_rename_failed: ");
}

asio::awaitable<std::expected<void, std::string>> uid_move_set(ImapSession& session, std::vector<std::uint32_t> uids,
                                                               std::string target) {
  std::erase(uids, 0u);
  // uid_set is called only for a list that still has UIDs after the zeros are gone; otherwise the
  // error text shows an empty set.
  std::string set = uids.empty() ? std::string() : imap_client::uid_set(uids);
  CommandLine command("UID MOVE");
  command.uids(uids).mailbox(target);
  co_return co_await run_simple(session, "uid_move_set", kLimit120, std::move(command),
                                "error.mail.move_failed: uids=" + set + " target=" + target + " ");
}

std::string encode_utf7_imap(std::string_view text) { return imap_parser::encode_utf7_imap(text); }
std::string decode_utf7_imap(std::string_view name) { return imap_parser::decode_utf7_imap(name); }

}  // namespace brimlet::mail::imap_client
