#pragma once
// The raw bytes of one message: the plain fetch of the whole message, and the lean fetch that leaves large base64
// attachments out (their MIME headers stay, with a size line) and falls back to the plain fetch whenever the lean
// path cannot produce a complete message.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mail/imap_client/session.h"
#include "mail/lean_fetch/lean_fetch.h"

namespace brimlet::mail::imap_client {

inline constexpr std::uint64_t kBodyCap = 67'108'864;
inline constexpr std::uint64_t kLeanThreshold = 131'072;

using BodyResult = std::expected<std::string, std::string>;

// "error.mail.body_too_large: <length> bytes" above the cap.
std::expected<void, std::string> check_body_size(std::uint64_t length);

// (UID BODY.PEEK[HEADER] BODY.PEEK[<mime path>.MIME]... BODY.PEEK[<body path>]...)
std::string lean_parts_query(const std::vector<lean_fetch::SectionPath>& body_paths,
                             const std::vector<lean_fetch::SectionPath>& mime_paths);
// "BODY.PEEK[" + path + suffix + "]"
std::string part_item(const lean_fetch::SectionPath& path, std::string_view suffix);

// The whole message of `uid` among the responses of a plain fetch, checked against the cap.
BodyResult pick_whole_message(std::span<const ImapResponse> responses, std::uint32_t uid);
// The same, taking the bytes over from the response that holds them (it is left empty) instead of copying them:
// a large message is then held once.
BodyResult take_whole_message(std::vector<ImapResponse>& responses, std::uint32_t uid);

// What a lean attempt can end in besides bytes and an error: no lean result, and the caller fetches plainly.
struct NoLeanResult {};
using LeanAttempt = std::expected<std::variant<std::string, NoLeanResult>, std::string>;

// The pieces of the parts responses for `uid` put together into the message; an error past the cap, no lean
// result when a piece is missing. `header` is the top-level header already found.
LeanAttempt assemble_lean(std::span<const ImapResponse> parts, std::uint32_t uid, std::string_view header,
                          const lean_fetch::LeanPlan& plan);

asio::awaitable<BodyResult> fetch_body(ImapSession& session, std::uint32_t uid);
asio::awaitable<BodyResult> fetch_body_lean(ImapSession& session, std::uint32_t uid,
                                            std::optional<std::uint64_t> size_hint);
asio::awaitable<LeanAttempt> try_fetch_body_lean(ImapSession& session, std::uint32_t uid);

}  // namespace brimlet::mail::imap_client
