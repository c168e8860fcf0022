#include "mail/imap_client/command.h"

#include <fmt/core.h>

namespace brimlet::mail::imap_client {

namespace {

// atom-specials of the grammar: "(" ")" "{" SP CTL list-wildcards quoted-specials resp-specials.
bool is_atom_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::optional<ArgumentForm> argument_form(std::string_view value) {
  bool atom = !value.empty();
  bool quotable = true;
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    if (!is_atom_char(c)) atom = false;
    // A quoted string carries 7-bit text without controls; anything else needs a literal.
    if (c < 0x20 || c >= 0x7f) quotable = false;
  }
  if (atom) return ArgumentForm::atom;
  if (quotable) return ArgumentForm::quoted;
  return ArgumentForm::literal;
}

std::string quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string uid_set(std::span<const std::uint32_t> uids) {
  std::string out;
  for (std::uint32_t uid : uids) {
    if (!out.empty()) out.push_back(',');
    out += fmt::format("{}", uid);
  }
  return out;
}

CommandLine::CommandLine(std::string_view verb) { pieces_.push_back({Piece::Kind::raw, std::string(verb)}); }

CommandLine& CommandLine::raw(std::string_view token) {
  pieces_.push_back({Piece::Kind::raw, std::string(token)});
  return *this;
}

void CommandLine::add_value(std::string_view value) {
  if (error_) return;
  const auto form = argument_form(value);
  if (!form) {
    error_ = "invalid argument: CR, LF or NUL in an argument";
    return;
  }
  switch (*form) {
    case ArgumentForm::atom:
      pieces_.push_back({Piece::Kind::atom, std::string(value)});
      break;
    case ArgumentForm::quoted:
      pieces_.push_back({Piece::Kind::quoted, std::string(value)});
      break;
    case ArgumentForm::literal:
      pieces_.push_back({Piece::Kind::literal, std::string(value)});
      break;
  }
}

CommandLine& CommandLine::astring(std::string_view value) {
  add_value(value);
  return *this;
}

CommandLine& CommandLine::search_value(std::string_view value) {
  if (error_) return *this;
  const auto form = argument_form(value);
  if (!form) {
    error_ = "invalid argument: CR, LF or NUL in an argument";
    return *this;
  }
  const auto kind = *form == ArgumentForm::literal ? Piece::Kind::literal : Piece::Kind::quoted;
  pieces_.push_back({kind, std::string(value)});
  return *this;
}

CommandLine& CommandLine::mailbox(std::string_view name) {
  add_value(name);
  return *this;
}

CommandLine& CommandLine::uids(std::span<const std::uint32_t> values) {
  if (error_) return *this;
  if (values.empty()) {
    error_ = "invalid argument: empty UID set";
    return *this;
  }
  for (std::uint32_t uid : values) {
    if (uid == 0) {
      error_ = "invalid argument: UID 0";
      return *this;
    }
  }
  pieces_.push_back({Piece::Kind::raw, uid_set(values)});
  return *this;
}

CommandLine& CommandLine::literal(std::string_view bytes) {
  if (error_) return *this;
  if (bytes.find('\0') != std::string_view::npos) {
    error_ = "invalid argument: NUL in a literal";
    return *this;
  }
  pieces_.push_back({Piece::Kind::literal, std::string(bytes)});
  return *this;
}

CommandLine& CommandLine::secret() {
  secret_ = true;
  return *this;
}

std::vector<CommandLine::Chunk> CommandLine::chunks(std::string_view tag) const {
  std::vector<Chunk> out;
  std::string line(tag);
  for (const auto& piece : pieces_) {
    line.push_back(' ');
    switch (piece.kind) {
      case Piece::Kind::raw:
      case Piece::Kind::atom:
        line += piece.text;
        break;
      case Piece::Kind::quoted:
        line += quote(piece.text);
        break;
      case Piece::Kind::literal:
        line += fmt::format("{{{}}}\r\n", piece.text.size());
        out.push_back({std::move(line), piece.text});
        line.clear();
        break;
    }
  }
  line += "\r\n";
  out.push_back({std::move(line), {}});
  return out;
}

std::string CommandLine::loggable() const {
  if (secret_) return {};
  std::string out;
  for (const auto& piece : pieces_) {
    if (!out.empty()) out.push_back(' ');
    if (piece.kind == Piece::Kind::raw) {
      out += piece.text;
    } else {
      out += fmt::format("<{} bytes>", piece.text.size());
    }
  }
  return out;
}

}  // namespace brimlet::mail::imap_client
