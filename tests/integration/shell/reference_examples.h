#pragma once
// The examples of docs/commands.md as a user reads them: the call under each command's heading, the answer the
// page states after it, and the shape of the command's answer that src/commands/reference/notes.json states.
#include <nlohmann/json.hpp>

#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "answer_shape.h"
#include "support/app_sandbox.h"

namespace brimlet::testing {

struct ReferenceExample {
  std::string command;
  nlohmann::json args;
  std::optional<std::string> stated;  // "ok", or the kind and key the page states ("NOT_FOUND error.x.y")
  bool ends_instance = false;
  std::optional<nlohmann::json> shape;  // of the answer, when it succeeds
};

inline std::vector<ReferenceExample> reference_examples(const std::string& page, const AnswerShapes& shapes) {
  static const std::regex kCall(R"(^    build/brimlet call (\w+)(?: '(.*)')?$)");
  static const std::regex kStated(R"(^On a fresh instance: (?:succeeds|`([^`]+)`(?: \(`([^`]+)`\))?|(ends))?)");
  std::vector<ReferenceExample> out;
  std::istringstream lines(page);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, kCall)) {
      out.push_back({match[1], match[2].matched ? nlohmann::json::parse(match[2].str()) : nlohmann::json::object()});
      out.back().shape = shapes.of(out.back().command);
    } else if (!out.empty() && std::regex_search(line, match, kStated)) {
      if (match[3].matched)
        out.back().ends_instance = true;
      else if (!match[1].matched)
        out.back().stated = "ok";
      else
        out.back().stated = match[1].str() + (match[2].matched ? " " + match[2].str() : "");
    }
  }
  return out;
}

inline std::string reference_page() { return read_file(BRIMLET_COMMAND_REFERENCE); }
inline AnswerShapes reference_shapes() { return AnswerShapes::read(BRIMLET_COMMAND_NOTES); }

}  // namespace brimlet::testing
