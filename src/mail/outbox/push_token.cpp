/*
 * Marks a pushed draft with a token header and helps to find that copy again. The token is
 * prepended to the message, read back from raw header text or searched for on the server, and the
 * uids found are then judged against the old copy's uid. A stored attempt record is reused only
 * while its content version still matches.
 */
#include "mail/outbox/push_token.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "ascii/ascii.h"
#include "mail/storage/common.h"

namespace brimlet::mail::outbox {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Invalid UTF-8 sequences become U+FFFD, as a lossy decode does.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the sequence length: 0xE2 means three bytes. A wrong or cut sequence
    // replaces one byte and decoding resumes at the next, so 0xE2 followed by "A" gives U+FFFD and
    // "A".
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string new_push_token() {
  auto id = storage::new_id();
  std::erase(id, '-');
  return id;
}

std::string with_push_header(std::string_view token, std::string_view message) {
  std::string out;
  // The 4 covers ": " and the line break.
  out.reserve(kPushHeader.size() + token.size() + 4 + message.size());
  out.append(kPushHeader).append(": ").append(token).append("\r\n").append(message);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(size * 2);
  // Two digits per byte keep leading zeros (10 becomes "0a"), so the result is 64 characters long.
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::optional<std::string> parse_push_token_header(std::string_view raw) {
  const std::string text = lossy_utf8(raw);
  std::string_view rest(text);
  std::optional<std::string> token;
  while (!rest.empty() || token) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (token) {
      if (!continuation) break;
      // A folded value is joined without the whitespace: "abc" continued by " def" gives "abcdef".
      // The first line that is not a continuation ends the value.
      token->append(trim(line));
    } else if (!line.empty() && !continuation) {
      const auto colon = line.find(':');
      if (colon != std::string_view::npos && ascii::ieq(trim(line.substr(0, colon)), kPushHeader))
        token = std::string(trim(line.substr(colon + 1)));
    }
    if (end == std::string_view::npos) break;
  }
  if (!token || token->empty()) return std::nullopt;
  return token;
}

// Splits at the first two spaces only, so the third field may hold spaces: "a b c d" gives "a",
// "b" and "c d". Fewer than two spaces gives none.
std::optional<PushAttempt> usable_attempt(const std::optional<std::string>& record, std::string_view content_version) {
  if (!record) return std::nullopt;
  std::string_view text(*record);
  const auto first = text.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  PushAttempt attempt{std::string(text.substr(0, first)), std::string(text.substr(first + 1, second - first - 1)),
                      std::string(text.substr(second + 1))};
  if (attempt.content_version != content_version) return std::nullopt;
  return attempt;
}

// IMAP uids compare only under one uidvalidity: with old uid 7, a hit on 7 is the old copy if the
// validity is unchanged, but counts if it went from 3 to 4.
bool counts_as_fallback_hit(std::uint32_t uid, const IdentifyFacts& facts) {
  const bool old_copy =
      facts.old_uid && *facts.old_uid == uid && facts.stored_uidvalidity == facts.server_uidvalidity;
  return !old_copy;
}

// Only a single hit identifies the copy; zero or two give no uid but a text for the log, as does a
// hit equal to the old uid under unchanged validity.
IdentifyVerdict judge_hits(const IdentifyFacts& facts) {
  if (facts.hits.size() != 1)
    return {std::nullopt, fmt::format("[imap-draft] push_token_unidentified hits={} path={}", facts.hits.size(),
                                      facts.path)};
  const auto uid = facts.hits.front();
  if (facts.stored_uidvalidity == facts.server_uidvalidity && facts.old_uid == uid)
    return {std::nullopt, fmt::format("[imap-draft] push_token_unidentified — 회수 uid={} 가 옛 handle 과 같음", uid)};
  return {uid, {}};
}

std::string token_search_query(std::string_view token) {
  return fmt::format("HEADER \"{}\" \"{}\"", kPushHeader, token);
}

}  // namespace brimlet::mail::outbox
