#pragma once
// The member reads a pull sends to a DAV server, recorded one line each, for tests that check what a pass fetched:
// "sync-collection" (every member), "sync-collection since" (the changes since a token), "propfind members",
// "calendar-query members" and "addressbook-query members" (every member's ETag by a query), "multiget a.ics b.ics" (the file names a multiget asks for), "calendar-query VEVENT", "calendar-query VTODO",
// "addressbook-query". A server without sync reports, or one that refuses the members' query and PROPFIND too, is played by
// refusing those requests before they reach the real server; a server that no longer knows the token a pull
// offers, by refusing only the sync reports that carry one.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "caldav/client/member_listing.h"
#include "platform/http/transport.h"

namespace brimlet::testing {

struct DavMemberReads {
  std::mutex lock;
  std::vector<std::string> lines;
  std::atomic<bool> refuse_sync{false}, refuse_listing{false}, refuse_token{false};

  static std::string describe(const platform::http::Request& r) {
    const std::string body = r.body.value_or("");
    if (r.method == "PROPFIND") return body == caldav::client::member_etags_propfind_body() ? "propfind members" : "";
    if (r.method != "REPORT") return "";
    if (body == caldav::client::member_etags_query_body("calendar")) return "calendar-query members";
    if (body == caldav::client::member_etags_query_body("addressbook")) return "addressbook-query members";
    if (body.find("sync-collection") != std::string::npos)
      return body.find("<D:sync-token></D:sync-token>") != std::string::npos ? "sync-collection" : "sync-collection since";
    if (body.find("-multiget") != std::string::npos) {
      std::string line = "multiget";
      for (std::size_t at = 0; (at = body.find("<D:href>", at)) != std::string::npos;) {
        const auto end = body.find("</D:href>", at);
        const auto href = body.substr(at + 8, end - at - 8);
        line += " " + href.substr(href.rfind('/') + 1);
        at = end;
      }
      return line;
    }
    if (body.find("addressbook-query") != std::string::npos) return "addressbook-query";
    return body.find("VTODO") != std::string::npos ? "calendar-query VTODO" : "calendar-query VEVENT";
  }

  // Records a member read; the refusal to answer instead of the server, if this one is refused.
  std::optional<platform::http::Response> record(const platform::http::Request& r) {
    const auto read = describe(r);
    if (read.empty()) return std::nullopt;
    {
      std::lock_guard guard(lock);
      lines.push_back(read);
    }
    if (read.starts_with("sync-collection") && refuse_sync) return platform::http::Response::canned(501, {}, "no sync report");
    if (read == "sync-collection since" && refuse_token)
      return platform::http::Response::canned(
          403, {{"Content-Type", "application/xml; charset=utf-8"}},
          R"(<?xml version="1.0" encoding="utf-8"?><D:error xmlns:D="DAV:"><D:valid-sync-token/></D:error>)");
    if ((read.starts_with("propfind") || read.ends_with("query members")) && refuse_listing) return platform::http::Response::canned(403, {}, "refused");
    return std::nullopt;
  }

  std::vector<std::string> take() {
    std::lock_guard guard(lock);
    return std::exchange(lines, {});
  }
};

// Lines a test records from several threads (requests as a scripted transport saw them), taken out at once.
struct Lines {
  std::mutex lock;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard guard(lock);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard guard(lock);
    return std::exchange(lines, {});
  }
};

}  // namespace brimlet::testing
