/*
 * Classifies scope and key names by plain string tests: a list of synced scopes, two fixed local
 * ones, and the prefixes ui: and account: with a checked suffix. A key is synced when its scope
 * is, unless it is the one device-only exception.
 */
#include "settings/scope.h"

#include <array>

namespace brimlet::settings {
namespace {

constexpr std::array<std::string_view, 7> kSynced = {"account", "ai", "calendar", "email", "general", "todo", "meta"};

bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return ascii_lower(c) || (c >= 'A' && c <= 'Z'); }

bool valid_view_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!ascii_lower(c) && c != '_') return false;
  return true;
}

bool valid_account_id(std::string_view id) {
  if (id.empty()) return false;
  bool all_digits = true;
  for (char c : id) {
    if (!ascii_letter(c) && !ascii_digit(c) && c != '-') return false;
    all_digits &= ascii_digit(c);
  }
  // A numeric id never starts with 0, so "0" and "007" are not ids while "0a1" is.
  return !(all_digits && id.front() == '0');
}

}  // namespace

bool is_synced(std::string_view scope) {
  for (auto s : kSynced)
    if (s == scope) return true;
  return false;
}

bool is_valid_scope(std::string_view scope) {
  if (is_synced(scope) || scope == "app" || scope == "device") return true;
  if (scope.starts_with("ui:")) return valid_view_name(scope.substr(3));
  // "account:12" is valid but not synced, unlike plain "account", because is_synced() compares
  // whole names.
  if (scope.starts_with("account:")) return valid_account_id(scope.substr(8));
  return false;
}

bool is_local_only(std::string_view scope, std::string_view key) { return scope == "general" && key == "locale"; }

bool is_synced_key(std::string_view scope, std::string_view key) { return is_synced(scope) && !is_local_only(scope, key); }

}  // namespace brimlet::settings
