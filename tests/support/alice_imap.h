#pragma once
// The loopback Dovecot's test user "alice" over implicit TLS, for fixtures that drive the IMAP layers against it.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "mail/imap_client/login.h"
#include "mail/imap_pool/connector.h"
#include "support/peers.h"
#include "sync/sync_error.h"

namespace brimlet::testing {

// Implicit TLS to `port` (the server's, or a relay's presenting the same certificate).
inline asio::awaitable<std::expected<mail::imap_client::ImapSession, std::string>> login_alice(MailPeers peers,
                                                                                                int port) {
  mail::imap_client::ImapAuth auth = mail::imap_client::PasswordAuth{"alicepw"};
  co_return co_await mail::imap_client::connect_with_auth(peers.imap_host, static_cast<std::uint16_t>(port),
                                                          mail::imap_client::Security::tls, "alice",
                                                          std::move(auth));
}

// Every pooled session of every account logs in as alice at `port`.
inline void install_alice_connector(MailPeers peers, int port) {
  using sync::provider::SyncError;
  mail::imap_pool::install_connector(
      [peers, port](db::pool::PoolHandle, std::string)
          -> asio::awaitable<std::expected<mail::imap_client::ImapSession, SyncError>> {
        auto session = co_await login_alice(peers, port);
        if (!session) co_return std::unexpected(SyncError{SyncError::Kind::Connection, session.error()});
        co_return std::move(*session);
      });
}

}  // namespace brimlet::testing
