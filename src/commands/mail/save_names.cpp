/*
 * Turns a proposed file name into one that can be saved: it shortens names past the NFD byte
 * limit, counts up a " (n)" suffix, and finds or claims an unused name in a folder. Measuring and
 * cutting share one walk over code points, so they agree on what a character costs.
 * dialog_extension decides where the stem ends for both shortening and counting. The two functions
 * that touch the disk loop over next_duplicate_file_name and give up when it hands back the same
 * name, which happens once the counter is at its maximum.
 */
#include "commands/mail/save_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "fmt/format.h"

namespace brimlet::commands::mail {
namespace fs = std::filesystem;
namespace {

// The NFD length of one code point in UTF-8 bytes.
std::size_t nfd_len_of(UChar32 cp) {
  // Decomposition can lengthen a character: é (U+00E9) takes 2 bytes in UTF-8 but 3 here, e plus a
  // 2-byte accent. If ICU reports an error, the undecomposed length stands in.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString text(cp);
  if (U_FAILURE(status) || !nfd) return static_cast<std::size_t>(U8_LENGTH(cp));
  icu::UnicodeString out = nfd->normalize(text, status);
  if (U_FAILURE(status)) return static_cast<std::size_t>(U8_LENGTH(cp));
  std::string bytes;
  out.toUTF8String(bytes);
  return bytes.size();
}

// Walks the characters; `fn(start, length, cp)` returns false to stop. Invalid bytes count as U+FFFD.
template <typename Fn>
void each_char(std::string_view text, Fn fn) {
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 cp = 0;
    U8_NEXT(s, i, n, cp);
    // U8_NEXT yields a negative value for ill-formed bytes but still advances `i`, so the walk
    // ends and `start` and `length` keep describing the source bytes.
    if (cp < 0) cp = 0xFFFD;
    if (!fn(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start), cp)) return;
  }
}

}  // namespace

std::optional<std::string> dialog_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // ".profile" and "name." have no extension; "a.tar.gz" has "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string next_duplicate_file_name(std::string_view name) {
  const auto ext = dialog_extension(name);
  std::string_view base = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
  std::string_view new_base = base;
  std::uint32_t n = 1;
  const auto open = base.rfind(" (");
  if (open != std::string_view::npos && open > 0 && base.ends_with(')') && base.size() > open + 3) {
    std::string_view digits = base.substr(open + 2, base.size() - open - 3);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole bracket must be a number that fits 32 bits: "a (7).txt" becomes "a (8).txt", while
    // "a (7b).txt" keeps its bracket and becomes "a (7b) (1).txt".
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
      new_base = base.substr(0, open);
      n = value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
    }
  }
  return ext ? fmt::format("{} ({}).{}", new_base, n, *ext) : fmt::format("{} ({})", new_base, n);
}

std::size_t nfd_len(std::string_view text) {
  std::size_t total = 0;
  each_char(text, [&](std::size_t, std::size_t, UChar32 cp) {
    total += nfd_len_of(cp);
    return true;
  });
  return total;
}

std::string take_chars_within(std::string_view text, std::size_t budget) {
  std::size_t used = 0, end = 0;
  each_char(text, [&](std::size_t start, std::size_t length, UChar32 cp) {
    const std::size_t cost = nfd_len_of(cp);
    // `used` counts NFD bytes while `end` counts source bytes, so the cut falls between whole
    // characters: "éé" with a budget of 4 yields one é.
    if (used + cost > budget) return false;
    used += cost;
    end = start + length;
    return true;
  });
  return std::string(text.substr(0, end));
}

std::string fit_default_file_name(std::string_view name) {
  if (nfd_len(name) <= kDefaultNameNfdLimit) return std::string(name);
  const auto ext = dialog_extension(name);
  std::string_view stem = name;
  std::size_t budget = kDefaultNameNfdLimit;
  if (ext) {
    stem = name.substr(0, name.size() - ext->size() - 1);
    // The added 1 is the dot: ".pdf" costs 4 and leaves 243 for the stem. An extension longer than
    // the limit leaves 0, which leads to the fallback below.
    const std::size_t ext_len = nfd_len(*ext) + 1;
    budget = ext_len > kDefaultNameNfdLimit ? 0 : kDefaultNameNfdLimit - ext_len;
  }
  std::string cut = take_chars_within(stem, budget);
  // Trailing blanks and dots would sit right before the extension.
  for (;;) {
    if (cut.empty()) break;
    if (cut.back() == '.') {
      cut.pop_back();
      continue;
    }
    int32_t i = static_cast<int32_t>(cut.size());
    UChar32 cp = 0;
    U8_PREV(reinterpret_cast<const uint8_t*>(cut.data()), 0, i, cp);
    if (cp >= 0 && u_isUWhiteSpace(cp)) {
      cut.resize(static_cast<std::size_t>(i));
      continue;
    }
    break;
  }
  // No stem is left, so the name is cut as a whole and its extension may be lost.
  if (cut.empty()) return take_chars_within(name, kDefaultNameNfdLimit);
  return ext ? fmt::format("{}.{}", cut, *ext) : cut;
}

fs::path avoid_existing_path(const fs::path& path) {
  if (!path.has_filename() || !path.has_parent_path()) return path;
  std::string name = path.filename().string();
  for (;;) {
    struct stat st {};
    // lstat does not follow links, so a dangling symlink also counts as a taken name.
    if (::lstat((path.parent_path() / name).c_str(), &st) != 0) break;
    std::string next = next_duplicate_file_name(name);
    if (next == name) break;
    name = std::move(next);
  }
  return path.parent_path() / name;
}

std::expected<ReservedFile, std::string> create_new_free_file(const fs::path& path, mode_t mode) {
  if (!path.has_filename() || !path.has_parent_path()) return std::unexpected(std::string("no file name to save to"));
  std::string name = path.filename().string();
  for (;;) {
    const fs::path candidate = path.parent_path() / name;
    // O_EXCL makes the existence test and the creation one step. Only EEXIST moves on to the next
    // name; other errors would not be cured by renaming and end the loop.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return ReservedFile{candidate, fd};
    if (errno != EEXIST) return std::unexpected(std::generic_category().message(errno));
    std::string next = next_duplicate_file_name(name);
    if (next == name) return std::unexpected(std::generic_category().message(EEXIST));
    name = std::move(next);
  }
}

}  // namespace brimlet::commands::mail
