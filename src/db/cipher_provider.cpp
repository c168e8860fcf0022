/*
 * Wraps SQLCipher's stock crypto provider so that page HMACs and page encryption run on OpenSSL
 * contexts that stay keyed between calls, while the other operations go on to the stock table.
 * prepare() runs once: it copies the stock table into g_stock, fetches both algorithms and fills
 * g_cached, which install() registers. SQLCipher then gets a CodecCache from cached_ctx_init,
 * passes it back as ctx on later calls and ends with cached_ctx_free. Because ctx is ours, each
 * wrapper must swap it for stock_ctx before calling a stock function.
 */
#include "db/cipher_provider.h"

#include <sqlite3.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <mutex>

namespace {

// SQLCipher's provider table, field for field as the pinned amalgamation (SQLCipher 4.14) declares it; its header
// keeps the table private, the two functions below are its public registration interface.
struct sqlcipher_provider {
  int (*init)(void);
  void (*shutdown)(void);
  const char* (*get_provider_name)(void* ctx);
  int (*add_random)(void* ctx, const void* buffer, int length);
  int (*random)(void* ctx, void* buffer, int length);
  int (*hmac)(void* ctx, int algorithm, const unsigned char* hmac_key, int key_sz, const unsigned char* in,
              int in_sz, const unsigned char* in2, int in2_sz, unsigned char* out);
  int (*kdf)(void* ctx, int algorithm, const unsigned char* pass, int pass_sz, const unsigned char* salt,
             int salt_sz, int workfactor, int key_sz, unsigned char* key);
  int (*cipher)(void* ctx, int mode, const unsigned char* key, int key_sz, const unsigned char* iv,
                const unsigned char* in, int in_sz, unsigned char* out);
  const char* (*get_cipher)(void* ctx);
  int (*get_key_sz)(void* ctx);
  int (*get_iv_sz)(void* ctx);
  int (*get_block_sz)(void* ctx);
  int (*get_hmac_sz)(void* ctx, int algorithm);
  // Takes the address of the context slot, which lets cached_ctx_init put its own object there.
  int (*ctx_init)(void** ctx);
  int (*ctx_free)(void** ctx);
  int (*fips_status)(void* ctx);
  const char* (*get_provider_version)(void* ctx);
  sqlcipher_provider* next;
};

}  // namespace

extern "C" int sqlcipher_register_provider(sqlcipher_provider*);
extern "C" sqlcipher_provider* sqlcipher_get_provider(void);
extern "C" void* sqlcipher_malloc(sqlite3_uint64);

namespace brimlet::db::cipher_provider {
namespace {

// SQLCipher's algorithm numbers and cipher modes.
constexpr int kHmacSha1 = 0;
constexpr int kHmacSha256 = 1;
constexpr int kHmacSha512 = 2;
// The longest key a Keyed can hold, in bytes. cached_hmac passes longer keys to the stock
// function; cached_cipher only takes 32-byte AES-256 keys, which fit.
constexpr int kMaxKey = 64;

sqlcipher_provider g_stock{};   // the provider we build on, copied before ours replaces it
// Ours: the stock table with the page functions and context hooks replaced. SQLCipher frees every registered
// table with its own allocator when it shuts down, so ours comes from that allocator too.
sqlcipher_provider* g_cached = nullptr;
// Both algorithm objects are fetched once in prepare() and only read afterwards, so codecs on
// different threads can share them.
EVP_MAC* g_hmac = nullptr;
EVP_CIPHER* g_aes = nullptr;

// One codec's keyed contexts. A codec belongs to one connection, and SQLite serialises each connection, so the
// contexts are never used by two threads at once.
struct Keyed {
  unsigned char key[kMaxKey];
  // Only the first key_sz bytes of key mean anything. 0 stands for no key, and matches() then
  // fails for the positive sizes its callers pass.
  int key_sz = 0;
  bool matches(const unsigned char* other, int size) const {
    // The size is compared first, so the byte comparison never reads past the remembered key; that
    // comparison takes the same time wherever the keys differ.
    return key_sz == size && CRYPTO_memcmp(key, other, static_cast<std::size_t>(size)) == 0;
  }
  // Does not check the size itself: the caller must have made sure that it is at most kMaxKey.
  void remember(const unsigned char* other, int size) {
    std::memcpy(key, other, static_cast<std::size_t>(size));
    key_sz = size;
  }
  void forget() {
    OPENSSL_cleanse(key, sizeof key);
    key_sz = 0;
  }
};

struct CodecCache {
  // The context the stock provider made for this codec. Stock functions must get this pointer,
  // never the CodecCache.
  void* stock_ctx = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  // This and mac_size count only while mac is set: drop_mac() leaves both as they were, and the
  // next keying overwrites them.
  int mac_algorithm = -1;
  std::size_t mac_size = 0;  // asking OpenSSL each time walks its parameter tables
  Keyed mac_key;
  // Each direction has its own context, so a connection that alternates between reading and
  // writing pages does not have to expand the key at every switch.
  EVP_CIPHER_CTX* cipher[2] = {nullptr, nullptr};  // by mode: 0 decrypt, 1 encrypt
  Keyed cipher_key[2];

  // Also works when there is no context, since OpenSSL's free functions accept null. The key is
  // forgotten together with the context, so a remembered key always belongs to a live one.
  void drop_mac() {
    EVP_MAC_CTX_free(mac);
    mac = nullptr;
    mac_key.forget();
  }
  void drop_cipher(int mode) {
    EVP_CIPHER_CTX_free(cipher[mode]);  // cleanses the expanded key
    cipher[mode] = nullptr;
    cipher_key[mode].forget();
  }
  ~CodecCache() {
    drop_mac();
    drop_cipher(0);
    drop_cipher(1);
  }
};

const char* digest_name(int algorithm) {
  switch (algorithm) {
    case kHmacSha1: return "SHA1";
    case kHmacSha256: return "SHA256";
    case kHmacSha512: return "SHA512";
    default: return nullptr;
  }
}

// Computes the MAC over in followed by the optional in2. The same key and algorithm as last time
// only restart the context; otherwise it is built again.
int cached_hmac(void* ctx, int algorithm, const unsigned char* key, int key_sz, const unsigned char* in, int in_sz,
                const unsigned char* in2, int in2_sz, unsigned char* out) {
  auto* cache = static_cast<CodecCache*>(ctx);
  const char* digest = digest_name(algorithm);
  // Whatever the cache cannot serve (an unknown algorithm, no input, a key outside 1 to 64 bytes)
  // goes to the stock function, which then decides the result.
  if (!cache || !digest || !in || key_sz <= 0 || key_sz > kMaxKey)
    return g_stock.hmac(cache ? cache->stock_ctx : ctx, algorithm, key, key_sz, in, in_sz, in2, in2_sz, out);
  bool ready = false;
  if (cache->mac && cache->mac_algorithm == algorithm && cache->mac_key.matches(key, key_sz)) {
    // A null key restarts the MAC from the inner and outer pads computed when the key was set.
    ready = EVP_MAC_init(cache->mac, nullptr, 0, nullptr) == 1;
  }
  // Reached on the first page, after a change of key or algorithm, or when the restart failed. The
  // old context goes first, and the key is remembered only after OpenSSL has accepted it.
  if (!ready) {
    cache->drop_mac();
    cache->mac = EVP_MAC_CTX_new(g_hmac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0), OSSL_PARAM_END};
    if (!cache->mac || EVP_MAC_init(cache->mac, key, static_cast<std::size_t>(key_sz), params) != 1) {
      cache->drop_mac();
      return SQLITE_ERROR;
    }
    cache->mac_algorithm = algorithm;
    cache->mac_size = EVP_MAC_CTX_get_mac_size(cache->mac);
    cache->mac_key.remember(key, key_sz);
  }
  std::size_t written = 0;
  const std::size_t size = cache->mac_size;
  // The output must have room for the whole MAC: 20 bytes for SHA1, 32 for SHA256, 64 for SHA512.
  // Any other written length counts as a failure.
  if (EVP_MAC_update(cache->mac, in, static_cast<std::size_t>(in_sz)) != 1 ||
      (in2 && EVP_MAC_update(cache->mac, in2, static_cast<std::size_t>(in2_sz)) != 1) ||
      EVP_MAC_final(cache->mac, out, &written, size) != 1 || written != size) {
    // A context that failed halfway may hold part of a page, so it is dropped and the next call
    // keys a new one.
    cache->drop_mac();
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

int cached_cipher(void* ctx, int mode, const unsigned char* key, int key_sz, const unsigned char* iv,
                  const unsigned char* in, int in_sz, unsigned char* out) {
  auto* cache = static_cast<CodecCache*>(ctx);
  if (!cache || (mode != 0 && mode != 1) || key_sz != EVP_CIPHER_get_key_length(g_aes))
    return g_stock.cipher(cache ? cache->stock_ctx : ctx, mode, key, key_sz, iv, in, in_sz, out);
  // A reference to the cache's slot: drop_cipher(mode) sets it to null and the assignment below
  // fills the cache directly.
  EVP_CIPHER_CTX*& cipher = cache->cipher[mode];
  bool ready = false;
  if (cipher && cache->cipher_key[mode].matches(key, key_sz)) {
    // Only the IV changes from page to page: the expanded key and the no-padding setting stay.
    ready = EVP_CipherInit_ex2(cipher, nullptr, nullptr, iv, mode, nullptr) == 1;
  }
  if (!ready) {
    cache->drop_cipher(mode);
    cipher = EVP_CIPHER_CTX_new();
    // With padding off the output is as long as the input: 4096 bytes stay 4096, where padding
    // would make them 4112. In return the input must be whole 16-byte blocks; 20 bytes would fail
    // in EVP_CipherFinal_ex.
    if (!cipher || EVP_CipherInit_ex2(cipher, g_aes, key, iv, mode, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(cipher, 0) != 1) {
      cache->drop_cipher(mode);
      return SQLITE_ERROR;
    }
    cache->cipher_key[mode].remember(key, key_sz);
  }
  int produced = 0;
  int tail = 0;
  if (EVP_CipherUpdate(cipher, out, &produced, in, in_sz) != 1 ||
      EVP_CipherFinal_ex(cipher, out + produced, &tail) != 1 || produced + tail != in_sz) {
    cache->drop_cipher(mode);
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

int cached_ctx_init(void** ctx) {
  auto* cache = new (std::nothrow) CodecCache;
  if (!cache) return SQLITE_NOMEM;
  // The stock ctx_init starts from the value SQLCipher left in the slot. The slot itself is
  // changed only after success, so a failure leaves it as it was.
  cache->stock_ctx = *ctx;
  if (int rc = g_stock.ctx_init(&cache->stock_ctx); rc != SQLITE_OK) {
    delete cache;
    return rc;
  }
  *ctx = cache;
  return SQLITE_OK;
}

int cached_ctx_free(void** ctx) {
  auto* cache = static_cast<CodecCache*>(*ctx);
  int rc = SQLITE_OK;
  if (cache) {
    // The stock context is released first because the pointer to it lives in the cache. The cache
    // is deleted whatever the stock function answers, and an empty slot gives SQLITE_OK.
    rc = g_stock.ctx_free(&cache->stock_ctx);
    delete cache;
  }
  *ctx = nullptr;
  return rc;
}

// The remaining entries take the provider context too; the stock ones get the context they made.
const char* cached_name(void* ctx) {
  // A null ctx is passed on as null instead of being dereferenced; the wrappers below do the same.
  return g_stock.get_provider_name(ctx ? static_cast<CodecCache*>(ctx)->stock_ctx : nullptr);
}
int cached_add_random(void* ctx, const void* buffer, int length) {
  return g_stock.add_random(ctx ? static_cast<CodecCache*>(ctx)->stock_ctx : nullptr, buffer, length);
}
int cached_random(void* ctx, void* buffer, int length) {
  return g_stock.random(ctx ? static_cast<CodecCache*>(ctx)->stock_ctx : nullptr, buffer, length);
}
int cached_kdf(void* ctx, int algorithm, const unsigned char* pass, int pass_sz, const unsigned char* salt,
               int salt_sz, int workfactor, int key_sz, unsigned char* key) {
  return g_stock.kdf(ctx ? static_cast<CodecCache*>(ctx)->stock_ctx : nullptr, algorithm, pass, pass_sz, salt,
                     salt_sz, workfactor, key_sz, key);
}
const char* cached_get_cipher(void* ctx) {
  return g_stock.get_cipher(ctx ? static_cast<CodecCache*>(ctx)->stock_ctx : nullptr);
}
int cached_key_sz(void* ctx) { return g_stock.get_key_sz(ctx ? static_cast<CodecCache*>(ctx)->stock_ctx : nullptr); }
int cached_iv_sz(void* ctx) { return g_stock.get_iv_sz(ctx ? static_cast<CodecCache*>(ctx)->stock_ctx : nullptr); }
int cached_block_sz(void* ctx) {
  return g_stock.get_block_sz(ctx ? static_cast<CodecCache*>(ctx)->stock_ctx : nullptr);
}
int cached_hmac_sz(void* ctx, int algorithm) {
  return g_stock.get_hmac_sz(ctx ? static_cast<CodecCache*>(ctx)->stock_ctx : nullptr, algorithm);
}
int cached_fips(void* ctx) { return g_stock.fips_status(ctx ? static_cast<CodecCache*>(ctx)->stock_ctx : nullptr); }
const char* cached_version(void* ctx) {
  return g_stock.get_provider_version(ctx ? static_cast<CodecCache*>(ctx)->stock_ctx : nullptr);
}

bool prepare() {
  // Does nothing when SQLite is already initialised.
  if (sqlite3_initialize() != SQLITE_OK) return false;
  sqlcipher_provider* stock = sqlcipher_get_provider();
  if (!stock || !stock->hmac || !stock->cipher || !stock->ctx_init || !stock->ctx_free) return false;
  g_hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  g_aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (!g_hmac || !g_aes) return false;
  // Must be copied before install() registers our table: the wrappers call through g_stock, and if
  // it held our own functions they would call themselves without end.
  g_stock = *stock;
  // The link belongs to the registered stock table; our table, copied from this one, must start
  // without a neighbour.
  g_stock.next = nullptr;
  g_cached = static_cast<sqlcipher_provider*>(sqlcipher_malloc(sizeof(sqlcipher_provider)));
  if (!g_cached) return false;
  *g_cached = g_stock;
  g_cached->init = nullptr;  // the stock provider was initialised when it was registered
  // Left out as well, so that the stock shutdown is not reached a second time through our table.
  g_cached->shutdown = nullptr;
  g_cached->get_provider_name = cached_name;
  g_cached->add_random = cached_add_random;
  g_cached->random = cached_random;
  g_cached->hmac = cached_hmac;
  g_cached->kdf = cached_kdf;
  g_cached->cipher = cached_cipher;
  g_cached->get_cipher = cached_get_cipher;
  g_cached->get_key_sz = cached_key_sz;
  g_cached->get_iv_sz = cached_iv_sz;
  g_cached->get_block_sz = cached_block_sz;
  g_cached->get_hmac_sz = cached_hmac_sz;
  g_cached->ctx_init = cached_ctx_init;
  g_cached->ctx_free = cached_ctx_free;
  g_cached->fips_status = cached_fips;
  g_cached->get_provider_version = cached_version;
  return true;
}

std::once_flag g_once;
bool g_ready = false;

// One attempt per process: a failure stays in g_ready and is not tried again.
void ensure_prepared() {
  std::call_once(g_once, [] { g_ready = prepare(); });
}

}  // namespace

bool install() {
  // The static's initialiser runs once even with several threads calling, so the table is
  // registered a single time and later calls get the first answer.
  static const bool installed = [] {
    ensure_prepared();
    return g_ready && sqlcipher_register_provider(g_cached) == SQLITE_OK;
  }();
  return installed;
}

PageFunctions stock_functions() {
  ensure_prepared();
  return {g_stock.hmac, g_stock.cipher, g_stock.ctx_init, g_stock.ctx_free};
}

// Usable without install(). The context given to the hmac and cipher functions must come from the
// ctx_init of the same set.
PageFunctions cached_functions() {
  ensure_prepared();
  return {cached_hmac, cached_cipher, cached_ctx_init, cached_ctx_free};
}

}  // namespace brimlet::db::cipher_provider
