// The .vcf export: only to a path a save panel granted, stored cards as they were exchanged, written cards from
// the detail, ids counted once, and any number of ids.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "commands/contacts/vcf_export_cmd.h"
#include "commands/mail/compose_grants.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "contacts_fixture.h"

namespace brimlet::commands::contacts {
namespace {

using test::exec;
using test::run;
namespace provider = brimlet::contacts::provider;
namespace fields = brimlet::contacts::fields;

// Runs the export command in-process and compares both its answer and the bytes left on disk.
// SetUp grants one save path, add() inserts a contact through the provider, and tests then bend
// rows with raw SQL before exported() runs the command. exported() flattens success or failure
// into one string, and file() reads the target back. Grants have to be in place before the export,
// since the path is checked against them.
class VcfExport : public test::ContactsStoreTest {
 protected:
  void SetUp() override {
    ContactsStoreTest::SetUp();
    // Grants live outside the fixture, so they are cleared before and after each test; otherwise a
    // path granted by one test could let another test's export through.
    mail::reset_compose_grants_for_tests();
    target = (dir.path() / "out.vcf").string();
    mail::grant_save_path(target);
  }
  void TearDown() override { mail::reset_compose_grants_for_tests(); }
  void add(const std::string& id, const std::string& account, const std::string& book, const std::string& name) {
    auto done = run(provider::insert_contact(
        pool, provider::NewContact{id, book, account, "uid-" + id, name, {}, {}, {},
                                   {fields::Email{"work", {}, id + "@example.org"}}, true}));
    ASSERT_TRUE(done) << done.error();
  }
  // Success gives the dumped counts and failure gives the error message, so one string comparison
  // covers both. An empty path stands for target, which means an empty path itself cannot be
  // tested through this helper.
  std::string exported(std::vector<std::string> accounts, std::vector<std::string> ids, std::string path = {}) {
    auto got = run(export_contacts_to_vcf(pool, std::move(accounts), std::move(ids), path.empty() ? target : path));
    return got ? got->dump() : got.error().message;
  }
  std::string file() {
    // Binary mode keeps CR LF and bare LF apart on platforms that translate line ends. If the file
    // was not written, the result is an empty string.
    std::ifstream in(target, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string target;
};

TEST_F(VcfExport, StoredAndWrittenCardsJoinedByCrLf) {
  add("a", "acc", "book", "Bob");
  add("b", "acc", "book", "alice");
  add("g", "gacc", "gbook", "Gail");
  add("gone", "acc", "book", "Gone");
  // The stored card has blanks around it and bare LF inside. The blanks go, the inner line ends
  // stay as they were, and the join adds CR LF after END:VCARD.
  exec(pool, "UPDATE raw_contacts SET vcard_data = '  BEGIN:VCARD\nUID:stored\nEND:VCARD\n ' WHERE id = 'a'");
  // A blank uid does not count as one: the written card below falls back to the row id, UID:b.
  exec(pool, "UPDATE raw_contacts SET picture_url = 'https://p/x.png', uid = ' ' WHERE id = 'b'");
  exec(pool, "UPDATE raw_contacts SET deleted = 1 WHERE id = 'gone'");
  // Six ids, five distinct: a and b are exported, while g (account not listed), gone (deleted) and
  // nope (no such row) make the three skipped. The second a adds to neither count.
  EXPECT_EQ(exported({"acc"}, {"a", "b", "a", "g", "gone", "nope"}), R"({"exported":2,"skipped":3})");
  const std::string text = file();
  // alice comes first although a was asked for first. A byte-wise sort by name would also put Bob
  // ahead, so neither of those orders may replace the present one.
  EXPECT_TRUE(text.starts_with("BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Brimlet//Desktop//EN\r\nUID:b\r\nFN:alice\r\n"))
      << text;
  EXPECT_NE(text.find("EMAIL;TYPE=work:b@example.org\r\nPHOTO;VALUE=uri:https://p/x.png\r\nEND:VCARD\r\n"
                      "BEGIN:VCARD\nUID:stored\nEND:VCARD\r\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("END:VCARD\r\n"));
}

TEST_F(VcfExport, InlinePhotoWithoutTypeIsJpeg) {
  add("a", "acc", "book", "A");
  // Neither type nor the other optional value is stored, so the TYPE in the card has to come from
  // a default. The three bytes xyz encode to eHl6 without padding.
  ASSERT_TRUE(run(brimlet::contacts::storage::upsert_contact_photo(pool, "a", "xyz", std::nullopt, std::nullopt)));
  EXPECT_EQ(exported({"acc"}, {"a"}), R"({"exported":1,"skipped":0})");
  EXPECT_NE(file().find("PHOTO;ENCODING=b;TYPE=JPEG:eHl6\r\n"), std::string::npos);
}

TEST_F(VcfExport, RefusedPathsAndNothingToWrite) {
  add("a", "acc", "book", "A");
  const std::string other = (dir.path() / "chosen-by-page.vcf").string();
  EXPECT_EQ(exported({"acc"}, {"a"}, other), "error.file.write_failed");
  EXPECT_FALSE(std::filesystem::exists(other));
  // A file the user picked to attach or dropped on a window was chosen to be read: it is never replaced.
  const auto victim = dir.path() / "victim.txt";
  std::ofstream(victim, std::ios::binary) << "keep me";
  // This grants the path for reading into a message, which must not double as a grant to save
  // there.
  mail::grant_compose_paths(victim);
  EXPECT_EQ(exported({"acc"}, {"a"}, victim.string()), "error.file.write_failed");
  std::ifstream in(victim, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  EXPECT_EQ(exported({"acc"}, {}), R"({"exported":0,"skipped":0})");
  // With no account listed the id is counted as skipped rather than reported as an error.
  EXPECT_EQ(exported({}, {"a"}), R"({"exported":0,"skipped":1})");
  EXPECT_FALSE(std::filesystem::exists(target)) << "nothing to write leaves the path untouched";
  const std::string missing_dir = (dir.path() / "no-such-dir" / "x.vcf").string();
  // A grant alone is not enough: here the path is allowed, but its directory does not exist, so
  // the write itself fails with the same message as a refused path.
  mail::grant_save_path(missing_dir);
  EXPECT_EQ(exported({"acc"}, {"a"}, missing_dir), "error.file.write_failed");
}

TEST_F(VcfExport, AHundredThousandIdsInOneList) {
  add("a", "acc", "book", "A");
  std::vector<std::string> ids(100'000);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = "missing-" + std::to_string(i);
  // The one real id sits in the last slot, so an export that handled just the front of the list
  // would report 0 exported instead of 1 and 99999.
  ids.back() = "a";
  EXPECT_EQ(exported({"acc"}, ids), R"({"exported":1,"skipped":99999})");
}

}  // namespace
}  // namespace brimlet::commands::contacts
