#pragma once
// Page encryption for SQLCipher with OpenSSL objects kept per database connection.
//
// SQLCipher's stock OpenSSL provider looks up the HMAC and AES implementations, allocates their contexts and
// expands the key again for every page it encrypts or verifies; with OpenSSL 3 that lookup and set-up cost as much
// as the hashing itself, and a mail sync writes and reads thousands of pages a second. This provider keeps one
// keyed HMAC context and one keyed cipher context per SQLCipher codec and only resets them per page. It computes
// exactly the same algorithms (AES-256-CBC, HMAC-SHA1/256/512), so files stay readable by any SQLCipher 4 build;
// everything else (random IVs, key derivation, names, sizes) is the stock provider's.

namespace brimlet::db::cipher_provider {

// Makes this provider SQLCipher's default for codecs created from now on. Idempotent and thread-safe; needs an
// initialised SQLite (any opened connection). Returns false when SQLCipher has no provider to build on.
bool install();

// For tests: the stock provider's page functions next to ours, to compare outputs byte for byte.
struct PageFunctions {
  using Hmac = int (*)(void* ctx, int algorithm, const unsigned char* key, int key_sz, const unsigned char* in,
                       int in_sz, const unsigned char* in2, int in2_sz, unsigned char* out);
  using Cipher = int (*)(void* ctx, int mode, const unsigned char* key, int key_sz, const unsigned char* iv,
                         const unsigned char* in, int in_sz, unsigned char* out);
  using CtxInit = int (*)(void** ctx);
  using CtxFree = int (*)(void** ctx);
  Hmac hmac;
  Cipher cipher;
  CtxInit ctx_init;
  CtxFree ctx_free;
};
PageFunctions stock_functions();
PageFunctions cached_functions();

}  // namespace brimlet::db::cipher_provider
