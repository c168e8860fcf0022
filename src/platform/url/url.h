#pragma once
// A URL parsed the way the web view parses it, so that what the core checks is what a browser would contact:
// hosts are canonical (IPv4 in any numeric spelling becomes dotted decimal, IPv6 is compressed and bracketed,
// names are lower-cased and mapped to ASCII), default ports are dropped, paths are normalised.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet::platform::url {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;              // serialised: "example.com", "10.0.0.1", "[::1]"; empty with None or Empty
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::vector<std::string> path;      // segments of a hierarchical path
  bool opaque_path = false;           // "mailto:x", "data:...": the path is `opaque`
  std::string opaque;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool has_host() const noexcept { return host_kind != HostKind::None; }
  bool special() const noexcept;
  // The explicit port, else the scheme's default (none for schemes without one).
  std::optional<std::uint16_t> port_or_default() const noexcept;
  std::string pathname() const;
  std::string href() const;
};

// Parses `input`, relative to `base` when given. None: not a valid URL.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

// A host as the host parser reads it for a special scheme (percent-decoding, UTS #46, IPv4 numbers, IPv6).
struct ParsedHost {
  HostKind kind = HostKind::Domain;
  std::string text;
};
std::optional<ParsedHost> parse_host(std::string_view input, bool special);

// application/x-www-form-urlencoded, as URLSearchParams reads and writes it.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
FormPairs parse_form_urlencoded(std::string_view input);
std::string serialize_form_urlencoded(const FormPairs& pairs);

// Every %XX with two hex digits becomes its byte; a "%" without them stays.
std::string percent_decode(std::string_view text);

}  // namespace brimlet::platform::url
