/*
 * Turns a fixed table of menu rows into a platform menu bar in one language. build_menu walks the
 * submenus in table order; make_item picks each row's text, puts the product's name in and asks
 * the platform for the matching kind of item. The table is shared and never changes, so a language
 * switch means building a whole new bar. Item ids are the same in all languages, which lets the
 * event handler work by id alone.
 */
#include "window_title/app_menu.h"


#include <optional>
#include <vector>

namespace brimlet::window_title {
namespace {

using platform::menu::Item;
using platform::menu::Standard;
using platform::menu::Submenu;

// One text in the three languages, in Lang's order.
struct Texts {
  std::string_view ko, en, ja;
  std::string_view in(Lang lang) const {
    switch (lang) {
      case Lang::en: return en;
      case Lang::ja: return ja;
      // Korean leaves the switch and shares the return below, which a value outside the enum would
      // also reach.
      case Lang::ko: break;
    }
    return ko;
  }
};

// "{}" in a text stands for the product's name.
struct MenuRow {
  enum class Kind { custom, standard, separator };
  Kind kind;
  // Set for custom rows only, from the id constants, whose storage outlives the table's views.
  std::string_view id;
  Standard standard;
  std::optional<std::string_view> accelerator;
  Texts texts;
};

// Standard::about only fills the field here: make_item reads `standard` for standard rows alone.
constexpr MenuRow custom(std::string_view id, std::optional<std::string_view> accelerator, Texts texts) {
  return {MenuRow::Kind::custom, id, Standard::about, accelerator, texts};
}
constexpr MenuRow standard(Standard standard, Texts texts) {
  return {MenuRow::Kind::standard, {}, standard, std::nullopt, texts};
}
constexpr MenuRow separator() { return {MenuRow::Kind::separator, {}, Standard::about, std::nullopt, {}}; }

struct SubmenuRows {
  Texts title;  // "{}" in the title is the product's name too
  std::vector<MenuRow> rows;
};

// Built on first use and kept for the process, so later builds reuse it. Row order is the order in
// which items are handed to the platform. Quit is a custom row, so choosing it goes through
// handle_menu_event and the handshake with the page.
const std::vector<SubmenuRows>& menu_rows() {
  static const std::vector<SubmenuRows> rows = {
      {{"{}", "{}", "{}"},
       {
           standard(Standard::about, {"{} 정보", "About {}", "{}について"}),
           separator(),
           custom(kCheckForUpdateId, std::nullopt, {"업데이트 확인", "Check for Updates", "アップデートを確認"}),
           separator(),
           custom(kSettingsId, "CmdOrCtrl+,", {"설정…", "Settings…", "設定…"}),
           separator(),
           standard(Standard::hide, {"{} 숨기기", "Hide {}", "{}を隠す"}),
           standard(Standard::hide_others, {"나머지 숨기기", "Hide Others", "ほかを隠す"}),
           standard(Standard::show_all, {"모두 보기", "Show All", "すべてを表示"}),
           separator(),
           custom(kQuitId, "CmdOrCtrl+Q", {"{} 종료", "Quit {}", "{}を終了"}),
       }},
      {{"편집", "Edit", "編集"},
       {
           standard(Standard::undo, {"실행 취소", "Undo", "取り消す"}),
           standard(Standard::redo, {"실행 복귀", "Redo", "やり直す"}),
           separator(),
           standard(Standard::cut, {"오려두기", "Cut", "カット"}),
           standard(Standard::copy, {"복사하기", "Copy", "コピー"}),
           standard(Standard::paste, {"붙여넣기", "Paste", "ペースト"}),
           standard(Standard::select_all, {"전체 선택", "Select All", "すべてを選択"}),
       }},
      {{"보기", "View", "表示"},
       {
           custom(kZoomResetId, "CmdOrCtrl+0", {"실제 크기", "Actual Size", "実際のサイズ"}),
           custom(kZoomInId, "CmdOrCtrl+=", {"확대", "Zoom In", "拡大"}),
           custom(kZoomOutId, "CmdOrCtrl+-", {"축소", "Zoom Out", "縮小"}),
       }},
      {{"창", "Window", "ウインドウ"},
       {
           standard(Standard::minimize, {"최소화", "Minimize", "しまう"}),
           standard(Standard::maximize, {"확대/축소", "Zoom", "拡大/縮小"}),
           standard(Standard::fullscreen, {"전체 화면 시작", "Enter Full Screen", "フルスクリーンにする"}),
           separator(),
           standard(Standard::close_window, {"닫기", "Close", "閉じる"}),
           separator(),
           standard(Standard::bring_all_to_front, {"모두 앞으로 가져오기", "Bring All to Front", "すべてを手前に移動"}),
       }},
      {{"도움말", "Help", "ヘルプ"},
       {
           custom(kProblemReportId, std::nullopt, {"문제 보고", "Report a Problem", "問題を報告"}),
       }},
  };
  return rows;
}

// Replaces each "{}" with the name; the name is never read as a format.
std::string with_name(std::string_view text, std::string_view name) {
  std::string out;
  for (std::size_t at = 0;;) {
    const auto hole = text.find("{}", at);
    if (hole == std::string_view::npos) {
      // No hole left: the rest is copied, which is empty when a hole ended the text.
      out += text.substr(at);
      return out;
    }
    out += text.substr(at, hole - at);
    out += name;
    // Goes on after the hole in the source text, so a "{}" inside the name would not be expanded
    // again. "About {}" has its hole at 6 and goes on at 8, its end.
    at = hole + 2;
  }
}

std::expected<Item, std::string> make_item(const platform::AppHandle& app, const MenuRow& row, Lang lang,
                                           std::string_view name) {
  const std::string text = with_name(row.texts.in(lang), name);
  switch (row.kind) {
    case MenuRow::Kind::custom: return platform::menu::custom_item(app, row.id, text, row.accelerator);
    case MenuRow::Kind::standard: return platform::menu::standard_item(app, row.standard, text);
    case MenuRow::Kind::separator: break;
  }
  // Separators leave the switch; their texts are empty and the string made above goes unused.
  return platform::menu::separator(app);
}

}  // namespace

std::expected<platform::menu::MenuBar, std::string> build_menu(const platform::AppHandle& app, Lang lang) {
  const std::string name = app_display_name(lang);
  platform::menu::MenuBar bar;
  for (const auto& sub : menu_rows()) {
    std::vector<Item> items;
    items.reserve(sub.rows.size());
    for (const auto& row : sub.rows) {
      auto item = make_item(app, row, lang, name);
      // One failed item drops the bar built so far, so the caller gets a whole bar or an error,
      // never a partial one.
      if (!item) return std::unexpected(item.error());
      items.push_back(std::move(*item));
    }
    auto made = platform::menu::submenu(app, with_name(sub.title.in(lang), name), std::move(items));
    if (!made) return std::unexpected(made.error());
    bar.submenus.push_back(std::move(*made));
  }
  return bar;
}

}  // namespace brimlet::window_title
