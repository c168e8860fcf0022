// Modified UTF-7 mailbox names.
#include <gtest/gtest.h>

#include "imap_parser/parser.h"

namespace brimlet::imap_parser {
namespace {

TEST(ImapUtf7, Decode) {
  EXPECT_EQ(decode_utf7_imap("INBOX"), "INBOX");
  EXPECT_EQ(decode_utf7_imap("Archive/2024"), "Archive/2024");
  EXPECT_EQ(decode_utf7_imap("Tom &- Jerry"), "Tom & Jerry");
  EXPECT_EQ(decode_utf7_imap("~peter/mail/&U,BTFw-/&ZeVnLIqe-"), "~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");
  EXPECT_EQ(decode_utf7_imap("Entw&APw-rfe"), "Entw\xC3\xBCrfe");
  EXPECT_EQ(decode_utf7_imap("&AMQ-rger"), "\xC3\x84rger");
  EXPECT_EQ(decode_utf7_imap("Entw&APw"), "Entw\xC3\xBC");  // unterminated run at the end
  EXPECT_EQ(decode_utf7_imap("&2D3eAA-"), "\xF0\x9F\x98\x80");  // a surrogate pair
  EXPECT_EQ(decode_utf7_imap("caf\xC3\xA9"), "caf\xC3\xA9");  // non-ASCII passes through
}

TEST(ImapUtf7, UndecodableRunsAreKeptAsSent) {
  // Dropping them would let distinct names decode to the same text.
  EXPECT_EQ(decode_utf7_imap("a&***-b"), "a&***-b");
  EXPECT_EQ(decode_utf7_imap("a&AMR-b"), "a&AMR-b");    // non-zero trailing bits
  EXPECT_EQ(decode_utf7_imap("x&2D4-y"), "x&2D4-y");    // a lone high surrogate
  EXPECT_EQ(decode_utf7_imap("x&3gA-y"), "x&3gA-y");    // a lone low surrogate
  EXPECT_EQ(decode_utf7_imap("x&A-y"), "x&A-y");        // one base64 character is no byte
  EXPECT_EQ(decode_utf7_imap("x&AM\xC3\xA9-y"), "x&AM\xC3\xA9-y");
  EXPECT_EQ(decode_utf7_imap("abc&"), "abc&");
  EXPECT_NE(decode_utf7_imap("a&***-b"), decode_utf7_imap("a&+++-b"));
  EXPECT_NE(decode_utf7_imap("ab"), decode_utf7_imap("a&***-b"));
}

TEST(ImapUtf7, Encode) {
  EXPECT_EQ(encode_utf7_imap("INBOX"), "INBOX");
  EXPECT_EQ(encode_utf7_imap("Tom & Jerry"), "Tom &- Jerry");
  EXPECT_EQ(encode_utf7_imap("Entw\xC3\xBCrfe"), "Entw&APw-rfe");
  EXPECT_EQ(encode_utf7_imap("~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"),
            "~peter/mail/&U,BTFw-/&ZeVnLIqe-");
  EXPECT_EQ(encode_utf7_imap("\xF0\x9F\x98\x80"), "&2D3eAA-");
  EXPECT_EQ(encode_utf7_imap("a\tb"), "a&AAk-b");
  EXPECT_EQ(encode_utf7_imap("bad\xFF"), "bad&,,0-");  // U+FFFD
}

TEST(ImapUtf7, RoundTrip) {
  for (const char* name : {"", "INBOX", "Entw\xC3\xBCrfe", "&&", "a&b-c", "\xEB\xB3\xB4\xEB\x82\xB8 \xED\x8E\xB8\xEC\xA7\x80\xED\x95\xA8",
                           "\xF0\x9F\x98\x80 smile", "x-y", "\xC3\xA4\xC3\xB6\xC3\xBC&\xC3\x9F"}) {
    EXPECT_EQ(decode_utf7_imap(encode_utf7_imap(name)), name) << name;
  }
}

}  // namespace
}  // namespace brimlet::imap_parser
