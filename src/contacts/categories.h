#pragma once
// A contact's categories as one stored text: each name trimmed, sorted by bytes, unique, escaped ("\" doubled,
// "," and line feed escaped) and joined by ","; an empty list is no text at all.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::contacts::categories {

std::string escape_category(std::string_view name);
std::optional<std::string> join_categories(const std::vector<std::string>& names);
std::vector<std::string> split_categories(const std::optional<std::string>& text);
void push_trimmed(std::vector<std::string>& out, std::string_view name);
bool contains_category(const std::optional<std::string>& text, std::string_view category);

}  // namespace brimlet::contacts::categories
