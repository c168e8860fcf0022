#pragma once
// A user of the test's own on the peers' Radicale, and curl as another client of that server. The server reads its
// user file at every login, so each user made here is new and a rerun finds an empty home.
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
    std::ofstream(peers.dir + "/dav/users", std::ios::app) << email_ << ":" << password_ << "\n";
  }

  const std::string& email() const { return email_; }
  int port() const { return std::stoi(dav_.at("DAV_PORT")); }
  // "<server>/<user>/<path>": a collection or resource of the user's home.
  std::string url(const std::string& path) const { return dav_.at("DAV_URL") + "/" + email_ + "/" + path; }
  // The status code of curl's request as the user; with `body_file` the answer's body is written there.
  std::string curl(const std::string& args, const std::string& body_file = "/dev/null") const {
    return curl_as(dav_, email_, password_, args, body_file);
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
  std::map<std::string, std::string> dav_;
  std::string password_;
  std::string email_;
};

}  // namespace brimlet::testing
