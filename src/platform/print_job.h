#pragma once
// What a print of a page asked for, as the headless window system records it: the page's window, the paper
// settings, which panels were to show, and how the print ended.
#include <string>

namespace brimlet::platform {

enum class Pagination { automatic, fit, clip };

struct PrintInfo {
  Pagination horizontal = Pagination::clip;
  Pagination vertical = Pagination::automatic;
  bool horizontally_centered = true;
  bool vertically_centered = true;
  friend bool operator==(const PrintInfo&, const PrintInfo&) = default;
};

struct PrintJob {
  std::string window;
  PrintInfo info;
  bool shows_print_panel = true;
  bool shows_progress_panel = true;
  bool as_sheet = false;  // ran as a sheet of its window rather than as a modal panel of the application
  bool printed = false;   // the user confirmed the print panel
};

}  // namespace brimlet::platform
