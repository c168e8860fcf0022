#include "mail/imap_client/header_fetch.h"

#include <algorithm>
#include <unordered_map>

#include "logging/log.h"
#include "mail/imap_client/exchange.h"
#include "mail/imap_client/fetch_items.h"
#include "mail/imap_client/frame.h"
#include "mime_parser/core/builder.h"
#include "mime_parser/mail/ical.h"
#include "mime_parser/mail/list_metadata.h"
#include "mime_parser/mail/parser.h"

namespace brimlet::mail::imap_client {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::imap_client";
namespace lm = mime_parser::mail::list_metadata;

std::string join_path(const std::vector<std::uint32_t>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(path[i]);
  }
  return out;
}

CommandLine uid_fetch(std::string_view uid_set, std::string_view items) {
  CommandLine command("UID FETCH");
  if (!valid_uid_set_text(uid_set)) {
    // An empty UID set makes CommandLine refuse the command, so nothing is sent.
    command.uids({});
    return command;
  }
  command.raw(uid_set).raw(items);
  return command;
}

// The invitation kind read from the fetched calendar part; none when the header or the part cannot be parsed.
std::optional<std::string> calendar_kind(const ImapMessage& record, std::string_view mime, std::string_view content) {
  const auto& parser = mime_parser::MessageParser::default_();
  auto header = parser.parse_headers(record.header);
  if (!header) return std::nullopt;
  std::string entity = calendar_entity(mime, content);
  auto parsed = parser.parse(entity);
  if (!parsed) return std::nullopt;
  auto prefix = mime_parser::mail::find_ics_part_in_prefix(parsed->parts);
  if (!prefix) return std::nullopt;
  auto sender = mime_parser::mail::from_email_of(*header);
  std::optional<std::string_view> sender_view;
  if (sender) sender_view = *sender;
  return mime_parser::mail::compute_invite_type_from_prefix(prefix, sender_view);
}

}  // namespace

std::string header_fetch_query(bool with_structure) {
  return with_structure ? "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])"
                        : "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])";
}

std::string list_fetch_query(bool with_structure) {
  std::string prefix = "BODY.PEEK[TEXT]<0." + std::to_string(kTextPrefixLength) + ">)";
  return with_structure ? "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER] " + prefix
                        : "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER] " + prefix;
}

std::string calendar_part_query(const std::vector<std::uint32_t>& path) {
  std::string p = join_path(path);
  return "(UID BODY.PEEK[" + p + ".MIME] BODY.PEEK[" + p + "]<0." + std::to_string(kCalendarPartCap) + ">)";
}

std::optional<std::string> header_fields_query(std::span<const std::string> names) {
  std::string joined;
  for (const auto& name : names) {
    bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u > 0x20 && u < 0x7F && c != ':' && c != '(' && c != ')' && c != '"' && c != '\\' && c != '[' &&
             c != ']' && c != '{' && c != '%' && c != '*';
    });
    if (!ok) return std::nullopt;
    if (!joined.empty()) joined += ' ';
    joined += name;
  }
  if (joined.empty()) return std::nullopt;
  return "(UID BODY.PEEK[HEADER.FIELDS (" + joined + ")])";
}

std::vector<ImapMessage> parse_header_fetches(std::span<const ImapResponse> responses) {
  std::vector<ImapMessage> out;
  out.reserve(responses.size());
  for (const auto& response : responses) {
    auto items = fetch_items(response);
    if (!items) continue;
    auto uid = items->uid();
    if (!uid || *uid == 0) continue;
    auto header = items->header();
    if (!header) continue;
    ImapMessage message;
    message.uid = *uid;
    message.header = std::string(*header);
    message.flags = flag_texts(*items);
    if (auto text = items->text()) message.text_prefix = std::string(*text);
    if (auto date = items->internal_date()) message.internal_date = internal_date_rfc3339(*date);
    message.size = items->size().value_or(0);
    out.push_back(std::move(message));
  }
  return out;
}

ListFetchVerdict classify_list_fetch_error(std::string_view error, bool no_fallback) {
  if (error.find("during parsing of") != std::string_view::npos) return ListFetchVerdict::parse_failure;
  if (no_fallback || error.find("error.network.imap_timeout") != std::string_view::npos) {
    return ListFetchVerdict::give_up;
  }
  return ListFetchVerdict::retry_without_structure;
}

std::vector<std::string> size_fetch_uid_sets(std::span<const std::uint32_t> uids) {
  std::vector<std::string> sets;
  std::size_t in_set = 0;
  for (std::uint32_t uid : uids) {
    if (uid == 0) continue;
    if (in_set == 0) {
      sets.emplace_back();
    } else {
      sets.back() += ',';
    }
    sets.back() += std::to_string(uid);
    in_set = (in_set + 1) % kUidsPerSizeSet;
  }
  return sets;
}

std::string calendar_entity(std::string_view mime, std::string_view content) {
  std::string out(mime);
  if (!out.ends_with("\r\n\r\n")) out += out.ends_with("\r\n") ? "\r\n" : "\r\n\r\n";
  out += content;
  return out;
}

lm::BodyPart to_list_part(const imap_parser::BodyStructure& s) {
  using Kind = imap_parser::BodyStructure::Kind;
  lm::BodyPart part;
  switch (s.kind) {
    case Kind::basic: part.kind = lm::BodyPart::Kind::Basic; break;
    case Kind::text: part.kind = lm::BodyPart::Kind::Text; break;
    case Kind::message: part.kind = lm::BodyPart::Kind::Message; break;
    case Kind::multipart: part.kind = lm::BodyPart::Kind::Multipart; break;
  }
  part.media_type = std::string(s.common.media_type);
  part.subtype = std::string(s.common.media_subtype);
  auto copy_params = [](const imap_parser::Parameters& params) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : params) out.emplace_back(std::string(k), std::string(v));
    return out;
  };
  if (s.common.params) part.params = copy_params(*s.common.params);
  if (s.common.disposition) {
    lm::BodyPart::Disposition d;
    d.type = std::string(s.common.disposition->disposition_type);
    if (s.common.disposition->params) d.params = copy_params(*s.common.disposition->params);
    part.disposition = std::move(d);
  }
  if (s.kind != Kind::multipart) {
    if (s.single_part.id) part.body_id = std::string(*s.single_part.id);
    part.octets = s.single_part.octets;
  }
  for (const auto& child : s.parts) part.children.push_back(to_list_part(child));
  return part;
}

asio::awaitable<FetchResult> run_header_fetch(ImapSession& session, std::string uid_set, std::string items) {
  ExchangeErrors errors{"error.mail.fetch_failed: ", "error.mail.fetch_failed: "};
  co_return co_await run_collect(session, "fetch_headers", kLimit120, uid_fetch(uid_set, items), Keep::fetch,
                                 std::move(errors));
}

asio::awaitable<FetchResult> run_list_header_fetch(ImapSession& session, std::string uid_set,
                                                   const rt::CancellationToken* cancel, bool no_fallback) {
  auto first = co_await run_header_fetch(session, uid_set, list_fetch_query(true));
  if (first) co_return first;
  switch (classify_list_fetch_error(first.error(), no_fallback)) {
    case ListFetchVerdict::parse_failure:
      co_return std::unexpected(std::string(kParseFailureText));
    case ListFetchVerdict::give_up:
      co_return first;
    case ListFetchVerdict::retry_without_structure:
      break;
  }
  logging::warn(kTarget, "[Sync] MIME 구조 포함 fetch 거절 — prefix 쿼리로 재시도: {}", first.error());
  if (auto cancelled = check_cancel(cancel); !cancelled) co_return std::unexpected(cancelled.error());
  co_return co_await run_header_fetch(session, uid_set, list_fetch_query(false));
}

asio::awaitable<MessagesResult> enrich_header_fetches(ImapSession& session, std::vector<ImapResponse> responses,
                                                      const rt::CancellationToken* cancel, bool strict) {
  std::vector<ImapMessage> records = parse_header_fetches(responses);
  // The first BODYSTRUCTURE of each UID, found in one pass (a scan per record is quadratic in the batch size).
  std::unordered_map<std::uint32_t, const imap_parser::BodyStructure*> structures;
  structures.reserve(responses.size());
  for (const auto& response : responses) {
    auto items = fetch_items(response);
    if (!items) continue;
    auto uid = items->uid();
    const auto* structure = uid ? items->body_structure() : nullptr;
    if (structure) structures.try_emplace(*uid, structure);
  }
  for (auto& record : records) {
    auto found = structures.find(record.uid);
    if (found == structures.end()) continue;
    const imap_parser::BodyStructure* structure = found->second;

    lm::BodyPart tree = to_list_part(*structure);
    lm::Context context;
    bool has_attachments = false;
    std::optional<lm::CalendarPart> calendar;
    lm::walk(tree, {}, context, has_attachments, calendar);

    std::optional<std::string> kind;
    if (calendar && calendar->method && (*calendar->method == "REQUEST" || *calendar->method == "CANCEL")) {
      kind = mime_parser::mail::invite_type_label(*calendar->method, nullptr, std::nullopt);
    }
    if (calendar && !kind) {
      kind = mime_parser::mail::derive_from_header_and_text(record.header, record.text_prefix).invite_type;
    }
    bool fetchable_method = calendar && (!calendar->method || *calendar->method == "REPLY" ||
                                         *calendar->method == "COUNTER");
    if (calendar && !kind && fetchable_method && calendar->octets <= kCalendarPartCap) {
      if (auto cancelled = check_cancel(cancel); !cancelled) co_return std::unexpected(cancelled.error());
      std::optional<std::string> failure;
      auto part = co_await run_header_fetch(session, std::to_string(record.uid), calendar_part_query(calendar->section));
      if (!part) {
        failure = part.error();
      } else {
        std::optional<std::string_view> mime, content;
        for (const auto& response : *part) {
          auto items = fetch_items(response);
          if (!items || items->uid() != record.uid) continue;
          if (!mime) mime = items->section(calendar->section, true);
          if (!content) content = items->section(calendar->section, false);
        }
        if (!mime) {
          failure = "error.mail.fetch_failed: calendar MIME missing";
        } else if (!content) {
          failure = "error.mail.fetch_failed: calendar content missing";
        } else {
          kind = calendar_kind(record, *mime, *content);
        }
      }
      if (failure) {
        if (strict || poisons_session(*failure)) co_return std::unexpected(*failure);
        logging::warn(kTarget, "[ListMetadata] uid={} calendar part 조회 실패 — 미판정으로 저장: {}", record.uid,
                      *failure);
      }
    }
    record.list_meta = ListMetadata{std::move(kind), has_attachments};
  }
  co_return records;
}

asio::awaitable<MessagesResult> fetch_headers(ImapSession& session, std::string uid_set,
                                              const rt::CancellationToken* cancel) {
  auto responses = co_await run_list_header_fetch(session, uid_set, cancel, false);
  if (!responses) {
    const std::string& error = responses.error();
    if (poisons_session(error) || error.find("sync.cancelled:") != std::string::npos) {
      co_return std::unexpected(error);
    }
    logging::warn(kTarget, "[Sync] 헤더 sync 의 본문 앞부분 fetch 실패 — 스니펫 없이 재시도: {}", error);
    if (auto cancelled = check_cancel(cancel); !cancelled) co_return std::unexpected(cancelled.error());
    responses = co_await run_header_fetch(session, uid_set, header_fetch_query(false));
    if (!responses) co_return std::unexpected(responses.error());
  }
  co_return co_await enrich_header_fetches(session, std::move(*responses), cancel, false);
}

asio::awaitable<MessagesResult> fetch_headers_with_prefix(ImapSession& session, std::string uid_set,
                                                          const rt::CancellationToken* cancel) {
  auto responses = co_await run_list_header_fetch(session, uid_set, cancel, true);
  if (!responses) co_return std::unexpected(responses.error());
  co_return co_await enrich_header_fetches(session, std::move(*responses), cancel, true);
}

asio::awaitable<MessagesResult> fetch_headers_without_preview(ImapSession& session, std::string uid_set,
                                                              const rt::CancellationToken* cancel) {
  auto responses = co_await run_header_fetch(session, uid_set, header_fetch_query(true));
  if (!responses) {
    switch (classify_list_fetch_error(responses.error(), false)) {
      case ListFetchVerdict::parse_failure:
        co_return std::unexpected(std::string(kParseFailureText));
      case ListFetchVerdict::give_up:
        co_return std::unexpected(responses.error());
      case ListFetchVerdict::retry_without_structure:
        break;
    }
    logging::warn(kTarget, "[MetadataBackfill] BODYSTRUCTURE 포함 fetch 거절 — 구조 없는 쿼리로 재시도: {}",
                  responses.error());
    if (auto cancelled = check_cancel(cancel); !cancelled) co_return std::unexpected(cancelled.error());
    auto plain = co_await run_header_fetch(session, uid_set, header_fetch_query(false));
    if (!plain) co_return std::unexpected(plain.error());
    co_return parse_header_fetches(*plain);
  }
  co_return co_await enrich_header_fetches(session, std::move(*responses), cancel, false);
}

asio::awaitable<MessagesResult> fetch_headers_without_structure(ImapSession& session, std::string uid_set) {
  auto responses = co_await run_header_fetch(session, uid_set, header_fetch_query(false));
  if (!responses) co_return std::unexpected(responses.error());
  co_return parse_header_fetches(*responses);
}

asio::awaitable<FetchResult> fetch_sizes(ImapSession& session, std::string uid_set) {
  ExchangeErrors errors{"error.mail.fetch_failed: ", "error.mail.fetch_failed: "};
  co_return co_await run_collect(session, "fetch_sizes", kLimit120, uid_fetch(uid_set, "(UID RFC822.SIZE)"),
                                 Keep::fetch, std::move(errors));
}

asio::awaitable<std::expected<std::vector<HeaderFieldRecord>, std::string>> fetch_header_fields(
    ImapSession& session, std::string uid_set, std::vector<std::string> names) {
  auto query = header_fields_query(names);
  if (!query) co_return std::unexpected(std::string("error.mail.fetch_failed: invalid argument: header field name"));
  ExchangeErrors errors{"error.mail.fetch_failed: ", "error.mail.fetch_failed: "};
  auto responses = co_await run_collect(session, "fetch_header_fields", kLimit120, uid_fetch(uid_set, *query),
                                        Keep::fetch, std::move(errors));
  if (!responses) co_return std::unexpected(responses.error());
  std::vector<HeaderFieldRecord> out;
  for (const auto& response : *responses) {
    auto items = fetch_items(response);
    if (!items) continue;
    auto uid = items->uid();
    auto header = items->header();
    if (uid && header) out.push_back({*uid, std::string(*header)});
  }
  co_return out;
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> fetch_header_field(ImapSession& session,
                                                                                         std::string name,
                                                                                         std::uint32_t uid) {
  std::vector<std::string> names{std::move(name)};
  auto records = co_await fetch_header_fields(session, std::to_string(uid), std::move(names));
  if (!records) co_return std::unexpected(records.error());
  for (auto& record : *records) {
    if (record.uid == uid) co_return std::optional<std::string>(std::move(record.bytes));
  }
  co_return std::optional<std::string>();
}

asio::awaitable<FetchResult> fetch_internaldate(ImapSession& session, std::string uid_set) {
  ExchangeErrors errors{"error.mail.fetch_failed: INTERNALDATE fetch ", "error.mail.fetch_failed: INTERNALDATE collect "};
  co_return co_await run_collect(session, "fetch_internaldate", kLimit120, uid_fetch(uid_set, "(INTERNALDATE)"),
                                 Keep::fetch, std::move(errors));
}

}  // namespace brimlet::mail::imap_client
