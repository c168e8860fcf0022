#pragma once
// The one way to put outside text on an IMAP command line. Every astring or mailbox argument goes through
// CommandLine: atoms where the grammar allows them, quoted strings for plain printable ASCII, literals for 8-bit
// text or anything a quoted string cannot carry; CR, LF and NUL are refused outright (they would end or corrupt
// the command). UID sets are built from integers only. A refused argument makes the whole command fail before
// anything is sent.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::mail::imap_client {

// How an astring argument goes on the wire.
enum class ArgumentForm : std::uint8_t { atom, quoted, literal };

// The form `value` needs, or nothing when it holds CR, LF or NUL.
std::optional<ArgumentForm> argument_form(std::string_view value);

// "\"" + value with backslash and double quote escaped + "\"". Callers must have checked the form.
std::string quote(std::string_view value);

// "1,2,5" from the UIDs in the order given (no ranges, no sorting: the caller's order is kept).
std::string uid_set(std::span<const std::uint32_t> uids);

// One command without its tag. Pieces are joined with single spaces. A literal splits the line: the client sends
// up to the literal's announcement "{n}", waits for the server's continuation, then sends the literal's bytes.
class CommandLine {
 public:
  explicit CommandLine(std::string_view verb);  // a fixed keyword such as "SELECT" or "UID FETCH"

  // A fixed protocol token written by our own code ("(CONDSTORE)", "FLAGS", "+FLAGS (\\Seen)"). Never outside text.
  CommandLine& raw(std::string_view token);
  // An astring from anywhere (user names, passwords, search values): atom, quoted or literal as needed.
  CommandLine& astring(std::string_view value);
  // A search value (SUBJECT, FROM, ...): a quoted string for printable ASCII, a literal for anything else, so that
  // 8-bit text reaches the server as the bytes it is (a quoted string cannot carry it).
  CommandLine& search_value(std::string_view value);
  // A mailbox name as listed by the server; "INBOX" in any case stays an atom.
  CommandLine& mailbox(std::string_view name);
  // A UID set from integers; an empty set is refused (IMAP has no empty set).
  CommandLine& uids(std::span<const std::uint32_t> values);
  // Message bytes (APPEND): always a synchronising literal. NUL is refused.
  CommandLine& literal(std::string_view bytes);

  // Marks the line as holding a secret: it is never logged, not even in part.
  CommandLine& secret();

  // The first refused argument, as "invalid argument: " + why. A command with an error must not be sent.
  const std::optional<std::string>& error() const { return error_; }
  bool is_secret() const { return secret_; }

  // The wire form after the tag, split at literals. Each chunk but the last ends with "{n}\r\n"; the server's
  // continuation is awaited after each of those. The last chunk ends with "\r\n".
  struct Chunk {
    std::string text;         // the line text up to and including "{n}\r\n", or the final "...\r\n"
    std::string literal;      // the bytes to send after the continuation (empty for the last chunk)
  };
  std::vector<Chunk> chunks(std::string_view tag) const;

  // The line for logs: the verb and fixed tokens, arguments shown as their length only; "" for a secret line.
  std::string loggable() const;
  // The keyword the line was built with ("SELECT", "UID FETCH").
  std::string_view verb() const { return pieces_.front().text; }

 private:
  struct Piece {
    enum class Kind : std::uint8_t { raw, atom, quoted, literal } kind;
    std::string text;
  };
  void add_value(std::string_view value);
  std::vector<Piece> pieces_;
  std::optional<std::string> error_;
  bool secret_ = false;
};

}  // namespace brimlet::mail::imap_client
