#include "account/providers.h"

#include <nlohmann/json.hpp>

#include "account/presets_document.h"
#include "ascii/ascii.h"
#include "logging/log.h"

namespace brimlet::account::providers {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::account::providers";
using Json = nlohmann::json;

std::vector<std::string_view> labels(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = text.find('.');
    out.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

ProviderServer read_server(const Json& j) {
  return ProviderServer{j.at("host").get<std::string>(), j.at("port").get<std::int64_t>(),
                        j.at("security").get<std::string>()};
}

std::string trim_lower(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return ascii::lower(text.substr(first, last - first + 1));
}

}  // namespace

bool domain_matches(std::string_view pattern, std::string_view domain) {
  auto p = labels(pattern), d = labels(domain);
  if (p.size() != d.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == "*") continue;
    if (p[i].size() != d[i].size()) return false;
    for (std::size_t k = 0; k < p[i].size(); ++k) {
      if (p[i][k] != '?' && ascii::to_lower(p[i][k]) != ascii::to_lower(d[i][k])) return false;
    }
  }
  return true;
}

std::vector<ProviderEntry> parse_presets(std::string_view document) {
  try {
    auto rows = Json::parse(document);
    if (!rows.is_array()) throw std::runtime_error("presets document is not an array");
    std::vector<ProviderEntry> out;
    for (const auto& row : rows) {
      out.push_back(ProviderEntry{row.at("id").get<std::string>(), row.at("domain").get<std::string>(),
                                  read_server(row.at("imap")), read_server(row.at("smtp")),
                                  row.at("username_style").get<std::string>()});
    }
    return out;
  } catch (const std::exception& e) {
    logging::error(kTarget, "[providers] providers.json 파싱 실패 — 빈 테이블로 대체: {}", e.what());
    return {};
  }
}

const std::vector<ProviderEntry>& provider_table() {
  static const std::vector<ProviderEntry> table = parse_presets(kPresetsDocument);
  return table;
}

std::optional<DiscoveredEmailSettings> lookup(std::string_view email) {
  auto at = email.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto domain = trim_lower(email.substr(at + 1));
  if (domain.empty()) return std::nullopt;
  for (const auto& row : provider_table()) {
    if (!domain_matches(row.domain, domain)) continue;
    auto provider = autodiscover::provider_from_imap_host(row.imap.host);
    return DiscoveredEmailSettings{"preset", row.imap, row.smtp, row.username_style, provider ? "oauth" : "password",
                                   provider};
  }
  return std::nullopt;
}

void to_json(nlohmann::ordered_json& out, const DiscoveredEmailSettings& s) {
  using Ordered = nlohmann::ordered_json;
  auto server = [](const ProviderServer& p) {
    return Ordered{{"host", p.host}, {"port", p.port}, {"security", p.security}};
  };
  out = Ordered::object();
  out["source"] = s.source;
  out["imap"] = server(s.imap);
  out["smtp"] = server(s.smtp);
  out["username_style"] = s.username_style;
  out["auth_method"] = s.auth_method;
  out["provider"] = s.provider ? Ordered(*s.provider) : Ordered(nullptr);
}

}  // namespace brimlet::account::providers

namespace brimlet::account::autodiscover {

std::optional<std::string> provider_from_imap_host(std::string_view host) {
  const std::string lower = ascii::lower(host);
  for (std::string_view gmail : {"imap.gmail.com", "imap.googlemail.com"}) {
    if (lower == gmail || (lower.size() > gmail.size() && lower.ends_with(gmail) &&
                           lower[lower.size() - gmail.size() - 1] == '.'))
      return std::string("gmail");
  }
  return std::nullopt;
}

std::string security_for_port(std::string_view kind, std::int64_t port) {
  if (kind == "imap") return port == 143 ? "starttls" : "tls";
  return port == 25 || port == 587 ? "starttls" : "tls";
}

std::string smtp_security_for(std::int64_t port, const std::optional<std::string>& transport_security) {
  if (port == 25 || port == 465 || port == 587) return security_for_port("smtp", port);
  return transport_security.value_or("tls");
}

std::string security_for(std::string_view kind, std::int64_t port, const std::optional<std::string>& transport_security) {
  return kind == "smtp" ? smtp_security_for(port, transport_security) : security_for_port(kind, port);
}

}  // namespace brimlet::account::autodiscover
