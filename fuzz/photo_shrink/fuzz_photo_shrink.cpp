// Fuzzes the photo shrink job with the image bytes a .vcf file hands it. The job never fails: it gives the photo
// back as it came, or a JPEG (for a JPEG) or PNG (for a PNG) that fits the box, at the size the rule gives for the
// size the original's header states, under the matching media type.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "contacts/vcf_import/photo_codec.h"

using namespace brimlet::contacts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 262144) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // Headers claiming more than a few megapixels only make each run slow; the refusal above 40 megapixels is the
  // unit tests' to show.
  const auto stated = vcf_import::image_size(bytes);
  if (stated && static_cast<std::uint64_t>(stated->first) * static_cast<std::uint64_t>(stated->second) > 4'000'000) {
    return 0;
  }
  const auto out = vcf_import::shrink_photo(vcard::PhotoBytes{bytes, "image/x-fuzz"});
  if (out.bytes == bytes) {
    if (out.mime != "image/x-fuzz") std::abort();
    return 0;
  }
  if (!stated) std::abort();  // only a photo with a readable header is ever re-encoded
  const auto in_format = vcf_import::sniff_format(bytes);
  const auto out_format = vcf_import::sniff_format(out.bytes);
  if (out_format != in_format) std::abort();
  if (out.mime != (out_format == vcf_import::ImageFormat::jpeg ? "image/jpeg" : "image/png")) std::abort();
  const auto written = vcf_import::image_size(out.bytes);
  if (!written || *written != vcf_import::shrink_size(stated->first, stated->second)) std::abort();
  // Checked apart from the rule as well: the longer side is the box, each side the original's scaled within one.
  const double scale = double(vcf_import::kShrinkBox) / std::max(stated->first, stated->second);
  if (std::max(written->first, written->second) != vcf_import::kShrinkBox) std::abort();
  if (std::abs(written->first - stated->first * scale) > 1.0 || std::abs(written->second - stated->second * scale) > 1.0)
    std::abort();
  return 0;
}
