// Response framing (continuation, untagged, tagged), status responses with their codes, and the untagged data
// responses: mailbox data, message data, CAPABILITY/ENABLED, METADATA, VANISHED, QUOTA, ID and ACL.
#include <algorithm>
#include <array>

#include "imap_parser/grammar.h"

namespace brimlet::imap_parser::detail {
namespace {


// A separated list: item, then repeatedly `sep` followed by an item; a separator not followed by an item is left.
// The first item is required when `non_empty`.
template <typename Sep, typename Item>
St separated(Ctx& c, const char*& p, bool non_empty, Sep&& sep, Item&& item) {
  // q marks the end of the last accepted item and r runs ahead over the next separator and item,
  // so a trailing separator is undone by leaving q alone. With SP as separator, "1 2 )" ends with
  // p at the space after 2, and the caller decides whether that space is allowed.
  const char* q = p;
  St st = item(q);
  if (st == St::mismatch) {
    if (non_empty) return st;
    // An absent first item counts as an empty list when that is permitted: the result is ok with p
    // unmoved, so callers cannot tell from the status alone that nothing was read.
    return St::ok;
  }
  if (st != St::ok) return st;
  for (;;) {
    const char* r = q;
    st = sep(r);
    if (st == St::mismatch) break;
    // Incomplete and fatal leave the loop at once and p stays at the start of the list. Items the
    // lambdas already pushed remain in the caller's container, so a container filled this way is
    // meaningful after ok and not otherwise.
    if (st != St::ok) return st;
    st = item(r);
    if (st == St::mismatch) break;
    if (st != St::ok) return st;
    q = r;
  }
  p = q;
  (void)c;
  return St::ok;
}

// Tries each keyword as a whole word, so "NOTE" is not taken for NO. Any outcome but a mismatch
// ends the search, because input that stops inside a keyword cannot be decided by trying the next
// one.
St status_word(Ctx& c, const char*& p, Status& out) {
  static constexpr std::pair<std::string_view, Status> kStatuses[] = {
      {"OK", Status::ok}, {"NO", Status::no}, {"BAD", Status::bad}, {"PREAUTH", Status::preauth}, {"BYE", Status::bye}};
  for (const auto& [kw, status] : kStatuses) {
    St st = word(c, p, kw);
    if (st == St::ok) out = status;
    if (st != St::mismatch) return st;
  }
  return St::mismatch;
}

// Tries the special forms before the general atom, which would otherwise swallow them: "IMAP4rev1"
// becomes imap4rev1, "AUTH=PLAIN" becomes auth with the text PLAIN, and "IDLE" becomes atom.
// capability_data depends on the two revision kinds being told apart here.
St capability(Ctx& c, const char*& p, Capability& out) {
  const char* q = p;
  St st = word(c, q, "IMAP4rev1");
  if (st == St::ok) {
    // 9 is the length of "IMAP4rev1". The view is taken from p before p moves, so it keeps the
    // letter case the server used although the match ignores case.
    out = Capability{Capability::Kind::imap4rev1, std::string_view(p, 9)};
    p = q;
    return st;
  }
  if (st != St::mismatch) return st;
  st = word(c, q, "IMAP4rev2");
  if (st == St::ok) {
    out = Capability{Capability::Kind::imap4rev2, std::string_view(p, 9)};
    p = q;
    return st;
  }
  if (st != St::mismatch) return st;
  st = keyword(c, q, "AUTH=");
  if (st == St::ok) {
    Text mech;
    st = atom(c, q, mech);
    if (st == St::ok) {
      out = Capability{Capability::Kind::auth, mech};
      p = q;
      return st;
    }
    if (st != St::mismatch) return st;
    // No mechanism follows "AUTH=", so the position goes back to the start and the whole word is
    // tried as an ordinary atom below.
    q = p;
  } else if (st != St::mismatch) {
    return st;
  }
  Text name;
  if (st = atom(c, q, name); st != St::ok) return st;
  out = Capability{Capability::Kind::atom, name};
  p = q;
  return St::ok;
}

// "CAPABILITY" *(SP capability); IMAP4rev1 or IMAP4rev2 must be among them.
St capability_data(Ctx& c, const char*& p, std::vector<Capability>& out) {
  // Reads the keyword itself, which lets the same production serve the untagged response and the
  // code inside "[...]". Callers must therefore pass the position before CAPABILITY, not after it.
  const char* q = p;
  if (St st = word(c, q, "CAPABILITY"); st != St::ok) return st;
  out.clear();
  if (St st = more_elements(c, q, ' ', out, [&](const char*& r, Capability& more) { return capability(c, r, more); });
      st != St::ok)
    return st;
  // The check runs after the whole list is read, so the revision may stand anywhere in it.
  // "CAPABILITY IDLE" alone is a mismatch reported at the keyword.
  const bool revision = std::any_of(out.begin(), out.end(), [](const Capability& cap) {
    return cap.kind == Capability::Kind::imap4rev1 || cap.kind == Capability::Kind::imap4rev2;
  });
  if (!revision) return c.mismatch(p, "capability list without IMAP4rev1 or IMAP4rev2");
  p = q;
  return St::ok;
}

// Matches `kw`, then lets `payload` read the value into a fresh T. `out` and p change after both
// have succeeded, so a code whose payload does not match leaves no trace and the next alternative
// can be tried from the same place. Keywords with an argument carry their trailing space in `kw`.
template <typename T, typename F>
St code_with(Ctx& c, const char*& p, std::string_view kw, ResponseCode& out, F&& payload) {
  const char* q = p;
  if (St st = keyword(c, q, kw); st != St::ok) return st;
  T value{};
  if (St st = payload(q, value); st != St::ok) return st;
  out.value = std::move(value);
  p = q;
  return St::ok;
}

// A code without an argument: the payload reads nothing and succeeds. The keyword is matched as a
// prefix here, and the "]" that resp_text demands afterwards is what rejects a longer word such as
// "ALERTS".
template <typename T>
St code_plain(Ctx& c, const char*& p, std::string_view kw, ResponseCode& out) {
  return code_with<T>(c, p, kw, out, [](const char*&, T&) { return St::ok; });
}

// Tries the known codes one after another from the same p. A mismatch moves on to the next, while
// ok, incomplete and fatal return immediately. If none fits, the final CLOSED attempt returns the
// mismatch, and resp_text then keeps the bracketed text as ordinary text.
St response_code(Ctx& c, const char*& p, ResponseCode& out) {
  using RC = ResponseCode;
  St st;
  // True when the attempt did not match and the next alternative should be tried.
  auto next = [&](St s) { return s == St::mismatch; };
  if (!next(st = code_plain<RC::Alert>(c, p, "ALERT", out))) return st;
  if (!next(st = code_with<RC::BadCharset>(c, p, "BADCHARSET", out, [&](const char*& q, RC::BadCharset& v) {
        if (q == c.end) return c.incomplete(1);
        // The charset list is optional: "BADCHARSET]" is complete with an empty list, and the "]"
        // is left for resp_text.
        if (*q != ' ') return St::ok;
        const char* r = q + 1;
        std::vector<Bytes> names;
        St s = byte(c, r, '(');
        if (s == St::ok) {
          s = separated(
              c, r, true, [&](const char*& x) { return sp(c, x); },
              [&](const char*& x) {
                Bytes b;
                St s2 = astring(c, x, b);
                if (s2 == St::ok) names.push_back(b);
                return s2;
              });
        }
        if (s == St::ok) s = byte(c, r, ')');
        if (s == St::ok) {
          v.charsets = std::move(names);
          // q moves past the list once its closing parenthesis has been read. If the list is
          // malformed, q stays at the space and the result is still ok, so the "]" check in
          // resp_text fails and the code is treated as text.
          q = r;
        }
        return s == St::mismatch ? St::ok : s;
      }))) {
    return st;
  }
  {
    // capability_data consumes its own keyword, so code_with does not fit here and the same steps
    // are written out: parse into a local value, then store it and move p on ok.
    const char* q = p;
    RC::Capabilities v;
    st = capability_data(c, q, v.capabilities);
    if (st == St::ok) {
      out.value = std::move(v);
      p = q;
    }
    if (!next(st)) return st;
  }
  if (!next(st = code_plain<RC::Parse>(c, p, "PARSE", out))) return st;
  if (!next(st = code_with<RC::PermanentFlags>(c, p, "PERMANENTFLAGS ", out, [&](const char*& q, auto& v) {
        return flag_list(c, q, v.flags);
      }))) {
    return st;
  }
  if (!next(st = code_with<RC::UidValidity>(c, p, "UIDVALIDITY ", out,
                                            [&](const char*& q, auto& v) { return number(c, q, v.value); }))) {
    return st;
  }
  if (!next(st = code_with<RC::UidNext>(c, p, "UIDNEXT ", out,
                                        [&](const char*& q, auto& v) { return number(c, q, v.value); }))) {
    return st;
  }
  if (!next(st = code_with<RC::Unseen>(c, p, "UNSEEN ", out,
                                       [&](const char*& q, auto& v) { return number(c, q, v.value); }))) {
    return st;
  }
  if (!next(st = code_plain<RC::ReadOnly>(c, p, "READ-ONLY", out))) return st;
  if (!next(st = code_plain<RC::ReadWrite>(c, p, "READ-WRITE", out))) return st;
  if (!next(st = code_plain<RC::TryCreate>(c, p, "TRYCREATE", out))) return st;
  if (!next(st = code_with<RC::HighestModSeq>(c, p, "HIGHESTMODSEQ ", out,
                                              [&](const char*& q, auto& v) { return number64(c, q, v.value); }))) {
    return st;
  }
  // UIDVALIDITY first, then the UIDs assigned to the appended messages: "APPENDUID 38505 3955"
  // gives uid_validity 38505 and one set item for 3955. Each step runs if the one before it
  // succeeded, so the first failure is what gets returned.
  if (!next(st = code_with<RC::AppendUid>(c, p, "APPENDUID ", out, [&](const char*& q, auto& v) {
        St s = number(c, q, v.uid_validity);
        if (s == St::ok) s = sp(c, q);
        if (s == St::ok) s = uid_set(c, q, v.uids);
        return s;
      }))) {
    return st;
  }
  // The source set comes before the destination set: "COPYUID 38505 304,319:320 3956:3958" puts
  // 304,319:320 in source and 3956:3958 in destination. Nothing here checks that both sets cover
  // the same number of messages.
  if (!next(st = code_with<RC::CopyUid>(c, p, "COPYUID ", out, [&](const char*& q, auto& v) {
        St s = number(c, q, v.uid_validity);
        if (s == St::ok) s = sp(c, q);
        if (s == St::ok) s = uid_set(c, q, v.source);
        if (s == St::ok) s = sp(c, q);
        if (s == St::ok) s = uid_set(c, q, v.destination);
        return s;
      }))) {
    return st;
  }
  if (!next(st = code_plain<RC::UidNotSticky>(c, p, "UIDNOTSTICKY", out))) return st;
  if (!next(st = code_with<RC::MetadataLongEntries>(c, p, "METADATA LONGENTRIES ", out, [&](const char*& q, auto& v) {
        return number64(c, q, v.value);
      }))) {
    return st;
  }
  if (!next(st = code_with<RC::MetadataMaxSize>(c, p, "METADATA MAXSIZE ", out,
                                                [&](const char*& q, auto& v) { return number64(c, q, v.value); }))) {
    return st;
  }
  if (!next(st = code_plain<RC::MetadataTooMany>(c, p, "METADATA TOOMANY", out))) return st;
  if (!next(st = code_plain<RC::MetadataNoPrivate>(c, p, "METADATA NOPRIVATE", out))) return st;
  if (!next(st = code_with<RC::Modified>(c, p, "MODIFIED ", out,
                                         [&](const char*& q, auto& v) { return uid_set(c, q, v.set); }))) {
    return st;
  }
  if (!next(st = code_plain<RC::NoModSeq>(c, p, "NOMODSEQ", out))) return st;
  return code_plain<RC::Closed>(c, p, "CLOSED", out);
}

// resp-text: ["[" resp-text-code "]"] text. Bytes of 0x80 and above are accepted (servers send UTF-8 and legacy
// charsets); text that is not valid UTF-8 gets replacement characters.
St resp_text(Ctx& c, const char*& p, std::optional<ResponseCode>& code, std::optional<Text>& text) {
  // Both outputs are cleared first, so an absent code or text is seen as nullopt and no value from
  // an earlier use survives.
  code.reset();
  text.reset();
  if (p < c.end && *p == '[') {
    const char* r = p + 1;
    ResponseCode rc;
    St st = response_code(c, r, rc);
    // A code counts when its "]" follows directly. On a mismatch p still points at "[", so an
    // unknown code such as "[FOO 1] done" is not lost: the text becomes the whole "[FOO 1] done".
    if (st == St::ok) st = byte(c, r, ']');
    if (st == St::ok) {
      code = std::move(rc);
      p = r;
    } else if (st != St::mismatch) {
      return st;
    }
  }
  const char* start = p;
  const char* q = p;
  while (q < c.end && is(kTextChar, *q)) ++q;
  // Text has no length of its own and ends at the first NUL, CR or LF. Reaching the end of the
  // input without one means that more text may follow, by an unknown number of bytes.
  if (q == c.end) return c.incomplete(std::nullopt);
  // For "[ALERT] Hi", p stands after "]" and start moves over the space, leaving "Hi". If that
  // character is a multi-byte UTF-8 one, its continuation bytes (10xxxxxx) go with it so the text
  // does not begin in the middle of a sequence.
  if (code && q > start) {
    // Drop the one character between "]" and the text.
    ++start;
    while (start < q && (static_cast<unsigned char>(*start) & 0xC0) == 0x80) ++start;
  }
  // Empty text stays nullopt: "[ALERT]" and "[ALERT] " both give a code and no text.
  if (q > start) text = lenient_utf8(c, std::string_view(start, static_cast<std::size_t>(q - start)));
  p = q;
  return St::ok;
}

// Status keyword [SP resp-text]
St status_response(Ctx& c, const char*& p, Status& status, std::optional<ResponseCode>& code,
                   std::optional<Text>& text) {
  // Used for tagged and untagged statuses. The text is optional, so "OK" directly before CRLF
  // succeeds with neither code nor text. If something other than a space follows the keyword, it
  // is left in place and the CRLF check in response rejects it.
  const char* q = p;
  if (St st = status_word(c, q, status); st != St::ok) return st;
  code.reset();
  text.reset();
  if (q == c.end) return c.incomplete(std::nullopt);
  if (*q == ' ') {
    ++q;
    if (St st = resp_text(c, q, code, text); st != St::ok) return st;
  }
  p = q;
  return St::ok;
}

St name_attribute(Ctx& c, const char*& p, NameAttribute& out) {
  using K = NameAttribute::Kind;
  static constexpr std::pair<std::string_view, K> kNames[] = {
      {"Noinferiors", K::no_inferiors}, {"Noselect", K::no_select}, {"Marked", K::marked}, {"Unmarked", K::unmarked},
      {"All", K::all},                  {"Archive", K::archive},    {"Drafts", K::drafts}, {"Flagged", K::flagged},
      {"Junk", K::junk},                {"Sent", K::sent},          {"Trash", K::trash}};
  if (p == c.end) return c.incomplete(1);
  if (*p != '\\') return c.mismatch(p, "expected a mailbox attribute");
  const char* q = p + 1;
  while (q < c.end && is(kAtomChar, *q)) ++q;
  // The word might go on in the next bytes, and its end decides which attribute it is, so the end
  // of the input cannot be taken as the end of the word.
  if (q == c.end) return c.incomplete(1);
  // The whole word decides: \AllMail is an extension attribute, not \All.
  const std::string_view name(p + 1, static_cast<std::size_t>(q - p - 1));
  // Starts as an extension whose text includes the backslash, such as "\HasChildren". A
  // case-insensitive match in the table replaces it with the known kind and no text.
  out = NameAttribute{K::extension, std::string_view(p, static_cast<std::size_t>(q - p))};
  for (const auto& [known, kind] : kNames) {
    if (equal_fold(name, known)) {
      out = NameAttribute{kind, {}};
      break;
    }
  }
  p = q;
  return St::ok;
}

// Reads the part after LIST or LSUB: attributes in parentheses, hierarchy delimiter, mailbox name.
// For `(\Noselect) "/" Work` this gives one attribute, the delimiter "/" and the name Work. The
// attribute list may be empty.
St list_datum(Ctx& c, const char*& p, MailboxDatum::List& out) {
  const char* q = p;
  if (St st = byte(c, q, '('); st != St::ok) return st;
  St st = separated(
      c, q, false, [&](const char*& r) { return sp(c, r); },
      [&](const char*& r) {
        NameAttribute a;
        St s = name_attribute(c, r, a);
        if (s == St::ok) out.attributes.push_back(a);
        return s;
      });
  if (st != St::ok) return st;
  if (q == c.end) return c.incomplete(1);
  // separated leaves a space that no attribute follows, so one space before ")" is stepped over
  // here.
  if (*q == ' ') ++q;
  if (st = byte(c, q, ')'); st != St::ok) return st;
  if (st = sp(c, q); st != St::ok) return st;
  {
    // NIL means the mailbox has no hierarchy delimiter and is stored as an absent value. It is
    // tried on a copy of the position, so the quoted form can start from the same place when NIL
    // is not there.
    const char* r = q;
    st = nil(c, r);
    if (st == St::ok) {
      out.delimiter.reset();
      q = r;
    } else if (st != St::mismatch) {
      return st;
    } else {
      Text d;
      if (st = quoted_utf8(c, q, d); st != St::ok) return st;
      out.delimiter = d;
    }
  }
  if (st = sp(c, q); st != St::ok) return st;
  if (st = mailbox(c, q, out.name); st != St::ok) return st;
  // LIST-EXTENDED data after the name ("CHILDINFO" ("SUBSCRIBED"), "OLDNAME" ("old")): read and not kept.
  if (c.end - q >= 2 && q[0] == ' ' && q[1] == '(') {
    const char* r = q + 1;
    Bytes extended;
    if (st = skip_value(c, r, extended); st != St::ok) return st;
    q = r;
  }
  p = q;
  return St::ok;
}

// One STATUS item. Items beyond the six kept here (SIZE, DELETED, DELETED-STORAGE, MAILBOXID, APPENDLIMIT, and
// whatever later extensions add) are read with their value and give `known` false.
St status_item(Ctx& c, const char*& p, StatusItem& out, bool& known) {
  using K = StatusItem::Kind;
  // Each keyword includes its trailing space, so a longer item name that merely begins with one of
  // them does not match and falls through to the generic branch.
  static constexpr std::pair<std::string_view, K> kItems[] = {{"HIGHESTMODSEQ ", K::highest_mod_seq},
                                                             {"MESSAGES ", K::messages},
                                                             {"RECENT ", K::recent},
                                                             {"UIDNEXT ", K::uid_next},
                                                             {"UIDVALIDITY ", K::uid_validity},
                                                             {"UNSEEN ", K::unseen}};
  for (const auto& [kw, kind] : kItems) {
    const char* q = p;
    St st = keyword(c, q, kw);
    if (st == St::mismatch) continue;
    if (st != St::ok) return st;
    // Mod-sequences need 64 bits. The other five items are read as 32-bit numbers, so their range
    // is checked by number, and are then widened into the shared value field.
    if (kind == K::highest_mod_seq) {
      st = number64(c, q, out.value);
    } else {
      std::uint32_t v;
      st = number(c, q, v);
      out.value = v;
    }
    if (st != St::ok) return st;
    out.kind = kind;
    known = true;
    p = q;
    return St::ok;
  }
  // Any other item must be a name, a space and one value of whatever shape. Reading the value in
  // full keeps the position right for the items after it: in "(SIZE 44421 UNSEEN 2)" SIZE is
  // passed over and UNSEEN is still found.
  const char* q = p;
  Text name;
  if (St st = atom(c, q, name); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  Bytes value;
  if (St st = skip_value(c, q, value); st != St::ok) return st;
  known = false;
  p = q;
  return St::ok;
}

// Reads the mailbox and its item list. Items that status_item reports as not known are consumed
// but not stored, so `items` can be shorter than the list the server sent, and can be empty.
St status_datum(Ctx& c, const char*& p, MailboxDatum::Status& out) {
  const char* q = p;
  if (St st = mailbox(c, q, out.mailbox); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = byte(c, q, '('); st != St::ok) return st;
  St st = separated(
      c, q, false, [&](const char*& r) { return sp(c, r); },
      [&](const char*& r) {
        StatusItem item;
        bool known = false;
        St s = status_item(c, r, item, known);
        if (s == St::ok && known) out.items.push_back(item);
        return s;
      });
  if (st != St::ok) return st;
  if (st = close_paren(c, q); st != St::ok) return st;
  p = q;
  return St::ok;
}

// *(SP number) [SP "(MODSEQ" SP mod-sequence ")"] [SP]
St number_list(Ctx& c, const char*& p, std::vector<std::uint32_t>& out, std::optional<std::uint64_t>& mod_seq) {
  // For " 2 84 882 (MODSEQ 917)" more_elements collects 2, 84 and 882, then stops before the space
  // in front of "(" because no number follows it. An empty result list is valid: the first byte
  // after the keyword may already be the CR.
  const char* q = p;
  if (St st = more_elements(c, q, ' ', out, [&](const char*& r, std::uint32_t& more) { return number(c, r, more); });
      st != St::ok)
    return st;
  // Once " (" is seen it has to be a complete MODSEQ group. Any other content fails the whole list
  // instead of being skipped, and mod_seq is set after the closing parenthesis has been read.
  if (c.end - q >= 2 && q[0] == ' ' && q[1] == '(') {
    const char* r = q + 1;
    std::uint64_t v;
    St st = keyword(c, r, "(MODSEQ ");
    if (st == St::ok) st = number64(c, r, v);
    if (st == St::ok) st = close_paren(c, r);
    if (st != St::ok) return st;
    mod_seq = v;
    q = r;
  }
  if (q < c.end && *q == ' ') ++q;
  p = q;
  return St::ok;
}

// Splits a rights string into one entry per character: "lr" gives lookup and read. Entries are
// appended without clearing `out`, which list_rights uses to gather several strings in one vector.
// An empty string is accepted and adds nothing.
St rights(Ctx& c, const char*& p, std::vector<AccessRight>& out) {
  using K = AccessRight::Kind;
  Text s;
  if (St st = astring_utf8(c, p, s); st != St::ok) return st;
  for (std::size_t i = 0; i < s.size();) {
    // The lead byte gives the length of the UTF-8 character: below 0xC0 one byte, from 0xC0 two,
    // from 0xE0 three, from 0xF0 four. A non-ASCII right thus stays one entry instead of breaking
    // into several.
    std::size_t len = 1;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xF0) {
      len = 4;
    } else if (b >= 0xE0) {
      len = 3;
    } else if (b >= 0xC0) {
      len = 2;
    }
    // Matching is case-sensitive, so 'L' is not lookup. Characters without a case below stay
    // `other`, and the entry keeps the character itself so they can still be told apart.
    K kind = K::other;
    switch (s[i]) {
      case 'l': kind = K::lookup; break;
      case 'r': kind = K::read; break;
      case 's': kind = K::keep_seen; break;
      case 'w': kind = K::write; break;
      case 'i': kind = K::insert; break;
      case 'p': kind = K::post; break;
      case 'k': kind = K::create_mailbox; break;
      case 'x': kind = K::delete_mailbox; break;
      case 't': kind = K::delete_messages; break;
      case 'e': kind = K::expunge; break;
      case 'a': kind = K::administer; break;
      case 'n': kind = K::annotate; break;
      case 'c': kind = K::create_obsolete; break;
      case 'd': kind = K::delete_obsolete; break;
      default: break;
    }
    out.push_back(AccessRight{kind, s.substr(i, len)});
    i += len;
  }
  return St::ok;
}

// Reads a mailbox and a parenthesised list of at least one name and value pair. A response that
// has no "(" after the mailbox is a mismatch, which sends untagged on to metadata_entries.
St metadata_values(Ctx& c, const char*& p, MailboxDatum::MetadataValues& out) {
  const char* q = p;
  if (St st = mailbox(c, q, out.mailbox); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = byte(c, q, '('); st != St::ok) return st;
  St st = separated(
      c, q, true, [&](const char*& r) { return sp(c, r); },
      [&](const char*& r) {
        const char* x = r;
        Text name;
        if (St s = entry_name(c, x, name); s != St::ok) return s;
        if (St s = sp(c, x); s != St::ok) return s;
        Metadata m{std::string(name), std::nullopt};
        // NIL is tried before the string so that an entry without a value stays nullopt, distinct
        // from an entry whose value is an empty string.
        St s = nil(c, x);
        if (s == St::mismatch) {
          Text value;
          s = string_utf8(c, x, value);
          if (s == St::ok) m.value = std::string(value);
        }
        if (s != St::ok) return s;
        out.values.push_back(std::move(m));
        // r moves after the complete pair. A name without a usable value therefore ends the list
        // before that pair, and close_paren then fails on it.
        r = x;
        return St::ok;
      });
  if (st != St::ok) return st;
  if (st = close_paren(c, q); st != St::ok) return st;
  p = q;
  return St::ok;
}

// The form without values: a mailbox followed by bare entry names, as in "INBOX /shared/comment
// /private/comment". There are no parentheses, so the list ends where no further entry name
// follows a space.
St metadata_entries(Ctx& c, const char*& p, MailboxDatum::MetadataEntries& out) {
  const char* q = p;
  if (St st = mailbox(c, q, out.mailbox); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  St st = separated(
      c, q, true, [&](const char*& r) { return sp(c, r); },
      [&](const char*& r) {
        Text name;
        St s = entry_name(c, r, name);
        if (s == St::ok) out.entries.push_back(name);
        return s;
      });
  if (st != St::ok) return st;
  p = q;
  return St::ok;
}

St vanished(Ctx& c, const char*& p, Response::Vanished& out) {
  const char* q = p;
  {
    // The optional "(EARLIER)" is tried on a copy together with the blanks before it. When it is
    // absent, q still stands before those blanks, and the required blanks below read them.
    const char* r = q;
    St st = blanks(c, r);
    if (st == St::ok) st = keyword(c, r, "(EARLIER)");
    if (st == St::ok) {
      out.earlier = true;
      q = r;
    } else if (st != St::mismatch) {
      return st;
    }
  }
  if (St st = blanks(c, q); st != St::ok) return st;
  auto range = [&](const char*& r) {
    const char* x = r;
    std::uint32_t a, b;
    if (St s = number(c, x, a); s != St::ok) return s;
    // A single number is a range of one: 41 becomes 41 to 41.
    b = a;
    if (*x == ':') {
      ++x;
      if (St s = number(c, x, b); s != St::ok) return s;
    }
    // The ends may arrive in either order. "116:43" is stored as 43 to 116, so consumers can rely
    // on the first value not being greater than the second. Ranges are kept as ranges, so a huge
    // one costs a single element.
    out.uids.push_back(UidRange{std::min(a, b), std::max(a, b)});
    r = x;
    return St::ok;
  };
  St st = separated(
      c, q, true, [&](const char*& r) { return byte(c, r, ','); }, range);
  if (st != St::ok) return st;
  p = q;
  return St::ok;
}

// Reads the quota root and its resource triples: "(STORAGE 10 512)" gives one resource with usage
// 10 and limit 512. The list may be empty. Tokens may be separated by several spaces or tabs
// because blanks is used instead of sp.
St quota(Ctx& c, const char*& p, Response::Quota& out) {
  const char* q = p;
  if (St st = blanks(c, q); st != St::ok) return st;
  if (St st = astring_utf8(c, q, out.root); st != St::ok) return st;
  if (St st = blanks(c, q); st != St::ok) return st;
  if (St st = byte(c, q, '('); st != St::ok) return st;
  St st = separated(
      c, q, false, [&](const char*& r) { return blanks(c, r); },
      [&](const char*& r) {
        const char* x = r;
        QuotaResource res;
        Text name;
        if (St s = astring_utf8(c, x, name); s != St::ok) return s;
        if (equal_fold(name, "STORAGE")) {
          res.kind = QuotaResource::Kind::storage;
        } else if (equal_fold(name, "MESSAGE")) {
          res.kind = QuotaResource::Kind::message;
        } else {
          // An unrecognised resource keeps its name in `other`, while the two known kinds are
          // identified by `kind` alone.
          res.kind = QuotaResource::Kind::other;
          res.other = name;
        }
        if (St s = blanks(c, x); s != St::ok) return s;
        if (St s = number64(c, x, res.usage); s != St::ok) return s;
        if (St s = blanks(c, x); s != St::ok) return s;
        if (St s = number64(c, x, res.limit); s != St::ok) return s;
        out.resources.push_back(res);
        r = x;
        return St::ok;
      });
  if (st != St::ok) return st;
  if (st = byte(c, q, ')'); st != St::ok) return st;
  p = q;
  return St::ok;
}

// Collects any number of root names after the mailbox, including none. Blank and name are read on
// the copy r, so blanks that no name follows are left for the caller.
St quota_root(Ctx& c, const char*& p, Response::QuotaRoot& out) {
  const char* q = p;
  if (St st = blanks(c, q); st != St::ok) return st;
  if (St st = astring_utf8(c, q, out.mailbox); st != St::ok) return st;
  for (;;) {
    const char* r = q;
    St st = blanks(c, r);
    if (st == St::ok) {
      Text root;
      st = astring_utf8(c, r, root);
      if (st == St::ok) out.roots.push_back(root);
    }
    if (st == St::mismatch) break;
    if (st != St::ok) return st;
    q = r;
  }
  p = q;
  return St::ok;
}

St id_response(Ctx& c, const char*& p, Response::Id& out) {
  const char* q = p;
  if (St st = blanks(c, q); st != St::ok) return st;
  {
    const char* r = q;
    St st = nil(c, r);
    if (st == St::ok) {
      // NIL leaves the fields absent, whereas "()" below yields a present but empty map. Consumers
      // can tell the two answers apart.
      out.fields.reset();
      p = r;
      return st;
    }
    if (st != St::mismatch) return st;
  }
  // The parentheses are matched without waiting at the end of the input.
  if (q == c.end || *q != '(') return c.mismatch(q, "expected \"(\" or NIL");
  ++q;
  std::map<Text, Text> fields;
  {
    // "()" (no fields at all) is what several servers answer.
    const char* r = q;
    while (r < c.end && (*r == ' ' || *r == '\t')) ++r;
    if (r < c.end && *r == ')') {
      out.fields = std::move(fields);
      p = r + 1;
      return St::ok;
    }
  }
  St st = separated(
      c, q, true, [&](const char*& r) { return blanks(c, r); },
      [&](const char*& r) {
        std::pair<Text, std::optional<Text>> pair;
        St s = id_parameter(c, r, pair);
        // A parameter whose value is NIL is read but not stored. If a name is repeated, the last
        // non-NIL value wins.
        if (s == St::ok && pair.second) fields[pair.first] = *pair.second;
        return s;
      });
  if (st != St::ok) return st;
  while (q < c.end && (*q == ' ' || *q == '\t')) ++q;
  if (q == c.end || *q != ')') return c.mismatch(q, "expected \")\"");
  ++q;
  out.fields = std::move(fields);
  p = q;
  return St::ok;
}

// Reads the mailbox, then pairs of identifier and rights: "INBOX staff lrs" gives one entry for
// staff with three rights. No pairs at all is valid, and any blanks after the mailbox are consumed
// first because separated starts with an item.
St acl(Ctx& c, const char*& p, Response::Acl& out) {
  const char* q = p;
  if (St st = blanks(c, q); st != St::ok) return st;
  if (St st = mailbox(c, q, out.mailbox); st != St::ok) return st;
  while (q < c.end && (*q == ' ' || *q == '\t')) ++q;
  St st = separated(
      c, q, false, [&](const char*& r) { return blanks(c, r); },
      [&](const char*& r) {
        const char* x = r;
        AclEntry e;
        if (St s = astring_utf8(c, x, e.identifier); s != St::ok) return s;
        if (St s = blanks(c, x); s != St::ok) return s;
        if (St s = rights(c, x, e.rights); s != St::ok) return s;
        out.entries.push_back(std::move(e));
        r = x;
        return St::ok;
      });
  if (st != St::ok) return st;
  p = q;
  return St::ok;
}

// The first rights string fills `required` and all later ones go into `optional`. For "INBOX staff
// r l sw" that is r, and then l, s, w. The optional strings are joined into one flat list, so
// which rights were sent together is not kept.
St list_rights(Ctx& c, const char*& p, Response::ListRights& out) {
  const char* q = p;
  if (St st = blanks(c, q); st != St::ok) return st;
  if (St st = mailbox(c, q, out.mailbox); st != St::ok) return st;
  if (St st = blanks(c, q); st != St::ok) return st;
  if (St st = astring_utf8(c, q, out.identifier); st != St::ok) return st;
  if (St st = blanks(c, q); st != St::ok) return st;
  if (St st = rights(c, q, out.required); st != St::ok) return st;
  while (q < c.end && (*q == ' ' || *q == '\t')) ++q;
  St st = separated(
      c, q, false, [&](const char*& r) { return blanks(c, r); },
      [&](const char*& r) { return rights(c, r, out.optional); });
  if (st != St::ok) return st;
  p = q;
  return St::ok;
}

// Unlike acl and list_rights there is no identifier and no repetition: one mailbox and one rights
// string, both required.
St my_rights(Ctx& c, const char*& p, Response::MyRights& out) {
  const char* q = p;
  if (St st = blanks(c, q); st != St::ok) return st;
  if (St st = mailbox(c, q, out.mailbox); st != St::ok) return st;
  if (St st = blanks(c, q); st != St::ok) return st;
  if (St st = rights(c, q, out.rights); st != St::ok) return st;
  p = q;
  return St::ok;
}

St fetch(Ctx& c, const char*& p, Response::Fetch& out) {
  const char* q = p;
  if (St st = byte(c, q, '('); st != St::ok) return st;
  // Room for eight attributes up front saves regrowing the vector for ordinary FETCH responses. It
  // is not a limit.
  out.attributes.reserve(8);
  for (;;) {
    // The attribute is parsed directly into the new last element, which avoids a move. After a
    // failure that element is half filled, so `out` must be dropped, as numbered does with its
    // local Fetch.
    out.attributes.emplace_back();
    if (St st = attribute(c, q, out.attributes.back()); st != St::ok) return st;
    if (q == c.end) return c.incomplete(1);
    if (*q != ' ') break;
    // Looks past the run of spaces without moving q. If ")" follows, the loop ends with q before
    // the spaces and close_paren consumes them. Otherwise q steps over the separator to the next
    // attribute.
    const char* r = q;
    while (r < c.end && *r == ' ') ++r;
    if (r == c.end) return c.incomplete(1);
    if (*r == ')') break;  // a trailing space before the parenthesis
    ++q;
  }
  if (St st = close_paren(c, q); st != St::ok) return st;
  p = q;
  return St::ok;
}

// Parses into a fresh T on a copy of the position and wraps the result as mailbox data on ok. On
// any other outcome p and `out` are untouched, which is what lets untagged try a second shape for
// METADATA.
template <typename T, typename F>
St datum(const char*& p, Response& out, F&& production) {
  T value{};
  const char* q = p;
  St st = production(q, value);
  if (st == St::ok) {
    out.value = Response::MailboxData{MailboxDatum{std::move(value)}};
    p = q;
  }
  return st;
}

// The same contract as datum for types that are alternatives of Response itself and need no
// MailboxDatum around them.
template <typename T, typename F>
St response_of(const char*& p, Response& out, F&& production) {
  T value{};
  const char* q = p;
  St st = production(q, value);
  if (st == St::ok) {
    out.value = std::move(value);
    p = q;
  }
  return st;
}

// "* <number> EXISTS / RECENT / EXPUNGE / FETCH ..."
St numbered(Ctx& c, const char*& p, Response& out, Text name, std::uint32_t n) {
  const char* q = p;
  if (equal_fold(name, "EXISTS")) {
    out.value = Response::MailboxData{MailboxDatum{MailboxDatum::Exists{n}}};
  } else if (equal_fold(name, "RECENT")) {
    out.value = Response::MailboxData{MailboxDatum{MailboxDatum::Recent{n}}};
  } else if (equal_fold(name, "EXPUNGE")) {
    out.value = Response::Expunge{n};
  } else if (equal_fold(name, "FETCH")) {
    if (St st = sp(c, q); st != St::ok) return st;
    Response::Fetch f;
    f.number = n;
    if (St st = fetch(c, q, f); st != St::ok) return st;
    out.value = std::move(f);
  } else {
    return c.mismatch(p, "unknown response");
  }
  p = q;
  return St::ok;
}

constexpr std::array<std::string_view, 25> kKnownKeywords = {
    "OK",     "NO",     "BAD",         "PREAUTH",    "BYE",        "FLAGS",   "LIST",     "LSUB",       "STATUS",
    "SEARCH", "SORT",   "X-GM-LABELS", "X-GM-MSGID", "X-GM-THRID", "CAPABILITY", "ENABLED", "METADATA", "VANISHED",
    "QUOTA",  "QUOTAROOT", "ID",       "ACL",        "LISTRIGHTS", "MYRIGHTS", "FETCH"};

// Tells unknown_response which keywords must not be downgraded to Unknown: a malformed "* LIST"
// has to surface as an error. The numbered set is separate, so "* 5 FETCH" with bad data fails,
// while a numbered word outside the four may be kept as Unknown.
bool known_keyword(Text name, bool numbered) {
  if (numbered) {
    return equal_fold(name, "EXISTS") || equal_fold(name, "RECENT") || equal_fold(name, "EXPUNGE") ||
           equal_fold(name, "FETCH");
  }
  for (std::string_view k : kKnownKeywords) {
    if (equal_fold(name, k)) return true;
  }
  return false;
}

// The untagged alternatives, after "* ". On a mismatch the caller decides between failure and Unknown.
St untagged(Ctx& c, const char*& p, Response& out) {
  const char* q = p;
  if (q == c.end) return c.incomplete(1);
  // A leading digit settles the shape: number, space, keyword. The remaining alternatives all
  // begin with the keyword.
  if (is(kDigit, *q)) {
    std::uint32_t n;
    if (St st = number(c, q, n); st != St::ok) return st;
    if (St st = sp(c, q); st != St::ok) return st;
    Text name;
    if (St st = atom(c, q, name); st != St::ok) return st;
    const char* r = q;
    if (St st = numbered(c, r, out, name, n); st != St::ok) return st;
    p = r;
    return St::ok;
  }
  Text name;
  if (St st = atom(c, q, name); st != St::ok) return st;
  const char* r = q;  // after the keyword
  St st = St::mismatch;
  // Compares the entire atom, so the order of the branches does not matter between names that
  // share a beginning, such as QUOTA and QUOTAROOT or LIST and LISTRIGHTS.
  auto is_name = [&](std::string_view k) { return equal_fold(name, k); };
  if (is_name("OK") || is_name("NO") || is_name("BAD") || is_name("PREAUTH") || is_name("BYE")) {
    // status_response reads the status keyword itself, so this branch starts again from p instead
    // of after the keyword.
    r = p;
    st = response_of<Response::UntaggedStatus>(r, out, [&](const char*& x, Response::UntaggedStatus& v) {
      return status_response(c, x, v.status, v.code, v.text);
    });
  } else if (is_name("FLAGS")) {
    st = datum<MailboxDatum::Flags>(r, out, [&](const char*& x, MailboxDatum::Flags& v) {
      St s = sp(c, x);
      return s == St::ok ? flag_list(c, x, v.flags) : s;
    });
  } else if (is_name("LIST") || is_name("LSUB")) {
    st = datum<MailboxDatum::List>(r, out, [&](const char*& x, MailboxDatum::List& v) {
      St s = sp(c, x);
      return s == St::ok ? list_datum(c, x, v) : s;
    });
  } else if (is_name("STATUS")) {
    st = datum<MailboxDatum::Status>(r, out, [&](const char*& x, MailboxDatum::Status& v) {
      St s = sp(c, x);
      return s == St::ok ? status_datum(c, x, v) : s;
    });
  } else if (is_name("SEARCH")) {
    st = datum<MailboxDatum::Search>(
        r, out, [&](const char*& x, MailboxDatum::Search& v) { return number_list(c, x, v.numbers, v.mod_seq); });
  } else if (is_name("SORT")) {
    st = datum<MailboxDatum::Sort>(
        r, out, [&](const char*& x, MailboxDatum::Sort& v) { return number_list(c, x, v.numbers, v.mod_seq); });
  } else if (is_name("X-GM-LABELS")) {
    st = datum<MailboxDatum::GmailLabels>(r, out, [&](const char*& x, MailboxDatum::GmailLabels& v) {
      St s = sp(c, x);
      return s == St::ok ? gmail_labels(c, x, v.labels) : s;
    });
  } else if (is_name("X-GM-MSGID")) {
    st = datum<MailboxDatum::GmailMessageId>(r, out, [&](const char*& x, MailboxDatum::GmailMessageId& v) {
      St s = sp(c, x);
      return s == St::ok ? number64(c, x, v.id) : s;
    });
  } else if (is_name("X-GM-THRID")) {
    st = datum<MailboxDatum::GmailThreadId>(r, out, [&](const char*& x, MailboxDatum::GmailThreadId& v) {
      St s = sp(c, x);
      return s == St::ok ? number64(c, x, v.id) : s;
    });
  } else if (is_name("CAPABILITY")) {
    // Back to the keyword, because capability_data consumes it.
    r = p;
    st = response_of<Response::Capabilities>(
        r, out, [&](const char*& x, Response::Capabilities& v) { return capability_data(c, x, v.capabilities); });
  } else if (is_name("ENABLED")) {
    // ENABLED may list nothing and need not name a protocol revision, so capability_data with its
    // revision check does not fit. Each name is stored as a plain atom.
    st = response_of<Response::Capabilities>(r, out, [&](const char*& x, Response::Capabilities& v) {
      for (;;) {
        if (x == c.end) return c.incomplete(1);
        if (*x != ' ') break;
        const char* y = x + 1;
        Text a;
        St s = atom(c, y, a);
        if (s == St::mismatch) break;
        if (s != St::ok) return s;
        v.capabilities.push_back(Capability{Capability::Kind::atom, a});
        x = y;
      }
      return St::ok;
    });
  } else if (is_name("METADATA")) {
    st = datum<MailboxDatum::MetadataValues>(r, out, [&](const char*& x, MailboxDatum::MetadataValues& v) {
      St s = sp(c, x);
      return s == St::ok ? metadata_values(c, x, v) : s;
    });
    // The parenthesised form with values is tried first, then the bare list of names from the same
    // r. If both fail, the failure position and reason are those of the second attempt.
    if (st == St::mismatch) {
      st = datum<MailboxDatum::MetadataEntries>(r, out, [&](const char*& x, MailboxDatum::MetadataEntries& v) {
        St s = sp(c, x);
        return s == St::ok ? metadata_entries(c, x, v) : s;
      });
    }
  } else if (is_name("VANISHED")) {
    st = response_of<Response::Vanished>(r, out,
                                         [&](const char*& x, Response::Vanished& v) { return vanished(c, x, v); });
  } else if (is_name("QUOTA")) {
    st = response_of<Response::Quota>(r, out, [&](const char*& x, Response::Quota& v) { return quota(c, x, v); });
  } else if (is_name("QUOTAROOT")) {
    st = response_of<Response::QuotaRoot>(r, out,
                                          [&](const char*& x, Response::QuotaRoot& v) { return quota_root(c, x, v); });
  } else if (is_name("ID")) {
    st = response_of<Response::Id>(r, out, [&](const char*& x, Response::Id& v) { return id_response(c, x, v); });
  } else if (is_name("ACL")) {
    st = response_of<Response::Acl>(r, out, [&](const char*& x, Response::Acl& v) { return acl(c, x, v); });
  } else if (is_name("LISTRIGHTS")) {
    st = response_of<Response::ListRights>(
        r, out, [&](const char*& x, Response::ListRights& v) { return list_rights(c, x, v); });
  } else if (is_name("MYRIGHTS")) {
    st = response_of<Response::MyRights>(r, out,
                                         [&](const char*& x, Response::MyRights& v) { return my_rights(c, x, v); });
  } else {
    return c.mismatch(p, "unknown response");
  }
  if (st == St::ok) p = r;
  return st;
}

// An untagged response whose keyword this parser does not know: kept whole so the session goes on.
St unknown_response(Ctx& c, const char*& p, Response& out) {
  const char* q = p;
  Response::Unknown u;
  if (q < c.end && is(kDigit, *q)) {
    std::uint32_t n;
    if (St st = number(c, q, n); st != St::ok) return st;
    if (St st = sp(c, q); st != St::ok) return st;
    u.number = n;
  }
  if (St st = atom(c, q, u.name); st != St::ok) return st;
  // A familiar keyword that reached this point has already failed its own production, so it stays
  // a mismatch and response restores the more precise reason.
  if (known_keyword(u.name, u.number.has_value())) return c.mismatch(p, "unknown response");
  // Relies on the input being exactly one frame: the data runs to the last CRLF, so literals
  // inside it are included. For "* 5 FOO bar baz" the result is number 5, name FOO and data "bar
  // baz".
  if (c.end - q < 2 || c.end[-2] != '\r' || c.end[-1] != '\n') return c.mismatch(c.end, "expected CRLF");
  if (*q == ' ') ++q;
  const char* data_end = c.end - 2;
  if (q > data_end) q = data_end;
  u.data = std::string_view(q, static_cast<std::size_t>(data_end - q));
  out.value = std::move(u);
  // Stops before the CRLF, which response reads itself for all kinds of response.
  p = data_end;
  return St::ok;
}

St tagged(Ctx& c, const char*& p, Response& out) {
  // A tag is a run of ASTRING-CHARs without "+", the character that starts a continuation. It must
  // be followed by a space and a status; all five status words are accepted here, PREAUTH and BYE
  // included.
  const char* q = p;
  while (q < c.end && (is(kAstringChar, *q)) && *q != '+') ++q;
  if (q == c.end) return c.incomplete(1);
  if (q == p) return c.mismatch(p, "expected a tag");
  Response::TaggedStatus t;
  t.tag.assign(p, static_cast<std::size_t>(q - p));
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = status_response(c, q, t.status, t.code, t.text); st != St::ok) return st;
  out.value = std::move(t);
  p = q;
  return St::ok;
}

}  // namespace

// The first bytes choose the kind: "+" is a continuation, "* " is untagged, anything else is read
// as a tag. All three share the ending below, and p moves after the CRLF has been read.
St response(Ctx& c, const char*& p, Response& out) {
  const char* q = p;
  if (q == c.end) return c.incomplete(1);
  St st;
  if (*q == '+') {
    ++q;
    // The space after "+" is optional, so a bare "+" before CRLF is a continuation without code or
    // text.
    if (q < c.end && *q == ' ') ++q;
    Response::Continuation k;
    st = resp_text(c, q, k.code, k.text);
    if (st == St::ok) out.value = std::move(k);
  } else if (c.end - q >= 2 && q[0] == '*' && q[1] == ' ') {
    q += 2;
    const char* r = q;
    st = untagged(c, r, out);
    if (st == St::mismatch) {
      // unknown_response overwrites the failure details in the Ctx. They are saved first and put
      // back if it fails too, so the error points at what was wrong in the known response.
      // Incomplete and fatal skip the fallback.
      const char* at = c.fail_at;
      const char* why = c.reason;
      r = q;
      st = unknown_response(c, r, out);
      if (st == St::mismatch) c.mismatch(at, why);
    }
    q = r;
  } else if (c.end - q == 1 && q[0] == '*') {
    // A lone "*" cannot be classified until the next byte arrives.
    return c.incomplete(1);
  } else {
    st = tagged(c, q, out);
  }
  if (st != St::ok) return st;
  while (q < c.end && *q == ' ') ++q;  // a trailing space before CRLF, as several servers send
  // Whatever a production left unread fails here, so a response with extra bytes after its last
  // element is a mismatch and not silently cut short.
  if (St s2 = crlf(c, q); s2 != St::ok) return s2;
  p = q;
  return St::ok;
}

}  // namespace brimlet::imap_parser::detail
