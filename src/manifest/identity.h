#pragma once
// Who the program is: the identity and package information the framework reports to the web UI.
#include <string_view>

namespace brimlet::manifest {

inline constexpr std::string_view kProductName = "Brimlet";
inline constexpr std::string_view kIdentifier = "com.brimlet.desktop";
inline constexpr std::string_view kAuthors = "Brimlet Team";
inline constexpr std::string_view kDescription = "Brimlet Desktop - PIM Application";
inline constexpr std::string_view kPackageName = "brimlet-desktop";
// The development build's web server; a release build never contacts it.
inline constexpr std::string_view kDevelopmentServer = "http://localhost:1420/";

}  // namespace brimlet::manifest
