/*
 * Parses the document with libxml2 into a tree, turns it away if it has a DOCTYPE, then walks it
 * depth first. The walk fires start, text and end events at a small state machine, which gathers
 * one server element at a time and keeps the first usable IMAP and SMTP ones. Server elements
 * count at whatever depth they stand, as the root and parent names are not checked. Only when both
 * servers were found does the result hold settings.
 */
#include "account/autodiscover/autoconfig_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>

namespace brimlet::account::autodiscover {
namespace {

// The server element being read.
struct ServerAcc {
  std::string type;
  // Stays empty until a text is read for it; end() relies on this to tell a missing element.
  std::optional<std::string> hostname;
  std::optional<std::int64_t> port;
  std::optional<std::string> socket_type;
  std::optional<std::string> username;
};

enum class Field { none, hostname, port, socket_type, username };

std::string trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The whole text must be a number after at most one plus sign: "993" and "+993" give 993, while
// "++993", "993x" and an overflowing number give none.
std::optional<std::int64_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// libxml2 may hand out null strings, from which a string_view must not be built.
std::string_view as_view(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// The element's name as written, prefix included: names compare exactly, so "x:hostname" is not "hostname".
std::string qualified_name(const xmlNode* node) {
  std::string name(as_view(node->name));
  if (node->ns != nullptr && node->ns->prefix != nullptr) return std::string(as_view(node->ns->prefix)) + ":" + name;
  return name;
}

// Holds the walk's state: current_ is set only between a server element's start and end, and
// field_ says which value the next text belongs to.
class Reader {
 public:
  void walk(const xmlNode* node) {
    for (; node != nullptr; node = node->next) {
      if (node->type == XML_ELEMENT_NODE) {
        const auto name = qualified_name(node);
        start(node, name);
        // The children come between start() and end(), so a server is judged only after its fields
        // have been read.
        walk(node->children);
        end(name);
      } else if (node->type == XML_TEXT_NODE) {
        text(as_view(node->content));
      }
    }
  }

  // The dereferences in `server` rely on end(), which stores only servers with host, port and
  // socket type. A missing user name counts as the full address, and an IMAP host with a known
  // provider switches the login to OAuth.
  std::optional<DiscoveredEmailSettings> result(std::string_view source) const {
    if (!imap_ || !smtp_) return std::nullopt;
    auto server = [](const ServerAcc& acc) {
      return ProviderServer{*acc.hostname, *acc.port, *acc.socket_type == "SSL" ? "tls" : "starttls"};
    };
    auto provider = provider_from_imap_host(*imap_->hostname);
    return DiscoveredEmailSettings{std::string(source),
                                   server(*imap_),
                                   server(*smtp_),
                                   imap_->username == "%EMAILLOCALPART%" ? "localpart" : "email",
                                   provider ? "oauth" : "password",
                                   provider};
  }

 private:
  void start(const xmlNode* node, const std::string& name) {
    if (name == "incomingServer" || name == "outgoingServer") {
      current_.emplace();
      // The attribute comes back as a copy that must be freed with xmlFree. Without one the type
      // stays empty, and end() drops the server.
      xmlChar* type = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>("type"));
      if (type != nullptr) {
        current_->type = std::string(as_view(type));
        xmlFree(type);
      }
      return;
    }
    if (!current_) return;
    if (name == "hostname") field_ = Field::hostname;
    else if (name == "port") field_ = Field::port;
    else if (name == "socketType") field_ = Field::socket_type;
    else if (name == "username") field_ = Field::username;
  }

  // Blank text, such as the indentation between elements, never overwrites a value. If a field has
  // several text nodes, the last non-blank one wins.
  void text(std::string_view raw) {
    if (!current_ || field_ == Field::none) return;
    auto value = trim(raw);
    if (value.empty()) return;
    switch (field_) {
      case Field::hostname: current_->hostname = value; break;
      case Field::port: current_->port = parse_port(value); break;
      case Field::socket_type: current_->socket_type = value; break;
      case Field::username: current_->username = value; break;
      case Field::none: break;
    }
  }

  void end(const std::string& name) {
    if (name == "hostname" || name == "port" || name == "socketType" || name == "username") {
      field_ = Field::none;
      return;
    }
    const bool incoming = name == "incomingServer";
    if ((!incoming && name != "outgoingServer") || !current_) return;
    ServerAcc acc = std::move(*current_);
    current_.reset();
    // An empty optional equals neither string, so a missing socket type fails here as "plain"
    // does.
    const bool qualifies = (acc.socket_type == "SSL" || acc.socket_type == "STARTTLS") && acc.port && acc.hostname;
    if (!qualifies) return;
    // Given POP3, then IMAP with socket type "plain", then two IMAP servers with "SSL", the first
    // "SSL" one is kept: the others fail the type, the check above or the test for an empty imap_.
    if (incoming && acc.type == "imap" && !imap_) imap_ = std::move(acc);
    else if (!incoming && acc.type == "smtp" && !smtp_) smtp_ = std::move(acc);
  }

  std::optional<ServerAcc> current_;
  Field field_ = Field::none;
  std::optional<ServerAcc> imap_, smtp_;
};

bool has_doctype(const xmlDoc* doc) {
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) return true;
  for (const xmlNode* node = doc->children; node != nullptr; node = node->next) {
    if (node->type == XML_DTD_NODE || node->type == XML_DOCUMENT_TYPE_NODE) return true;
  }
  return false;
}

}  // namespace

std::optional<DiscoveredEmailSettings> parse_autoconfig_xml(std::string_view document, std::string_view source) {
  // xmlReadMemory takes the size as an int, so the cast below must not overflow.
  if (document.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  // A static local is initialised once even when several threads arrive together, as libxml2's
  // setup requires.
  static const bool initialised = [] {
    xmlInitParser();
    return true;
  }();
  (void)initialised;
  // No entity substitution and no DTD loading; the network stays off for anything the parser might fetch.
  constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  // The "UTF-8" argument overrides any encoding the document declares, which matches the caller's
  // text, already converted to UTF-8. Malformed XML gives a null document.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, "UTF-8", kOptions), xmlFreeDoc);
  if (!doc || has_doctype(doc.get())) return std::nullopt;
  Reader reader;
  reader.walk(doc->children);
  return reader.result(source);
}

}  // namespace brimlet::account::autodiscover
