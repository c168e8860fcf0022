#pragma once
// A shared contact's avatar for display: through the photo cache for allow-listed hosts, otherwise one direct
// HTTPS download pinned to addresses the outbound guard accepted, no redirect, at most 20 MiB.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "photo_cache/mem.h"
#include "platform/net/resolver.h"
#include "rt/semaphore.h"
#include "shared_contacts/commands.h"

namespace brimlet::shared_contacts::commands {

struct ImageFileData {
  std::string base64, mime;
};
nlohmann::ordered_json to_json(const ImageFileData& image);

// The bytes in standard base64 and the type their leading bytes show, else the given type.
ImageFileData to_image_file_data(std::string_view bytes, std::string_view mime_type);

inline constexpr std::size_t kMaxAvatarBytes = 20'971'520;

struct AvatarDeps {
  db::pool::PoolHandle pool;
  std::shared_ptr<photo_cache::mem::PhotoMemCache> mem;
  std::shared_ptr<rt::Semaphore> permits;
  std::shared_ptr<const platform::net::HostResolver> dns = platform::net::system_resolver();
  // Tests only: where an accepted public address is really reached (a loopback fake standing in for it).
  std::function<platform::net::IpAddress(const platform::net::IpAddress&)> reroute_for_tests;
  std::optional<std::string> ca_file;  // tests: the fake's root
  // The whole download, connection to last byte; a slow host gives no image rather than a waiting editor.
  std::chrono::milliseconds total_limit{15000};
};

asio::awaitable<Result<std::optional<ImageFileData>>> fetch_shared_contact_avatar_cmd(AvatarDeps deps, std::string url);

}  // namespace brimlet::shared_contacts::commands
