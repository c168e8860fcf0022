#pragma once
// Which of a card's FN lines is the contact's name. A card may hold the name in several languages or forms (FN lines
// with LANGUAGE or ALTID); the name is read from, and an edit writes into, one of them: the first untagged FN, else
// the one with the lowest PREF, else the first. The others stay as another client wrote them.
#include <string_view>

namespace brimlet::contacts::vcard {

struct NameRank {
  bool tagged = false;  // LANGUAGE or ALTID: the name in another language or form
  int pref = 101;       // PREF 1 to 100, none after every value
};

// The rank of an FN line by its parameter text (what stands between "FN;" and the value's colon).
NameRank name_rank(std::string_view params);
// Whether an FN of rank `a` is the name before one of rank `b` that comes earlier in the card.
bool outranks(const NameRank& a, const NameRank& b);
// The FN parameters that tie a value to its language or form; a new name written in place of one never carries
// them.
bool is_name_form_parameter(std::string_view param_name);

}  // namespace brimlet::contacts::vcard
