#pragma once
// Members whose stored rows are out of date (the server holds a copy the program could not read), read again by
// themselves in one multiget, whatever the collection's version says: a version trusted for them would leave them
// unread for as long as nobody changes the collection. `Client` is the CalDAV or the CardDAV client (both multiget
// alike).
#include <asio/awaitable.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/client/multistatus.h"
#include "caldav/client/urls.h"
#include "caldav/dav_path.h"
#include "caldav/errors.h"
#include "logging/log.h"

namespace brimlet::caldav::out_of_date_read {

struct Read {
  std::vector<client::DavResource> resources;  // what the server answered for them
  std::vector<std::string> gone;               // the asked members (as the rows name them) it no longer holds
};

// `urls`: the out-of-date rows' members; those whose decoded path is in `already_read` are not asked again. A failed
// read answers nothing read and nothing gone: the members stay out of date until a later pass reads them.
template <typename Client>
asio::awaitable<Read> read_again(const Client& dav, std::string collection_href, const std::vector<std::string>& urls,
                                 std::set<std::string> already_read, std::string_view log_target, std::string label) {
  Read out;
  std::vector<std::string> wanted;
  std::vector<std::string> asked;  // as the rows hold them, in the order asked
  for (const auto& url : urls) {
    if (!already_read.insert(client::decoded_path(url)).second) continue;
    wanted.push_back(dav_path::to_dav_path(url));
    asked.push_back(url);
  }
  if (wanted.empty()) co_return out;
  auto read = co_await dav.multiget(collection_href, std::move(wanted));
  if (!read) {
    logging::info(log_target, "{} 낡은 사본 {}건 다시 읽기 실패 — 다음 pass 에 다시: {}", label, asked.size(), read.error());
    co_return out;
  }
  logging::info(log_target, "{} 낡은 사본 {}건 따로 다시 읽음 (받은 것 {}건)", label, asked.size(), read->size());
  // A member the answer names with neither ETag nor text (a 404 response), or leaves out, is no longer on the server.
  // One answered with an ETag but no text is there still, only not handed (its rows stay out of date).
  std::set<std::string> answered;
  for (const auto& r : *read)
    if (r.etag || r.data) answered.insert(client::decoded_path(r.href));
  for (const auto& url : asked)
    if (!answered.contains(client::decoded_path(url))) out.gone.push_back(url);
  out.resources = std::move(*read);
  co_return out;
}

}  // namespace brimlet::caldav::out_of_date_read
