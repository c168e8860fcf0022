/*
 * Ranks the FN lines of a card so that one can be picked as the contact's name. name_rank turns a
 * line's parameter text into a NameRank, and outranks compares two of these: untagged before
 * tagged, then the lower PREF.
 */
#include "contacts/vcard/card_name.h"

#include <algorithm>
#include <string>

#include "contacts/vcard/vcard.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::vcard {
namespace {

namespace tu = mime_parser::mail;

// A PREF value: 1 to 100 in plain digits, else none.
int pref_of(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  // The limit of three digits also keeps n small. "007" gives 7, while "0" and "101" give 101, the
  // same as no PREF.
  if (value.empty() || value.size() > 3) return 101;
  int n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 101;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 100 ? n : 101;
}

}  // namespace

bool is_name_form_parameter(std::string_view param_name) {
  const std::string name = tu::ascii_upper(param_name);
  return name == "LANGUAGE" || name == "ALTID";
}

NameRank name_rank(std::string_view params) {
  NameRank rank;
  for (const auto param : split_params(params)) {
    const auto equals = param.find('=');
    const auto name = tu::trim_ws(param.substr(0, equals));
    if (is_name_form_parameter(name)) rank.tagged = true;
    if (equals != std::string_view::npos && tu::ascii_upper(name) == "PREF") {
      rank.pref = std::min(rank.pref, pref_of(tu::trim_ws(param.substr(equals + 1))));
    }
  }
  return rank;
}

bool outranks(const NameRank& a, const NameRank& b) {
  if (a.tagged != b.tagged) return !a.tagged;
  // Strict, so on equal ranks the earlier line keeps the name.
  return a.pref < b.pref;
}

}  // namespace brimlet::contacts::vcard
