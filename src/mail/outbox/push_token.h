#pragma once
// The pieces of an IMAP draft push that need no server: the token header written before the message, reading the
// token back from a fetched header field, the digest of the appended bytes, the attempt record kept on the row,
// and the verdict over what the server's searches found.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::mail::outbox {

inline constexpr std::string_view kPushHeader = "X-Brimlet-Draft-Push";

// 32 lower-case hexadecimal digits of a new random UUID v4, without hyphens.
std::string new_push_token();

// The appended content: the header line (name, ": ", token, CRLF) and the message, in one buffer.
std::string with_push_header(std::string_view token, std::string_view message);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The token of the first header of that name (any ASCII case), folded continuation lines joined; none when absent
// or empty.
std::optional<std::string> parse_push_token_header(std::string_view raw);

// What the row remembers of its last APPEND: the content version it carried, its token and its digest.
struct PushAttempt {
  std::string content_version;
  std::string token;
  std::string digest;
  std::string text() const { return content_version + " " + token + " " + digest; }
};
// Usable only for the same content version; anything else (or a malformed record) is none.
std::optional<PushAttempt> usable_attempt(const std::optional<std::string>& record, std::string_view content_version);

// The searches' hits and what they are judged against.
struct IdentifyFacts {
  std::vector<std::uint32_t> hits;
  std::string_view path;                     // "token" or "message-id fallback"
  std::optional<std::uint32_t> old_uid;      // the copy the row is bound to
  std::optional<std::uint32_t> stored_uidvalidity;
  std::uint32_t server_uidvalidity = 0;
};
struct IdentifyVerdict {
  std::optional<std::uint32_t> candidate;  // the one hit whose bytes are compared next
  std::string warning;                     // why nothing is identified, for the log
};
IdentifyVerdict judge_hits(const IdentifyFacts& facts);

// The hits of the Message-ID search that count for this token: the old copy (of the current UIDVALIDITY) is left out.
bool counts_as_fallback_hit(std::uint32_t uid, const IdentifyFacts& facts);

// The criteria of the two searches.
std::string token_search_query(std::string_view token);

}  // namespace brimlet::mail::outbox
