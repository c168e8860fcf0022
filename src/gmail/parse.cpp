/*
 * Turns answer bodies into typed records. Each decode overload hands decode_with a small reader;
 * decode_with parses the text and wraps the root in Object, and the reader pulls members through
 * it. A member that doesn't fit throws Refusal from however deep, and decode_with catches it and
 * returns a parse error, so no half-filled record gets out. Object extends a JSON Pointer on the
 * way down, which lets the error name the failing spot.
 */
#include "gmail/parse.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "gmail/base64url.h"
#include "json_input/json_input.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::gmail::parse {
namespace {

using Json = nlohmann::json;

// A decoding failure: the member's path and why.
struct Refusal {
  std::string text;
};

// Never returns, so callers need no branch after it. The empty path of the root is printed as a
// slash, while a label list whose third entry lacks its id fails with the path /labels/2.
[[noreturn]] void refuse(const std::string& path, std::string_view why) {
  throw Refusal{fmt::format("{} at {}", why, path.empty() ? "/" : path)};
}

// One object being decoded, with its JSON Pointer for the error text.
class Object {
 public:
  // The value is held by reference, so the parsed document must outlive the Object; decode_with
  // keeps it alive while the reader runs. A null or scalar is refused here, so the lookups below
  // work on a known object.
  Object(const Json& value, std::string path) : value_(value), path_(std::move(path)) {
    if (!value_.is_object()) refuse(path_, "invalid type: expected an object");
  }

  // A null passes required, which only tests that the key exists, but as_text then refuses it.
  std::string text(const char* key) const {
    const Json* v = required(key);
    return as_text(*v, key);
  }
  std::optional<std::string> optional_text(const char* key) const {
    const Json* v = present(key);
    if (v == nullptr) return std::nullopt;
    return as_text(*v, key);
  }
  std::string text_or_empty(const char* key) const { return optional_text_strict(key).value_or(std::string()); }
  // Missing or null is false; anything but true or false is refused.
  bool flag(const char* key) const {
    const Json* v = present(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) refuse(member(key), "invalid type: expected a boolean");
    return v->get<bool>();
  }
  std::optional<std::uint64_t> optional_count(const char* key) const {
    const Json* v = present(key);
    if (v == nullptr) return std::nullopt;
    // The number must already be stored as unsigned: -1, 12.5 and a quoted 12 end the decode
    // rather than being converted.
    if (!v->is_number_unsigned()) refuse(member(key), "invalid type: expected an unsigned integer");
    return v->get<std::uint64_t>();
  }
  std::vector<std::string> texts(const char* key) const {
    std::vector<std::string> out;
    each(key, [&](const Json& item, const std::string& path) {
      if (!item.is_string()) refuse(path, "invalid type: expected a string");
      out.push_back(item.get<std::string>());
    });
    return out;
  }
  // Hands f the items in list order, each with its own path, such as /messages/0. A missing list
  // counts as empty, but a null one is refused.
  template <typename F>
  void each(const char* key, F&& f) const {
    auto it = value_.find(key);
    if (it == value_.end()) return;
    if (!it->is_array()) refuse(member(key), "invalid type: expected a list");
    for (std::size_t i = 0; i < it->size(); ++i) f((*it)[i], member(key) + "/" + std::to_string(i));
  }
  Object object(const char* key) const { return Object(*required(key), member(key)); }
  std::optional<Object> optional_object(const char* key) const {
    const Json* v = present(key);
    if (v == nullptr) return std::nullopt;
    return Object(*v, member(key));
  }

 private:
  std::string member(const char* key) const { return path_ + "/" + key; }
  // Gives null for both a missing key and an explicit null, so callers that must tell the two
  // apart use find themselves. The pointer is into the parsed document.
  const Json* present(const char* key) const {
    auto it = value_.find(key);
    if (it == value_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const Json* required(const char* key) const {
    auto it = value_.find(key);
    if (it == value_.end()) refuse(path_, fmt::format("missing field `{}`", key));
    return &*it;
  }
  // A text with a default: missing is the default, present must be a text (null too is refused).
  std::optional<std::string> optional_text_strict(const char* key) const {
    auto it = value_.find(key);
    if (it == value_.end()) return std::nullopt;
    return as_text(*it, key);
  }
  std::string as_text(const Json& v, const char* key) const {
    if (!v.is_string()) refuse(member(key), "invalid type: expected a string");
    return v.get<std::string>();
  }

  const Json& value_;
  std::string path_;
};

// Recurses through parts, so the result mirrors the whole part tree; a part with a missing or
// empty parts list ends a branch. A missing filename becomes empty, which payload_has_attachments
// counts as no attachment.
GmailPayload payload_of(const Object& o) {
  GmailPayload p;
  p.mime_type = o.optional_text("mimeType");
  p.filename = o.text_or_empty("filename");
  o.each("headers", [&](const Json& item, const std::string& path) {
    Object h(item, path);
    p.headers.push_back(GmailHeader{h.text("name"), h.text("value")});
  });
  o.each("parts", [&](const Json& item, const std::string& path) { p.parts.push_back(payload_of(Object(item, path))); });
  return p;
}

// Each entry wraps its message in an object, and only that message's id is kept, in list order and
// with repeats. A missing list gives an empty vector.
std::vector<std::string> history_ids(const Object& record, const char* key) {
  std::vector<std::string> out;
  record.each(key, [&](const Json& item, const std::string& path) {
    out.push_back(Object(item, path).object("message").text("id"));
  });
  return out;
}

template <typename T, typename F>
Parsed<T> decode_with(std::string_view body, F&& read) {
  auto json = json_input::parse_unique_keys(body);
  if (!json) return std::unexpected(GmailError::of(GmailError::Kind::parse, "error decoding response body: " + json.error()));
  try {
    // The root Object is built inside the try because its constructor may refuse too, as with a
    // body that is a bare list.
    return read(Object(*json, ""));
  } catch (const Refusal& r) {
    return std::unexpected(GmailError::of(GmailError::Kind::parse, "error decoding response body: " + r.text));
  }
}

}  // namespace

Parsed<GmailMessageMeta> decode(std::string_view body, std::type_identity<GmailMessageMeta>) {
  return decode_with<GmailMessageMeta>(body, [](const Object& o) {
    GmailMessageMeta m;
    m.id = o.text("id");
    m.thread_id = o.text("threadId");
    m.label_ids = o.texts("labelIds");
    m.snippet = o.optional_text("snippet");
    m.size_estimate = o.optional_count("sizeEstimate");
    m.internal_date = o.optional_text("internalDate");
    // A message without a payload is accepted, but one bad header deep in a payload that is there
    // fails the whole message.
    if (auto p = o.optional_object("payload")) m.payload = payload_of(*p);
    return m;
  });
}

Parsed<GmailMessageList> decode(std::string_view body, std::type_identity<GmailMessageList>) {
  return decode_with<GmailMessageList>(body, [](const Object& o) {
    GmailMessageList list;
    o.each("messages", [&](const Json& item, const std::string& path) {
      Object ref(item, path);
      list.messages.push_back(GmailMessageRef{ref.text("id"), ref.text("threadId")});
    });
    list.next_page_token = o.optional_text("nextPageToken");
    return list;
  });
}

Parsed<GmailProfile> decode(std::string_view body, std::type_identity<GmailProfile>) {
  return decode_with<GmailProfile>(body, [](const Object& o) {
    GmailProfile p;
    p.email_address = o.text("emailAddress");
    p.messages_total = o.optional_count("messagesTotal");
    p.threads_total = o.optional_count("threadsTotal");
    p.history_id = o.text("historyId");
    return p;
  });
}

Parsed<GmailHistoryList> decode(std::string_view body, std::type_identity<GmailHistoryList>) {
  return decode_with<GmailHistoryList>(body, [](const Object& o) {
    GmailHistoryList list;
    o.each("history", [&](const Json& item, const std::string& path) {
      Object r(item, path);
      // The four lists are matched to the record's fields by position and have the same type, so
      // swapping two would still compile and mix up additions with deletions.
      list.history.push_back(GmailHistoryRecord{history_ids(r, "messagesAdded"), history_ids(r, "messagesDeleted"),
                                                history_ids(r, "labelsAdded"), history_ids(r, "labelsRemoved")});
    });
    list.next_page_token = o.optional_text("nextPageToken");
    list.history_id = o.optional_text("historyId");
    return list;
  });
}

namespace {
GmailLabel label_of(const Object& o) { return GmailLabel{o.text("id"), o.text("name"), o.optional_text("type")}; }
}  // namespace

Parsed<GmailLabel> decode(std::string_view body, std::type_identity<GmailLabel>) {
  return decode_with<GmailLabel>(body, [](const Object& o) { return label_of(o); });
}

Parsed<GmailLabelList> decode(std::string_view body, std::type_identity<GmailLabelList>) {
  return decode_with<GmailLabelList>(body, [](const Object& o) {
    GmailLabelList list;
    o.each("labels", [&](const Json& item, const std::string& path) { list.labels.push_back(label_of(Object(item, path))); });
    return list;
  });
}

Parsed<GmailDraft> decode(std::string_view body, std::type_identity<GmailDraft>) {
  return decode_with<GmailDraft>(body, [](const Object& o) {
    // Read before the outer id, so a draft lacking both reports the missing message.
    const Object message = o.object("message");
    return GmailDraft{o.text("id"), GmailDraftMessageRef{message.text("id"), message.optional_text("threadId")}};
  });
}

Parsed<GmailMessageRaw> decode(std::string_view body, std::type_identity<GmailMessageRaw>) {
  return decode_with<GmailMessageRaw>(body, [](const Object& o) {
    // The raw member is kept as encoded text; decode_raw turns it into message bytes in a separate
    // step.
    return GmailMessageRaw{o.text("id"), o.texts("labelIds"), o.text("raw")};
  });
}

Parsed<GmailSendResponse> decode(std::string_view body, std::type_identity<GmailSendResponse>) {
  return decode_with<GmailSendResponse>(body, [](const Object& o) {
    return GmailSendResponse{o.text("id"), o.text("threadId"), o.texts("labelIds")};
  });
}

Parsed<GmailSendAsList> decode(std::string_view body, std::type_identity<GmailSendAsList>) {
  return decode_with<GmailSendAsList>(body, [](const Object& o) {
    GmailSendAsList list;
    o.each("sendAs", [&](const Json& item, const std::string& path) {
      Object e(item, path);
      // A missing address becomes an empty string instead of failing the list. The three flags sit
      // side by side as bools, so their order must follow the record's fields.
      list.send_as.push_back(GmailSendAsEntry{e.optional_text("sendAsEmail").value_or(std::string()),
                                              e.optional_text("displayName"), e.optional_text("replyToAddress"),
                                              e.flag("isPrimary"), e.flag("isDefault"), e.flag("treatAsAlias"),
                                              e.optional_text("verificationStatus"), e.optional_text("signature")});
    });
    return list;
  });
}

// Searches depth first and stops at the first name found: an unnamed root whose grandchild is
// named a.pdf gives true.
bool payload_has_attachments(const GmailPayload& part) {
  if (!part.filename.empty()) return true;
  for (const auto& child : part.parts)
    if (payload_has_attachments(child)) return true;
  return false;
}

std::expected<std::string, GmailError> decode_raw(std::string_view text) {
  const std::string_view trimmed = mime_parser::mail::trim_unicode_ws(text);
  if (auto padded = base64url::decode_padded(trimmed)) return std::move(*padded);
  // A failure of the padded form is not final and its reason is dropped, so a text that fits
  // neither form reports what the unpadded decoder said.
  auto unpadded = base64url::decode_unpadded(trimmed);
  if (unpadded) return std::move(*unpadded);
  return std::unexpected(GmailError::of(GmailError::Kind::parse, "base64url decode 실패: " + unpadded.error()));
}

}  // namespace brimlet::gmail::parse
