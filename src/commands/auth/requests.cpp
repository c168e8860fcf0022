#include "commands/auth/requests.h"

#include <array>
#include <string_view>

namespace brimlet::auth::models {
namespace {

enum class Kind { text, boolean };
struct Field {
  std::string_view key;
  Kind kind;
  bool required;
};

// The values of the fields in order, each null when absent; a message naming the field when one is unusable.
template <std::size_t N>
std::expected<std::array<nlohmann::json, N>, std::string> read_fields(const nlohmann::json& value,
                                                                      const std::array<Field, N>& fields) {
  std::array<nlohmann::json, N> out;
  if (value.is_array()) {
    if (value.size() != N) return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " + std::to_string(N) + " elements");
    for (std::size_t i = 0; i < N; ++i) out[i] = value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = value.find(std::string(fields[i].key));
      if (it != value.end()) out[i] = *it;
    }
  } else {
    return std::unexpected(std::string("invalid type: expected a struct as an object or an array"));
  }
  for (std::size_t i = 0; i < N; ++i) {
    const auto& f = fields[i];
    if (out[i].is_null()) {
      if (f.required) return std::unexpected("missing field `" + std::string(f.key) + "`");
      continue;
    }
    const bool fits = f.kind == Kind::text ? out[i].is_string() : out[i].is_boolean();
    if (!fits)
      return std::unexpected("invalid type for field `" + std::string(f.key) + "`: expected " +
                             (f.kind == Kind::text ? "a string" : "a boolean"));
  }
  return out;
}

std::optional<std::string> opt_text(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

std::expected<LoginRequest, std::string> read_login_request(const nlohmann::json& value) {
  static constexpr std::array<Field, 4> kFields{{{"email", Kind::text, true},
                                                 {"password", Kind::text, true},
                                                 {"reauth", Kind::boolean, false},
                                                 {"smtp_password", Kind::text, false}}};
  auto fields = read_fields(value, kFields);
  if (!fields) return std::unexpected(fields.error());
  LoginRequest out;
  out.email = (*fields)[0].get<std::string>();
  out.password = (*fields)[1].get<std::string>();
  if (!(*fields)[2].is_null()) out.reauth = (*fields)[2].get<bool>();
  out.smtp_password = opt_text((*fields)[3]);
  return out;
}

std::expected<ReauthAccountRequest, std::string> read_reauth_request(const nlohmann::json& value) {
  static constexpr std::array<Field, 3> kFields{{{"account_id", Kind::text, true},
                                                 {"password", Kind::text, true},
                                                 {"smtp_password", Kind::text, false}}};
  auto fields = read_fields(value, kFields);
  if (!fields) return std::unexpected(fields.error());
  ReauthAccountRequest out;
  out.account_id = (*fields)[0].get<std::string>();
  out.password = (*fields)[1].get<std::string>();
  out.smtp_password = opt_text((*fields)[2]);
  return out;
}

nlohmann::ordered_json login_result(const std::string& account_id, const std::string& email, const std::string& message) {
  nlohmann::ordered_json out;
  out["success"] = true;
  out["account_id"] = account_id;
  out["email"] = email;
  out["message"] = message;
  return out;
}

}  // namespace brimlet::auth::models
