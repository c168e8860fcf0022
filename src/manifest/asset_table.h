#pragma once
// The web UI's files as the build packed them: one brotli stream per file inside the executable, found by URL path
// through a perfect hash, with the policy hash sources of the scripts and pages. Nothing of it is built at run time.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::manifest {

// One file: where its stream lies in the blob, how long the file is, its media type and its page's hash sources.
struct AssetSlot {
  const char* key;
  unsigned offset;
  unsigned stored;
  unsigned raw;
  const char* type;
  unsigned page_first;  // into the table's page hash sources
  unsigned page_count;
};

struct AssetTable {
  const unsigned char* blob = nullptr;
  std::size_t blob_size = 0;
  const AssetSlot* (*find)(std::string_view key) = nullptr;
  std::span<const AssetSlot> slots;
  std::span<const std::string_view> global_script_hashes;  // one per ".js" file
  std::span<const std::string_view> page_script_hashes;     // the pages' inline scripts, page after page
};

// A served file: its bytes, decompressed anew, and its media type.
struct Asset {
  std::string key;
  std::string bytes;
  std::string_view type;
};

// The provider the context keeps: read-only, shared by every thread.
class AssetProvider {
 public:
  explicit AssetProvider(AssetTable table) : table_(table) {}

  // The file under exactly this key; nothing when the key is absent or its stream does not decompress whole.
  std::optional<Asset> look_up(std::string_view key) const;
  // Every (key, stored bytes) pair.
  struct Stored {
    std::string_view key;
    std::span<const unsigned char> stream;
    std::size_t raw_size;
  };
  std::vector<Stored> list() const;
  // The global script hashes, then the page's own.
  std::vector<std::string_view> hash_sources(std::string_view page_key) const;

 private:
  AssetTable table_;
};

// The table this executable was built with (from BRIMLET_WEB_DIST, or the placeholder page).
AssetTable program_assets();

}  // namespace brimlet::manifest
