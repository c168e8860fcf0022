#pragma once
// Where an account's DAV service answered and which homes its principal named, kept in memory between passes: an
// unchanged pass then lists each home without asking the entry points and the principal again. An entry serves a
// day; a failed or redirected home listing drops it, and the next discovery asks everything again.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::caldav::client {

struct KnownHomes {
  std::string bound_url;           // the entry point that answered with a principal
  std::vector<std::string> homes;  // the principal's home-set URLs, as it named them
  std::chrono::steady_clock::time_point found;
};

inline constexpr auto kKnownHomesServe = std::chrono::hours(24);

// `kind` tells the CalDAV homes from the CardDAV ones of the same account.
std::optional<KnownHomes> recall_homes(std::string_view kind, std::string_view base_url, std::string_view username,
                                       std::chrono::steady_clock::time_point now);
void remember_homes(std::string_view kind, std::string_view base_url, std::string_view username, KnownHomes homes);
void forget_homes(std::string_view kind, std::string_view base_url, std::string_view username);

namespace testing {
void forget_all_homes();
}

}  // namespace brimlet::caldav::client
