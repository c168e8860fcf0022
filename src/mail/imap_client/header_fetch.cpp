#include "mail/imap_client/header_fetch.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "logging/log.h"
#include "mail/imap_client/exchange.h"
#include "mail/imap_client/fetch_items.h"
#include "mail/imap_client/frame.h"
#include "mime_parser/core/builder.h"
#include "mime_parser/mail/ical.h"
#include "mime_parser/mail/list_metadata.h"
#include "mime_parser/mail/parser.h"
#include "sync/sync_error.h"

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

// The record of one FETCH response; none without a UID or a header.
std::optional<ImapMessage> header_record(const FetchItems& items) {
  auto uid = items.uid();
  if (!uid || *uid == 0) return std::nullopt;
  auto header = items.header();
  if (!header) return std::nullopt;
  ImapMessage message;
  message.uid = *uid;
  message.header = std::string(*header);
  message.flags = flag_texts(items);
  if (auto text = items.text()) message.text_prefix = std::string(*text);
  if (auto date = items.internal_date()) message.internal_date = internal_date_rfc3339(*date);
  // The stored size is 32-bit: a message beyond 4 GiB is recorded as the largest size it can hold.
  message.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(items.size().value_or(0), UINT32_MAX));
  return message;
}

// What the enrichment needs of a BODYSTRUCTURE: the attachment verdict and the calendar part, if any.
struct StructureFacts {
  bool has_attachments = false;
  std::optional<lm::CalendarPart> calendar;
};

// The records of a header fetch and the facts of the first BODYSTRUCTURE of each UID, taken one response at a
// time, so that a response can be dropped as soon as it has been read.
struct HeaderFetchSink {
  std::vector<ImapMessage> records;
  std::unordered_map<std::uint32_t, StructureFacts> structures;

  void add(const ImapResponse& response) {
    auto items = fetch_items(response);
    if (!items) return;
    if (auto record = header_record(*items)) records.push_back(std::move(*record));
    auto uid = items->uid();
    const auto* structure = uid ? items->body_structure() : nullptr;
    if (structure == nullptr || structures.contains(*uid)) return;
    StructureFacts facts;
    lm::Context context;
    lm::walk(to_list_part(*structure), {}, context, facts.has_attachments, facts.calendar);
    structures.emplace(*uid, std::move(facts));
  }
};

ExchangeErrors fetch_errors() { return {"error.mail.fetch_failed: ", "error.mail.fetch_failed: "}; }

// One UID FETCH whose responses go straight into `sink`.
asio::awaitable<std::expected<void, std::string>> run_header_fetch_into(ImapSession& session,
                                                                        const std::string& uid_set,
                                                                        std::string items, HeaderFetchSink& sink) {
  AnswerBudgetScope budget(session, header_answer_budget(uid_set));
  KeptHandler add = [&sink](ImapResponse response) { sink.add(response); };
  co_return co_await run_each(session, "fetch_headers", kLimit120, uid_fetch(uid_set, items), Keep::fetch,
                              fetch_errors(), std::move(add));
}

// The list fetch (with the text prefix) with its fallback without BODYSTRUCTURE; `restart` forgets what a refused
// first attempt delivered before the retry.
asio::awaitable<std::expected<void, std::string>> list_header_fetch_each(ImapSession& session,
                                                                         const std::string& uid_set,
                                                                         const rt::CancellationToken* cancel,
                                                                         bool no_fallback, const KeptHandler& on_kept,
                                                                         const std::function<void()>& restart) {
  AnswerBudgetScope budget(session, header_answer_budget(uid_set));
  auto first = co_await run_each(session, "fetch_headers", kLimit120, uid_fetch(uid_set, list_fetch_query(true)),
                                 Keep::fetch, fetch_errors(), on_kept);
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
  restart();
  co_return co_await run_each(session, "fetch_headers", kLimit120, uid_fetch(uid_set, list_fetch_query(false)),
                              Keep::fetch, fetch_errors(), on_kept);
}

asio::awaitable<std::expected<void, std::string>> list_header_fetch_into(ImapSession& session,
                                                                         const std::string& uid_set,
                                                                         const rt::CancellationToken* cancel,
                                                                         bool no_fallback, HeaderFetchSink& sink) {
  KeptHandler add = [&sink](ImapResponse response) { sink.add(response); };
  std::function<void()> restart = [&sink] { sink = HeaderFetchSink{}; };
  co_return co_await list_header_fetch_each(session, uid_set, cancel, no_fallback, add, restart);
}

// Attachment verdicts and invitation kinds for the sink's records, fetching a calendar part where the structure
// alone cannot tell.
asio::awaitable<MessagesResult> complete_enrichment(ImapSession& session, HeaderFetchSink sink,
                                                    const rt::CancellationToken* cancel, bool strict);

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
    if (auto record = header_record(*items)) out.push_back(std::move(*record));
  }
  return out;
}

ListFetchVerdict classify_list_fetch_error(std::string_view error, bool no_fallback) {
  // A FETCH answer that could not be read (framed whole, so the session stays in step) is the same structure
  // failure as one that broke the stream: the caller recovers it, a retry without structure would not.
  if (error.find("during parsing of") != std::string_view::npos ||
      error.find("unreadable FETCH response") != std::string_view::npos) {
    return ListFetchVerdict::parse_failure;
  }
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

std::optional<std::uint64_t> uid_set_count(std::string_view set) {
  if (set.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!set.empty()) {
    const auto comma = set.find(',');
    const std::string_view item = set.substr(0, comma);
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    const auto colon = item.find(':');
    auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
      return value;
    };
    const auto low = number(item.substr(0, colon));
    const auto high = colon == std::string_view::npos ? low : number(item.substr(colon + 1));
    if (!low || !high) return std::nullopt;
    total += (*low > *high ? *low - *high : *high - *low) + 1;
  }
  return total;
}

AnswerBudget header_answer_budget(std::string_view uid_set) {
  const auto count = uid_set_count(uid_set);
  if (!count || *count >= kDefaultAnswerBudget.max_responses) return kDefaultAnswerBudget;
  const std::uint64_t bytes = (*count + 1) * (kHeaderAllowance + kTextPrefixLength);
  return {static_cast<std::size_t>(*count) + 64,
          static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kDefaultAnswerBudget.max_bytes))};
}

asio::awaitable<FetchResult> run_header_fetch(ImapSession& session, std::string uid_set, std::string items) {
  AnswerBudgetScope budget(session, header_answer_budget(uid_set));
  ExchangeErrors errors{"error.mail.fetch_failed: ", "error.mail.fetch_failed: "};
  co_return co_await run_collect(session, "fetch_headers", kLimit120, uid_fetch(uid_set, items), Keep::fetch,
                                 std::move(errors));
}

asio::awaitable<FetchResult> run_list_header_fetch(ImapSession& session, std::string uid_set,
                                                   const rt::CancellationToken* cancel, bool no_fallback) {
  std::vector<ImapResponse> responses;
  KeptHandler collect = [&responses](ImapResponse response) { responses.push_back(std::move(response)); };
  std::function<void()> restart = [&responses] { responses.clear(); };
  auto done = co_await list_header_fetch_each(session, uid_set, cancel, no_fallback, collect, restart);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return responses;
}

asio::awaitable<MessagesResult> enrich_header_fetches(ImapSession& session, std::vector<ImapResponse> responses,
                                                      const rt::CancellationToken* cancel, bool strict) {
  HeaderFetchSink sink;
  sink.records.reserve(responses.size());
  for (const auto& response : responses) sink.add(response);
  responses.clear();
  co_return co_await complete_enrichment(session, std::move(sink), cancel, strict);
}

namespace {

asio::awaitable<MessagesResult> complete_enrichment(ImapSession& session, HeaderFetchSink sink,
                                                    const rt::CancellationToken* cancel, bool strict) {
  std::vector<ImapMessage> records = std::move(sink.records);
  for (auto& record : records) {
    auto found = sink.structures.find(record.uid);
    if (found == sink.structures.end()) continue;
    const bool has_attachments = found->second.has_attachments;
    const std::optional<lm::CalendarPart>& calendar = found->second.calendar;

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

}  // namespace

asio::awaitable<MessagesResult> fetch_headers(ImapSession& session, std::string uid_set,
                                              const rt::CancellationToken* cancel) {
  HeaderFetchSink sink;
  auto fetched = co_await list_header_fetch_into(session, uid_set, cancel, false, sink);
  if (!fetched) {
    const std::string& error = fetched.error();
    if (poisons_session(error) || sync::provider::is_cancelled_text(error)) {
      co_return std::unexpected(error);
    }
    logging::warn(kTarget, "[Sync] 헤더 sync 의 본문 앞부분 fetch 실패 — 스니펫 없이 재시도: {}", error);
    if (auto cancelled = check_cancel(cancel); !cancelled) co_return std::unexpected(cancelled.error());
    sink = HeaderFetchSink{};
    auto plain = co_await run_header_fetch_into(session, uid_set, header_fetch_query(false), sink);
    if (!plain) co_return std::unexpected(plain.error());
  }
  co_return co_await complete_enrichment(session, std::move(sink), cancel, false);
}

asio::awaitable<MessagesResult> fetch_headers_with_prefix(ImapSession& session, std::string uid_set,
                                                          const rt::CancellationToken* cancel) {
  HeaderFetchSink sink;
  auto fetched = co_await list_header_fetch_into(session, uid_set, cancel, true, sink);
  if (!fetched) co_return std::unexpected(fetched.error());
  co_return co_await complete_enrichment(session, std::move(sink), cancel, true);
}

asio::awaitable<MessagesResult> fetch_headers_without_preview(ImapSession& session, std::string uid_set,
                                                              const rt::CancellationToken* cancel) {
  HeaderFetchSink sink;
  auto fetched = co_await run_header_fetch_into(session, uid_set, header_fetch_query(true), sink);
  if (!fetched) {
    switch (classify_list_fetch_error(fetched.error(), false)) {
      case ListFetchVerdict::parse_failure:
        co_return std::unexpected(std::string(kParseFailureText));
      case ListFetchVerdict::give_up:
        co_return std::unexpected(fetched.error());
      case ListFetchVerdict::retry_without_structure:
        break;
    }
    logging::warn(kTarget, "[MetadataBackfill] BODYSTRUCTURE 포함 fetch 거절 — 구조 없는 쿼리로 재시도: {}",
                  fetched.error());
    if (auto cancelled = check_cancel(cancel); !cancelled) co_return std::unexpected(cancelled.error());
    HeaderFetchSink plain;
    auto again = co_await run_header_fetch_into(session, uid_set, header_fetch_query(false), plain);
    if (!again) co_return std::unexpected(again.error());
    co_return std::move(plain.records);
  }
  co_return co_await complete_enrichment(session, std::move(sink), cancel, false);
}

asio::awaitable<MessagesResult> fetch_headers_without_structure(ImapSession& session, std::string uid_set) {
  HeaderFetchSink sink;
  auto fetched = co_await run_header_fetch_into(session, uid_set, header_fetch_query(false), sink);
  if (!fetched) co_return std::unexpected(fetched.error());
  co_return std::move(sink.records);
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
