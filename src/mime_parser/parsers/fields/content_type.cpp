/*
 * Reads a "type/subtype; name=value" header byte by byte into a ContentType with a parameter list.
 * The read loop changes state at delimiters and has end_token store what was read: the type, the
 * subtype or a parameter's value. Plain parameters go straight into the list, while numbered or
 * charset-encoded sections are set aside and leave an empty entry there if the name has none yet.
 * At the header's end the sections are joined and converted first, then encoded words in plain
 * file names are decoded. Without a type the result is empty.
 */
#include <algorithm>
#include <cstdint>

#include "mime_parser/core/builder.h"
#include "mime_parser/decoders/decoders.h"
#include "mime_parser/parsers/stream.h"
#include "mime_parser/parsers/tokens.h"

namespace brimlet::mime_parser {

namespace {

enum class CState : std::uint8_t { Type, SubType, AttributeName, AttributeValue, QuotedValue, Comment };

struct Section {
  std::string name;
  std::uint32_t position;
  bool extended;                       // "name*" or "name*N*": charset-encoded bytes
  std::optional<std::string> charset;  // extended sections only
  std::string bytes;                   // extended: raw bytes; plain: the value text
};

struct ContentTypeParser {
  explicit ContentTypeParser(MessageStream& stream) : s(stream) {}
  MessageStream& s;
  CState state = CState::Type;
  std::vector<CState> stack;
  std::optional<Text> c_type, c_subtype;
  std::vector<std::pair<Text, Text>> params;
  std::vector<Section> sections;
  // Names whose value had a charset-encoded section; decode_names leaves them alone.
  std::vector<std::string> extended_names;

  // The parameter being read.
  std::optional<Text> attr_name;
  std::uint32_t attr_position = 0;
  bool attr_continuation = false;  // a numbered section
  bool attr_extended = false;
  std::vector<Text> values;
  // Set when a quoted value ran over a fold, so that its token still holds the line break.
  bool remove_crlf = false;

  std::size_t token_start = 0, token_end = 0;
  bool pending = false, is_escaped = false, is_token_start = true;

  Text raw_token() { return detail::lossy_text(s.bytes(token_start, token_end)); }

  void reset_attr() {
    attr_name.reset();
    attr_position = 0;
    attr_continuation = false;
    attr_extended = false;
    values.clear();
    remove_crlf = false;
  }

  bool param_exists(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k.view() == name) return true;
    return false;
  }

  // Name token at '=' (or ';'): "name", "name*", "name*N", "name*N*".
  void add_attribute() {
    if (!pending) return;
    std::string_view raw = s.bytes(token_start, token_end);
    pending = false;
    // "filename*1*" gives the base "filename" and the rest "1*"; the last star marks the section
    // as extended and "1" becomes position 1.
    std::size_t star = raw.find('*');
    std::string_view base = star == std::string_view::npos ? raw : raw.substr(0, star);
    attr_name = detail::lower_text(detail::lossy_text(base));
    attr_position = 0;
    attr_continuation = false;
    attr_extended = false;
    if (star == std::string_view::npos) return;
    std::string_view rest = raw.substr(star + 1);
    if (rest.empty()) {
      attr_extended = true;
      return;
    }
    if (rest.back() == '*') {
      attr_extended = true;
      rest.remove_suffix(1);
    }
    attr_continuation = true;
    std::string_view num = rest;
    if (!num.empty() && num[0] == '+') num.remove_prefix(1);
    std::uint64_t v = 0;
    // Ten digits are enough for 32 bits. A longer, empty, non-numeric or too large number counts
    // as position 0, as 4294967296 does.
    bool ok = !num.empty() && num.size() <= 10;
    for (char c : num) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    attr_position = ok && v <= 0xFFFFFFFFULL ? static_cast<std::uint32_t>(v) : 0;
  }

  // Decodes the %XX sequences; none when a '%' is malformed.
  static std::optional<std::string> percent_decode(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] != '%') {
        out.push_back(v[i]);
        continue;
      }
      // Two more bytes must follow the '%': "a%2" fails here, and add_value then keeps the text
      // undecoded.
      if (i + 2 >= v.size()) return std::nullopt;
      int h1 = hex_value(static_cast<unsigned char>(v[i + 1]));
      int h2 = hex_value(static_cast<unsigned char>(v[i + 2]));
      if (h1 < 0 || h2 < 0) return std::nullopt;
      out.push_back(static_cast<char>((h1 << 4) | h2));
      i += 2;
    }
    return out;
  }

  // The value is complete: store it according to the parameter's kind.
  void add_value(Text value) {
    if (!attr_name) {
      reset_attr();
      return;
    }
    std::string name(attr_name->view());
    if (attr_extended) {
      std::string_view v = value.view();
      std::optional<std::string> charset;
      // charset'language'value (quotes with no text before them are ignored)
      std::size_t seg = 0;
      // For "UTF-8'en'%41" under the name "filename", the quote at 5 ends the charset, the one at
      // 8 ends the language, stored as "filename-language", and the value from 9 decodes to "A".
      int phase = 0;
      std::size_t value_start = 0;
      for (std::size_t i = 0; i < v.size() && phase < 2; ++i) {
        if (v[i] != '\'') continue;
        // In "UTF-8''x" the second quote meets seg at 6, so no language is stored and the value
        // starts at 7.
        if (i == seg) {
          seg = i + 1;
          value_start = seg;
          continue;
        }
        if (phase == 0) {
          charset = std::string(v.substr(seg, i - seg));
          phase = 1;
          seg = i + 1;
          value_start = seg;
        } else {
          std::string lang_name = name + "-language";
          if (param_exists(lang_name)) {
            value_start = seg;
          } else {
            params.emplace_back(Text::owned(std::move(lang_name)), Text::owned(std::string(v.substr(seg, i - seg))));
            value_start = i + 1;
          }
          phase = 2;
        }
      }
      std::string_view payload = v.substr(value_start);
      std::string bytes;
      if (auto decoded = percent_decode(payload)) {
        bytes = std::move(*decoded);
      } else {
        bytes = std::string(payload);
      }
      // The empty entry keeps the parameter's place in the list until finish_sections fills it in.
      // Conversion waits until then because the bytes of one character may be split between
      // sections.
      if (!param_exists(name)) params.emplace_back(Text::owned(name), Text(""));
      sections.push_back(Section{name, attr_position, true, std::move(charset), std::move(bytes)});
    } else if (attr_continuation) {
      if (!param_exists(name)) params.emplace_back(Text::owned(name), Text(""));
      sections.push_back(Section{name, attr_position, false, std::nullopt, value.str()});
    } else {
      params.emplace_back(std::move(*attr_name), std::move(value));
    }
    reset_attr();
  }

  // The pending value pieces plus the pending raw token, as one value.
  Text collect_value(bool quoted) {
    if (pending) {
      std::string_view raw = s.bytes(token_start, token_end);
      // An encoded section's bytes are passed on raw, so that percent decoding sees them as sent.
      if (attr_extended) {
        values.push_back(Text::borrowed(raw));
      } else {
        values.push_back(detail::header_token(raw));
      }
      pending = false;
    }
    Text v = values.empty() ? Text("") : detail::concat_tokens(values);
    values.clear();
    // The token of a folded value spans the line break. Only CR and LF are taken out, so "a", a
    // line break and " b" become "a b".
    if (quoted && remove_crlf) {
      std::string t;
      for (char c : v.view())
        if (c != '\r' && c != '\n') t.push_back(c);
      v = Text::owned(std::move(t));
    }
    return v;
  }

  // Ends the pending token in the current state.
  void end_token() {
    switch (state) {
      case CState::Type:
        if (pending) c_type = detail::lower_text(raw_token());
        pending = false;
        break;
      case CState::SubType:
        if (pending) c_subtype = detail::lower_text(raw_token());
        pending = false;
        break;
      case CState::AttributeName:
        pending = false;
        reset_attr();
        break;
      case CState::AttributeValue:
        // An empty unquoted value drops the parameter, whereas the quoted case below stores one:
        // name=; leaves nothing, name="" leaves an empty string.
        if (pending || !values.empty()) add_value(collect_value(false));
        else reset_attr();
        break;
      case CState::QuotedValue:
        add_value(collect_value(true));
        break;
      case CState::Comment:
        break;
    }
  }

  // RFC 2231 sections of one name, in section order, make its value: runs of extended sections are converted
  // from their charset, plain sections are taken as they are. The value replaces a plain parameter of the same
  // name ("filename*" wins over "filename"; the two are never joined).
  void finish_sections() {
    // Brings the sections of one name together in whatever order they came. The sort is stable, so
    // equal positions stay in header order.
    std::stable_sort(sections.begin(), sections.end(), [](const Section& a, const Section& b) {
      if (a.name != b.name) return a.name < b.name;
      return a.position < b.position;
    });
    for (std::size_t i = 0; i < sections.size();) {
      const std::string& name = sections[i].name;
      std::optional<std::string> charset;
      // The first charset found serves the whole value, since later sections need not repeat it.
      for (std::size_t j = i; j < sections.size() && sections[j].name == name; ++j)
        if (!charset && sections[j].charset) charset = sections[j].charset;
      std::string text, run;
      // Bytes are joined before conversion: "%E2%82" in section 0 and "%AC" in section 1 make one
      // euro sign in UTF-8, which neither could give alone.
      auto flush_run = [&]() {
        if (run.empty()) return;
        auto d = charset ? charsets::charset_decoder(*charset) : nullptr;
        text += d ? d(run) : charsets::decode_unmapped_owned(std::move(run), charset, false, false);
        run.clear();
      };
      std::size_t j = i;
      bool any_extended = false;
      for (; j < sections.size() && sections[j].name == name; ++j) {
        if (sections[j].extended) {
          run += sections[j].bytes;
          any_extended = true;
        } else {
          flush_run();
          text += sections[j].bytes;
        }
      }
      flush_run();
      if (any_extended) extended_names.push_back(name);
      set_param(name, std::move(text));
      i = j;
    }
  }

  // Overwrites the first parameter of this name in place and erases later ones, leaving exactly
  // one. The placed flag also makes sure that text is moved from only once.
  void set_param(const std::string& name, std::string text) {
    bool placed = false;
    for (auto it = params.begin(); it != params.end();) {
      if (it->first.view() != name) {
        ++it;
      } else if (!placed) {
        it->second = Text::owned(std::move(text));
        placed = true;
        ++it;
      } else {
        it = params.erase(it);
      }
    }
    if (!placed) params.emplace_back(Text::owned(name), Text::owned(std::move(text)));
  }

  // Senders put encoded words inside quoted file names; readers show them decoded.
  void decode_names() {
    for (auto& [k, v] : params) {
      if (k.view() != "name" && k.view() != "filename") continue;
      // An extended value is already converted from its charset, so "=?" in it is literal text.
      if (std::find(extended_names.begin(), extended_names.end(), k.view()) != extended_names.end()) continue;
      if (auto decoded = decode_words_inside(v.view())) v = Text::owned(std::move(*decoded));
    }
  }

  HeaderValue result() {
    // Sections come first: this step fills extended_names and gives decode_names the joined
    // values.
    if (!sections.empty()) finish_sections();
    decode_names();
    if (!c_type) return HeaderValue();
    ContentType ct;
    ct.main_type = std::move(*c_type);
    // Stays unset when no '/' was read, as in "attachment; filename=a", where "attachment" is the
    // main type.
    ct.subtype = std::move(c_subtype);
    if (!params.empty()) ct.params = std::move(params);
    return HeaderValue(std::move(ct));
  }

  void extend_token() {
    if (!pending) {
      pending = true;
      // The byte has already been read, so it lies at offset() - 1. In the unquoted states spaces
      // do not come here: leading and trailing ones are left out, while the one in "my file.txt"
      // is covered when the next byte moves token_end.
      token_start = s.offset() - 1;
    }
    token_end = s.offset();
  }
};

}  // namespace

HeaderValue parse_content_type(MessageStream& s) {
  ContentTypeParser p(s);
  std::uint8_t ch;
  while (s.next(ch)) {
    // Comments are handled before the main switch, so that ';', '=' or '"' inside them have no
    // effect. Their text is dropped.
    if (p.state == CState::Comment) {
      if (p.is_escaped) {
        p.is_escaped = false;
      } else if (ch == '\\') {
        p.is_escaped = true;
      } else if (ch == '(') {
        p.stack.push_back(CState::Comment);
      } else if (ch == ')') {
        p.state = p.stack.empty() ? CState::AttributeName : p.stack.back();
        if (!p.stack.empty()) p.stack.pop_back();
      } else if (ch == '\n') {
        if (!s.try_next_is_space()) return p.result();
      }
      continue;
    }
    if (p.state == CState::QuotedValue) {
      if (p.is_escaped) {
        p.is_escaped = false;
        p.extend_token();
        continue;
      }
      switch (ch) {
        case '\\':
          if (p.pending) {
            // The text before the backslash is stored and the next byte starts a new token, which
            // leaves the backslash itself out: a\"b within quotes becomes a"b.
            p.values.push_back(detail::header_token(s.bytes(p.token_start, p.token_end)));
            p.pending = false;
          }
          p.is_escaped = true;
          continue;
        case '"':
          p.end_token();
          // What follows the closing quote is read as a name, so the next parameter is found even
          // without a ';', as in a="b" c=d.
          p.state = CState::AttributeName;
          continue;
        case '\n':
          if (s.try_next_is_space()) {
            p.remove_crlf = true;
            p.extend_token();
            continue;
          }
          // The header ended inside the quotes; what was read so far is kept as the value.
          p.end_token();
          return p.result();
        default:
          p.extend_token();
          continue;
      }
    }
    switch (ch) {
      case '\n':
        if (s.try_next_is_space()) {
          if (p.state == CState::AttributeValue && !p.pending && p.values.empty()) {
            p.is_token_start = true;  // "name=" at a line end: the value is on the folded line
            continue;
          }
          // Any other fold acts like ';', so "text/plain" and a "charset=utf-8" on the next line
          // need no semicolon between them.
          p.end_token();
          p.state = CState::AttributeName;
          p.is_token_start = true;
          continue;
        }
        p.end_token();
        return p.result();
      case ' ':
      case '\t':
        p.is_token_start = true;
        continue;
      case '\r':
        continue;
      case '/':
        if (p.state == CState::Type) {
          p.end_token();
          p.state = CState::SubType;
          continue;
        }
        break;
      case ';':
        if (p.is_escaped && p.state == CState::AttributeValue) {
          p.is_escaped = false;
          continue;  // an escaped ';' is dropped
        }
        p.end_token();
        p.state = CState::AttributeName;
        p.is_token_start = true;
        continue;
      case '=':
        if (p.state == CState::AttributeName) {
          p.add_attribute();
          p.state = CState::AttributeValue;
          p.is_token_start = true;
          continue;
        }
        // Extended values are left out because they carry their own encoding. If decoding fails,
        // the stream is restored and the '=' becomes part of the value.
        if (p.state == CState::AttributeValue && p.is_token_start && s.peek_char('?') && !p.attr_extended) {
          s.checkpoint();
          if (auto word = decode_rfc2047(s)) {
            if (p.pending) {
              p.values.push_back(detail::header_token(s.bytes(p.token_start, p.token_end)));
              p.pending = false;
            }
            p.values.push_back(Text::owned(std::move(*word)));
            continue;
          }
          s.restore();
        }
        break;
      case '"':
        if (p.state == CState::AttributeValue && !p.pending && p.values.empty() && !p.is_escaped) {
          p.state = CState::QuotedValue;
          continue;
        }
        break;
      case '(':
        if (p.is_escaped && p.state == CState::AttributeValue) {
          p.is_escaped = false;
          continue;  // an escaped '(' is dropped
        }
        // The pending token ends (a value read so far is stored) and a comment opens.
        p.end_token();
        // After a value, or once the type is set, reading resumes at a name, so words behind the
        // comment cannot overwrite what was stored. A comment ahead of the type resumes at Type.
        p.stack.push_back(p.state == CState::AttributeValue || (p.state == CState::Type && p.c_type)
                              ? CState::AttributeName
                              : p.state);
        p.state = CState::Comment;
        continue;
      case '\\':
        if (p.state == CState::AttributeValue && !p.is_escaped) {
          if (p.pending) {
            p.values.push_back(detail::header_token(s.bytes(p.token_start, p.token_end)));
            p.pending = false;
          }
          // In an unquoted value the backslash is replaced by a space and the byte after it is
          // taken as text, so a\b gives "a b". A ';' or '(' after it is dropped instead.
          p.values.emplace_back(" ");
          p.is_escaped = true;
          continue;
        }
        break;
      default:
        break;
    }
    p.is_escaped = false;
    p.is_token_start = false;
    p.extend_token();
  }
  // Results come only from a line break that starts no fold; input that runs out before one gives
  // an empty value.
  return HeaderValue();
}

}  // namespace brimlet::mime_parser
