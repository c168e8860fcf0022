#pragma once
// The fake People server's persons by the local contact id their create carried: how a test tells that a contact
// reached the server once, and which person it became.
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace brimlet::testing {

// Local id -> the resource names of the persons carrying it, from the fake's "GET /__fake/people" state.
inline std::map<std::string, std::vector<std::string>> persons_by_tag(const nlohmann::json& state) {
  std::map<std::string, std::vector<std::string>> tagged;
  for (const auto& p : state.value("persons", nlohmann::json::array())) {
    for (const auto& d : p.value("clientData", nlohmann::json::array())) {
      if (d.value("key", "") == "brimlet.localId") tagged[d.value("value", "")].push_back(p.value("resourceName", ""));
    }
  }
  return tagged;
}

}  // namespace brimlet::testing
