/*
 * Works out the address a user acts under in a folder. Both the account's and the owner's address
 * are normalised first, so the choice between them and the organisation-unit test see lower-case
 * text.
 */
#include "calendar/storage/identity.h"

#include "ascii/ascii.h"

namespace brimlet::calendar::storage {
namespace {

bool all_of(std::string_view text, bool (*test)(char)) {
  // An empty run fails, so "ou__34_ab@x" with no digits in its first field is not an organisation
  // unit.
  if (text.empty()) return false;
  for (char c : text)
    if (!test(c)) return false;
  return true;
}

// Needs exactly two underscores between the prefix and the '@'. For "ou_12_34_ab9@x" the local
// part is "12_34_ab9", with underscores at 2 and 5, giving the fields "12", "34" and "ab9".
bool organisation_unit(std::string_view owner) {
  if (owner.size() < 3 || !owner.starts_with("ou_")) return false;
  const std::string_view rest = owner.substr(3);
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = rest.substr(0, at);
  const auto first = local.find('_');
  if (first == std::string_view::npos) return false;
  const auto second = local.find('_', first + 1);
  if (second == std::string_view::npos || local.find('_', second + 1) != std::string_view::npos) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return all_of(local.substr(0, first), digit) && all_of(local.substr(first + 1, second - first - 1), digit) &&
         all_of(local.substr(second + 1), alnum);
}

}  // namespace

std::string normalize_identity_email(std::string_view text) {
  text = ascii::trim(text);
  // The prefix is seven characters long; the second trim handles "mailto: a@b".
  if (ascii::istarts_with(text, "mailto:")) text = ascii::trim(text.substr(7));
  return ascii::lower(text);
}

CalendarIdentity resolve_calendar_identity(bool is_shared, const std::optional<std::string>& owner_email,
                                           std::string_view account_email) {
  CalendarIdentity out;
  out.account_email = normalize_identity_email(account_email);
  const std::string owner = owner_email ? normalize_identity_email(*owner_email) : std::string();
  // A missing owner and one that is blank after trimming both fall back to the account's address.
  out.identity_email = (!is_shared || owner.empty() || organisation_unit(owner)) ? out.account_email : owner;
  return out;
}

}  // namespace brimlet::calendar::storage
