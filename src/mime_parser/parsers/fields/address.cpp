/*
 * Reads an address header byte by byte and gives a flat list of addresses, or groups if a colon or
 * semicolon made any. Bytes extend a pending token until a delimiter flushes it into the name,
 * mail or comment pieces, as the current state decides. A comma, a semicolon or the header's end
 * turns those pieces into one address, and a colon or semicolon moves the finished addresses into
 * a group. The pending token has to be flushed before an address is built, or its text would land
 * in the next one.
 */
#include "mime_parser/core/builder.h"
#include "mime_parser/decoders/decoders.h"
#include "mime_parser/parsers/stream.h"
#include "mime_parser/parsers/tokens.h"

namespace brimlet::mime_parser {

namespace {

enum class AState : std::uint8_t { Name, Address, Quote, Comment };

struct AddressParser {
  explicit AddressParser(MessageStream& stream) : s(stream) {}
  MessageStream& s;
  AState state = AState::Name;
  std::vector<AState> stack;
  std::vector<Text> name_tokens, mail_tokens, comment_tokens;
  std::vector<Addr> addresses;
  std::optional<Text> group_name, group_comment;
  std::vector<Group> groups;
  // Stream offsets of the pending token, end exclusive. Spaces outside quotes do not move
  // token_end, so "Ann Lee <" gives the token "Ann Lee" without its last space.
  std::size_t token_start = 0, token_end = 0;
  bool pending = false, is_token_start = true, is_escaped = false, is_token_email = false;
  bool angle_closed = false;  // the current address has its "<...>" part

  void add_token(bool trailing_space) {
    if (!pending) return;
    // Has to come before the push below, or a name after "<a@x>" would join the address just
    // completed.
    if (state == AState::Name) split_if_complete();
    Text token = detail::header_token(s.bytes(token_start, token_end));
    std::vector<Text>* list;
    bool add_space = false;
    switch (state) {
      case AState::Address:
        list = &mail_tokens;
        break;
      case AState::Name:
        if (is_token_email) {
          list = &mail_tokens;
        } else {
          list = &name_tokens;
          add_space = true;
        }
        break;
      case AState::Quote:
        list = &name_tokens;
        break;
      case AState::Comment:
      default:
        list = &comment_tokens;
        add_space = true;
        break;
    }
    if (add_space && !list->empty()) list->emplace_back(" ");
    list->push_back(std::move(token));
    if (trailing_space) list->emplace_back(" ");
    pending = false;
    is_token_email = false;
    is_token_start = true;
    is_escaped = false;
  }

  // A phrase or address after a complete "<...>" address starts the next address: the comma was left out.
  void split_if_complete() {
    if (angle_closed) add_address();
  }

  static std::optional<Text> joined(std::vector<Text>& tokens) {
    while (!tokens.empty() && tokens.back().view() == " ") tokens.pop_back();
    if (tokens.empty()) return std::nullopt;
    return detail::concat_tokens(tokens);
  }

  // Empty pieces add nothing, so ",," makes no entries. Without a mail piece, a name with a
  // comment is read as the address: "root (Admin)" gives address "root" and name "Admin".
  void add_address() {
    auto n = joined(name_tokens);
    auto m = joined(mail_tokens);
    auto c = joined(comment_tokens);
    angle_closed = false;
    Addr a;
    if (m) {
      a.address = std::move(m);
      // A comment names the address only when there is no display name; it never joins the name's words.
      if (n) {
        a.name = std::move(n);
      } else if (c) {
        a.name = std::move(c);
      }
    } else if (n && c) {
      a.name = std::move(c);
      a.address = std::move(n);
    } else if (n) {
      a.name = std::move(n);
    } else if (c) {
      a.name = std::move(c);
    } else {
      return;
    }
    addresses.push_back(std::move(a));
  }

  void add_group() {
    // A named group is kept even when empty: "undisclosed-recipients:;" gives one group with no
    // addresses.
    if (group_name) {
      Group g;
      if (group_comment && !addresses.empty()) {
        g.name = Text::owned(std::string(group_name->view()) + " (" + std::string(group_comment->view()) + ")");
      } else {
        g.name = std::move(group_name);
      }
      g.addresses = std::move(addresses);
      groups.push_back(std::move(g));
    } else if (!addresses.empty()) {
      Group g;
      if (group_comment) g.name = std::move(group_comment);
      g.addresses = std::move(addresses);
      groups.push_back(std::move(g));
    }
    addresses.clear();
    group_name.reset();
    group_comment.reset();
  }

  void add_group_details() {
    if (auto n = joined(name_tokens)) group_name = std::move(n);
    if (auto c = joined(comment_tokens)) group_comment = std::move(c);
    // Text with an '@' before the colon was filed as mail, so it is added to the group name here.
    if (auto m = joined(mail_tokens)) {
      if (group_name) {
        group_name = Text::owned(std::string(group_name->view()) + " " + std::string(m->view()));
      } else {
        group_name = std::move(m);
      }
    }
  }

  HeaderValue finish() {
    add_address();
    // This also closes a group whose semicolon is missing, and puts addresses after the last group
    // into a group of their own.
    if (group_name || !groups.empty()) {
      add_group();
      Address a;
      a.kind = Address::Kind::Group;
      a.groups = std::move(groups);
      return HeaderValue(std::move(a));
    }
    if (!addresses.empty()) {
      Address a;
      a.kind = Address::Kind::List;
      a.list = std::move(addresses);
      return HeaderValue(std::move(a));
    }
    return HeaderValue();
  }
};

}  // namespace

HeaderValue parse_address(MessageStream& s) {
  AddressParser p(s);
  std::uint8_t ch;
  while (s.next(ch)) {
    switch (ch) {
      case '\n':
        p.add_token(false);
        if (s.try_next_is_space()) {
          p.is_token_start = true;
          continue;
        }
        return p.finish();
      case '\\':
        if (p.state != AState::Name && !p.is_escaped) {
          // Flushing first leaves the backslash out of the text. add_token clears is_escaped, so
          // the flag can only be set afterwards.
          p.add_token(false);
          p.is_escaped = true;
          continue;
        }
        break;
      case ',':
        if (p.state == AState::Name) {
          p.add_token(false);
          p.add_address();
          continue;
        }
        break;
      case '<':
        if (p.state == AState::Name) {
          // Text before an angle bracket is a display name even with an '@' in it: "a@x <b@y>"
          // gives name "a@x" and address "b@y".
          p.is_token_email = false;
          p.add_token(false);
          // add_token splits only when a token was pending; this covers "<a@x><b@y>", where none
          // is.
          p.split_if_complete();
          p.stack.push_back(AState::Name);
          p.state = AState::Address;
          continue;
        }
        break;
      case '>':
        if (p.state == AState::Address) {
          p.add_token(false);
          p.state = p.stack.empty() ? AState::Name : p.stack.back();
          if (!p.stack.empty()) p.stack.pop_back();
          // An empty "<>" alone completes no address, so text after it still belongs to the same
          // one.
          p.angle_closed = !p.mail_tokens.empty();
          continue;
        }
        break;
      case '"':
        if (!p.is_escaped) {
          if (p.state == AState::Name) {
            p.add_token(false);
            p.split_if_complete();
            p.stack.push_back(AState::Name);
            p.state = AState::Quote;
            continue;
          }
          if (p.state == AState::Quote) {
            p.add_token(false);
            p.state = p.stack.empty() ? AState::Name : p.stack.back();
            if (!p.stack.empty()) p.stack.pop_back();
            continue;
          }
        }
        break;
      case '@':
        if (p.state == AState::Name) p.is_token_email = true;
        break;
      case '=':
        if (p.is_token_start && !p.is_escaped && s.peek_char('?')) {
          // A failed decode may have read ahead; restore goes back so that the '=' is kept as
          // plain text.
          s.checkpoint();
          if (auto word = decode_rfc2047(s)) {
            // The trailing space parts plain text from the decoded word, while two encoded words
            // in a row are joined without one. Quoted text already carries its own spaces.
            p.add_token(p.state != AState::Quote);
            if (p.state == AState::Name) p.split_if_complete();
            if (p.state == AState::Comment) {
              p.comment_tokens.push_back(Text::owned(std::move(*word)));
            } else {
              p.name_tokens.push_back(Text::owned(std::move(*word)));
            }
            continue;
          }
          s.restore();
        }
        break;
      case ' ':
      case '\t':
        p.is_token_start = true;
        p.is_escaped = false;
        if (p.state == AState::Quote) {
          if (!p.pending) {
            p.pending = true;
            p.token_start = s.offset() - 1;
          }
          p.token_end = s.offset();
        }
        continue;
      case '\r':
        continue;
      case '(':
        if (p.state != AState::Quote && !p.is_escaped) {
          // An inner '(' pushes Comment and stays in the text. In "(a (b) c)" the first ')' pops
          // Comment and is kept too, the second pops Name and closes, leaving "a (b) c".
          p.stack.push_back(p.state);
          if (p.state != AState::Comment) {
            p.add_token(false);
            p.state = AState::Comment;
            continue;
          }
        }
        break;
      case ')':
        if (p.state == AState::Comment && !p.is_escaped) {
          AState back = p.stack.empty() ? AState::Name : p.stack.back();
          if (!p.stack.empty()) p.stack.pop_back();
          if (back != AState::Comment) {
            p.add_token(false);
            p.state = back;
            continue;
          }
        }
        break;
      case ':':
        if (p.state == AState::Name && !p.is_escaped) {
          // The order matters: add_group closes what came before under the old group name, and
          // only then is the new name taken. "a@x, Team: b@y;" gives an unnamed group with a@x,
          // then Team with b@y.
          p.add_group();
          p.add_token(false);
          p.add_group_details();
          continue;
        }
        break;
      case ';':
        if (p.state == AState::Name) {
          p.add_token(false);
          p.add_address();
          p.add_group();
          continue;
        }
        break;
      default:
        break;
    }
    p.is_escaped = false;
    p.is_token_start = false;
    if (!p.pending) {
      p.pending = true;
      p.token_start = s.offset() - 1;
    }
    p.token_end = s.offset();
  }
  // Input that ends without a line break still gives its last address.
  p.add_token(false);
  return p.finish();
}

}  // namespace brimlet::mime_parser
