/*
 * Reads JSON text into an OAuthTokenMessage or refuses it as a whole. parse_strict builds the
 * document, the small helpers fetch known keys with their type checked, and read_params fills the
 * record from them. A misfit throws Refused, which read_token_message catches and turns into the
 * text in `why`, so the helpers need no error returns. Keys the reader does not know are ignored.
 */
#include "auth/oauth2_provider/token_message.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "json_input/json_input.h"

namespace brimlet::auth::oauth2_provider {
namespace {

constexpr int kMaxDepth = 256;

struct Refused {
  std::string why;
};

// Parses refusing a key written twice in one object and nesting deeper than the cap.
nlohmann::json parse_strict(std::string_view text) {
  // One set of names for each object still open, so a name may recur at another level:
  // {"a":{"a":1}} passes, {"a":1,"a":2} is refused. Without this the library would accept the
  // repeated key.
  std::vector<std::set<std::string>> keys;
  auto check = [&keys](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    using E = nlohmann::json::parse_event_t;
    // Throwing from the callback ends the parse at once, so the rest of an overly deep text is not
    // read.
    if (depth > kMaxDepth) throw Refused{"nesting deeper than " + std::to_string(kMaxDepth)};
    if (event == E::object_start) keys.emplace_back();
    if (event == E::object_end && !keys.empty()) keys.pop_back();
    if (event == E::key && !keys.empty()) {
      const auto name = value.get<std::string>();
      if (!keys.back().insert(name).second) throw Refused{"duplicate field `" + name + "`"};
    }
    return true;
  };
  return nlohmann::json::parse(text.begin(), text.end(), check);
}

// Null counts as absent, so "email": null leaves the field empty instead of failing the type
// check.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> text(const nlohmann::json& object, const char* key) {
  const auto* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) throw Refused{std::string("invalid type for field `") + key + "`: expected a string"};
  return v->get<std::string>();
}

const nlohmann::json* object_member(const nlohmann::json& object, const char* key) {
  const auto* v = member(object, key);
  if (v != nullptr && !v->is_object()) throw Refused{std::string("invalid type for field `") + key + "`: expected a map"};
  return v;
}

OAuthTokenParams read_params(const nlohmann::json& in) {
  OAuthTokenParams p;
  p.result = text(in, "result");
  // An empty "quorvane" object still yields a QuorvaneToken, with both fields unset, so readers
  // must test the inner token as well.
  if (const auto* q = object_member(in, "quorvane")) p.quorvane = QuorvaneToken{text(*q, "accessToken"), text(*q, "tokenType")};
  p.email = text(in, "email");
  p.username = text(in, "username");
  if (const auto* w = member(in, "workspace_id")) {
    if (auto id = json_input::signed_64(*w)) {
      p.workspace_id = *id;
    } else if (w->is_number_unsigned()) {
      throw Refused{"invalid value for field `workspace_id`: out of the signed 64-bit range"};
    } else {
      throw Refused{"invalid type for field `workspace_id`: expected i64"};
    }
  }
  p.p_access_token = text(in, "pAccessToken");
  p.p_refresh_token = text(in, "pRefreshToken");
  p.access_token = text(in, "accessToken");
  p.refresh_token = text(in, "refreshToken");
  p.allowed_scope = text(in, "allowedScope");
  // Kept unconverted and without a type check, because expires_in_secs accepts text, integers and
  // floats.
  if (const auto* e = member(in, "expires_on")) p.expires_on = *e;
  return p;
}

}  // namespace

// Writes `why` only on failure. One bad known field refuses the whole message, even when a usable
// token was already read.
std::optional<OAuthTokenMessage> read_token_message(std::string_view input, std::string& why) {
  try {
    const auto doc = parse_strict(input);
    if (!doc.is_object()) throw Refused{"invalid type: expected a map"};
    OAuthTokenMessage m;
    if (const auto* r = member(doc, "result")) m.result = *r;
    m.function = text(doc, "function");
    if (const auto* p = object_member(doc, "params")) m.params = read_params(*p);
    return m;
  } catch (const Refused& r) {
    why = r.why;
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes the input it read last, which may be a token: only the place is kept.
    why = "syntax error at byte " + std::to_string(e.byte);
  } catch (const nlohmann::json::exception&) {
    // Reached for example by a number too large for a double, such as 1e999, which the library
    // reports as out_of_range and not as parse_error.
    why = "unreadable JSON value";
  }
  return std::nullopt;
}

}  // namespace brimlet::auth::oauth2_provider
