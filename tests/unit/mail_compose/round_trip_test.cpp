// Property: whatever text a user types (control characters, long words, mixed scripts, things that look like
// encoded words or address syntax), the built message parses back with our own parser to the same subject,
// display names, file names, bodies and bytes, and no input line break reaches a header raw.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <set>

#include "fake_files.h"
#include "mail/compose/builder.h"
#include "mime_parser/mail/parser.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::mail::compose {
namespace {

using testing::FakeFiles;

// One generator seeded once feeds both methods, so the seed and the order of the calls decide
// every value a message gets. Adding, dropping or reordering a call in the test changes all later
// values for that seed. The standard leaves the distributions' algorithms open, so the same seed
// can give other text with another standard library.
class TextGen {
 public:
  explicit TextGen(std::uint32_t seed) : rng_(seed) {}

  std::string text(std::size_t max_pieces) {
    static const std::vector<std::string> kPieces = {
        "a", "Z", "0", " ", "  ", "\t", "\r\n", "\n", "\r", "\x01", "\x7f", "\"", "\\", "=?", "?=", "=?UTF-8?B?aGk=?=",
        "<", ">", "@", ",", ";", ":", "(", ")", "한", "국어", "日本語", "Привет", "😀", "é", "\u00a0", "\u3000",
        "Bcc: eve@evil.test", ".", "..", "%", "'"};
    std::string out;
    // Zero pieces is a possible draw, so the result can be empty. Callers that need a visible name
    // test it with blank.
    std::size_t pieces = std::uniform_int_distribution<std::size_t>(0, max_pieces)(rng_);
    for (std::size_t i = 0; i < pieces; ++i) {
      // The range 0 to 20 holds 21 values, so about one piece in 21 is a run of 60 to 200 letters
      // with no space to fold at.
      if (std::uniform_int_distribution<int>(0, 20)(rng_) == 0) {
        out += std::string(std::uniform_int_distribution<std::size_t>(60, 200)(rng_), 'w');  // a long word
      } else {
        out += kPieces[std::uniform_int_distribution<std::size_t>(0, kPieces.size() - 1)(rng_)];
      }
    }
    return out;
  }

  // Any byte value can occur, NUL, CR and LF included, and the length runs from 0 up to and
  // including max.
  std::string bytes(std::size_t max) {
    std::string out(std::uniform_int_distribution<std::size_t>(0, max)(rng_), '\0');
    // The draw is made as int because the standard does not allow char as the distribution's type.
    for (auto& c : out) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng_));
    return out;
  }

 private:
  std::mt19937 rng_;
};

// CRLF, a lone CR and a lone LF each count as one break: "a\r\n\rb" becomes "a\n\nb". Both sides
// of a body comparison go through it, so the style of a break may change on the way but a lost or
// added line still fails.
std::string crlf_to_lf(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Blank after trimming Unicode white space: written as no name, and a file name as "attachment".
bool blank(const std::string& text) { return mime_parser::mail::trim_unicode_ws(text).empty(); }

// A null name becomes an empty string and absent JSON an empty list. Each entry must have a "name"
// key, since reading a missing key from a const json object is undefined.
std::vector<std::string> names_of(const std::optional<std::string>& json_text) {
  std::vector<std::string> names;
  if (!json_text) return names;
  for (const auto& entry : nlohmann::json::parse(*json_text))
    names.push_back(entry["name"].is_null() ? "" : entry["name"].get<std::string>());
  return names;
}

TEST(MimeRoundTrip, RandomTextParsesBackEqual) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    // The trace adds the seed to each failure message. A failed ASSERT ends the whole test, so
    // later seeds do not run.
    SCOPED_TRACE("seed " + std::to_string(seed));
    TextGen gen(seed);
    FakeFiles files;
    ComposeRequest r;
    r.subject = gen.text(12);
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
      std::string name = gen.text(6);
      if (blank(name)) name = "n" + name + "n";  // a blank name is written as none
      names.push_back(name);
      r.to_addr.push_back({"user" + std::to_string(i) + "@example.test", name});
    }
    r.body_text = gen.text(30);
    r.body_html = "<p>" + gen.text(30) + "</p>";
    std::string file_name = gen.text(8);
    // Only a prefix is added, so blank text stays at the end of the file name and has to come back
    // from the parser too.
    if (blank(file_name)) file_name = "f" + file_name;
    std::string file_bytes = gen.bytes(3000);
    files.files["/a"] = file_bytes;
    r.attachments = std::vector<AttachmentEntry>{{file_name, "/a", "application/x-test"}};
    std::string image = gen.bytes(500);
    r.inline_images = std::vector<InlineImageEntry>{{"img." + std::to_string(seed) + "@x", "i.png", "image/png",
                        nlohmann::json::binary_t(std::vector<std::uint8_t>(image.begin(), image.end())).empty()
                            ? ""
                            : ""}};
    // Encodes the image in the test itself, so the builder gets base64 it did not make. Three
    // bytes become four characters: "Man" is 0x4D616E, which splits into 19, 22, 5 and 46, giving
    // "TWFu".
    r.inline_images->front().base64 = [&] {
      static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string out;
      std::size_t i = 0;
      for (; i + 3 <= image.size(); i += 3) {
        std::uint32_t n = (std::uint8_t(image[i]) << 16) | (std::uint8_t(image[i + 1]) << 8) | std::uint8_t(image[i + 2]);
        for (int s : {18, 12, 6, 0}) out += kA[(n >> s) & 63];
      }
      // One byte left over fills two characters, the second padded with four zero bits: "M" gives
      // 19 and 16, so "TQ==". With nothing left over neither branch runs, and an empty image
      // encodes to an empty string.
      if (image.size() - i == 1) {
        std::uint32_t n = std::uint8_t(image[i]) << 16;
        out += kA[(n >> 18) & 63];
        out += kA[(n >> 12) & 63];
        out += "==";
      } else if (image.size() - i == 2) {
        std::uint32_t n = (std::uint8_t(image[i]) << 16) | (std::uint8_t(image[i + 1]) << 8);
        for (int s : {18, 12, 6}) out += kA[(n >> s) & 63];
        out += '=';
      }
      return out;
    }();
    BuildInput in;
    in.from_address = "me@example.test";
    in.from_name = gen.text(5);
    if (blank(in.from_name)) in.from_name = "me";

    auto built = build_message(in, r, files);
    ASSERT_TRUE(built) << built.error();
    const std::string& raw = built->bytes;
    // Input line breaks never start a header line of their own: every line of the head is a known header or a
    // folded continuation.
    auto head = raw.substr(0, raw.find("\r\n\r\n") + 2);
    // The head keeps its last CRLF, so the walk finds an end for every line. Bcc is not in the
    // set, so the generator's "Bcc:" piece fails the test if it ever starts a line.
    static const std::set<std::string> kNames = {"From", "To", "Subject", "MIME-Version", "Date", "Content-Type"};
    for (std::size_t at = 0; at < head.size();) {
      auto end = head.find("\r\n", at);
      ASSERT_NE(end, std::string::npos);
      auto line = head.substr(at, end - at);
      // The line was cut at the first CRLF, so a CR or LF found here is a bare one.
      ASSERT_EQ(line.find_first_of("\r\n"), std::string::npos);
      if (!line.starts_with(' ')) {
        EXPECT_TRUE(kNames.contains(line.substr(0, line.find(':')))) << line;
      }
      at = end + 2;
    }
    auto parsed = mime_parser::mail::parse_all_with(raw);
    // An absent subject counts as empty, because the generator can draw no text at all.
    EXPECT_EQ(parsed.header.subject.value_or(""), r.subject);
    EXPECT_EQ(names_of(parsed.header.to_addr), names);
    EXPECT_EQ(parsed.header.from_name.value_or(""), in.from_name);
    EXPECT_EQ(crlf_to_lf(parsed.body_text.value_or("")), crlf_to_lf(r.body_text));
    EXPECT_EQ(crlf_to_lf(parsed.body_html.value_or("")), crlf_to_lf(*r.body_html));
    ASSERT_EQ(parsed.inline_images.size(), 1u);
    EXPECT_EQ(parsed.inline_images[0].bytes, image);
    EXPECT_EQ(parsed.inline_images[0].content_id, r.inline_images->front().content_id);
    ASSERT_EQ(parsed.header.attachments.size(), 2u);  // the inline image, then the file
    EXPECT_EQ(parsed.header.attachments[1].filename.value_or(""), file_name);
    // Ordinals count from 1 and include the inline image, so ordinal 2 is the file found at index
    // 1 above.
    EXPECT_EQ(mime_parser::mail::extract_attachment_by_ordinal(raw, 2), file_bytes);
  }
}

}  // namespace
}  // namespace brimlet::mail::compose
