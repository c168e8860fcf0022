#include "platform/web_auth_desktop.h"

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "ascii/ascii.h"
#include "platform/desktop_entry.h"
#include "logging/log.h"

namespace brimlet::platform::web_auth {
namespace {

constexpr std::string_view kDesktopTarget = "brimlet_desktop_lib::auth::native_web_auth";

struct Waiting {
  std::uint64_t id = 0;
  std::string scheme;  // lower case
  Deliver deliver;
};

struct BrowserState {
  std::mutex mutex;
  std::optional<Waiting> waiting;
};

BrowserState& browser_state() {
  static BrowserState s;
  return s;
}

// The scheme of a link: letters, digits, "+", "-", "." up to the first ":", starting with a letter.
std::optional<std::string> scheme_of(std::string_view link) {
  const auto colon = link.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(link[0])) return std::nullopt;
  for (char c : link.substr(0, colon))
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  return ascii::lower(link.substr(0, colon));
}

// A scheme goes into a file name and a MimeType line: only the scheme characters, nothing a file could misread.
bool plain_scheme(std::string_view scheme) {
  auto parsed = scheme_of(std::string(scheme) + ":");
  return parsed && *parsed == ascii::lower(scheme);
}

}  // namespace

bool openable_sign_in_address(std::string_view url) {
  if (ascii::lower(url.substr(0, 8)) != "https://") return false;
  // Nothing the opener could read as a second argument or a different link: no blanks, no control characters.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  const auto rest = url.substr(8);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  return !host.empty() && host[0] != ':' && authority.find('\\') == std::string_view::npos;
}

SessionDriver browser_session_driver(Opener open, OnStart on_start) {
  SessionDriver driver;
  driver.start = [open = std::move(open), on_start = std::move(on_start)](std::string_view url, std::string_view scheme,
                                                                       std::uint64_t id, Deliver deliver) {
    {
      std::lock_guard lock(browser_state().mutex);
      browser_state().waiting = Waiting{id, ascii::lower(scheme), std::move(deliver)};
    }
    if (on_start) on_start(scheme);
    // The address comes from the backend's answer: a hostile one must not open a file or hand another scheme's
    // link to the desktop.
    std::expected<void, std::string> opened = std::unexpected(std::string("not an https address"));
    if (openable_sign_in_address(url)) opened = open(std::string(url));
    if (!opened) {
      logging::warn(kDesktopTarget, "[oauth-native] 브라우저를 열 수 없다 id={}: {}", id, opened.error());
      std::lock_guard lock(browser_state().mutex);
      if (browser_state().waiting && browser_state().waiting->id == id) browser_state().waiting.reset();
      return false;
    }
    return true;
  };
  driver.cancel = [](std::uint64_t id) {
    std::lock_guard lock(browser_state().mutex);
    if (browser_state().waiting && browser_state().waiting->id == id) browser_state().waiting.reset();
  };
  return driver;
}

bool deliver_callback(std::string_view link) {
  const auto scheme = scheme_of(link);
  if (!scheme) return false;
  std::optional<Waiting> taken;
  {
    std::lock_guard lock(browser_state().mutex);
    if (!browser_state().waiting || browser_state().waiting->scheme != *scheme) return false;
    taken = std::move(browser_state().waiting);
    browser_state().waiting.reset();
  }
  logging::info(kDesktopTarget, "[oauth-native] callback 수신 scheme={} id={}", *scheme, taken->id);
  taken->deliver(std::string(link));
  return true;
}

SessionDriver follow_session_driver(Follow follow) {
  SessionDriver driver;
  driver.start = [follow = std::move(follow)](std::string_view url, std::string_view scheme, std::uint64_t,
                                              Deliver deliver) {
    if (!follow) return false;
    follow(std::string(url), std::string(scheme), std::move(deliver));
    return true;
  };
  driver.cancel = [](std::uint64_t) {};
  return driver;
}

std::expected<std::filesystem::path, std::string> register_scheme_handler(std::string_view scheme,
                                                                         const std::filesystem::path& program,
                                                                         const std::filesystem::path& applications_dir,
                                                                         const std::filesystem::path& mimeapps_file) {
  if (!plain_scheme(scheme)) return std::unexpected("not a URL scheme: " + std::string(scheme));
  const std::string lower = ascii::lower(scheme);
  const std::string program_text = program.string();
  // The Exec line quotes the program; a path with a quote, backslash or line break is refused rather than escaped.
  if (program_text.find_first_of("\"\\`$\n\r") != std::string::npos)
    return std::unexpected("program path cannot be written into a .desktop file: " + program_text);
  std::error_code ec;
  std::filesystem::create_directories(applications_dir, ec);
  if (ec) return std::unexpected("cannot create " + applications_dir.string() + ": " + ec.message());
  const std::string desktop_name = "brimlet-" + lower + ".desktop";
  const auto desktop = applications_dir / desktop_name;
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Brimlet sign-in\nNoDisplay=true\nTerminal=false\n"
                            "Exec=\"" + program_text + "\" %u\nMimeType=x-scheme-handler/" + lower + ";\n";
  if (auto written = desktop_entry::write_atomically(desktop, entry); !written)
    return std::unexpected("cannot write " + written.error());

  // mimeapps.list: our line under [Default Applications], every other line as it was.
  const std::string key = "x-scheme-handler/" + lower + "=";
  std::vector<std::string> lines;
  {
    std::ifstream in(mimeapps_file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  bool in_defaults = false, written = false;
  std::vector<std::string> out_lines;
  for (const auto& line : lines) {
    if (!line.empty() && line.front() == '[') {
      if (in_defaults && !written) {
        out_lines.push_back(key + desktop_name);
        written = true;
      }
      in_defaults = line == "[Default Applications]";
    } else if (in_defaults && line.starts_with(key)) {
      if (!written) out_lines.push_back(key + desktop_name);
      written = true;
      continue;
    }
    out_lines.push_back(line);
  }
  if (!written) {
    if (!in_defaults) out_lines.push_back("[Default Applications]");
    out_lines.push_back(key + desktop_name);
  }
  std::string list;
  for (const auto& line : out_lines) list += line + '\n';
  if (auto written = desktop_entry::write_atomically(mimeapps_file, list); !written)
    return std::unexpected("cannot write " + written.error());
  return desktop;
}

}  // namespace brimlet::platform::web_auth
