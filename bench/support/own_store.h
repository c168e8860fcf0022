#pragma once
// What the benchmarks against their own Dovecot share on our side: a fresh, migrated store in a folder, and the
// IMAP session pool connecting to that Dovecot as one user over implicit TLS.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "db/migrations.h"
#include "db/pool.h"
#include "mail/imap_client/login.h"
#include "mail/imap_pool/connector.h"

namespace brimlet::bench {

// One task run to its end on a context of its own: a bench's way to call the store's async operations.
template <typename T>
T run_to_end(asio::awaitable<T> task) {
  asio::io_context ctx;
  auto done = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return done.get();
}

inline db::pool::PoolHandle fresh_store(const std::filesystem::path& dir, char key) {
  std::filesystem::create_directories(dir);
  auto pool = db::pool::create_pool(dir, db::encryption::DbKey(std::string(64, key)));
  if (!pool) throw std::runtime_error(pool.error().text());
  asio::io_context ctx;
  auto migrated = asio::co_spawn(ctx, db::migrations::run_migrations(*pool), asio::use_future);
  ctx.run();
  if (auto r = migrated.get(); !r) throw std::runtime_error(r.error().text());
  return *pool;
}

inline void connect_pool_to(std::uint16_t tls_port, std::string user, std::string password) {
  namespace ic = brimlet::mail::imap_client;
  mail::imap_pool::install_connector(
      [tls_port, user, password](db::pool::PoolHandle,
                                 std::string) -> asio::awaitable<std::expected<ic::ImapSession, sync::provider::SyncError>> {
        ic::ImapAuth auth = ic::PasswordAuth{password};
        auto session = co_await ic::connect_with_auth("127.0.0.1", tls_port, ic::Security::tls, user, std::move(auth));
        if (!session) co_return std::unexpected(sync::provider::SyncError::connection(session.error()));
        co_return std::move(*session);
      });
}

}  // namespace brimlet::bench
