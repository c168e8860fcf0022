#pragma once
// One remote image URL to a cache entry: targets that are not plain web addresses or that name private or local
// hosts are refused before any network work, the rest downloaded through the client. Equal targets share one
// load; at most six loads run at once in the process.
#include <asio/awaitable.hpp>

#include <string>

#include "image_proxy/client.h"
#include "image_proxy/mem.h"
#include "rt/semaphore.h"

namespace brimlet::image_proxy::service {

inline constexpr std::size_t kLoadPermits = 6;

struct Deps {
  const client::SharedClient* client = nullptr;
  std::shared_ptr<const platform::net::HostResolver> dns;  // the service's own DNS check
  rt::Semaphore* loads = nullptr;
  rt::Clock* clock = nullptr;
};

// The process's: the shared client, the system resolver, the six-permit semaphore.
Deps process_deps();
rt::Semaphore& load_semaphore();

// From the process cache, or loaded once.
asio::awaitable<mem::Entry> resolve(std::string target);
asio::awaitable<mem::Entry> resolve_in(mem::ImageProxyMemCache& cache, std::string target, const Deps& deps);
// A load of its own (no cache): permit, checks, download.
asio::awaitable<mem::Entry> resolve_uncached(std::string target, const Deps& deps);

}  // namespace brimlet::image_proxy::service
