#pragma once
// Decoding of the Gmail records from answer bodies (a member named twice in one object, a missing required member
// or a member of the wrong type is a parse error), the attachment test on a part tree, and the raw message text.
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "gmail/error.h"
#include "gmail/models.h"

namespace brimlet::gmail::parse {

template <typename T>
using Parsed = std::expected<T, GmailError>;

Parsed<GmailMessageMeta> decode(std::string_view body, std::type_identity<GmailMessageMeta>);
Parsed<GmailMessageList> decode(std::string_view body, std::type_identity<GmailMessageList>);
Parsed<GmailProfile> decode(std::string_view body, std::type_identity<GmailProfile>);
Parsed<GmailHistoryList> decode(std::string_view body, std::type_identity<GmailHistoryList>);
Parsed<GmailLabel> decode(std::string_view body, std::type_identity<GmailLabel>);
Parsed<GmailLabelList> decode(std::string_view body, std::type_identity<GmailLabelList>);
Parsed<GmailDraft> decode(std::string_view body, std::type_identity<GmailDraft>);
Parsed<GmailMessageRaw> decode(std::string_view body, std::type_identity<GmailMessageRaw>);
Parsed<GmailSendResponse> decode(std::string_view body, std::type_identity<GmailSendResponse>);
Parsed<GmailSendAsList> decode(std::string_view body, std::type_identity<GmailSendAsList>);

template <typename T>
Parsed<T> decode_as(std::string_view body) {
  return decode(body, std::type_identity<T>{});
}

// A non-empty file name on the part or on any part below it.
bool payload_has_attachments(const GmailPayload& part);

// The message bytes of a "raw" text: trimmed, then base64url padded in canonical form or else unpadded.
std::expected<std::string, GmailError> decode_raw(std::string_view text);

}  // namespace brimlet::gmail::parse
