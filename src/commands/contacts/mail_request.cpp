#include "commands/contacts/mail_request.h"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace brimlet::commands::contacts {
namespace {

namespace ch = brimlet::mail::contact_history;

constexpr std::array<std::string_view, 4> kFields = {"emails", "limit", "before_date", "before_id"};

std::expected<void, std::string> read_emails(const nlohmann::json& value, ch::ContactMailRequest& out) {
  if (!value.is_array()) return std::unexpected("\"emails\": expected an array of strings");
  for (const auto& e : value) {
    if (!e.is_string()) return std::unexpected("\"emails\": expected an array of strings");
    out.emails.push_back(e.get<std::string>());
  }
  return {};
}

std::expected<void, std::string> read_limit(const nlohmann::json& value, ch::ContactMailRequest& out) {
  if (value.is_null()) return {};
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFFFFFFull)
    return std::unexpected("\"limit\": expected an unsigned 32-bit integer");
  out.limit = static_cast<std::uint32_t>(value.get<std::uint64_t>());
  return {};
}

std::expected<void, std::string> read_text(std::string_view key, const nlohmann::json& value,
                                           std::optional<std::string>& slot) {
  if (value.is_null()) return {};
  if (!value.is_string()) return std::unexpected("\"" + std::string(key) + "\": expected a string");
  slot = value.get<std::string>();
  return {};
}

// Field `index` of the table from its value.
std::expected<void, std::string> read_field(std::size_t index, const nlohmann::json& value, ch::ContactMailRequest& out) {
  switch (index) {
    case 0: return read_emails(value, out);
    case 1: return read_limit(value, out);
    case 2: return read_text(kFields[2], value, out.before_date);
    default: return read_text(kFields[3], value, out.before_id);
  }
}

}  // namespace

std::expected<ch::ContactMailRequest, std::string> read_contact_mail_request(const nlohmann::json& value) {
  ch::ContactMailRequest out;
  if (value.is_array()) {
    if (value.empty()) return std::unexpected("missing field `emails`");
    if (value.size() > kFields.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected at most 4 elements");
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto read = read_field(i, value[i], out); !read) return std::unexpected(read.error());
    return out;
  }
  if (!value.is_object()) return std::unexpected("expected an object or an array");
  if (!value.contains(kFields[0])) return std::unexpected("missing field `emails`");
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto it = value.find(kFields[i]);
    if (it == value.end()) continue;
    if (auto read = read_field(i, *it, out); !read) return std::unexpected(read.error());
  }
  return out;
}

}  // namespace brimlet::commands::contacts
