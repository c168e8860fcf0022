// Charset labels, decoders and the detection pipeline. Legacy fixtures are made from UTF-8 text with iconv here.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "mime_parser/core/builder.h"
#include "mime_parser/decoders/charsets/charsets.h"

namespace brimlet::mime_parser::charsets {
namespace {

// Encodes a UTF-8 fixture in one iconv call. An unknown charset records a test failure and returns
// an empty string, which callers can check. A failed conversion is recorded too, but the bytes
// written so far are still returned.
std::string iconv_to(const char* charset, const std::string& utf8) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  EXPECT_NE(cd, (iconv_t)-1) << charset;
  if (cd == (iconv_t)-1) return {};
  // iconv gets a single call and no retry on a full buffer, so the room must suffice at once: four
  // bytes per input byte, plus 16 for escape sequences.
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* o = out.data();
  size_t o_left = out.size();
  size_t r = iconv(cd, &in, &in_left, &o, &o_left);
  EXPECT_NE(r, (size_t)-1) << charset;
  iconv(cd, nullptr, nullptr, &o, &o_left);  // flush shift state (ISO-2022-JP)
  iconv_close(cd);
  // iconv lowers o_left by what it writes, the flush included, so the difference is the encoded
  // length. For one 3-byte Hangul syllable the buffer has 28 bytes, EUC-KR uses 2, o_left ends at
  // 26 and the string shrinks to 2.
  out.resize(out.size() - o_left);
  return out;
}

std::string times(const std::string& s, int n) {
  std::string o;
  for (int i = 0; i < n; ++i) o += s;
  return o;
}

// One charset sample. The iconv name and the mail label are separate because they can differ:
// CP949 bytes are sent under ks_c_5601-1987.
struct Legacy {
  const char* iconv_name;
  const char* label;
  std::string text;
  // Decides what a wrong utf-8 label should lead to: the original text if true, replacement
  // characters if false.
  bool multi_byte;
  bool seven_bit = false;  // 7-bit bytes are valid UTF-8 and are kept as they are unless labelled
};

// Each text must be encodable in its charset or iconv_to fails, hence simplified Chinese for
// GB18030 and traditional for BIG5. Rows that leave out the last member get seven_bit false.
std::vector<Legacy> legacy_samples() {
  const std::string ko = times("안녕하세요. 오늘 회의는 오후 세 시에 시작합니다. 자료를 미리 확인해 주시기 바랍니다. ", 3);
  const std::string ja = times("お世話になっております。明日の会議の資料を添付いたしましたので、ご確認のほどよろしくお願いいたします。", 3);
  const std::string zh = times("您好，附件是明天会议的资料，请提前查看。如有问题，请随时与我联系。谢谢！", 3);
  const std::string tw = times("您好，附件是明天會議的資料，請提前查看。如有問題，請隨時與我聯繫。謝謝！", 3);
  const std::string ru = times("Здравствуйте! Во вложении материалы к завтрашнему совещанию. Пожалуйста, ознакомьтесь с ними заранее. ", 3);
  return {
      {"EUC-KR", "euc-kr", ko, true},          {"CP949", "ks_c_5601-1987", ko, true},
      {"ISO-2022-JP", "iso-2022-jp", ja, true, true}, {"SHIFT_JIS", "shift_jis", ja, true},
      {"GB18030", "gb18030", zh, true},        {"BIG5", "big5", tw, true},
      {"KOI8-R", "koi8-r", ru, false},         {"WINDOWS-1251", "windows-1251", ru, false},
  };
}

TEST(MimeCharsets, LabelTable) {
  EXPECT_EQ(label_count(), 149u);
  // UTF-8 and US-ASCII labels give null just as the unknown "x" does, so null means "no table
  // decoder", not "bad label".
  for (const char* l : {"UTF-8", " utf-8 ", "Us-AsCiI", "utf8", "x"}) EXPECT_EQ(charset_decoder(l), nullptr) << l;
  // Matching ignores case and treats an underscore like a hyphen.
  for (const char* l : {"windows-1252", "WINDOWS_1252", "Windows-1252", "cswindows1252"})
    EXPECT_EQ(charset_decoder(l), &decoder_cp1252) << l;
  EXPECT_EQ(charset_decoder("KS_C_5601-1987"), &decoder_euc_kr);
  EXPECT_EQ(charset_decoder(std::string(46, 'a')), nullptr);
  // Known to the WHATWG labels but not to the table: ignored, detection decides.
  EXPECT_EQ(charset_decoder("x-mac-cyrillic"), nullptr);
}

TEST(MimeCharsets, SingleByteTables) {
  // Byte 0x80 stays the control character U+0080 here, while cp1252 below turns it into the euro
  // sign. The two tables must not be merged.
  EXPECT_EQ(decoder_iso_8859_1("\x80\xE9"), "\xC2\x80\xC3\xA9");
  EXPECT_EQ(decoder_cp1252("\x80\x81"), "\xE2\x82\xAC\xEF\xBF\xBD");
  EXPECT_EQ(decoder_iso_8859_7("\xA4"), "\xEF\xBF\xBD");
  // Thai letters start at 0xA1, which maps to U+0E01. The two bytes before it have no character
  // and become one U+FFFD each.
  EXPECT_EQ(decoder_tis_620("\x90\xA0\xA1"), "\xEF\xBF\xBD\xEF\xBF\xBD\xE0\xB8\x81");
  // Pins the table's own choices: 0xDB is U+00A4, 0xF0 is the private-use U+E01E, and 0xF6 is
  // unmapped.
  EXPECT_EQ(decoder_macintosh("\xDB\xF0\xF6"), "\xC2\xA4\xEE\x80\x9E\xEF\xBF\xBD");
  EXPECT_EQ(decoder_koi8_r(""), "");
}

TEST(MimeCharsets, LegacyTextLabelledUnlabelledAndMislabelled) {
  for (const auto& s : legacy_samples()) {
    std::string bytes = iconv_to(s.iconv_name, s.text);
    // Stops here if iconv lacks the charset, since comparing empty strings would say nothing about
    // the decoders.
    ASSERT_FALSE(bytes.empty()) << s.iconv_name;
    // Labelled: the table's decoder.
    EXPECT_EQ(decode_labeled(bytes, std::string_view(s.label), false, true).view(), s.text) << s.iconv_name;
    const std::string& unlabelled_result = s.seven_bit ? bytes : s.text;
    // Unlabelled: detection.
    EXPECT_EQ(decode_unlabeled(bytes, false, false).view(), unlabelled_result) << s.iconv_name;
    // An unknown label is ignored.
    EXPECT_EQ(decode_unmapped(bytes, std::string_view("x-unknown"), false, true).view(), unlabelled_result)
        << s.iconv_name;
    // Labelled UTF-8: detection's answer is taken only for a multi-byte charset that decodes cleanly.
    Text as_utf8 = decode_unmapped(bytes, std::string_view("utf-8"), false, true);
    // This must be tested before multi_byte: ISO-2022-JP sets both flags, and its bytes are
    // expected back undecoded.
    if (s.seven_bit) {
      EXPECT_EQ(as_utf8.view(), bytes);
    } else if (s.multi_byte) {
      EXPECT_EQ(as_utf8.view(), s.text) << s.iconv_name;
    } else {
      // Only the presence of U+FFFD is checked, not the exact damaged text.
      EXPECT_NE(as_utf8.view().find("\xEF\xBF\xBD"), std::string_view::npos) << s.iconv_name;
    }
  }
}

// Repeats the labelled and unlabelled cases on whole messages, so the charset has to travel from
// the Content-Type field to the body decoder.
TEST(MimeCharsets, LegacyBodiesThroughTheParser) {
  for (const auto& s : legacy_samples()) {
    std::string bytes = iconv_to(s.iconv_name, s.text);
    std::string labelled = "Content-Type: text/plain; charset=" + std::string(s.label) + "\r\n\r\n" + bytes;
    std::string unlabelled = "Content-Type: text/plain\r\n\r\n" + bytes;
    auto a = MessageParser::default_().parse(labelled);
    auto b = MessageParser::default_().parse(unlabelled);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body_text(0)->view(), s.text) << s.iconv_name;
    EXPECT_EQ(b->body_text(0)->view(), s.seven_bit ? bytes : s.text) << s.iconv_name;
  }
}

TEST(MimeCharsets, KoreanCorrection) {
  std::string hangul = iconv_to("EUC-KR", "가나다라마바사아자차카타파하");
  EXPECT_EQ(detect(hangul), "euc-kr");
  EXPECT_EQ(decode_unlabeled(hangul, false, false).view(), "가나다라마바사아자차카타파하");
  // For pure ASCII the Korean correction must not step in: detect has to return whatever guess
  // returns.
  EXPECT_EQ(detect("plain ascii only"), guess("plain ascii only"));
}

TEST(MimeCharsets, Utf8Handling) {
  const std::string valid = "한국어 텍스트";
  Text t = decode_unmapped(valid, std::string_view("UTF-8"), false, false);
  // Valid UTF-8 is handed back as a view without a copy, so the input string must outlive the
  // Text.
  EXPECT_FALSE(t.is_owned());
  EXPECT_EQ(t.view(), valid);

  // Cutting one byte leaves two bytes of the last syllable. They become a single U+FFFD, not one
  // each, so the expected text drops three bytes and adds one mark.
  std::string cut = valid.substr(0, valid.size() - 1);
  EXPECT_EQ(decode_unmapped(cut, std::string_view("utf-8"), false, true).view(),
            valid.substr(0, valid.size() - 3) + "\xEF\xBF\xBD");

  std::string folded = "\xED\x95\r\n \x9C";  // 한 split by a fold
  EXPECT_EQ(try_repair_folded_utf8(folded).value(), "\xED\x95\x9C");
  EXPECT_EQ(decode_unlabeled(folded, false, false).view(), "\xED\x95\x9C");
  // The repair applies only if the byte after the fold continues the character; "x" does not.
  EXPECT_FALSE(try_repair_folded_utf8("\xED\x95\r\n x"));

  // Ten valid syllables outweigh one bad byte, so the text stays UTF-8 with a replacement mark.
  // One syllable against one bad byte does not.
  std::string ten = "가나다라마바사아자차";
  EXPECT_TRUE(looks_like_broken_utf8(ten + "\xFF"));
  EXPECT_EQ(decode_unlabeled(ten + "\xFF", false, false).view(), ten + "\xEF\xBF\xBD");
  EXPECT_FALSE(looks_like_broken_utf8("가\xFF"));
}

TEST(MimeCharsets, HtmlMetaCharset) {
  std::string body = iconv_to("EUC-KR", "<p>한국어 본문입니다</p>");
  std::string head = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=euc-kr\"></head>";
  EXPECT_EQ(meta_charset(head + body).value(), "euc-kr");
  // With 1030 spaces in front, the tag lies beyond the stretch that is searched.
  std::string late = std::string(1030, ' ') + head;
  EXPECT_FALSE(meta_charset(late));
  // A declared utf-8 is reported as no charset at all.
  EXPECT_FALSE(meta_charset("<meta charset=\"utf-8\">"));
  EXPECT_EQ(meta_charset("<META CHARSET = 'shift_jis'>").value(), "shift_jis");
}

TEST(MimeCharsets, Utf16AndUtf7) {
  EXPECT_EQ(decoder_utf16(std::string("\xFE\xFF\x00\x41", 4)), "A");
  // Each byte-order mark picks its own order and is dropped; 한 is U+D55C, 😀 a surrogate pair.
  EXPECT_EQ(decoder_utf16(std::string("\xFF\xFE\x41\x00\x5C\xD5", 6)), "A\xED\x95\x9C");
  EXPECT_EQ(decoder_utf16(std::string("\xFE\xFF\x00\x41\xD5\x5C", 6)), "A\xED\x95\x9C");
  EXPECT_EQ(decoder_utf16(std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)), "\xF0\x9F\x98\x80");
  // The fixed-order decoders keep the mark as a character: FE FF read as little-endian is U+FFFE,
  // and below as big-endian U+FEFF.
  EXPECT_EQ(decoder_utf16_le(std::string("\xFE\xFF", 2)), "\xEF\xBF\xBE");
  EXPECT_EQ(decoder_utf16_be(std::string("\xFE\xFF", 2)), "\xEF\xBB\xBF");
  // Without a mark, little-endian is assumed: 3D D8 00 DE gives the pair D83D DE00.
  EXPECT_EQ(decoder_utf16(std::string("\x3D\xD8\x00\xDE", 4)), "\xF0\x9F\x98\x80");
  // A lone high surrogate becomes U+FFFD and the next unit survives. The literal is split because
  // "A" is a hex digit and would join the \xBD escape.
  EXPECT_EQ(decoder_utf16(std::string("\x00\xD8\x41\x00", 4)), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(decoder_utf7("+AGEAYgBj-"), "abc");
  // A "-" that ends the base64 run is swallowed, but another terminator such as "." is kept; the
  // end of input also closes the run.
  EXPECT_EQ(decoder_utf7("+AGEAYgBj."), "abc.");
  EXPECT_EQ(decoder_utf7("+AGEAYgBj"), "abc");
  EXPECT_EQ(decoder_utf7("+-"), "+");
  EXPECT_EQ(decoder_utf7("1 +- 2"), "1 + 2");
}

TEST(MimeCharsets, MultiByteDecodersReplaceBadBytes) {
  EXPECT_EQ(decoder_euc_kr("\xB0"), "\xEF\xBF\xBD");
  bool errors = false;
  decode_whatwg("shift_jis", "\x82", &errors);
  EXPECT_TRUE(errors);
  // The first syllable exists only in the CP949 extension, so the euc-kr decoder must accept more
  // than plain EUC-KR.
  EXPECT_EQ(decode_whatwg("euc-kr", iconv_to("CP949", "똠방각하")), "똠방각하");
  EXPECT_EQ(whatwg_lookup(" Latin1 ").value(), "windows-1252");
}

}  // namespace
}  // namespace brimlet::mime_parser::charsets
