// The cached page encryption must be byte-compatible with SQLCipher's stock OpenSSL provider: same MACs and
// ciphertexts for the same inputs, and files written by one readable by the other.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db/cipher_provider.h"
#include "db/sqlite.h"

namespace brimlet::db::cipher_provider {
namespace {

using Bytes = std::vector<unsigned char>;

// The generator comes in by reference, so each call carries on the same sequence and no two
// buffers repeat. The cast keeps the low 8 bits of each draw.
Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

// Ties a provider's function table to the context that same table made, so a context is freed by
// the provider that allocated it. The constructor uses EXPECT because ASSERT returns from the
// function, which a constructor does not allow.
struct Ctx {
  PageFunctions f;
  void* ctx = nullptr;
  explicit Ctx(PageFunctions functions) : f(functions) { EXPECT_EQ(f.ctx_init(&ctx), SQLITE_OK); }
  ~Ctx() { f.ctx_free(&ctx); }
};

// Joins the first column of the rows with no separator, so a query that gives no rows yields "". A
// statement that does not compile yields its error text instead, which then shows up in the failed
// comparison. The first column must not be NULL, as sqlite3_column_text returns a null pointer for
// it.
std::string text_of(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return std::string("prepare: ") + sqlite3_errmsg(db);
  std::string out;
  while (sqlite3_step(stmt) == SQLITE_ROW) out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  return out;
}

// Keying checks nothing against the file: a wrong key shows only when a page is first read. The
// caller closes the handle.
sqlite3* open_keyed(const std::string& path, const std::string& key_literal) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_key_v2(db, "main", key_literal.data(), static_cast<int>(key_literal.size())), SQLITE_OK);
  return db;
}

// Runs first and alone in this executable: the stock provider must still be the default when it starts.
TEST(CipherProvider, FilesMoveBetweenTheStockAndTheCachedProvider) {
  auto dir = std::filesystem::temp_directory_path() / ("brimlet-cipher-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "x.db").string();
  // 64 hex digits inside x'...' are taken by SQLCipher as a raw 32-byte key. The cached
  // connections below get the same digits without the wrapping.
  const std::string key = "x'" + std::string(64, 'c') + "'";

  sqlite3* stock = open_keyed(path, key);  // keyed before the install: keeps the stock provider
  // WAL lets this connection stay open while the second one writes. 300 rows of over 80 characters
  // fill several pages, so more than the first page goes through the cipher.
  ASSERT_EQ(sqlite3_exec(stock,
                         "PRAGMA journal_mode=WAL; CREATE TABLE t(v TEXT); "
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
                         "INSERT INTO t SELECT 'stock-' || i || hex(randomblob(40)) FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  // Must come after the stock connection is keyed and before the next one is, or both sides of the
  // comparison would run on the same provider.
  ASSERT_TRUE(install());
  auto ours = Connection::open(path, false, false);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(ours->apply_raw_key(std::string(64, 'c')));
  sqlite3* cached = ours->raw();
  EXPECT_EQ(text_of(cached, "PRAGMA cipher_provider"), "openssl");
  EXPECT_EQ(text_of(cached, "SELECT count(*) FROM t WHERE v LIKE 'stock-%'"), "300");
  ASSERT_EQ(sqlite3_exec(cached,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
                         "INSERT INTO t SELECT 'ours-' || i || hex(randomblob(40)) FROM n; "
                         "PRAGMA wal_checkpoint(TRUNCATE)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The stock codec reads pages the cached one wrote, from the WAL and from the checkpointed file.
  EXPECT_EQ(text_of(stock, "SELECT count(*) FROM t WHERE v LIKE 'ours-%'"), "300");
  EXPECT_EQ(text_of(stock, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(text_of(stock, "PRAGMA cipher_integrity_check"), "");
  EXPECT_EQ(text_of(cached, "PRAGMA cipher_integrity_check"), "");
  sqlite3_close_v2(stock);

  // A wrong key is still refused through the cached provider.
  auto wrong = Connection::open(path, false, false);
  ASSERT_TRUE(wrong);
  ASSERT_TRUE(wrong->apply_raw_key(std::string(64, 'd')));
  // 600 is the 300 stock rows plus the 300 of ours. An error text or an empty result both count as
  // refused.
  EXPECT_NE(text_of(wrong->raw(), "SELECT count(*) FROM t"), "600");
  std::filesystem::remove_all(dir);
}

TEST(CipherProvider, PageFunctionsMatchTheStockProviderByteForByte) {
  std::mt19937 rng(7);
  Ctx stock(stock_functions());
  Ctx cached(cached_functions());
  const Bytes keys[] = {random_bytes(rng, 32), random_bytes(rng, 32)};
  // Keys alternate and algorithms change so the cached contexts are rebuilt and reused in every order.
  for (int round = 0; round < 40; ++round) {
    // Rounds 0, 1, 2, 3 take keys 1, 0, 0, 1: the key stays the same from round 1 to 2 and changes
    // on either side of that pair.
    const Bytes& key = keys[round % 3 == 0 ? 1 : 0];
    // Rounds 4, 9 and 14 use algorithm 1, rounds 6, 13 and 20 use 0, and most others use 2. Round
    // 34 meets both conditions and gets 1, since that test comes first.
    const int algorithm = round % 5 == 4 ? 1 : (round % 7 == 6 ? 0 : 2);
    // The MAC covers all 4016 bytes, the cipher only the first 4000, which is exactly 250 AES
    // blocks.
    Bytes page = random_bytes(rng, 4016);
    Bytes pgno = random_bytes(rng, 4);
    for (bool second_part : {true, false}) {
      // Both buffers start zeroed so that all 64 bytes can be compared even when the digest is
      // shorter; the unused tail is then equal.
      unsigned char a[64] = {}, b[64] = {};
      ASSERT_EQ(stock.f.hmac(stock.ctx, algorithm, key.data(), 32, page.data(), 4016, second_part ? pgno.data() : nullptr,
                             4, a),
                SQLITE_OK);
      ASSERT_EQ(cached.f.hmac(cached.ctx, algorithm, key.data(), 32, page.data(), 4016,
                              second_part ? pgno.data() : nullptr, 4, b),
                SQLITE_OK);
      EXPECT_EQ(0, std::memcmp(a, b, 64)) << "round " << round << " algorithm " << algorithm;
    }
    Bytes iv = random_bytes(rng, 16);
    // The outputs have no room beyond the input length, so the cipher must not add a padding
    // block.
    Bytes by_stock(4000), by_cached(4000), back(4000);
    ASSERT_EQ(stock.f.cipher(stock.ctx, 1, key.data(), 32, iv.data(), page.data(), 4000, by_stock.data()), SQLITE_OK);
    ASSERT_EQ(cached.f.cipher(cached.ctx, 1, key.data(), 32, iv.data(), page.data(), 4000, by_cached.data()),
              SQLITE_OK);
    EXPECT_EQ(by_stock, by_cached) << "round " << round;
    // Decrypts the stock provider's ciphertext with the cached one, right after the cached context
    // was used to encrypt, so a change of direction under the same key is covered too.
    ASSERT_EQ(cached.f.cipher(cached.ctx, 0, key.data(), 32, iv.data(), by_stock.data(), 4000, back.data()),
              SQLITE_OK);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), page.begin())) << "round " << round;
  }
}

}  // namespace
}  // namespace brimlet::db::cipher_provider
