// The compiled SQLCipher must be the one the database relies on: keyed files that are unreadable without the
// key, and FTS5 with the trigram tokenizer over Korean text.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Db {
  sqlite3* handle = nullptr;
  // sqlite3_open does not read the file's content yet, so it succeeds on an encrypted file too; a
  // missing or wrong key shows only at the first statement.
  explicit Db(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK); }
  ~Db() { sqlite3_close(handle); }
  int exec(const char* sql) { return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr); }
  // A failed prepare, no row and a NULL value all give an empty string, so an SQL error appears as
  // a mismatch in the caller. The statement is finalized on each path, because sqlite3_close
  // refuses a connection with open statements.
  std::string scalar(const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(handle, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      auto text = sqlite3_column_text(st, 0);
      if (text) out = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(st);
    return out;
  }
  // Call this before any statement touches the file. Success does not prove the key right, and a
  // failed ASSERT leaves only this helper, not the calling test.
  void key(const std::array<unsigned char, 32>& raw) {
    ASSERT_EQ(sqlite3_key_v2(handle, "main", raw.data(), static_cast<int>(raw.size())), SQLITE_OK);
  }
};

// The process id keeps parallel runs apart, and a file left under the same name is removed so that
// CREATE starts from nothing.
std::filesystem::path temp_db(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("brimlet-sqlcipher-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  std::filesystem::remove(path);
  return path;
}

TEST(SqlCipher, KeyedDatabaseWithTrigramSearchIsUnreadableWithoutKey) {
  const auto path = temp_db("keyed.db");
  std::array<unsigned char, 32> key{};
  // The bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, so none wraps.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  {
    Db db(path.string());
    db.key(key);
    EXPECT_EQ(db.scalar("PRAGMA cipher_version"), "4.14.0 community");
    ASSERT_EQ(db.exec("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='trigram')"), SQLITE_OK);
    ASSERT_EQ(db.exec("INSERT INTO docs(body) VALUES ('다음 주 회의 일정을 알려드립니다'), ('weekly report')"),
              SQLITE_OK);
    // The trigram tokenizer needs at least three characters; this phrase has five, counting its
    // space.
    EXPECT_EQ(db.scalar("SELECT body FROM docs WHERE docs MATCH '\"회의 일정\"'"), "다음 주 회의 일정을 알려드립니다");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM docs WHERE docs MATCH '없는말'"), "0");
    // Features the schema leans on.
    EXPECT_EQ(db.scalar("SELECT json_extract('{\"a\":[1,2]}', '$.a[1]')"), "2");
    // Each of the two syllables takes three bytes in UTF-8, so the byte length is 6 where length()
    // gives 2.
    EXPECT_EQ(db.scalar("SELECT octet_length('회의')"), "6");
    EXPECT_EQ(db.scalar("SELECT sum(x) OVER () FROM (SELECT 1 AS x UNION ALL SELECT 2)"), "3");
  }

  std::ifstream in(path, std::ios::binary);
  std::string head(16, '\0');
  in.read(head.data(), 16);
  // The explicit length keeps the closing zero byte, which belongs to the 16-byte header of an
  // unencrypted file.
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));

  {
    Db plain(path.string());
    EXPECT_NE(plain.exec("SELECT count(*) FROM sqlite_master"), SQLITE_OK);
  }
  {
    Db wrong(path.string());
    auto other = key;
    // Changing one byte, here 0x01 to 0xfe, is enough to make the file unreadable.
    other[0] ^= 0xff;
    wrong.key(other);
    EXPECT_NE(wrong.exec("SELECT count(*) FROM sqlite_master"), SQLITE_OK);
  }
  {
    Db again(path.string());
    again.key(key);
    // The right key still finds both rows, so the failed attempts left the file intact.
    EXPECT_EQ(again.scalar("SELECT count(*) FROM docs"), "2");
  }
}

}  // namespace
