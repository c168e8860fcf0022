/*
 * Turns a search request into JSON text and the service's JSON answer into typed records. Writing
 * goes through an ordered JSON object, so the insertion order in the to_json functions is the
 * member order on the wire. Reading goes top down from parse_response to one hit and its
 * addresses, and these helpers report trouble through a shared Decode instead of a return value. A
 * caller must therefore look at Decode before it uses what a helper returned.
 */
#include "mail/opensearch/models.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "json_input/json_input.h"

namespace brimlet::mail::opensearch {
namespace {

using Json = nlohmann::json;

// An absent value writes no key at all, whereas an empty string or an empty list is present and is
// written as such.
void put(nlohmann::ordered_json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}
void put(nlohmann::ordered_json& out, const char* key, const std::optional<std::vector<std::string>>& value) {
  if (value) out[key] = *value;
}

// Error slot shared by the helpers of one parse. Empty text means no failure so far, so a message
// must not be empty. A later failure overwrites an earlier one: with both `emailId` and `subject`
// numeric, the text about `subject` is what remains.
struct Decode {
  std::string error;
  bool failed() const { return !error.empty(); }
};

// A missing key and a JSON null both give nullopt without an error. A wrong type gives nullopt
// too, so only `d` tells the two cases apart.
std::optional<std::string> opt_text(const Json& obj, const char* key, Decode& d) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    d.error = fmt::format("invalid type for `{}`: expected a string", key);
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Null counts as "no address" and is accepted; any other non-object is an error.
std::optional<OpenSearchAddress> address(const Json& value, Decode& d) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) {
    d.error = "invalid type for an address: expected an object";
    return std::nullopt;
  }
  return OpenSearchAddress{opt_text(value, "name", d), opt_text(value, "email", d)};
}

// May return a half-filled record after a failure, which is usable only if `d` is still clear.
// Unknown members are ignored.
OpenSearchHit hit(const Json& value, Decode& d) {
  OpenSearchHit h;
  if (!value.is_object()) {
    d.error = "invalid type for a hit: expected an object";
    return h;
  }
  const auto mailbox = value.find("mailboxId");
  if (mailbox == value.end()) {
    d.error = "missing field `mailboxId`";
    return h;
  }
  if (!mailbox->is_string()) {
    d.error = "invalid type for `mailboxId`: expected a string";
    return h;
  }
  h.mailbox_id = mailbox->get<std::string>();
  if (const auto uid = value.find("uid"); uid != value.end() && !uid->is_null()) {
    // The unsigned check comes first because get() would convert a negative or fractional number
    // without complaint. 4294967295 passes; 4294967296, -1 and 7.0 are refused rather than cut
    // down to a wrong UID.
    if (!uid->is_number_unsigned() || uid->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      d.error = "invalid value for `uid`: expected an unsigned 32-bit integer";
      return h;
    }
    h.uid = static_cast<std::uint32_t>(uid->get<std::uint64_t>());
  }
  if (const auto from = value.find("from"); from != value.end()) h.from = address(*from, d);
  if (const auto to = value.find("to"); to != value.end() && !to->is_null()) {
    if (!to->is_array()) {
      d.error = "invalid type for `to`: expected an array";
      return h;
    }
    std::vector<OpenSearchAddress> list;
    for (const auto& entry : *to) {
      // Null entries are dropped, so [null, {}] gives one address with neither name nor email. An
      // empty array still yields a present, empty list, unlike a missing `to`.
      if (auto a = address(entry, d)) list.push_back(std::move(*a));
    }
    h.to = std::move(list);
  }
  h.email_id = opt_text(value, "emailId", d);
  h.received_at = opt_text(value, "receivedAt", d);
  h.message_id = opt_text(value, "messageId", d);
  h.subject = opt_text(value, "subject", d);
  h.preview = opt_text(value, "preview", d);
  // Unlike the optional texts, a null score is an error; only a missing one keeps the default 0.
  if (const auto score = value.find("score"); score != value.end()) {
    if (!score->is_number()) {
      d.error = "invalid type for `score`: expected a number";
      return h;
    }
    h.score = score->get<double>();
  }
  return h;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const OpenSearchFilter& f) {
  // Starts from an empty object so that a filter with nothing set serialises as {} and not as
  // null.
  out = nlohmann::ordered_json::object();
  put(out, "keyword", f.keyword);
  put(out, "subject", f.subject);
  put(out, "from", f.from);
  put(out, "to", f.to);
  put(out, "folderIds", f.folder_ids);
  put(out, "since", f.since);
  put(out, "until", f.until);
  put(out, "flags", f.flags);
  put(out, "notFlags", f.not_flags);
}

void to_json(nlohmann::ordered_json& out, const OpenSearchRequest& r) {
  out = nlohmann::ordered_json::object();
  nlohmann::ordered_json filter;
  to_json(filter, r.filter);
  out["filter"] = std::move(filter);
  out["sort"] = r.sort;
  out["position"] = r.position;
  out["limit"] = r.limit;
}

std::string request_body_text(const OpenSearchRequest& request) {
  nlohmann::ordered_json out;
  to_json(out, request);
  // dump() throws on strings that are not valid UTF-8, so the request's texts must be valid before
  // they get here.
  return out.dump();
}

std::expected<OpenSearchResponse, std::string> parse_response(std::string_view body) {
  auto parsed = json_input::parse_unique_keys(body);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  OpenSearchResponse out;
  Decode d;
  // A missing `total` stays 0 and a missing `hits` stays empty, but a null in either place is an
  // error. The two are not compared with each other.
  if (const auto total = doc.find("total"); total != doc.end()) {
    if (!total->is_number_unsigned()) return std::unexpected(std::string("invalid type for `total`: expected an unsigned integer"));
    out.total = total->get<std::uint64_t>();
  }
  if (const auto hits = doc.find("hits"); hits != doc.end()) {
    if (!hits->is_array()) return std::unexpected(std::string("invalid type for `hits`: expected an array"));
    out.hits.reserve(hits->size());
    for (const auto& entry : *hits) {
      out.hits.push_back(hit(entry, d));
      // Checked after each hit, so the first bad one fails the whole answer and no partial list
      // gets out.
      if (d.failed()) return std::unexpected(d.error);
    }
  }
  return out;
}

}  // namespace brimlet::mail::opensearch
