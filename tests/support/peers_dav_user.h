#pragma once
// A user of the test's own on one of the peers' DAV servers (Radicale by default; the env of another names its user
// file and homes), and curl as another client of that server. Both servers read their user file at every login, so
// each user made here is new; on Radicale a rerun finds an empty home, while Xandikos gives every user its one
// principal's homes, so a test there works in collections of its own.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "support/peers.h"

namespace brimlet::testing {

class PeersDavUser {
 public:
  // `stem` names the test program in the user's address.
  PeersDavUser(const MailPeers& peers, std::map<std::string, std::string> dav, const std::string& stem,
               std::string password)
      : dav_(std::move(dav)), password_(std::move(password)) {
    static int made = 0;
    email_ = stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + "@corp.test";
    const auto file = dav_.find("DAV_USERS_FILE");
    const auto prefix = dav_.find("DAV_USERS_PASSWORD_PREFIX");
    std::ofstream(file == dav_.end() ? peers.dir + "/dav/users" : file->second, std::ios::app)
        << email_ << ":" << (prefix == dav_.end() ? "" : prefix->second) << password_ << "\n";
  }

  const std::string& email() const { return email_; }
  int port() const { return std::stoi(dav_.at("DAV_PORT")); }
  // "<server>/<user>/<path>": a collection or resource of the user's home.
  std::string url(const std::string& path) const { return dav_.at("DAV_URL") + "/" + email_ + "/" + path; }
  // A calendar or an address book of the user's homes, with its closing slash.
  std::string calendar_url(const std::string& slug) const { return home("DAV_CALENDAR_HOME") + slug + "/"; }
  std::string book_url(const std::string& slug) const { return home("DAV_BOOK_HOME") + slug + "/"; }
  // The status code of curl's request as the user; with `body_file` the answer's body is written there.
  std::string curl(const std::string& args, const std::string& body_file = "/dev/null") const {
    return curl_as(dav_, email_, password_, args, body_file);
  }
  // A calendar of events and to-dos, or an address book, at "<user>/<slug>/", made as another client makes one:
  // whether the server made it.
  bool make_calendar(const std::string& slug, const std::string& name) const {
    const std::string body = "<c:mkcalendar xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:set><d:prop>"
                             "<d:displayname>" + name + "</d:displayname><c:supported-calendar-component-set>"
                             "<c:comp name=\"VEVENT\"/><c:comp name=\"VTODO\"/></c:supported-calendar-component-set>"
                             "</d:prop></d:set></c:mkcalendar>";
    return curl("-X MKCALENDAR -H 'Content-Type: application/xml' --data-binary '" + body + "' " + url(slug + "/")) ==
           "201";
  }
  bool make_book(const std::string& slug, const std::string& name) const {
    const std::string body = "<d:mkcol xmlns:d=\"DAV:\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\"><d:set><d:prop>"
                             "<d:resourcetype><d:collection/><card:addressbook/></d:resourcetype><d:displayname>" +
                             name + "</d:displayname></d:prop></d:set></d:mkcol>";
    return curl("-X MKCOL -H 'Content-Type: application/xml' --data-binary '" + body + "' " + url(slug + "/")) == "201";
  }
  // The same for any user of the server.
  static std::string curl_as(const std::map<std::string, std::string>& dav, const std::string& login,
                             const std::string& password, const std::string& args,
                             const std::string& body_file = "/dev/null") {
    const std::string command = "curl -s -o '" + body_file + "' -w '%{http_code}' --cacert '" + dav.at("TLS_CA") +
                                "' -u '" + login + ":" + password + "' " + args;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char buffer[64] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    return std::string(buffer, n);
  }

 private:
  std::string home(const std::string& key) const {
    const auto given = dav_.find(key);
    return dav_.at("DAV_URL") + (given == dav_.end() ? "/" + email_ + "/" : given->second);
  }
  std::map<std::string, std::string> dav_;
  std::string password_;
  std::string email_;
};

}  // namespace brimlet::testing
