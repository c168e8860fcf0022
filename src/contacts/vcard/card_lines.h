#pragma once
// The content lines of a card's text, each with the text as it was written (its folds and line break included)
// and its logical text: folded continuations joined, and the soft line breaks of quoted-printable values too.
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::contacts::vcard {

struct ContentLine {
  std::string_view raw;
  std::string text;
};

std::vector<ContentLine> content_lines(std::string_view text);

// Whether `text` is one whole card: its first line BEGIN:VCARD, closed by an END:VCARD, each END naming the
// component it closes, nothing after. Folds, the case of names and the line breaks are as a server may send them.
bool closed_card(std::string_view text);

}  // namespace brimlet::contacts::vcard
