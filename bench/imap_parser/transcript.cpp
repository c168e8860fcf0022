/*
 * Builds the server's side of a header sync as one string: FETCH lines with tag 1, LIST lines with
 * tag 2 and one SEARCH line with tag 3. The helpers each return one IMAP fragment, and larger
 * fragments are nested from smaller ones. They share a single generator by reference, so adding,
 * removing or moving a draw changes all that follows. The response and command counts are raised
 * beside the text they describe, because the benchmark compares them with what the parsers report.
 */
#include "transcript.h"

#include <cstdint>
#include <string>

namespace brimlet::bench {
namespace {

struct Random {
  std::uint64_t state;
  std::uint32_t next() {
    // A linear congruential step that relies on unsigned wraparound at 64 bits. The low bits of
    // such a state repeat after short cycles, so next() returns the top 31.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
  // Gives 0 to n - 1; n must not be zero.
  std::uint32_t below(std::uint32_t n) { return next() % n; }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }
};

const char* const kFirst[] = {"Anna", "Ben", "Chloe", "David", "Eva", "Felix", "Grace", "Hugo", "Ida", "Jonas",
                              "Kim", "Lena", "Minho", "Nora", "Oskar", "Paula", "Quentin", "Rosa", "Sven", "Tara"};
const char* const kLast[] = {"Schmidt", "Kim", "Martin", "Rossi", "Nakamura", "Novak", "Lee", "Meyer", "Dubois",
                             "Park", "Smith", "Garcia", "Jansen", "Horvat", "Berg"};
const char* const kDomains[] = {"example.com", "mail.example.org", "corp.example.net", "lists.example.io",
                                "newsletter.example.de"};
const char* const kWords[] = {"quarterly", "report", "meeting", "notes", "invoice", "project", "update", "review",
                              "draft", "plan", "budget", "release", "schedule", "the", "for", "and", "our", "new",
                              "team", "call", "agenda", "minutes", "proposal", "contract", "travel", "summary"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// Plain \Seen is listed three times to weight it to three draws in eight.
const char* const kFlags[] = {"", "\\Seen", "\\Seen \\Answered", "\\Seen \\Flagged", "\\Seen $Forwarded",
                              "\\Seen", "\\Seen", "$Junk"};
const char* const kUtf8Subjects[] = {"Grüße aus Köln", "회의 안내", "会議のお知らせ", "Re: Überweisung für März",
                                     "Ça va? — résumé"};

// An IMAP literal announces its length in bytes, not characters: "Grüße aus Köln" has 14
// characters but 17 bytes in UTF-8, so it starts with {17}.
std::string lit(const std::string& s) { return "{" + std::to_string(s.size()) + "}\r\n" + s; }

// Fields are name, route, mailbox and host, so Anna Schmidt gets the mailbox anna.schmidt.
// Addresses in a list follow each other without a space.
std::string address(Random& r, bool with_name) {
  std::string first = r.pick(kFirst), last = r.pick(kLast);
  std::string local = first + "." + last;
  for (char& ch : local) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  std::string name = with_name ? "\"" + first + " " + last + "\"" : "NIL";
  return "(" + name + " NIL \"" + local + "\" \"" + r.pick(kDomains) + "\")";
}

// The two numbers are the size in bytes and the line count, which IMAP requires for text parts.
std::string text_part(Random& r, const char* subtype) {
  return "(\"TEXT\" \"" + std::string(subtype) + "\" (\"CHARSET\" \"UTF-8\") NIL NIL \"QUOTED-PRINTABLE\" " +
         std::to_string(200 + r.below(20000)) + " " + std::to_string(5 + r.below(400)) + " NIL NIL NIL NIL)";
}

std::string alternative(Random& r, std::uint32_t id) {
  return "(" + text_part(r, "PLAIN") + text_part(r, "HTML") + " \"ALTERNATIVE\" (\"BOUNDARY\" \"----=_Part_" +
         std::to_string(id) + "_" + std::to_string(r.next()) + "\") NIL NIL NIL)";
}

std::string attachment(Random& r, std::uint32_t id) {
  std::string name = "\"report-" + std::to_string(id) + ".pdf\"";
  return "(\"APPLICATION\" \"PDF\" (\"NAME\" " + name + ") NIL NIL \"BASE64\" " + std::to_string(10000 + r.below(900000)) +
         " NIL (\"ATTACHMENT\" (\"FILENAME\" " + name + ")) NIL NIL)";
}

// Only a literal can carry the UTF-8 subjects, since a quoted string is limited to ASCII here.
std::string envelope(Random& r, std::uint32_t uid, bool literal_subject) {
  std::string subject;
  if (literal_subject) {
    subject = lit(r.pick(kUtf8Subjects));
  } else {
    subject = "\"";
    const int words = 3 + static_cast<int>(r.below(7));
    for (int i = 0; i < words; ++i) subject += std::string(i ? " " : "") + r.pick(kWords);
    subject += "\"";
  }
  const std::string from = address(r, r.below(8) != 0);
  std::string to = "(" + address(r, r.below(3) != 0);
  for (std::uint32_t i = r.below(3); i > 0; --i) to += address(r, true);
  to += ")";
  std::string cc = r.below(3) == 0 ? "(" + address(r, true) + address(r, false) + ")" : "NIL";
  // Days stop at 28 so that they exist in every month; hours, minutes and seconds start at 10 and
  // need no zero padding.
  std::string date = "\"" + std::string(r.pick(kDays)) + ", " + std::to_string(1 + r.below(28)) + " " +
                     r.pick(kMonths) + " 2024 " + std::to_string(10 + r.below(14)) + ":" +
                     std::to_string(10 + r.below(50)) + ":" + std::to_string(10 + r.below(50)) + " +0000\"";
  std::string in_reply_to = r.below(3) == 0 ? "\"<" + std::to_string(r.next()) + "@example.com>\"" : "NIL";
  // The one sender fills the from, sender and reply-to fields; the NIL after cc is bcc.
  return "(" + date + " " + subject + " (" + from + ") (" + from + ") (" + from + ") " + to + " " + cc + " NIL " +
         in_reply_to + " \"<" + std::to_string(uid) + "." + std::to_string(r.next()) + "@example.com>\")";
}

std::string body_structure(Random& r, std::uint32_t uid) {
  // Of ten draws, three give plain text, four an alternative, two a mixed message with an
  // attachment and one a forwarded message.
  switch (r.below(10)) {
    case 0:
    case 1:
    case 2: return text_part(r, "PLAIN");
    case 3:
    case 4:
    case 5:
    case 6: return alternative(r, uid);
    case 7:
    case 8: return "(" + alternative(r, uid) + attachment(r, uid) + " \"MIXED\" (\"BOUNDARY\" \"b" + std::to_string(uid) +
                   "\") NIL NIL NIL)";
    default:
      // A message/rfc822 part nests the inner message's envelope and structure between its size
      // and line count. The offset keeps the inner id apart from the outer UIDs, which end at
      // 31,000 for 10,000 messages.
      return "(" + text_part(r, "PLAIN") + "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" " +
             std::to_string(2000 + r.below(50000)) + " " + envelope(r, uid + 1000000, false) + " " +
             alternative(r, uid) + " " + std::to_string(50 + r.below(900)) + " NIL NIL NIL NIL) \"MIXED\" (\"BOUNDARY\" \"f" +
             std::to_string(uid) + "\") NIL NIL NIL)";
  }
}

}  // namespace

Transcript header_sync_transcript(int messages, int folders) {
  Random r{20240101};
  Transcript t;
  std::string& out = t.bytes;
  out.reserve(static_cast<std::size_t>(messages) * 1400);
  for (int seq = 1; seq <= messages; ++seq) {
    // UIDs run 1003, 1006, 1009 and so on, so they never equal the sequence number. The SEARCH
    // answer below repeats this formula and must change with it.
    const auto uid = static_cast<std::uint32_t>(1000 + seq * 3);
    out += "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " FLAGS (" + r.pick(kFlags) +
           ") INTERNALDATE \"" + std::to_string(10 + r.below(18)) + "-" + r.pick(kMonths) + "-2024 " +
           std::to_string(10 + r.below(14)) + ":" + std::to_string(10 + r.below(50)) + ":" +
           std::to_string(10 + r.below(50)) + " +0000\" RFC822.SIZE " + std::to_string(1000 + r.below(2000000)) +
           " ENVELOPE " + envelope(r, uid, seq % 7 == 0) + " BODYSTRUCTURE " + body_structure(r, uid) + ")\r\n";
  }
  out += "1 OK Fetch completed (0.120 + 0.000 + 0.119 secs).\r\n";
  t.responses += static_cast<std::size_t>(messages) + 1;

  const char* const kSpecial[] = {"\\Sent", "\\Drafts", "\\Trash", "\\Junk", "\\Archive", "\\All", "\\Flagged"};
  out += "* LIST (\\HasChildren) \"/\" INBOX\r\n";
  for (int i = 0; i < folders; ++i) {
    // The first seven folders take the special-use attributes, which also keeps the index inside
    // kSpecial.
    std::string attrs = i < 7 ? std::string(kSpecial[i]) + " \\HasNoChildren" : (i % 5 == 0 ? "\\HasChildren" : "\\HasNoChildren");
    // Every ninth name holds a modified UTF-7 sequence, as IMAP sends non-ASCII mailbox names.
    std::string name = i % 9 == 0 ? "Entw&APw-rfe " + std::to_string(i) : "Projects/" + std::string(r.pick(kWords)) + " " + std::to_string(i);
    out += "* LIST (" + attrs + ") \"/\" \"" + name + "\"\r\n";
  }
  out += "2 OK List completed (0.001 + 0.000 secs).\r\n";
  // INBOX and the tagged completion come on top: 500 folders make 502 responses.
  t.responses += static_cast<std::size_t>(folders) + 2;

  out += "* SEARCH";
  for (int seq = 1; seq <= messages; ++seq) out += " " + std::to_string(1000 + seq * 3);
  out += "\r\n3 OK Search completed (0.002 + 0.000 secs).\r\n";
  t.responses += 2;
  // Must equal the number of tagged lines above, as libetpan_parse reads that many answers.
  t.commands = 3;
  return t;
}

}  // namespace brimlet::bench
