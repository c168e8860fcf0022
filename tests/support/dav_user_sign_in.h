#pragma once
// A user of the peers' DAV server signing in to the running program as a new user does: the password road, the fake
// backend's configuration naming the server (at `dav_port`: the server's own port or a relay in front of it) for
// calendars and contacts, and mail on the peers' Dovecot.
#include <nlohmann/json.hpp>

#include <string>

#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/peers.h"
#include "support/peers_dav_user.h"

namespace brimlet::testing {

// The login's answer; its "account_id" on success.
inline Called sign_in_dav_user(const Sandbox& sandbox, FakeZeph& fake, const MailPeers& peers, const PeersDavUser& user,
                               int dav_port, const std::string& password) {
  const nlohmann::json server = {{"ServerAddress", "127.0.0.1"}, {"ServerPort", dav_port}};
  fake.set_appconfig(user.email(), nlohmann::json::array({{{"appconfig_id", 7},
                                                           {"AppServiceHosts", "127.0.0.1"},
                                                           {"AppServicePort", peers.imaps_port},
                                                           {"AppCalDAVConfiguration", server},
                                                           {"AppCardDAVConfiguration", server}}}));
  return call(sandbox, "login", {{"request", {{"email", user.email()}, {"password", password}}}});
}

}  // namespace brimlet::testing
