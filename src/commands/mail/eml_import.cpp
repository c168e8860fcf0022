/*
 * Checks .eml files against a target IMAP folder and uploads them to it. Both entry points first
 * pass ensure_eml_import_target, and both read a file only through granted_source_file. Validation
 * compares normalized Message-IDs with those stored for the folder and those seen earlier in the
 * batch. Import converts the file to CRLF, derives its date, appends it on the server, looks up
 * the new UID by Message-ID and then stores a local record built from the header block. Without a
 * UID the upload still counts as done, but no local record is made.
 */
#include "commands/mail/eml_import.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <set>

#include "ascii/ascii.h"
#include "commands/mail/attachment_files.h"
#include "commands/mail/compose_grants.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/compose/request.h"
#include "mail/imap_client/flags_search.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/header_fetch.h"
#include "mail/imap_client/mutations.h"
#include "mail/storage/folders.h"
#include "mime_parser/core/builder.h"
#include "mime_parser/decoders/utf8.h"
#include "mime_parser/mail/parser.h"
#include "platform/change_events.h"
#include "rt/blocking.h"
#include "sync/imap_provider/connect.h"
#include "sync/imap_provider/header_save.h"
#include "sync/imap_provider/sessions.h"

namespace brimlet::commands::mail {
namespace fs = std::filesystem;
using error::IpcError;
using mime_parser::mail::FixedDateTime;
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";

// A run of whitespace is only remembered, and written as one space when the next visible character
// arrives. Leading and trailing runs thus vanish: " 1  Jul\r\n 2003 " becomes "1 Jul 2003".
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

IpcError split_internal(std::string text) { return IpcError::from_keyed(std::move(text)); }

}  // namespace

// Produces a key for comparison only. The root locale keeps lower-casing independent of the user's
// language; under Turkish rules 'I' would not become 'i'. Stored and imported ids must both pass
// through here, or equal ids would not match.
std::string normalize_message_id(std::string_view text) {
  const std::string bare = brimlet::mail::compose::normalize_message_id(text);
  std::string out;
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(bare);
  folded.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The first pass counts the bare LFs, which lets clean input return without a copy and gives the
// exact size to reserve. "a\nb\r\n" has one, so 5 bytes become 6: "a\r\nb\r\n".
std::string to_crlf(std::string bytes) {
  std::size_t bare = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) ++bare;
  }
  if (bare == 0) return bytes;
  std::string out;
  out.reserve(bytes.size() + bare);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) out += '\r';
    out += bytes[i];
  }
  return out;
}

// Scans the value once, tracking quotes and comment depth, and remembers the last ';' seen outside
// both. For "from a (x; y) by b; 1 Jul 2003" the ';' in the comment is ignored and "1 Jul 2003" is
// returned. A ';' with nothing after it gives an empty string, not nullopt.
std::optional<std::string> received_date_text(std::string_view raw) {
  std::optional<std::size_t> last;
  int comment = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // An escaped character is skipped in every state, so \" does not close a quoted string and \)
    // does not end a comment.
    if (c == '\\') {
      ++i;
      continue;
    }
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    // Comments nest, so a depth is counted: in "(a (b) c; d)" the ';' is still at depth 1 and does
    // not count.
    if (comment > 0) {
      if (c == '(') ++comment;
      else if (c == ')') --comment;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '(') comment = 1;
    else if (c == ';') last = i;
  }
  if (!last) return std::nullopt;
  const std::string_view after = raw.substr(*last + 1);
  // Only the text after the ';' has to be valid UTF-8; odd bytes earlier in the field do no harm.
  if (!mime_parser::utf8::is_valid(after)) return std::nullopt;
  return collapse_whitespace(after);
}

// Walks the headers in message order. Mail servers put their Received field on top, so the first
// usable one is the hop nearest to delivery; the sender's own Date is the fallback.
std::optional<FixedDateTime> import_date(std::string_view bytes) {
  const auto parsed = mime_parser::MessageParser::default_().parse(bytes);
  if (!parsed || parsed->parts.empty()) return std::nullopt;
  const std::string_view raw = parsed->raw_bytes.view();
  auto value_text = [&](const mime_parser::Header& h) -> std::string_view {
    // Offsets that are reversed or past the end yield an empty view; substr would throw on a start
    // past the end, and a reversed pair would wrap the length.
    if (h.value_start > h.value_end || h.value_end > raw.size()) return {};
    return raw.substr(h.value_start, h.value_end - h.value_start);
  };
  for (const auto& header : parsed->root().headers) {
    if (!ascii::ieq(header.name_str(), "Received")) continue;
    const auto* received = header.value.as_received();
    if (!received) continue;
    const auto text = received_date_text(value_text(header));
    // pick_date gets both the parser's date and the raw text, and either may be absent. When it
    // yields nothing, the loop goes on to the next Received field.
    const auto* date = received->date ? &*received->date : nullptr;
    std::optional<std::string_view> view;
    if (text) view = *text;
    if (auto picked = mime_parser::mail::pick_date(date, view)) return picked;
  }
  for (const auto& header : parsed->root().headers) {
    if (!ascii::ieq(header.name_str(), "Date")) continue;
    const std::string_view value = value_text(header);
    std::optional<std::string> text;
    if (mime_parser::utf8::is_valid(value)) text = collapse_whitespace(value);
    std::optional<std::string_view> view;
    if (text) view = *text;
    // The first Date field decides: if it gives no date, later Date fields are not tried.
    return mime_parser::mail::pick_date(parsed->date(), view);
  }
  return std::nullopt;
}

// Builds the quoted date-time that IMAP APPEND takes. For unix_seconds 0 and offset -3600 the
// local time is -3600, which gives "31-Dec-1969 23:00:00 -0100" with the quotes included.
std::string internaldate_text(const FixedDateTime& date) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Civil date of the local wall time in the date's own offset (days from 1970-01-01, Howard Hinnant's method).
  const std::int64_t local = date.unix_seconds + date.offset_seconds;
  // Division in C++ rounds toward zero, so negative times need this correction to round down:
  // -3600 gives day -1, and secs below becomes 82800, or 23:00. Without it secs would be negative.
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const std::int64_t secs = local - days * 86400;
  // Shifts day 0 to 1 March of year 0. Counting years from March puts the leap day at the very end
  // of a year, so the month arithmetic below needs no leap-year case.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0, so 9 is December and 10 is January. In the example above
  // doy is 305, which gives mp 9, day 31 and month 12.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year and so belong to the next calendar year.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const int offset = date.offset_seconds;
  // Minutes without the sign, which is printed separately: -19800 gives 330 and "-0530", and -1800
  // still shows its minus as "-0030".
  const int magnitude = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("\"{:02}-{}-{:04} {:02}:{:02}:{:02} {}{:02}{:02}\"", day, kMonths[month - 1], year, secs / 3600,
                     secs / 60 % 60, secs % 60, offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

// Returns the folder record only if it can take an APPEND for this account. The tests run from the
// cheapest to the ones that need the database, and each rejected kind of folder has its own error
// key.
asio::awaitable<std::expected<brimlet::mail::storage::Folder, IpcError>> ensure_eml_import_target(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_id) {
  if (folder_id.starts_with("virtual:")) {
    co_return std::unexpected(IpcError::validation("error.mail.import_virtual_folder_unsupported"));
  }
  {
    // The block limits how long the connection is held; get_folder below is given the pool itself.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
    auto stmt = conn->get().prepare("SELECT provider FROM accounts WHERE id = ?");
    if (!stmt) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", stmt.error().text()));
    stmt->bind_all(account_id);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", row.error().text()));
    // An account id without a row passes this test; the folder ownership check below then has to
    // decide.
    if (*row && stmt->column_optional_text(0) == std::optional<std::string>("gmail")) {
      co_return std::unexpected(IpcError::validation("error.mail.import_gmail_unsupported"));
    }
  }
  auto folder = co_await brimlet::mail::storage::get_folder(pool, folder_id);
  if (!folder) co_return std::unexpected(split_internal(folder.error()));
  // Another account's folder is not a target of this one: its name would be looked up on this account's server.
  if (!*folder || (*folder)->account_id != account_id)
    co_return std::unexpected(IpcError::not_found("error.mail.not_found"));
  if ((*folder)->is_local) co_return std::unexpected(IpcError::validation("error.mail.import_local_folder_unsupported"));
  co_return std::move(**folder);
}

asio::awaitable<std::expected<std::vector<EmlValidationResult>, IpcError>> validate_eml_files(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_id, std::vector<std::string> paths) {
  logging::debug(kTarget, "[IPC validate_eml_files] account_id={} folder_id={} paths={}", account_id, folder_id,
                 paths.size());
  auto target = co_await ensure_eml_import_target(pool, account_id, folder_id);
  if (!target) co_return std::unexpected(target.error());
  std::set<std::string> known;
  {
    // Collects the ids already stored for the folder. This is the local database's knowledge; the
    // server is not asked.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(split_internal(conn.error().text()));
    auto stmt = conn->get().prepare(
        "SELECT DISTINCT m.message_id FROM messages m JOIN message_bridge b ON m.id = b.message_id WHERE "
        "b.folder_id = ? AND m.message_id IS NOT NULL");
    if (!stmt) co_return std::unexpected(split_internal(stmt.error().text()));
    stmt->bind_all(folder_id);
    for (;;) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(split_internal(row.error().text()));
      if (!*row) break;
      known.insert(normalize_message_id(stmt->column_text(0)));
    }
  }
  // The closure is mutable because known grows while the batch is checked, which is how duplicates
  // within the batch are found.
  auto work = [paths = std::move(paths), known = std::move(known)]() mutable {
    std::vector<EmlValidationResult> out;
    for (const auto& path : paths) {
      // Every result starts as "invalid" and changes only once a non-empty Message-ID is found, so
      // the early exits need not set a status.
      EmlValidationResult result{path, "invalid", std::nullopt};
      // A path the user did not choose is "invalid" like a missing one: the answer tells nothing of other files.
      auto source = granted_source_file(path);
      std::expected<std::string, std::string> bytes = std::unexpected(source ? std::string() : source.error());
      if (source) bytes = read_regular_file(*source);
      if (!bytes) {
        logging::warn(kTarget, "[validate_eml_files] unreadable path={} error={}", path, bytes.error());
        out.push_back(std::move(result));
        continue;
      }
      const auto header = mime_parser::mail::parse_header_safe(*bytes);
      if (header && header->message_id) {
        const std::string key = normalize_message_id(*header->message_id);
        if (!key.empty()) {
          // insert reports whether the key was new. With "a@x" in the folder, files carrying
          // "A@x", "b@x" and "B@x" come out as duplicate, valid and duplicate. The result carries
          // the id as parsed, not the key.
          result.status = known.insert(key).second ? "valid" : "duplicate";
          result.message_id = header->message_id;
        }
      }
      out.push_back(std::move(result));
    }
    return out;
  };
  auto results = co_await rt::spawn_blocking(std::move(work));
  co_return results;
}

// Forwards to the overload below with a default-constructed environment, so both take the same
// path.
asio::awaitable<std::expected<void, IpcError>> import_eml_file(db::pool::PoolHandle pool,
                                                               std::optional<platform::AppHandle> app,
                                                               std::string account_id, std::string folder_id,
                                                               std::string path) {
  sync::imap_provider::ConnectEnvironment real;
  auto done = co_await import_eml_file(std::move(pool), std::move(app), std::move(account_id), std::move(folder_id),
                                       std::move(path), std::move(real));
  co_return done;
}

asio::awaitable<std::expected<void, IpcError>> import_eml_file(db::pool::PoolHandle pool,
                                                               std::optional<platform::AppHandle> app,
                                                               std::string account_id, std::string folder_id,
                                                               std::string path,
                                                               sync::imap_provider::ConnectEnvironment environment) {
  logging::debug(kTarget, "[IPC import_eml_file] account_id={} folder_id={} path={}", account_id, folder_id, path);
  auto target = co_await ensure_eml_import_target(pool, account_id, folder_id);
  if (!target) co_return std::unexpected(target.error());
  const std::string file_name = lossy_path_text(fs::path(path).filename());

  struct Prepared {
    std::string bytes;
    std::optional<std::string> message_id;
    std::optional<FixedDateTime> date;
  };
  // The grant is tested here as well, since an import does not depend on an earlier validation
  // call.
  auto work = [path]() -> std::expected<Prepared, std::string> {
    auto source = granted_source_file(path);
    if (!source) return std::unexpected(source.error());
    auto read = read_regular_file(*source);
    if (!read) return std::unexpected(read.error());
    Prepared prepared;
    // Has to come before the parsing and the header search: IMAP messages use CRLF line ends, and
    // the search below looks for CRLF pairs only.
    prepared.bytes = to_crlf(std::move(*read));
    if (auto header = mime_parser::mail::parse_header_safe(prepared.bytes)) prepared.message_id = header->message_id;
    prepared.date = import_date(prepared.bytes);
    return prepared;
  };
  auto prepared = co_await rt::spawn_blocking(std::move(work));
  if (!prepared) {
    logging::warn(kTarget, "[import_eml_file] read failed file={} folder_id={} error={}", file_name, folder_id,
                  prepared.error());
    co_return std::unexpected(IpcError::validation_with_detail("error.mail.import_read_failed", prepared.error()));
  }
  const std::size_t size = prepared->bytes.size();
  // The local record needs the header block only; the message itself is moved into the APPEND.
  const auto blank = prepared->bytes.find("\r\n\r\n");
  std::string header_block =
      blank == std::string::npos ? prepared->bytes : prepared->bytes.substr(0, blank + 4);
  std::optional<std::string> date_text;
  if (prepared->date) date_text = internaldate_text(*prepared->date);

  std::optional<std::uint32_t> uid;
  {
    // Declared before the session, so it is released after it, and the permit covers connect,
    // APPEND, UID lookup and logout.
    auto permit = co_await sync::imap_provider::acquire_mutation_session_permit(account_id);
    auto session = co_await sync::imap_provider::connect_imap_with_retry_cancellable(pool, account_id, std::nullopt,
                                                                                     std::move(environment));
    if (!session) {
      logging::warn(kTarget, "[import_eml_file] connect failed file={} folder_id={} error={}", file_name, folder_id,
                    session.error().text());
      co_return std::unexpected(
          IpcError::network_with_detail("error.network.imap_connect_failed", session.error().text()));
    }
    std::optional<std::string> failure;
    std::vector<std::string> no_flags;  // the message arrives unread
    // Moves the message bytes out of prepared, so size and header_block had to be taken earlier.
    // Without a date the server uses its current time.
    auto appended = co_await brimlet::mail::imap_client::append_message_at(
        *session, target->full_path, std::move(no_flags), std::move(prepared->bytes), date_text);
    if (!appended) {
      failure = appended.error();
    } else if (prepared->message_id) {
      // The lookup needs a Message-ID; without one uid stays empty. The APPEND has already
      // succeeded here, so an error from this step does not mean the message is absent from the
      // server.
      auto found = co_await brimlet::mail::imap_client::uid_by_message_id(*session, target->full_path,
                                                                          *prepared->message_id);
      if (!found) failure = found.error();
      else uid = *found;
    }
    // The failure is only stored above so that logout runs on both outcomes; its own result does
    // not affect the import.
    auto closed = co_await brimlet::mail::imap_client::logout(std::move(*session));
    (void)closed;
    if (failure) {
      logging::warn(kTarget, "[import_eml_file] APPEND or UID recovery failed file={} folder_id={} error={}",
                    file_name, folder_id, *failure);
      IpcError error = IpcError::internal(*failure);
      co_return std::unexpected(std::move(error));
    }
  }
  logging::info(kTarget, "[import_eml_file] imported file={} folder_id={} size={} uid_found={} dated={}", file_name,
                folder_id, size, uid.has_value(), date_text.has_value());
  if (!uid) co_return std::expected<void, IpcError>{};

  brimlet::mail::imap_client::ImapMessage record;
  record.uid = *uid;
  record.header = std::move(header_block);
  // This is the size of the whole CRLF message, not of the header block, clamped because the field
  // holds 32 bits.
  record.size = static_cast<std::uint32_t>(std::min<std::size_t>(size, 0xFFFFFFFFu));
  // The same date that went to the server with the APPEND, so the local record and the uploaded
  // message agree.
  if (prepared->date) record.internal_date = prepared->date->to_rfc3339();
  std::vector<brimlet::mail::imap_client::ImapMessage> records;
  records.push_back(std::move(record));
  sync::imap_provider::headers::HeaderSaveOptions options;
  // The result is dropped: the message is already on the server, so a failed local save does not
  // turn the import into an error.
  auto saved = co_await sync::imap_provider::headers::save_fetched_headers(pool, account_id, folder_id, std::move(records),
                                                                  std::move(options));
  (void)saved;
  if (app) platform::emit_scoped_on_handle_with(*app, "mail", account_id, nlohmann::json::object());
  co_return std::expected<void, IpcError>{};
}

}  // namespace brimlet::commands::mail
