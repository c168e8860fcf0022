/*
 * Builds the service's request addresses by joining text, each one extending the collection's
 * address. The list and search forms first gather the given parameters as key and value pairs in a
 * fixed order, have them form-encoded in one go, and attach the result only when it is not empty.
 */
#include "mail/scheduled_send/paths.h"

#include <utility>
#include <vector>

#include "platform/url/form_urlencoded.h"

namespace brimlet::mail::scheduled_send::paths {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Only an absent value drops its key: a skip of 0 is still sent as "skip=0".
void put_number(Pairs& pairs, const char* key, const std::optional<std::int64_t>& value) {
  if (value) pairs.emplace_back(key, std::to_string(*value));
}

void put_text(Pairs& pairs, const char* key, const std::optional<std::string>& value) {
  if (value) pairs.emplace_back(key, *value);
}

// Expects a url that has no query yet, since it adds its own "?".
std::string with_query(std::string url, const std::string& query) {
  if (query.empty()) return url;
  return url + "?" + query;
}

}  // namespace

// A base ending in "/" would give "//api/v1/emails", so it has to come without one.
std::string collection_url(std::string_view base) { return std::string(base) + "/api/v1/emails"; }

std::string one_mail_url(std::string_view base, std::string_view id) {
  return collection_url(base) + "/" + platform::url::path_segment(id);
}

// The number is plain digits and needs no encoding: id "a1" with 4096 ends in
// "/emails/a1/file?chunk_size=4096".
std::string message_file_url(std::string_view base, std::string_view id, std::optional<std::uint64_t> chunk_size) {
  std::string url = one_mail_url(base, id) + "/file";
  if (chunk_size) url += "?chunk_size=" + std::to_string(*chunk_size);
  return url;
}

std::string status_counts_url(std::string_view base) { return collection_url(base) + "/status/counts"; }

std::string list_query(const models::ListParams& p) {
  Pairs pairs;
  put_number(pairs, "skip", p.skip);
  put_number(pairs, "limit", p.limit);
  put_text(pairs, "order_by", p.order_by);
  put_text(pairs, "order_dir", p.order_dir);
  put_text(pairs, "status", p.status);
  put_text(pairs, "sender_email", p.sender_email);
  return platform::url::form_urlencoded(pairs);
}

std::string search_query(const models::SearchParams& p) {
  Pairs pairs;
  put_text(pairs, "query", p.query);
  put_number(pairs, "skip", p.skip);
  put_number(pairs, "limit", p.limit);
  return platform::url::form_urlencoded(pairs);
}

std::string list_url(std::string_view base, const models::ListParams& params) {
  return with_query(collection_url(base), list_query(params));
}

std::string search_url(std::string_view base, const models::SearchParams& params) {
  return with_query(collection_url(base) + "/search/body", search_query(params));
}

}  // namespace brimlet::mail::scheduled_send::paths
