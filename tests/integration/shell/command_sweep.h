#pragma once
// The every-command sweep: each command of the table called the way no page would, its calls and their arguments
// made from the command table and the declared parameters (with the keys of their records), so a new command is
// tried as soon as it is registered. Each call is answered under its id, as a refusal of the caller's input
// (VALIDATION or NOT_FOUND, or the argument check's text) or a state the page can act on, never as the program's
// or the database's fault, and never with another library's text, a log line or an echo of the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/areas.h"
#include "commands/command_table.h"
#include "commands/registry.h"
#include "platform/ipc_client.h"
#include "platform/ipc_protocol.h"
#include "support/app_sandbox.h"

namespace brimlet::testing::sweep {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using commands::ArgType;
using commands::Param;

// Texts of the libraries and layers below the commands, and of the log, which a page cannot act on.
inline const char* const kForeignTexts[] = {
    "[json.exception", "type must be", "sqlite", "SQLITE", "no such table", "no such column", "constraint failed",
    "what():", "gmail.parse", "sync.protocol", "std::", "basic_string", "libcurl", "Couldn't",
    "Operation not permitted", "HTTP 404", "http_failed", "database or disk", "실패"};

struct Variant {
  std::string what;
  Json args;
  bool names_nothing = false;  // an unknown id: NOT_FOUND is the answer, VALIDATION is taken too
};

inline bool is_id_key(std::string_view key) {
  return key.ends_with("Id") || key.ends_with("_id") || key == "id" || key.ends_with("Ids") || key.ends_with("_ids") ||
         key == "ids";
}

// A value of the declared type that is well formed and names nothing this instance holds; a record holds its
// required keys.
inline Json plausible(const Param& param) {
  switch (param.type) {
    case ArgType::string:
    case ArgType::path:
    case ArgType::line: return is_id_key(param.key) ? Json("no-such-id-7f3a") : Json("x");
    case ArgType::integer:
    case ArgType::unsigned_integer:
    case ArgType::number: return 1;
    case ArgType::boolean: return false;
    case ArgType::array: return Json::array();
    case ArgType::object: {
      Json record = Json::object();
      for (const auto& key : param.record())
        if (!key.optional) record[std::string(key.key)] = plausible(key);
      return record;
    }
    case ArgType::any: return nullptr;
  }
  return nullptr;
}

inline Json wrong_type(const Param& param) {
  switch (param.type) {
    case ArgType::string:
    case ArgType::path:
    case ArgType::line: return 17;
    case ArgType::any: return nullptr;
    default: return "seventeen";
  }
}

// Inside a record the hostile value is the one a JSON library trips on: an object where a value belongs.
inline Json nested_hostile(const Param& key) {
  return key.type == ArgType::object ? Json("seventeen") : Json{{"seventeen", {{"deep", Json::array({1})}}}};
}

inline bool is_text(ArgType type) { return type == ArgType::string || type == ArgType::path || type == ArgType::line; }

inline Json base_args(const std::vector<Param>& params) {
  Json base = Json::object();
  for (const auto& p : params)
    if (!p.optional) base[std::string(p.key)] = plausible(p);
  return base;
}

// `{}`, and for every record an empty one and one per declared key holding a hostile value there (for an array of
// records, in its one element).
inline std::vector<Variant> nested_variants(const std::vector<Param>& params) {
  const Json base = base_args(params);
  std::vector<Variant> out{{"{}", Json::object()}};
  for (const auto& p : params) {
    if (p.key_count == 0) continue;
    const std::string key(p.key);
    Param element = p;
    element.type = ArgType::object;
    const Json record = plausible(element);
    Json empty = base;
    empty[key] = p.type == ArgType::array ? Json::array({Json::object()}) : Json::object();
    out.push_back({key + " empty", empty});
    for (const auto& inner : p.record()) {
      Json hostile = record;
      hostile[std::string(inner.key)] = nested_hostile(inner);
      Json args = base;
      args[key] = p.type == ArgType::array ? Json::array({hostile}) : hostile;
      out.push_back({key + "." + std::string(inner.key) + " hostile", args});
    }
  }
  return out;
}

// The nested variants, and each argument of another type, holding a NUL, a megabyte long, or naming nothing.
inline std::vector<Variant> all_variants(const std::vector<Param>& params) {
  const Json base = base_args(params);
  auto out = nested_variants(params);
  for (const auto& p : params) {
    const std::string key(p.key);
    auto with = [&](Json value) {
      Json args = base;
      args[key] = std::move(value);
      return args;
    };
    if (p.type != ArgType::any) out.push_back({key + " of another type", with(wrong_type(p))});
    if (is_text(p.type)) {
      out.push_back({key + " with a NUL", with(std::string("a\0b", 3))});
      out.push_back({key + " of a megabyte", with(std::string(1 << 20, 'm'))});
      if (is_id_key(key)) out.push_back({key + " naming nothing", with("no-such-id-7f3a"), true});
    }
  }
  return out;
}

// Each id a call names (an argument, a key of a record, or the one element of a list of ids) as the empty text, a
// blank one, a number, an object and an id of nothing this instance holds.
inline std::vector<Variant> id_variants(const std::vector<Param>& params) {
  const Json base = base_args(params);
  std::vector<Variant> out;
  auto names_an_id = [](const Param& p) {
    return is_id_key(p.key) && (is_text(p.type) || p.type == ArgType::any ||
                                (p.type == ArgType::array && (is_text(p.element) || p.element == ArgType::any)));
  };
  // `place` puts a value where the id goes and answers the call's arguments.
  auto add = [&](const std::string& where, const Param& id, const std::function<Json(Json)>& place) {
    auto value = [&](Json v) { return id.type == ArgType::array ? place(Json::array({std::move(v)})) : place(std::move(v)); };
    out.push_back({where + " empty", value(""), true});
    out.push_back({where + " blank", value(" "), true});
    out.push_back({where + " a number", value(17)});
    out.push_back({where + " an object", value(Json{{"id", "no-such-id-7f3a"}})});
    // An id of nothing may have to be asked of a server that cannot be reached: only the empty and the blank one
    // are refused before anything is asked.
    out.push_back({where + " naming nothing", value("no-such-id-7f3a")});
  };
  for (const auto& p : params) {
    const std::string key(p.key);
    if (names_an_id(p))
      add(key, p, [&](Json v) {
        Json args = base;
        args[key] = std::move(v);
        return args;
      });
    if (p.key_count == 0) continue;
    Param element = p;
    element.type = ArgType::object;
    const Json record = plausible(element);
    for (const auto& inner : p.record()) {
      if (!names_an_id(inner)) continue;
      const std::string inner_key(inner.key);
      add(key + "." + inner_key, inner, [&](Json v) {
        Json held = record;
        held[inner_key] = std::move(v);
        Json args = base;
        args[key] = p.type == ArgType::array ? Json::array({held}) : held;
        return args;
      });
    }
  }
  return out;
}

// A request path with an empty or blank segment where an id belongs ("/contact/", "/contact/%20/restore"): an id
// that named nothing was sent as the collection's address or as a name no page gave.
inline bool names_a_blank_segment(std::string_view path) {
  for (std::size_t at = 1; at <= path.size();) {
    const auto end = std::min(path.find('/', at), path.size());
    std::string_view segment = path.substr(at, end - at);
    while (segment.starts_with("%20") || segment.starts_with("%09") || segment.starts_with('+') ||
           segment.starts_with(' '))
      segment.remove_prefix(segment.front() == '%' ? 3 : 1);
    if (segment.empty()) return true;
    at = end + 1;
  }
  return false;
}

// What is wrong with the answer, or nothing.
inline std::optional<std::string> fault_of(const platform::ipc::Answer& answer, const Variant& variant) {
  // A result may be the caller's own text (a greeting says the name it was given); an error only quotes it.
  if (answer.ok) return std::nullopt;
  const std::string text = answer.value.dump();
  for (const char* foreign : kForeignTexts)
    if (text.find(foreign) != std::string::npos) return std::string("holds a foreign text \"") + foreign + "\"";
  if (text.find(std::string(512, 'm')) != std::string::npos) return "echoes the megabyte";
  if (answer.value.is_string()) return std::nullopt;  // the argument check's text error
  if (!answer.value.is_object()) return "an error that is neither text nor an error object";
  const std::string code = answer.value.value("code", "");
  const std::string message = answer.value.value("message", "");
  if (code == "INTERNAL" || code == "DATABASE") return "answered as the program's fault (" + code + ")";
  if (!message.starts_with("error.") || message.find(' ') != std::string::npos) return "a message that is no key";
  if (auto detail = answer.value.find("detail"); detail != answer.value.end() && detail->dump().size() > 512)
    return "a detail of " + std::to_string(detail->dump().size()) + " bytes";
  if (variant.names_nothing && code != "NOT_FOUND" && code != "VALIDATION") return "an unknown id answered " + code;
  return std::nullopt;
}

// Calls every command of the table but those left out with the variants made of its parameters, on one
// connection, and reports each fault.
inline void sweep_commands(const Sandbox& sandbox, const std::set<std::string, std::less<>>& left_out,
                           const std::function<std::vector<Variant>(const std::vector<Param>&)>& variants_of) {
  commands::Registry registry;
  commands::register_all_commands(registry);
  auto connect = [&] {
    auto client = platform::ipc::IpcClient::connect(sandbox.socket());
    if (client) client->set_receive_limit(30s);
    return client;
  };
  auto client = connect();
  ASSERT_TRUE(client.has_value());
  struct Fault {
    std::string command, variant, answer;
  };
  std::vector<Fault> faults;
  int id = 0, calls = 0;
  for (const auto& spec : commands::command_table()) {
    if (left_out.contains(spec.name)) continue;
    const auto* entry = registry.find(spec.name);
    ASSERT_NE(entry, nullptr) << spec.name << " has no body";
    for (const auto& variant : variants_of(entry->params)) {
      ++calls;
      ASSERT_TRUE(client->send(platform::ipc::call_frame(++id, std::string(spec.name), variant.args)).has_value());
      const auto started = std::chrono::steady_clock::now();
      auto line = client->read_line();
      if (!line) {
        // The late answer would come on this connection: the next call takes a new one.
        faults.push_back({std::string(spec.name), variant.what + ": no answer within 30 s", line.error()});
        client = connect();
        ASSERT_TRUE(client.has_value());
        continue;
      }
      auto answer = platform::ipc::parse_answer(*line);
      ASSERT_TRUE(answer.has_value()) << line->substr(0, 300);
      ASSERT_EQ(answer->id, id) << spec.name << " / " << variant.what;
      const auto took = std::chrono::steady_clock::now() - started;
      auto fault = fault_of(*answer, variant);
      if (!fault && took > 10s)
        fault = "took " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(took).count()) + " s";
      if (fault)
        faults.push_back({std::string(spec.name), variant.what + ": " + *fault, answer->value.dump().substr(0, 240)});
    }
  }
  for (const auto& f : faults) ADD_FAILURE() << f.command << " / " << f.variant << "\n    " << f.answer;
  std::printf("%d calls over %zu commands, %zu faults\n", calls, commands::command_table().size(), faults.size());
}

}  // namespace brimlet::testing::sweep
