#include "mail/imap_client/body_fetch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "logging/log.h"
#include "mail/imap_client/exchange.h"
#include "mail/imap_client/fetch_items.h"
#include "mail/imap_client/frame.h"

namespace brimlet::mail::imap_client {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::imap_client";
constexpr std::string_view kBodyFailed = "error.mail.body_fetch_failed: ";

CommandLine uid_fetch(std::uint32_t uid, std::string_view items) {
  CommandLine command("UID FETCH");
  std::uint32_t one[] = {uid};
  command.uids(one).raw(items);
  return command;
}

asio::awaitable<std::expected<std::vector<ImapResponse>, std::string>> body_command(ImapSession& session,
                                                                                   std::string_view label,
                                                                                   std::chrono::seconds limit,
                                                                                   std::uint32_t uid,
                                                                                   std::string items) {
  ExchangeErrors errors{std::string(kBodyFailed), std::string(kBodyFailed)};
  co_return co_await run_collect(session, label, limit, uid_fetch(uid, items), Keep::fetch, std::move(errors));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<std::string_view> first_header(std::span<const ImapResponse> responses, std::uint32_t uid) {
  for (const auto& response : responses) {
    auto items = fetch_items(response);
    if (!items || items->uid() != uid) continue;
    if (auto header = items->header()) return header;
  }
  return std::nullopt;
}

std::optional<std::string_view> first_section(std::span<const ImapResponse> responses, std::uint32_t uid,
                                              const lean_fetch::SectionPath& path, bool mime) {
  for (const auto& response : responses) {
    auto items = fetch_items(response);
    if (!items || items->uid() != uid) continue;
    if (auto section = items->section(path, mime)) return section;
  }
  return std::nullopt;
}

std::string path_list(const lean_fetch::SectionPath& path) { return fmt::format("{}", path); }

}  // namespace

std::expected<void, std::string> check_body_size(std::uint64_t length) {
  if (length <= kBodyCap) return {};
  return std::unexpected("error.mail.body_too_large: " + std::to_string(length) + " bytes");
}

std::string part_item(const lean_fetch::SectionPath& path, std::string_view suffix) {
  return "BODY.PEEK[" + lean_fetch::path_text(path) + std::string(suffix) + "]";
}

std::string lean_parts_query(const std::vector<lean_fetch::SectionPath>& body_paths,
                             const std::vector<lean_fetch::SectionPath>& mime_paths) {
  std::string out = "(UID BODY.PEEK[HEADER]";
  for (const auto& path : mime_paths) out += " " + part_item(path, ".MIME");
  for (const auto& path : body_paths) out += " " + part_item(path, "");
  return out + ")";
}

namespace {

// The response holding the whole message of `uid` and the message within it, or the answer when there is none.
std::expected<std::pair<std::size_t, std::string_view>, std::string> find_whole_message(
    std::span<const ImapResponse> responses, std::uint32_t uid) {
  for (std::size_t i = 0; i < responses.size(); ++i) {
    auto items = fetch_items(responses[i]);
    if (!items || items->uid() != uid) continue;
    auto whole = items->whole_message();
    if (!whole) continue;
    if (whole->empty()) break;
    if (auto size = check_body_size(whole->size()); !size) return std::unexpected(size.error());
    return std::pair{i, *whole};
  }
  return std::unexpected(std::string("error.mail.not_found"));
}

}  // namespace

BodyResult pick_whole_message(std::span<const ImapResponse> responses, std::uint32_t uid) {
  auto found = find_whole_message(responses, uid);
  if (!found) return std::unexpected(found.error());
  return std::string(found->second);
}

BodyResult take_whole_message(std::vector<ImapResponse>& responses, std::uint32_t uid) {
  auto found = find_whole_message(responses, uid);
  if (!found) return std::unexpected(found.error());
  auto& response = responses[found->first];
  const std::string_view raw = response.raw();
  const std::string_view whole = found->second;
  // A literal is a slice of the bytes as received; anything else (a quoted string the parser unescaped) is copied.
  if (whole.data() < raw.data() || whole.data() + whole.size() > raw.data() + raw.size()) return std::string(whole);
  const auto offset = static_cast<std::size_t>(whole.data() - raw.data());
  const std::size_t length = whole.size();
  std::string bytes = std::move(response).take_raw();
  bytes.erase(0, offset);
  bytes.resize(length);
  return bytes;
}

LeanAttempt assemble_lean(std::span<const ImapResponse> parts, std::uint32_t uid, std::string_view header,
                          const lean_fetch::LeanPlan& plan) {
  std::uint64_t total = header.size();
  lean_fetch::PieceMap mime_map, content_map;
  for (int pass = 0; pass < 2; ++pass) {
    bool mime = pass == 0;
    const auto& paths = mime ? plan.mime_paths : plan.body_paths;
    for (const auto& path : paths) {
      auto section = first_section(parts, uid, path, mime);
      if (!section) {
        if (mime) {
          logging::warn(kTarget, "[LeanFetch] uid={} section {} MIME 응답 누락 — full fetch 폴백", uid,
                        path_list(path));
        } else {
          logging::warn(kTarget, "[LeanFetch] uid={} section {} 응답 누락 — full fetch 폴백", uid, path_list(path));
        }
        return NoLeanResult{};
      }
      total = saturating_add(total, section->size());
      if (total > kBodyCap) return std::unexpected("error.mail.body_too_large: " + std::to_string(total) + " bytes");
      (mime ? mime_map : content_map).emplace(path, std::string(*section));
    }
  }
  auto message = lean_fetch::synthesize(header, plan.root, mime_map, content_map);
  if (!message) return NoLeanResult{};
  if (auto size = check_body_size(message->size()); !size) return std::unexpected(size.error());
  logging::debug(kTarget,
                 "[LeanFetch] uid={} partial fetch: content {} / MIME {} parts, {} bytes 수신, attachment {}개 {} "
                 "bytes 절감",
                 uid, plan.body_paths.size(), plan.mime_paths.size(), message->size(), plan.placeholder_count,
                 plan.skipped_octets);
  return std::move(*message);
}

asio::awaitable<BodyResult> fetch_body(ImapSession& session, std::uint32_t uid) {
  auto responses = co_await body_command(session, "fetch_body", kLimit300, uid, "BODY.PEEK[]");
  if (!responses) co_return std::unexpected(responses.error());
  co_return take_whole_message(*responses, uid);
}

asio::awaitable<LeanAttempt> try_fetch_body_lean(ImapSession& session, std::uint32_t uid) {
  auto probe = co_await body_command(session, "fetch_lean_probe", kLimit120, uid, "(UID BODYSTRUCTURE)");
  if (!probe) co_return std::unexpected(probe.error());
  if (probe->empty()) co_return std::unexpected(std::string("error.mail.not_found"));

  std::optional<lean_fetch::LeanPlan> plan;
  for (const auto& response : *probe) {
    auto items = fetch_items(response);
    if (!items || items->uid() != uid) continue;
    if (const auto* structure = items->body_structure()) plan = lean_fetch::plan(*structure);
    break;  // only the first response with the UID counts
  }
  if (!plan) co_return NoLeanResult{};

  auto parts = co_await body_command(session, "fetch_lean_parts", kLimit300, uid,
                                     lean_parts_query(plan->body_paths, plan->mime_paths));
  if (!parts) co_return std::unexpected(parts.error());

  std::optional<std::vector<ImapResponse>> header_only;
  std::optional<std::string_view> header = first_header(*parts, uid);
  if (!header) {
    logging::warn(kTarget, "[LeanFetch] uid={} HEADER 응답 누락 — 헤더만 재요청", uid);
    auto again = co_await body_command(session, "fetch_header_only", kLimit120, uid, "(UID BODY.PEEK[HEADER])");
    if (!again) co_return std::unexpected(again.error());
    header_only = std::move(*again);
    header = first_header(*header_only, uid);
    if (!header) {
      logging::warn(kTarget, "[LeanFetch] uid={} 헤더 재요청도 응답 없음 — full fetch 폴백", uid);
      co_return NoLeanResult{};
    }
  }
  co_return assemble_lean(*parts, uid, *header, *plan);
}

namespace {

// The plain fetch a lean attempt falls back to. A message the server sized past the cap can only be refused once its
// literal is announced, and by then the rest of the stream is lost with it: refuse it before asking, so the caller
// sees it is too large and the session stays usable.
asio::awaitable<BodyResult> plain_fallback(ImapSession& session, std::uint32_t uid,
                                           std::optional<std::uint64_t> size_hint) {
  if (size_hint) {
    if (auto fits = check_body_size(*size_hint); !fits) co_return std::unexpected(fits.error());
  }
  co_return co_await fetch_body(session, uid);
}

}  // namespace

asio::awaitable<BodyResult> fetch_body_lean(ImapSession& session, std::uint32_t uid,
                                            std::optional<std::uint64_t> size_hint) {
  if (size_hint && *size_hint < kLeanThreshold) {
    logging::trace(kTarget, "[LeanFetch] uid={} size=Some({}) — 절감 임계 미만, probe 생략하고 full fetch", uid,
                   *size_hint);
    co_return co_await fetch_body(session, uid);
  }
  auto attempt = co_await try_fetch_body_lean(session, uid);
  if (attempt) {
    if (auto* bytes = std::get_if<std::string>(&*attempt)) co_return std::move(*bytes);
    logging::debug(kTarget, "[LeanFetch] uid={} 계획 불성립 — full fetch", uid);
    co_return co_await plain_fallback(session, uid, size_hint);
  }
  const std::string& error = attempt.error();
  // A response that could not be parsed leaves the session out of step like a time-out: a plain fetch on it could
  // only fail, and the caller must see the parse failure to stop probing this message.
  if (poisons_session(error) || error.find("error.mail.body_too_large") != std::string::npos) {
    co_return std::unexpected(error);
  }
  logging::warn(kTarget, "[LeanFetch] uid={} partial fetch 실패 — full fetch 폴백: {}", uid, error);
  co_return co_await plain_fallback(session, uid, size_hint);
}

}  // namespace brimlet::mail::imap_client
