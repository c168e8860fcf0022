/*
 * Turns one Received trace field into a shared Received record, or an empty HeaderValue. The
 * Tokenizer cuts the stream into punctuation and runs of other bytes, and classify gives each run
 * a class from its spelling alone. parse_received then reads the tokens in order, remembering
 * which clause it is in, because the same token means different things after "from", inside a
 * comment or after the semicolon. A token that a clause cannot use goes back to the Tokenizer, so
 * that the main loop sees it. Reading on to kEnd is what moves the stream past the field.
 */
#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "ascii/ascii.h"
#include "mime_parser/core/builder.h"
#include "mime_parser/parsers/stream.h"

namespace brimlet::mime_parser {

namespace {

// The order matters. classify computes kBy + k from a list position, is_word tests the range from
// kNumber to kIdent, and the id and via clauses accept everything from kIp up to kEnd. A new class
// must be placed with these ranges in mind.
enum Cls : int {
  kOpenBracket = 0, kCloseBracket, kOpenAngle, kCloseAngle, kOpenParen, kCloseParen, kSemicolon, kColon, kEquals,
  kSlash, kQuote, kComma, kIp, kNumber, kWord, kHost, kAddress, kMonth, kProtocol, kGreeting, kTls, kCipher,
  kBy, kFor, kFrom, kId, kVia, kWith, kIdent, kEnd,
};

// For words, text keeps the original spelling, even when number or value is set as well;
// punctuation leaves it empty. comment and bracket are the nesting depths after the token itself
// was counted, so "(" already carries depth 1 and its matching ")" carries 0.
struct Token {
  int cls = kEnd;
  std::int64_t number = 0;
  int value = 0;  // month, protocol, greeting or TLS version
  std::string text;
  int comment = 0;
  int bracket = 0;
};

bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Gives the position of an exact match, or -1. Callers pass lower-cased text and turn the position
// into a class or value, so reordering a list changes the results.
int index_of(std::string_view w, std::initializer_list<std::string_view> list) {
  int i = 0;
  for (auto x : list) {
    if (w == x) return i;
    ++i;
  }
  return -1;
}

// The first rule that fits decides, from the strictest shape to the loosest: address literals,
// numbers, fixed names, cipher suites, mailbox addresses, dotted hosts, and kWord for the rest.
void classify(Token& t) {
  const std::string& w = t.text;
  std::string lw = ascii::lower(w);
  std::size_t dots = 0, colons = 0, digits = 0, ats = 0, letters = 0, hexletters = 0;
  bool only_ip_chars = true, only_digits_dots = true, host_chars = true, upper_only = true, has_dash = false;
  bool bad_cipher_char = false;
  // The bytes are read as unsigned so that the test for 0x80 and above can let non-ASCII host
  // names through.
  for (unsigned char c : w) {
    if (c == '.') ++dots;
    else if (c == ':') ++colons;
    else if (c >= '0' && c <= '9') ++digits;
    else if (c == '@') ++ats;
    if (is_alpha(c)) {
      ++letters;
      if (c >= 'a' && c <= 'z') upper_only = false;
      if (is_hex(c)) ++hexletters;
    }
    if (!(is_hex(c) || c == ':' || c == '.')) only_ip_chars = false;
    if (!((c >= '0' && c <= '9') || c == '.')) only_digits_dots = false;
    if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c >= 0x80)) host_chars = false;
    if (c == '-' || c == '_') has_dash = true;
    if (c == '+' || c == '@' || c == '.') bad_cipher_char = true;
  }
  // IP addresses.
  if (only_digits_dots && dots == 3 && digits >= 4 && digits <= 12) {
    in_addr a;
    t.cls = inet_pton(AF_INET, w.c_str(), &a) == 1 ? kIp : kWord;
    return;
  }
  if (only_ip_chars && (colons >= 2 || (colons == 3 && dots == 3 && hexletters == 4))) {
    in6_addr a;
    t.cls = inet_pton(AF_INET6, w.c_str(), &a) == 1 ? kIp : kWord;
    return;
  }
  // Numbers.
  {
    std::string_view n = w;
    bool sign = !n.empty() && (n[0] == '+' || n[0] == '-');
    std::string_view d = sign ? n.substr(1) : n;
    // Up to 32 digits are let through, more than 64 bits can hold; stoll throws on such a value
    // and the run becomes a kWord. A sign is accepted because zones arrive here too: "-0500" gives
    // -500.
    bool all = !d.empty() && d.size() <= 32;
    for (char c : d)
      if (c < '0' || c > '9') all = false;
    if (all) {
      try {
        t.number = std::stoll(std::string(n));
        t.cls = kNumber;
      } catch (...) {
        t.cls = kWord;
      }
      return;
    }
  }
  int k = index_of(lw, {"by", "for", "from", "id", "via", "with", "ident"});
  if (k >= 0) {
    t.cls = kBy + k;
    return;
  }
  k = index_of(lw, {"helo", "ehlo", "lhlo"});
  if (k >= 0) {
    t.cls = kGreeting;
    // parse_received casts this position straight to Greeting, so the list has to follow the order
    // of that enum.
    t.value = k;
    return;
  }
  static const std::pair<std::string_view, TlsVersion> kTlsNames[] = {
      {"ssl2", TlsVersion::SSLv2},      {"sslv2", TlsVersion::SSLv2},      {"ssl3", TlsVersion::SSLv3},
      {"sslv3", TlsVersion::SSLv3},     {"tls1", TlsVersion::TLSv1_0},     {"tlsv1", TlsVersion::TLSv1_0},
      {"tls10", TlsVersion::TLSv1_0},   {"tlsv10", TlsVersion::TLSv1_0},   {"tls11", TlsVersion::TLSv1_1},
      {"tlsv11", TlsVersion::TLSv1_1},  {"tls12", TlsVersion::TLSv1_2},   {"tlsv12", TlsVersion::TLSv1_2},
      {"tls13", TlsVersion::TLSv1_3},   {"tlsv13", TlsVersion::TLSv1_3},   {"dtls10", TlsVersion::DTLSv1_0},
      {"dtlsv10", TlsVersion::DTLSv1_0}, {"dtls12", TlsVersion::DTLSv1_2}, {"dtlsv12", TlsVersion::DTLSv1_2},
      {"dtls13", TlsVersion::DTLSv1_3}, {"dtlsv13", TlsVersion::DTLSv1_3},
  };
  // Dropping the dots lets one table entry serve both spellings: "TLSv1.2" and "tlsv12" both
  // compare as "tlsv12".
  std::string dotless;
  for (char c : lw)
    if (c != '.') dotless.push_back(c);
  for (const auto& [name, v] : kTlsNames) {
    if (dotless == name) {
      t.cls = kTls;
      t.value = static_cast<int>(v);
      return;
    }
  }
  static const std::pair<std::string_view, Protocol> kProtocols[] = {
      {"smtp", Protocol::SMTP},           {"esmtp", Protocol::ESMTP},         {"esmtpa", Protocol::ESMTPA},
      {"esmtps", Protocol::ESMTPS},       {"esmtpsa", Protocol::ESMTPSA},     {"esmtptls", Protocol::ESMTPS},
      {"lmtp", Protocol::LMTP},           {"lmtpa", Protocol::LMTPA},         {"lmtps", Protocol::LMTPS},
      {"lmtpsa", Protocol::LMTPSA},       {"utf8smtp", Protocol::UTF8SMTP},   {"utf8smtps", Protocol::UTF8SMTPS},
      {"utf8smtpsa", Protocol::UTF8SMTPSA}, {"utf8lmtp", Protocol::UTF8LMTP}, {"utf8lmtps", Protocol::UTF8LMTPS},
      {"utf8lmtpsa", Protocol::UTF8LMTPSA}, {"asmtp", Protocol::ESMTPA},    {"bsmtp", Protocol::SMTP},
      {"lsmtp", Protocol::SMTP},          {"smtpd", Protocol::SMTP},          {"smtpsvc", Protocol::SMTP},
      {"http", Protocol::HTTP},           {"https", Protocol::HTTPS},         {"httpu", Protocol::HTTP},
      {"httprest", Protocol::HTTP},       {"imap", Protocol::IMAP},           {"pop3", Protocol::POP3},
      {"mms", Protocol::MMS},             {"local", Protocol::Local},         {"localbsmtp", Protocol::Local},
      {"localesmtp", Protocol::Local},    {"localesmtps", Protocol::Local},   {"socket", Protocol::Local},
      {"stdin", Protocol::Local},
  };
  for (const auto& [name, v] : kProtocols) {
    if (lw == name) {
      t.cls = kProtocol;
      t.value = static_cast<int>(v);
      return;
    }
  }
  k = index_of(lw, {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"});
  if (k >= 0) {
    t.cls = kMonth;
    t.value = k + 1;
    return;
  }
  // A suite name is longer than six characters, has no lower-case letter, and holds a digit and a
  // dash or underscore. "ECDHE-RSA-AES128-GCM-SHA256" passes and matches the prefix "ecd". The
  // length test also keeps the three-character compare inside the string.
  if (w.size() > 6 && upper_only && digits > 0 && has_dash && !bad_cipher_char) {
    for (std::string_view p : {"rsa", "ecd", "dhe", "psk", "srp", "aes", "des", "tls"}) {
      if (lw.compare(0, 3, p) == 0) {
        t.cls = kCipher;
        return;
      }
    }
  }
  if (ats == 1 && letters > 0) {
    t.cls = kAddress;
    return;
  }
  // A name without a dot, such as "localhost", does not count as a host here and ends as kWord.
  if (dots > 0 && host_chars) {
    t.cls = kHost;
    return;
  }
  t.cls = kWord;
}

// Holds the state that outlives a single token: comment and bracket depth, whether a quote is
// open, and whether the date part has begun. It keeps a reference to the stream, which must
// outlive it.
class Tokenizer {
 public:
  explicit Tokenizer(MessageStream& s) : s_(s) {}

  Token next() {
    if (has_back_) {
      has_back_ = false;
      return back_;
    }
    // The end is remembered because the stream then stands at the next field; another read would
    // take that field's bytes for this one.
    if (ended_) return end_token();
    // Skip blanks and folds.
    while (true) {
      int c = s_.peek();
      if (c < 0) {
        ended_ = true;
        return end_token();
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        s_.skip();
        continue;
      }
      if (c == '\n') {
        s_.skip();
        // A line feed followed by a blank is a fold and the field goes on; otherwise the field
        // ends here.
        if (s_.try_next_is_space()) continue;
        ended_ = true;
        return end_token();
      }
      break;
    }
    auto c = static_cast<unsigned char>(s_.peek());
    Token t;
    int cls = -1;
    switch (c) {
      // Inside quotes, brackets and parentheses are still returned as tokens but do not change the
      // depth. Unmatched closing ones never take it below zero.
      case '[': cls = kOpenBracket; if (!quote_) ++bracket_; break;
      case ']': cls = kCloseBracket; if (!quote_ && bracket_ > 0) --bracket_; break;
      case '<': cls = kOpenAngle; break;
      case '>': cls = kCloseAngle; break;
      case '(': cls = kOpenParen; if (!quote_) ++comment_; break;
      case ')': cls = kCloseParen; if (!quote_ && comment_ > 0) --comment_; break;
      // Only a semicolon outside comments starts the date part, from which point colons split
      // words.
      case ';': cls = kSemicolon; if (comment_ == 0) after_semicolon_ = true; break;
      case ':': cls = kColon; break;
      case '=': cls = kEquals; break;
      case '/': cls = kSlash; break;
      case '"': cls = kQuote; quote_ = !quote_; break;
      case ',': cls = kComma; break;
      default: break;
    }
    if (cls >= 0) {
      s_.skip();
      t.cls = cls;
      t.comment = comment_;
      t.bracket = bracket_;
      return t;
    }
    bool hexish = true;
    while (true) {
      int d = s_.peek();
      if (d < 0) break;
      auto b = static_cast<unsigned char>(d);
      if (b == ' ' || b == '\t' || b == '\r' || b == '\n' || b == '[' || b == ']' || b == '<' || b == '>' ||
          b == '(' || b == ')' || b == ';' || b == '=' || b == '/' || b == '"' || b == ',') {
        break;
      }
      // A colon stays in the word only while everything before it could belong to an IPv6 address.
      // "IPv6:2001:db8::1" thus gives "IPv6", a colon and the whole address. After the semicolon
      // every colon splits, so "10:52:37" comes out as three numbers.
      if (b == ':' && (after_semicolon_ || !hexish)) break;
      if (!(is_hex(b) || b == ':' || b == '.')) hexish = false;
      t.text.push_back(static_cast<char>(b));
      s_.skip();
      // Bounds the size of a token: a longer run is cut after 257 bytes and its rest follows as
      // further tokens.
      if (t.text.size() > 256) break;
    }
    if (t.text.empty()) {  // a lone ':' after the semicolon
      s_.skip();
      t.cls = kColon;
    } else {
      classify(t);
    }
    t.comment = comment_;
    t.bracket = bracket_;
    return t;
  }

  // There is room for one token, so next() must be called before another is put back. The depths
  // are not rewound; the token keeps those it was read with.
  void push_back(Token t) {
    back_ = std::move(t);
    has_back_ = true;
  }

 private:
  Token end_token() const {
    Token t;
    t.cls = kEnd;
    t.comment = comment_;
    t.bracket = bracket_;
    return t;
  }

  MessageStream& s_;
  int comment_ = 0, bracket_ = 0;
  bool quote_ = false, after_semicolon_ = false, ended_ = false;
  bool has_back_ = false;
  Token back_;
};

// Covers numbers, names and even keywords, but not kIp, which callers test first because it sets
// the address flag of Host.
bool is_word(int cls) { return cls >= kNumber && cls < kEnd; }

}  // namespace

HeaderValue parse_received(MessageStream& s) {
  Tokenizer tk(s);
  auto r = std::make_shared<Received>();
  enum { None, From, By, For, Id, Via, With, Date } clause = None;
  std::int64_t date[7] = {};
  int date_slots = 0;

  // Returns the first token whose class is not listed. It stops at the end of the field because no
  // caller lists kEnd.
  auto skip = [&](std::initializer_list<int> classes) {
    while (true) {
      Token t = tk.next();
      bool skipped = false;
      for (int c : classes)
        if (t.cls == c) skipped = true;
      if (!skipped) return t;
    }
  };

  while (true) {
    Token t = tk.next();
    if (t.cls == kEnd) break;
    bool outside = t.comment == 0;
    switch (t.cls) {
      case kFrom:
        // The first usable "from" wins, at any comment depth; later ones change neither the host
        // nor the clause.
        if (!r->from_host) {
          Token v = skip({kOpenBracket});
          if (v.cls == kIp) {
            r->from_host = Host{true, v.text};
          } else if (is_word(v.cls)) {
            r->from_host = Host{false, v.text};
          } else {
            // A semicolon swallowed here would never reach the main loop, and the date after it
            // would be lost.
            tk.push_back(v);
          }
          clause = From;
        }
        break;
      case kBy:
        // Keywords inside comments are plain text: in "(using TLSv1.2 with cipher ...)" the "with"
        // must not open a clause.
        if (outside) {
          Token v = skip({kOpenBracket, kOpenAngle});
          if (v.cls == kIp) {
            r->by_host = Host{true, v.text};
          } else if (is_word(v.cls)) {
            r->by_host = Host{false, v.text};
          } else {
            tk.push_back(v);
          }
          clause = By;
        }
        break;
      case kFor:
        if (outside) {
          Token v = skip({kOpenAngle, kEquals});
          if (v.cls == kAddress) {
            r->for_address = v.text;
          } else {
            tk.push_back(v);
          }
          clause = For;
        }
        break;
      case kId:
        if (outside) {
          Token v = skip({kOpenBracket, kOpenAngle, kColon, kEquals});
          if (v.cls >= kIp && v.cls < kEnd) {
            r->id = v.text.empty() ? std::to_string(v.number) : v.text;
          } else {
            tk.push_back(v);
          }
          clause = Id;
        }
        break;
      case kVia:
        if (outside) {
          Token v = skip({kEquals});
          if (v.cls >= kIp && v.cls < kEnd) {
            r->via = v.text;
          } else {
            tk.push_back(v);
          }
          clause = Via;
        }
        break;
      case kWith:
        if (outside) {
          clause = With;
          // Takes the first protocol name and drops other tokens until something the main loop has
          // to handle: a semicolon, a keyword, a TLS version or the end.
          while (true) {
            Token v = tk.next();
            if (v.cls == kSemicolon || (v.cls >= kBy && v.cls <= kIdent) || v.cls == kTls || v.cls == kEnd) {
              tk.push_back(v);
              break;
            }
            if (v.cls == kProtocol && !r->with_protocol) r->with_protocol = static_cast<Protocol>(v.value);
          }
        }
        break;
      case kIdent:
        if (!outside) {
          Token v = skip({kOpenBracket, kOpenAngle, kColon, kEquals});
          if (is_word(v.cls) || v.cls == kIp) {
            r->ident = v.text;
          } else {
            tk.push_back(v);
          }
        }
        break;
      case kGreeting:
        if (!outside && clause == From) {
          r->greeting = static_cast<Greeting>(t.value);
          // Taking the name here keeps it from reaching the kHost case, where it would be stored
          // as the reverse name.
          Token v = skip({kOpenBracket, kColon, kEquals});
          if (v.cls == kIp) {
            r->helo_host = Host{true, v.text};
          } else if (is_word(v.cls)) {
            r->helo_host = Host{false, v.text};
          } else {
            tk.push_back(v);
          }
        }
        break;
      case kTls:
        if (!outside && !r->tls_version) r->tls_version = static_cast<TlsVersion>(t.value);
        break;
      case kCipher:
        // A suite inside a comment replaces an earlier one; outside, it only fills an empty slot.
        if (!outside || !r->tls_cipher) r->tls_cipher = t.text;
        break;
      case kHost:
        if (!outside && clause == From) r->from_reverse_name = t.text;
        break;
      case kAddress:
        if (clause == From) {
          std::string a = t.text;
          if (!a.empty() && a.back() == '@') a.pop_back();
          r->ident = a;
        }
        break;
      case kIp:
        // A bracketed address replaces whatever was found before, while a bare one counts only
        // inside a comment and only when none is set.
        if (clause == From && (t.bracket > 0 || (!outside && !r->from_ip))) r->from_ip = t.text;
        break;
      case kSemicolon:
        if (outside) clause = Date;
        break;
      case kNumber:
        // Slots fill in order of appearance: "Tue, 1 Jul 2003 10:52:37 +0200" gives 1, 7, 2003,
        // 10, 52, 37, 200. The weekday, commas and colons fall through to default, and numbers
        // after the seventh are ignored.
        if (clause == Date && date_slots < 7) date[date_slots++] = t.number;
        break;
      case kMonth:
        if (clause == Date && date_slots < 7) date[date_slots++] = t.value;
        break;
      default:
        break;
    }
  }
  if (date_slots >= 6) {
    DateTime d;
    std::int64_t year = date[2];
    if (year >= 1 && year <= 99) year += 1900;
    d.year = static_cast<std::uint16_t>(year);
    d.month = static_cast<std::uint8_t>(date[1]);
    d.day = static_cast<std::uint8_t>(date[0]);
    d.hour = static_cast<std::uint8_t>(date[3]);
    d.minute = static_cast<std::uint8_t>(date[4]);
    d.second = static_cast<std::uint8_t>(date[5]);
    if (date_slots >= 7) {
      std::int64_t z = date[6];
      // Adding one before negating avoids overflow for the smallest 64-bit value. For -500 this
      // gives 499 + 1 = 500, hence 5 hours and 0 minutes.
      std::uint64_t az = z < 0 ? static_cast<std::uint64_t>(-(z + 1)) + 1 : static_cast<std::uint64_t>(z);
      d.zone_hours = static_cast<std::uint8_t>(az / 100);
      d.zone_minutes = static_cast<std::uint8_t>(az % 100);
      d.zone_negative = z < 0;
    } else {
      // With no zone in the field the sign alone is set, the same mark that parse_date gives a
      // zone of -0000.
      d.zone_negative = true;
    }
    r->date = d;
  }
  if (r->is_empty()) return HeaderValue();
  return HeaderValue(std::move(r));
}

}  // namespace brimlet::mime_parser
