// Build-time packer of the web UI: one brotli stream per file of a folder, concatenated into one blob that the
// executable embeds with .incbin, a gperf key file that maps each URL path to its stream, and the policy hash
// sources (every ".js" file, and every inline script of every HTML page).
//
//   asset_packer <folder> <out-dir> <symbol> <quality> <mime.types> <placeholder.html>
//   asset_packer --icon <file.png> <out.rgba>    (the default window icon, decoded to 32 x 32 RGBA rows)
//
// An empty or missing folder packs the placeholder as "/index.html", so that every build has an entry document.
// Outputs: <symbol>.bin and <symbol>.gperf (gperf input, with the hash tables and the .incbin in its code section).
#include <brotli/encode.h>
#include <gumbo.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ascii/ascii.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sha256_source(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

// A C string literal with every byte that is not a plain letter, digit or path mark escaped in octal, so that gperf
// and the compiler read the key byte for byte.
std::string c_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    }
  }
  return out + "\"";
}

std::map<std::string, std::string> read_media_types(const fs::path& path) {
  std::map<std::string, std::string> by_extension;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, extension;
    words >> type;
    while (words >> extension) by_extension.emplace(extension, type);
  }
  return by_extension;
}

std::string media_type(const std::map<std::string, std::string>& types, const std::string& key) {
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  const std::string extension = brimlet::ascii::lower(std::string_view(key).substr(dot + 1));
  auto found = types.find(extension);
  if (found == types.end()) return "application/octet-stream";
  if (found->second.starts_with("text/") || found->second == "application/json") return found->second + "; charset=utf-8";
  return found->second;
}

void collect_inline_scripts(const GumboNode* node, std::vector<std::string>& scripts) {
  if (node->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& element = node->v.element;
  if (element.tag == GUMBO_TAG_SCRIPT && gumbo_get_attribute(&element.attributes, "src") == nullptr) {
    std::string text;
    for (unsigned i = 0; i < element.children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(element.children.data[i]);
      if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_CDATA || child->type == GUMBO_NODE_WHITESPACE)
        text += child->v.text.text;
    }
    scripts.push_back(sha256_source(text));
    return;
  }
  for (unsigned i = 0; i < element.children.length; ++i)
    collect_inline_scripts(static_cast<const GumboNode*>(element.children.data[i]), scripts);
}

std::vector<std::string> inline_script_sources(const std::string& html) {
  std::vector<std::string> scripts;
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  collect_inline_scripts(output->root, scripts);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return scripts;
}

struct Packed {
  std::string key;
  std::size_t offset = 0;
  std::size_t stored = 0;
  std::size_t raw = 0;
  std::string type;
  std::size_t page_first = 0;
  std::size_t page_count = 0;
};

}  // namespace

int decode_icon(const char* png_path, const char* out_path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png_path)) {
    std::cerr << "asset_packer: " << png_path << ": " << image.message << "\n";
    return 1;
  }
  image.format = PNG_FORMAT_RGBA;
  if (image.width != 32 || image.height != 32) {
    std::cerr << "asset_packer: the default window icon must be 32 x 32 pixels\n";
    png_image_free(&image);
    return 1;
  }
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::cerr << "asset_packer: " << png_path << ": " << image.message << "\n";
    return 1;
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  return out ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--icon") return decode_icon(argv[2], argv[3]);
  if (argc != 7) {
    std::cerr << "usage: asset_packer <folder> <out-dir> <symbol> <quality> <mime.types> <placeholder.html>\n";
    return 2;
  }
  const fs::path folder = argv[1];
  const fs::path out_dir = argv[2];
  const std::string symbol = argv[3];
  const int quality = std::clamp(std::atoi(argv[4]), BROTLI_MIN_QUALITY, BROTLI_MAX_QUALITY);
  const auto types = read_media_types(argv[5]);

  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      if (!item.is_regular_file()) continue;
      files.emplace_back("/" + fs::relative(item.path(), folder).generic_string(), item.path());
    }
  }
  if (files.empty()) files.emplace_back("/index.html", fs::path(argv[6]));
  std::sort(files.begin(), files.end());

  fs::create_directories(out_dir);
  std::ofstream blob(out_dir / (symbol + ".bin"), std::ios::binary | std::ios::trunc);
  std::vector<Packed> packed;
  std::vector<std::string> global_hashes;
  std::vector<std::string> page_hashes;
  std::size_t offset = 0;
  for (const auto& [key, path] : files) {
    for (unsigned char c : key) {
      if (c < 0x21 || c > 0x7e) {
        std::cerr << "asset_packer: " << path << ": a URL path of printable ASCII is needed\n";
        return 1;
      }
    }
    const std::string content = read_all(path);
    std::vector<std::uint8_t> stream(BrotliEncoderMaxCompressedSize(content.size()) + 16);
    std::size_t stream_size = stream.size();
    if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, content.size(),
                               reinterpret_cast<const std::uint8_t*>(content.data()), &stream_size, stream.data())) {
      std::cerr << "asset_packer: brotli failed on " << path << "\n";
      return 1;
    }
    blob.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream_size));
    Packed entry{key, offset, stream_size, content.size(), media_type(types, key)};
    offset += stream_size;
    if (key.ends_with(".js")) global_hashes.push_back(sha256_source(content));
    if (key.ends_with(".html")) {
      auto scripts = inline_script_sources(content);
      entry.page_first = page_hashes.size();
      entry.page_count = scripts.size();
      page_hashes.insert(page_hashes.end(), scripts.begin(), scripts.end());
    }
    packed.push_back(std::move(entry));
  }
  blob.close();
  if (!blob) {
    std::cerr << "asset_packer: cannot write the blob\n";
    return 1;
  }

  // The gperf input: the keys and their slots, then the table's own definitions in the code section.
  std::ofstream gperf(out_dir / (symbol + ".gperf"), std::ios::trunc);
  gperf << "%language=C++\n%struct-type\n%omit-struct-type\n%readonly-tables\n%compare-lengths\n%7bit\n"
        << "%define class-name " << symbol << "_keys\n%define lookup-function-name find\n"
        << "%define slot-name key\n%{\n// Generated by asset_packer; do not edit.\n"
        << "#include <cstring>\n#include \"manifest/asset_table.h\"\n"
        << "using brimlet::manifest::AssetSlot;\n%}\n"
        << "struct AssetSlot;\n%%\n";
  for (const auto& entry : packed) {
    gperf << c_literal(entry.key) << ", " << entry.offset << "u, " << entry.stored << "u, " << entry.raw << "u, "
          << c_literal(entry.type) << ", " << entry.page_first << "u, " << entry.page_count << "u\n";
  }
  // The blob's digest stands in the source, so that a compiler cache never serves an object of older bytes.
  const std::string blob_digest = sha256_source(read_all(out_dir / (symbol + ".bin")));
  gperf << "%%\n"
        << "// The compressed web UI, embedded as it is (blob " << blob_digest << ").\n"
        << "__asm__(\".section .rodata." << symbol << ",\\\"a\\\"\\n\"\n"
        << "        \".global " << symbol << "_blob\\n\"\n"
        << "        \".balign 16\\n\"\n"
        << "        \"" << symbol << "_blob:\\n\"\n"
        << "        \".incbin \\\"" << (fs::absolute(out_dir) / (symbol + ".bin")).string() << "\\\"\\n\"\n"
        << "        \".byte 0\\n\"\n"
        << "        \".previous\\n\");\n"
        << "extern \"C\" const unsigned char " << symbol << "_blob[];\n"
        << "namespace {\n"
        << "constexpr std::string_view " << symbol << "_global_hashes[] = {\"\"";
  for (const auto& h : global_hashes) gperf << ",\n  \"" << h << "\"";
  gperf << "};\nconstexpr std::string_view " << symbol << "_page_hashes[] = {\"\"";
  for (const auto& h : page_hashes) gperf << ",\n  \"" << h << "\"";
  gperf << "};\n"
        << "const AssetSlot* " << symbol << "_find(std::string_view key) {\n"
        << "  return " << symbol << "_keys::find(key.data(), key.size());\n}\n"
        << "const AssetSlot " << symbol << "_slots[] = {\n";
  for (const auto& entry : packed) {
    gperf << "  {" << c_literal(entry.key) << ", " << entry.offset << "u, " << entry.stored << "u, " << entry.raw
          << "u, " << c_literal(entry.type) << ", " << entry.page_first << "u, " << entry.page_count << "u},\n";
  }
  gperf << "};\n}  // namespace\n"
        << "namespace brimlet::manifest {\n"
        << "AssetTable " << symbol << "() {\n"
        << "  return AssetTable{" << symbol << "_blob, " << offset << "u, " << symbol << "_find,\n"
        << "    std::span<const AssetSlot>(" << symbol << "_slots),\n"
        << "    std::span<const std::string_view>(" << symbol << "_global_hashes).subspan(1),\n"
        << "    std::span<const std::string_view>(" << symbol << "_page_hashes).subspan(1)};\n}\n"
        << "}  // namespace brimlet::manifest\n";
  gperf.close();

  return 0;
}
