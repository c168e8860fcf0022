/*
 * Writes and reads the pieces of desktop entry files. An Exec value has two layers of escaping,
 * the quoting of arguments and the escapes of the string type: exec_argument applies them in that
 * order, and parse_exec undoes them in reverse. read_main_group takes the keys of one group out of
 * a file's text without unescaping the values, and write_atomically puts a finished text on disk.
 */
#include "platform/desktop_entry.h"

#include "user_files/user_file.h"

namespace brimlet::platform::desktop_entry {
namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters that must be escaped inside the quotes.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

bool has_control(std::string_view text) {
  // Read as unsigned, so the bytes of UTF-8 text, 0x80 and up, are not mistaken for negative
  // values below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string trim_entry_text(std::string_view text) {
  auto b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  // The carriage return goes too, so lines ending in CRLF read like those ending in LF.
  auto e = text.find_last_not_of(" \t\r");
  return std::string(text.substr(b, e - b + 1));
}

// The string type's escapes (\s \n \t \r \\) undone.
std::optional<std::string> unescape_string(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out.push_back(value[i]);
      continue;
    }
    // A backslash at the very end escapes nothing and makes the value invalid.
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> exec_argument(std::string_view argument) {
  if (argument.empty() || has_control(argument)) return std::nullopt;
  std::string quoted;
  const bool needs_quotes = argument.find_first_of(kReserved) != std::string_view::npos;
  if (needs_quotes) quoted.push_back('"');
  for (char c : argument) {
    if (needs_quotes && kEscapedInQuotes.find(c) != std::string_view::npos) quoted.push_back('\\');
    // A single percent sign would start a field code, so it is doubled whether or not the argument
    // is quoted.
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  if (needs_quotes) quoted.push_back('"');
  // The key's value is of the string type, whose own escape character is the backslash.
  std::string value;
  // Doubles the backslashes of the first pass as well: a$b is quoted as "a\$b" and stored as
  // "a\\$b", and one backslash in the argument ends up as four.
  for (char c : quoted) {
    if (c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return value;
}

std::optional<std::string> exec_line(const std::vector<std::string>& arguments) {
  std::string line;
  for (const auto& argument : arguments) {
    auto quoted = exec_argument(argument);
    // One argument that cannot be written fails the whole line, as leaving it out would change the
    // command.
    if (!quoted) return std::nullopt;
    if (!line.empty()) line.push_back(' ');
    line += *quoted;
  }
  if (line.empty()) return std::nullopt;
  return line;
}

std::optional<std::vector<std::string>> parse_exec(std::string_view value) {
  auto text = unescape_string(value);
  if (!text) return std::nullopt;
  std::vector<std::string> arguments;
  std::string current;
  // Kept apart from current being empty, so that a quoted empty argument "" still counts as one.
  bool in_argument = false;
  for (std::size_t i = 0; i < text->size(); ++i) {
    char c = (*text)[i];
    if (c == ' ' || c == '\t') {
      if (in_argument) arguments.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next argument.
      current.clear();
      in_argument = false;
      continue;
    }
    in_argument = true;
    // Quotes may open in the middle of an argument, and the text on both sides joins up: a"b c"d
    // is the single argument ab cd.
    if (c == '"') {
      for (++i;; ++i) {
        if (i >= text->size()) return std::nullopt;  // an open quote
        char q = (*text)[i];
        if (q == '"') break;
        if (q == '\\') {
          // Inside quotes a backslash may stand only before one of the four characters that
          // exec_argument escapes.
          if (i + 1 >= text->size() || kEscapedInQuotes.find((*text)[i + 1]) == std::string_view::npos)
            return std::nullopt;
          q = (*text)[++i];
        } else if (q == '`' || q == '$') {
          return std::nullopt;
        }
        if (q == '%') {
          if (i + 1 >= text->size() || (*text)[i + 1] != '%') return std::nullopt;
          ++i;
        }
        current.push_back(q);
      }
      continue;
    }
    if (c == '%') {
      // "%%" is a percent sign; any other field code stands for nothing we wrote.
      if (i + 1 < text->size() && (*text)[i + 1] == '%') {
        current.push_back('%');
        ++i;
        continue;
      }
      return std::nullopt;
    }
    // Spaces, tabs, quotes and percent signs were dealt with above; the remaining reserved
    // characters are valid only inside quotes.
    if (kReserved.find(c) != std::string_view::npos) return std::nullopt;
    current.push_back(c);
  }
  if (in_argument) arguments.push_back(std::move(current));
  return arguments;
}

std::map<std::string, std::string> read_main_group(std::string_view text) {
  std::map<std::string, std::string> keys;
  bool in_main = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string line = trim_entry_text(text.substr(0, end));
    // Moves on before the line is examined, so each continue below already points at the next
    // line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Another group header, such as "[Desktop Action new]", switches collecting off again, which
      // keeps its Exec or Name out of the result.
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    // Splits at the first '=', so "Exec=app --x=1" keeps "app --x=1" as its value.
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = trim_entry_text(line.substr(0, equals));
    // The first occurrence of a key wins; later ones are ignored.
    if (!keys.contains(key)) keys.emplace(key, trim_entry_text(line.substr(equals + 1)));
  }
  return keys;
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  // An existing folder is no error here; only a failure to create or inspect one sets ec.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(path.parent_path().string() + ": " + ec.message());
  // The file's own name in the desktop's folders: a link there (a dotfile kept elsewhere) is replaced as before,
  // never written through.
  auto written = user_files::write_user_file(path, text, 0644, user_files::AtLink::replace);
  if (!written) return std::unexpected(path.string() + ": " + written.error().text);
  return {};
}

}  // namespace brimlet::platform::desktop_entry
