// .vcf files: which bytes decode how, which paths are refused before anything is read, and the preview of a file
// with a full card, a lower-case card, a blank card and an e-mail-only card.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>

#include "../db/db_test_support.h"
#include "commands/contacts/vcf_files.h"
#include "commands/mail/compose_grants.h"
#include "contacts/vcf_import/photo_shrink.h"
#include "db/encryption.h"

namespace brimlet::commands::contacts {
namespace {

// Folds both outcomes into one string so that a table row can expect either. A refusal shows only
// its message after "refused:"; the code and the detail are not compared.
std::string decoded(std::string_view bytes) {
  auto text = decode_vcf_bytes(bytes);
  return text ? *text : "refused:" + text.error().message;
}

TEST(VcfDecoding, ByteOrderMarksUtf8AndCharsetLabels) {
  const std::string card = "BEGIN:VCARD\nFN:Zo\xC3\xAB\nEND:VCARD";
  // The two UTF-16 rows pass a length of 10, two mark bytes plus four characters of two bytes,
  // because a plain literal would end at its first NUL. Literals are split after a hex escape
  // where the next letter is itself a hex digit, as in "\xFE" "F", or the escape would swallow it.
  // In the labelled rows only the bytes are converted: EB in ISO-8859-1 becomes C3 AB while the
  // CHARSET parameter stays in the text.
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {card, card},
      {"\xEF\xBB\xBF" + card, card},
      {std::string("\xFF\xFE" "F\0N\0:\0\xEB\0", 10), "FN:\xC3\xAB"},
      {std::string("\xFE\xFF" "\0F\0N\0:\0\xEB", 10), "FN:\xC3\xAB"},
      {"N;CHARSET=ISO-8859-1:Zo\xEB", "N;CHARSET=ISO-8859-1:Zo\xC3\xAB"},
      {"N;charset=\"euc-kr\";X:\xB0\xA1", "N;charset=\"euc-kr\";X:\xEA\xB0\x80"},
      {"FN;CHARSET=Shift_JIS:\x82\xA0", "FN;CHARSET=Shift_JIS:\xE3\x81\x82"},
      {"N;CHARSET=KOI8-R:" + card, "N;CHARSET=KOI8-R:" + card},  // valid UTF-8 wins over the label
      {"FN:\xEB\xEB\xEB\xEB", "refused:error.contacts.import_unsupported_encoding"},
      {"\xEB", "refused:error.contacts.import_unsupported_encoding"},
      {"FN;CHARSET=klingon:\xEB", "refused:error.contacts.import_unsupported_encoding"},
      {"FN;CHARSET=;\xEB\xEB\xEB", "refused:error.contacts.import_unsupported_encoding"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.bytes), c.text) << c.bytes;
  // The UTF-8 mark settles the encoding, so a bad byte is replaced here, while the unmarked rows
  // with bad bytes and no usable label are refused.
  EXPECT_EQ(decoded("\xEF\xBB\xBF" "FN:\xFF"), "FN:\xEF\xBF\xBD") << "damaged bytes become U+FFFD";
}

// Gives each test its own folder and an empty set of grants. The grants live behind free functions
// in mail, outside the fixture object, so they have to be reset by hand.
class VcfFiles : public ::testing::Test {
 protected:
  // Cleared before as well as after, so that a grant left by another test in the same process
  // cannot let a path through that should be refused.
  void SetUp() override { mail::reset_compose_grants_for_tests(); }
  void TearDown() override { mail::reset_compose_grants_for_tests(); }
  // The temporary stream is destroyed at the end of its statement, so the bytes are in the file
  // before the path is granted or read. Pass false for grant to get a file that exists but may not
  // be read.
  std::string write(const std::string& name, const std::string& bytes, bool grant = true) {
    const auto path = (dir.path() / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    if (grant) mail::grant_compose_paths(path);
    return path;
  }
  // Success gives the file's bytes, failure gives "CODE message detail" in one string. A failure
  // without a detail ends in a blank.
  std::string read(const std::string& path) {
    auto got = test::run(read_vcf_file(path));
    if (got) return *got;
    return std::string(error::code_text(got.error().code)) + " " + got.error().message + " " + got.error().detail.value_or("");
  }
  test::TempDir dir;
};

TEST_F(VcfFiles, OnlyGrantedRegularFilesUpToTheLimitAreRead) {
  EXPECT_EQ(read(write("ok.vcf", "BEGIN:VCARD")), "BEGIN:VCARD");
  // A file that exists without a grant and a path that does not exist give the same text, so the
  // answer does not tell the two apart.
  EXPECT_EQ(read(write("secret.vcf", "BEGIN:VCARD", false)), "VALIDATION error.file.read_failed refused");
  EXPECT_EQ(read((dir.path() / "missing.vcf").string()), "VALIDATION error.file.read_failed refused");
  // Granted while it exists and removed afterwards, so the grant check passes and the failure
  // comes from the file system: INTERNAL with the system's text instead of VALIDATION with
  // "refused".
  const std::string vanished = write("vanished.vcf", "x");
  std::filesystem::remove(vanished);
  EXPECT_EQ(read(vanished), "INTERNAL error.file.read_failed No such file or directory");
  const std::string folder = (dir.path() / "folder.vcf").string();
  std::filesystem::create_directory(folder);
  // The folder needs its own grant, or the answer would be "refused" before the kind of file is
  // looked at.
  mail::grant_compose_paths(folder);
  EXPECT_EQ(read(folder), "INTERNAL error.file.read_failed not a regular file");
  const std::string fifo = (dir.path() / "pipe.vcf").string();
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did this
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  mail::grant_compose_paths(fifo);
  // The first 31 characters are exactly the code, a blank and the message, which leaves the
  // wording of the detail open.
  EXPECT_EQ(read(fifo).substr(0, 31), "INTERNAL error.file.read_failed") << "a FIFO is never opened for a writer";
  // The limit is inclusive: 52428800 bytes, which is 50 * 1024 * 1024, are read, and one byte more
  // is refused with both numbers in the detail.
  std::string big(kMaxVcfBytes, 'a');
  EXPECT_EQ(read(write("exact.vcf", big)).size(), kMaxVcfBytes);
  big.push_back('a');
  EXPECT_EQ(read(write("big.vcf", big)),
            "VALIDATION error.contacts.import_file_too_large len=52428801 limit=52428800");
}

TEST_F(VcfFiles, PreviewOfFourCards) {
  // The 12 sample bytes are 2 * 2 * 3, the product of the three numbers before them.
  const std::string png = *brimlet::contacts::vcf_import::encode_png(2, 2, 3, std::string(12, '\x7f'));
  const std::string text =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nTEL;TYPE=CELL:+1 555\r\n"
      "item1.TEL:+1 777\r\nitem1.X-ABLabel:Boss\r\nPHOTO;ENCODING=b;TYPE=PNG:" +
      db::encryption::encode_base64(png, true) +
      "\r\nEND:VCARD\r\n"
      "begin:vcard\r\nFN:lower\r\nend:vcard\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nEMAIL:only@example.org\r\nEND:VCARD\r\n";
  const auto preview = preview_vcf_text(text);
  // The card with lower-case BEGIN and END lines is the one that failed. The blank card is not a
  // failure and stays in the list.
  EXPECT_EQ(preview["failed"], 1);
  ASSERT_EQ(preview["contacts"].size(), 3u);
  const auto& full = preview["contacts"][0];
  // The number in an id is the card's place in the file, counted from 0 with failed cards
  // included, so import-1 is missing here and list index 1 holds import-2.
  EXPECT_EQ(full["id"], "import-0");
  EXPECT_EQ(preview["contacts"][1]["id"], "import-2");
  EXPECT_EQ(preview["contacts"][2]["id"], "import-3");
  // Numbering runs on from the name into the phones: the second phone has index 1 in its list but
  // id 2.
  EXPECT_EQ(full["name"]["id"], 0);
  EXPECT_EQ(full["phones"][1]["id"], 2) << "an item's id is its field's position in the card";
  EXPECT_EQ(full["phones"][0]["label"], "Mobile");
  // The X-ABLabel line belongs to this phone through the shared "item1" prefix. Its text goes into
  // label_name, and label itself becomes "Custom".
  EXPECT_EQ(full["phones"][1]["label"], "Custom");
  EXPECT_EQ(full["phones"][1]["label_name"], "Boss");
  EXPECT_EQ(full["picture_url"], "data:image/png;base64," + db::encryption::encode_base64(png, true));
  EXPECT_EQ(full["photo_base64"], nullptr);
  EXPECT_EQ(preview["contacts"][2]["emails"][0]["address"], "only@example.org");
  EXPECT_EQ(preview["contacts"][2]["has_email"], true);
  // Text without cards still gives both members, with an empty list rather than null.
  EXPECT_EQ(preview_vcf_text("").dump(), R"({"contacts":[],"failed":0})");
}

}  // namespace
}  // namespace brimlet::commands::contacts
