#pragma once
// The comparison key of a subject for threading: list tags, reply and forward prefixes and white space removed,
// then lower-cased with the full Unicode mapping. Never shown to the user.
#include <optional>
#include <string>

namespace brimlet::mail::thread_subject {

enum class Pattern {
  bracket,       // a bracket group without inner brackets, or an unbalanced bracket with its side of the text
  relike_token,  // leading blanks and the first word, when it ends in a colon ("Re:", "AW:", "10:")
  whitespace,    // runs of space, tab, CR, LF, and every no-break space
};

std::string normalize_thread_subject(const std::optional<std::string>& subject);

// Deletes the leftmost match of the pattern from the UTF-8 text; true when something was deleted.
bool replace_one(std::string& text, Pattern pattern);

}  // namespace brimlet::mail::thread_subject
