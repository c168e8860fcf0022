#pragma once
// A parsed message views its input, so each input a test parses is kept alive for the whole run.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "mime_parser/core/builder.h"

namespace brimlet::mime_parser::test_parsing {

inline Message parse(std::string raw) {
  static std::deque<std::string> inputs;
  inputs.push_back(std::move(raw));
  auto m = MessageParser::default_().parse(inputs.back());
  EXPECT_TRUE(m.has_value());
  return m ? std::move(*m) : Message{};
}

}  // namespace brimlet::mime_parser::test_parsing
