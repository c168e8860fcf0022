#pragma once
// Header fetches of the selected mailbox: the header records the synchronisation saves, with the text prefix and
// the BODYSTRUCTURE enrichment (attachment verdict and invitation kind before any body is downloaded), and the
// smaller fetches around them (sizes, selected header fields, INTERNALDATE).
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/imap_client/session.h"
#include "rt/cancellation.h"

namespace brimlet::mime_parser::mail::list_metadata {
struct BodyPart;
}

namespace brimlet::mail::imap_client {

struct ListMetadata {
  std::optional<std::string> invite_type;
  bool has_attachments = false;
  bool operator==(const ListMetadata&) const = default;
};

struct ImapMessage {
  std::uint32_t uid = 0;
  std::string header;
  std::vector<std::string> flags;
  std::string text_prefix;
  std::optional<std::string> internal_date;  // RFC 3339 with its offset
  std::optional<ListMetadata> list_meta;     // only from the enrichment
  std::uint32_t size = 0;
};

struct HeaderFieldRecord {
  std::uint32_t uid = 0;
  std::string bytes;
};

inline constexpr std::size_t kTextPrefixLength = 8'192;
inline constexpr std::uint32_t kCalendarPartCap = 262'144;
inline constexpr std::size_t kUidsPerSizeSet = 500;
inline constexpr std::string_view kParseFailureText = "error.mail.fetch_failed: during parsing of list BODYSTRUCTURE";

// ---- Item lists -------------------------------------------------------------------------------------------------
std::string header_fetch_query(bool with_structure);
std::string list_fetch_query(bool with_structure);
std::string calendar_part_query(const std::vector<std::uint32_t>& path);
// Field names are header names (printable ASCII without blanks and parentheses); none when one is not.
std::optional<std::string> header_fields_query(std::span<const std::string> names);

// ---- Pure steps -------------------------------------------------------------------------------------------------
// How many UIDs a set text names ("1,5:9" names 6); none when it is open-ended ("*") or not a set.
std::optional<std::uint64_t> uid_set_count(std::string_view set);
// What a header fetch of `uid_set` may receive: one FETCH answer per UID, each within a header's allowance and its
// text prefix, plus a little room; an open-ended set gets the session's default.
inline constexpr std::size_t kHeaderAllowance = std::size_t{1} << 20;
AnswerBudget header_answer_budget(std::string_view uid_set);

std::vector<ImapMessage> parse_header_fetches(std::span<const ImapResponse> responses);

enum class ListFetchVerdict : std::uint8_t { parse_failure, give_up, retry_without_structure };
ListFetchVerdict classify_list_fetch_error(std::string_view error, bool no_fallback);

std::vector<std::string> size_fetch_uid_sets(std::span<const std::uint32_t> uids);

// The MIME header made to end in an empty line, followed by the content: one entity the message parser reads.
std::string calendar_entity(std::string_view mime, std::string_view content);

// The BODYSTRUCTURE in the form the attachment and calendar walk reads.
mime_parser::mail::list_metadata::BodyPart to_list_part(const imap_parser::BodyStructure& structure);

// ---- Commands ---------------------------------------------------------------------------------------------------
using FetchResult = std::expected<std::vector<ImapResponse>, std::string>;
using MessagesResult = std::expected<std::vector<ImapMessage>, std::string>;

asio::awaitable<FetchResult> run_header_fetch(ImapSession& session, std::string uid_set, std::string items);
asio::awaitable<FetchResult> run_list_header_fetch(ImapSession& session, std::string uid_set,
                                                   const rt::CancellationToken* cancel, bool no_fallback);
asio::awaitable<MessagesResult> enrich_header_fetches(ImapSession& session, std::vector<ImapResponse> responses,
                                                      const rt::CancellationToken* cancel, bool strict);

asio::awaitable<MessagesResult> fetch_headers(ImapSession& session, std::string uid_set,
                                              const rt::CancellationToken* cancel);
asio::awaitable<MessagesResult> fetch_headers_with_prefix(ImapSession& session, std::string uid_set,
                                                          const rt::CancellationToken* cancel);
asio::awaitable<MessagesResult> fetch_headers_without_preview(ImapSession& session, std::string uid_set,
                                                              const rt::CancellationToken* cancel);
asio::awaitable<MessagesResult> fetch_headers_without_structure(ImapSession& session, std::string uid_set);

asio::awaitable<FetchResult> fetch_sizes(ImapSession& session, std::string uid_set);
asio::awaitable<std::expected<std::vector<HeaderFieldRecord>, std::string>> fetch_header_fields(
    ImapSession& session, std::string uid_set, std::vector<std::string> names);
asio::awaitable<std::expected<std::optional<std::string>, std::string>> fetch_header_field(ImapSession& session,
                                                                                         std::string name,
                                                                                         std::uint32_t uid);
asio::awaitable<FetchResult> fetch_internaldate(ImapSession& session, std::string uid_set);

}  // namespace brimlet::mail::imap_client
