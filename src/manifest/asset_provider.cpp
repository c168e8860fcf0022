/*
 * Reads the packed table without changing it: a file is found by key, checked and decompressed
 * into a new string per call, while the listing and the hash sources are views into the table's
 * own data.
 */
#include <brotli/decode.h>

#include "manifest/asset_table.h"

namespace brimlet::manifest {

std::optional<Asset> AssetProvider::look_up(std::string_view key) const {
  if (table_.find == nullptr) return std::nullopt;
  // The hit's key is compared again, so a finder that returns a near match still counts as absent.
  const AssetSlot* slot = table_.find(key);
  if (slot == nullptr || std::string_view(slot->key) != key) return std::nullopt;
  // Widened before adding, so the sum of two 32-bit values does not wrap past the check.
  if (std::size_t(slot->offset) + slot->stored > table_.blob_size) return std::nullopt;
  Asset asset{std::string(key), std::string(), slot->type};
  // Kept apart from the length, since an empty file and a failed decode both leave zero bytes.
  bool whole = false;
  // A file of n bytes decodes into exactly n: a stream that ends early or runs on is not this file. The buffer is
  // written by the decoder alone, never filled first.
  asset.bytes.resize_and_overwrite(slot->raw, [&](char* out, std::size_t size) {
    // Goes in as the buffer's capacity and comes back as the bytes written.
    std::size_t decoded = size;
    auto result = BrotliDecoderDecompress(slot->stored, table_.blob + slot->offset, &decoded,
                                          reinterpret_cast<std::uint8_t*>(out));
    whole = result == BROTLI_DECODER_RESULT_SUCCESS && decoded == size;
    return whole ? size : 0;
  });
  if (!whole) return std::nullopt;
  return asset;
}

std::vector<AssetProvider::Stored> AssetProvider::list() const {
  std::vector<Stored> stored;
  stored.reserve(table_.slots.size());
  for (const auto& slot : table_.slots)
    stored.push_back({slot.key, std::span<const unsigned char>(table_.blob + slot.offset, slot.stored), slot.raw});
  return stored;
}

std::vector<std::string_view> AssetProvider::hash_sources(std::string_view page_key) const {
  // An unknown page still gets the global hashes.
  std::vector<std::string_view> sources(table_.global_script_hashes.begin(), table_.global_script_hashes.end());
  if (table_.find == nullptr) return sources;
  const AssetSlot* slot = table_.find(page_key);
  if (slot == nullptr || std::string_view(slot->key) != page_key) return sources;
  auto own = table_.page_script_hashes.subspan(slot->page_first, slot->page_count);
  sources.insert(sources.end(), own.begin(), own.end());
  return sources;
}

}  // namespace brimlet::manifest
