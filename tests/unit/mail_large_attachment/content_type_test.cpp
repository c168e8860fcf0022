// The media type by extension: all forty rows, the declared type winning when it is not blank, and the names
// that fall back to "application/octet-stream".
#include <gtest/gtest.h>

#include "mail/large_attachment/content_type.h"

namespace brimlet::mail::large_attachment::service {
namespace {

TEST(LaContentType, EveryExtensionOfTheTableGivesItsType) {
  const std::pair<const char*, const char*> rows[] = {
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"hwp", "application/x-hwp"},
      {"hwpx", "application/hwp+zip"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"md", "text/plain"},
      {"csv", "text/csv"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"xml", "application/xml"},
      {"json", "application/json"},
      {"zip", "application/zip"},
      {"7z", "application/x-7z-compressed"},
      {"rar", "application/vnd.rar"},
      {"tar", "application/x-tar"},
      {"gz", "application/gzip"},
      {"iso", "application/x-iso9660-image"},
      {"dmg", "application/x-apple-diskimage"},
      {"apk", "application/vnd.android.package-archive"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"svg", "image/svg+xml"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"avi", "video/x-msvideo"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},
      {"flac", "audio/flac"},
  };
  for (const auto& [extension, type] : rows) {
    EXPECT_EQ(resolve_content_type(std::string("file.") + extension, std::nullopt), type) << extension;
  }
}

TEST(LaContentType, DeclaredTypesWinAndOtherNamesFallBack) {
  struct Case {
    const char* name;
    std::optional<std::string> declared;
    const char* expected;
  } cases[] = {
      {"x.pdf", std::string("  image/png \t"), "image/png"},
      {"Scan.JPEG", std::string("   "), "image/jpeg"},
      {"Scan.JPEG", std::nullopt, "image/jpeg"},
      {"x.bin", std::string("Application/X-Custom"), "Application/X-Custom"},
      {"x.pdf", std::string("\xE3\x80\x80"), "application/pdf"},  // an ideographic space is blank too
      {"README", std::nullopt, "application/octet-stream"},
      {"notes.", std::nullopt, "application/octet-stream"},
      {"a.xyz", std::nullopt, "application/octet-stream"},
      {"backup.tar.gz", std::nullopt, "application/gzip"},
      {"report.final.PDF", std::nullopt, "application/pdf"},
      {".profile", std::nullopt, "application/octet-stream"},
      {"photo.heic", std::nullopt, "image/heic"},
      {"design.HWPX", std::nullopt, "application/hwp+zip"},
      {"a.jpe", std::nullopt, "application/octet-stream"},
      {"a.tgz", std::nullopt, "application/octet-stream"},
      {"a.tiff", std::nullopt, "application/octet-stream"},
      {"a.mpeg", std::nullopt, "application/octet-stream"},
      {"\xED\x95\x9C.\xEB\xAC\xB8\xEC\x84\x9C", std::nullopt, "application/octet-stream"},  // a Korean extension
      {"a.pdf.", std::nullopt, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_content_type(c.name, c.declared), c.expected) << c.name;
}

}  // namespace
}  // namespace brimlet::mail::large_attachment::service
