#pragma once
// One profile photo URL to a hit or a miss: from memory, from the disk rows, or downloaded once per key behind the
// outbound guard, at most four loads at a time. Failures are remembered as misses (an hour for no usable photo, a
// minute after a transient failure) so that a bad URL is not asked for again at every render.
#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "db/pool.h"
#include "photo_cache/allowlist.h"
#include "photo_cache/client.h"
#include "photo_cache/mem.h"
#include "rt/semaphore.h"

namespace brimlet::photo_cache::service {

struct PhotoDeps {
  db::pool::PoolHandle pool;
  std::shared_ptr<mem::PhotoMemCache> mem;
  std::shared_ptr<rt::Semaphore> permits;
  std::shared_ptr<const Allowlist> allowlist;
  const client::PhotoClient* client = nullptr;  // none: the process's
  std::shared_ptr<const platform::net::HostResolver> dns = platform::net::system_resolver();  // the guard's lookups
};

asio::awaitable<mem::Entry> get_or_fetch(PhotoDeps deps, std::string url);
asio::awaitable<mem::Entry> resolve_uncached(PhotoDeps deps, std::string key, std::string url);

}  // namespace brimlet::photo_cache::service
