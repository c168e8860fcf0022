// The application menu: the language it speaks (from the locale setting only), its bar in each language, what its
// items tell the main window, and its rebuild when a settings change may have changed the language.
#include <cstdlib>
#include <mutex>

#include "db/recovery.h"
#include "platform/app_menu.h"
#include "settings/events.h"
#include "support/eventually.h"
#include "unit/windows/windows_fixture.h"
#include "window_title/app_lang.h"
#include "window_title/app_menu.h"
#include "window_title/lang.h"
#include "window_title/menu_events.h"
#include "window_title/menu_install.h"

namespace brimlet::test {
namespace {

using namespace std::chrono_literals;
using window_title::Lang;
using testing_support::poll_until;

TEST(UiLanguage, OnlyTheExactLanguagePartChoosesEnglishOrJapanese) {
  // The text is cut at the first "-" or "_", spaces are trimmed from the part before it, and that
  // part must equal "en" or "ja" exactly. "EN-us" fails on its case, "eng" because a prefix is not
  // enough, and "-en" because the part before the dash is empty. All that does not match is
  // Korean.
  const std::pair<std::string, Lang> cases[] = {
      {"ja-JP", Lang::ja},
      {"ja_JP", Lang::ja},
      {" en ", Lang::en},
      {"en-US", Lang::en},
      {"en", Lang::en},
      {"\tja\n", Lang::ja},
      {"\xE3\x80\x80ja\xC2\xA0-JP", Lang::ja},  // ideographic and no-break spaces around the tag
      {"en\xE2\x80\x83", Lang::en},             // an em space after it
      {"EN-us", Lang::ko},
      {"zh-CN", Lang::ko},
      {"fr", Lang::ko},
      {"", Lang::ko},
      {"ko", Lang::ko},
      {"eng", Lang::ko},
      {"e n", Lang::ko},
      {"-en", Lang::ko},
      {"\xE3\x80", Lang::ko},  // a cut multi-byte character is no space
  };
  for (const auto& [locale, lang] : cases) {
    // Compared as language codes, so a failure names the two languages.
    EXPECT_EQ(window_title::lang_code(Lang::from_locale(locale)), window_title::lang_code(lang)) << locale;
  }
  EXPECT_EQ(window_title::app_display_name(Lang::ko), "브림렛");
  EXPECT_EQ(window_title::app_display_name(Lang::en), "Brimlet");
  EXPECT_EQ(window_title::app_display_name(Lang::ja), "ブリムレット");
}

TEST(AppMenuBar, EachLanguageHasItsOwnTexts) {
  const auto app = platform::AppHandle::create();
  // The expected texts are in the form describe() gives: a submenu as [title], a standard item as
  // its kind and text, an own item as id, accelerator and text with "-" for no accelerator, and
  // "---" for a separator. Ids, accelerators and order are the same in the three languages; a
  // translation must change the texts only, because choices are recognised by id.
  const std::pair<Lang, std::string> cases[] = {
      {Lang::ko, "[브림렛]\n"
                 "  standard about 브림렛 정보\n  ---\n"
                 "  custom check-for-update - 업데이트 확인\n  ---\n"
                 "  custom app-settings CmdOrCtrl+, 설정…\n  ---\n"
                 "  standard hide 브림렛 숨기기\n  standard hide_others 나머지 숨기기\n  standard show_all 모두 보기\n"
                 "  ---\n  custom app-quit CmdOrCtrl+Q 브림렛 종료\n"
                 "[편집]\n"
                 "  standard undo 실행 취소\n  standard redo 실행 복귀\n  ---\n  standard cut 오려두기\n"
                 "  standard copy 복사하기\n  standard paste 붙여넣기\n  standard select_all 전체 선택\n"
                 "[보기]\n"
                 "  custom zoom-reset CmdOrCtrl+0 실제 크기\n  custom zoom-in CmdOrCtrl+= 확대\n"
                 "  custom zoom-out CmdOrCtrl+- 축소\n"
                 "[창]\n"
                 "  standard minimize 최소화\n  standard maximize 확대/축소\n  standard fullscreen 전체 화면 시작\n"
                 "  ---\n  standard close_window 닫기\n  ---\n  standard bring_all_to_front 모두 앞으로 가져오기\n"
                 "[도움말]\n"
                 "  custom problem-report - 문제 보고\n"},
      {Lang::en, "[Brimlet]\n"
                 "  standard about About Brimlet\n  ---\n"
                 "  custom check-for-update - Check for Updates\n  ---\n"
                 "  custom app-settings CmdOrCtrl+, Settings…\n  ---\n"
                 "  standard hide Hide Brimlet\n  standard hide_others Hide Others\n  standard show_all Show All\n"
                 "  ---\n  custom app-quit CmdOrCtrl+Q Quit Brimlet\n"
                 "[Edit]\n"
                 "  standard undo Undo\n  standard redo Redo\n  ---\n  standard cut Cut\n"
                 "  standard copy Copy\n  standard paste Paste\n  standard select_all Select All\n"
                 "[View]\n"
                 "  custom zoom-reset CmdOrCtrl+0 Actual Size\n  custom zoom-in CmdOrCtrl+= Zoom In\n"
                 "  custom zoom-out CmdOrCtrl+- Zoom Out\n"
                 "[Window]\n"
                 "  standard minimize Minimize\n  standard maximize Zoom\n  standard fullscreen Enter Full Screen\n"
                 "  ---\n  standard close_window Close\n  ---\n  standard bring_all_to_front Bring All to Front\n"
                 "[Help]\n"
                 "  custom problem-report - Report a Problem\n"},
      {Lang::ja, "[ブリムレット]\n"
                 "  standard about ブリムレットについて\n  ---\n"
                 "  custom check-for-update - アップデートを確認\n  ---\n"
                 "  custom app-settings CmdOrCtrl+, 設定…\n  ---\n"
                 "  standard hide ブリムレットを隠す\n  standard hide_others ほかを隠す\n"
                 "  standard show_all すべてを表示\n"
                 "  ---\n  custom app-quit CmdOrCtrl+Q ブリムレットを終了\n"
                 "[編集]\n"
                 "  standard undo 取り消す\n  standard redo やり直す\n  ---\n  standard cut カット\n"
                 "  standard copy コピー\n  standard paste ペースト\n  standard select_all すべてを選択\n"
                 "[表示]\n"
                 "  custom zoom-reset CmdOrCtrl+0 実際のサイズ\n  custom zoom-in CmdOrCtrl+= 拡大\n"
                 "  custom zoom-out CmdOrCtrl+- 縮小\n"
                 "[ウインドウ]\n"
                 "  standard minimize しまう\n  standard maximize 拡大/縮小\n"
                 "  standard fullscreen フルスクリーンにする\n"
                 "  ---\n  standard close_window 閉じる\n  ---\n  standard bring_all_to_front すべてを手前に移動\n"
                 "[ヘルプ]\n"
                 "  custom problem-report - 問題を報告\n"},
  };
  for (const auto& [lang, text] : cases) {
    auto bar = window_title::build_menu(app, lang);
    ASSERT_TRUE(bar) << bar.error();
    EXPECT_EQ(platform::menu::describe(*bar), text) << window_title::lang_code(lang);
  }
}

TEST(AppMenuBar, AnItemTheWindowSystemCannotMakeFailsTheWholeBar) {
  const auto app = platform::AppHandle::create();
  // The failure stays set for each later item until it is cleared with nullopt. build_menu must
  // pass the error on and not return a bar with an item missing.
  app.fail_operation(platform::WindowOperation::menu_item, "menu item refused");
  auto bar = window_title::build_menu(app, Lang::en);
  ASSERT_FALSE(bar);
  EXPECT_EQ(bar.error(), "menu item refused");

  // The window system's own checks of an item: an id, a text and an accelerator it can read.
  app.fail_operation(platform::WindowOperation::menu_item, std::nullopt);
  // "-" and "+" may be the key itself: "CmdOrCtrl++" is the modifier followed by the key "+",
  // while "CmdOrCtrl+" in the refused list below has no key at all.
  EXPECT_TRUE(platform::menu::custom_item(app, "x", "X", "CmdOrCtrl+-"));
  EXPECT_TRUE(platform::menu::custom_item(app, "x", "X", "CmdOrCtrl+Shift+F5"));
  EXPECT_TRUE(platform::menu::custom_item(app, "x", "X", "CmdOrCtrl++"));
  // An empty accelerator is an error and not the same as none, which is nullopt. The others fail
  // on an unknown modifier, a space inside the key, and a key outside ASCII.
  for (const char* refused : {"", "CmdOrCtrl+", "Hyper+Q", "CmdOrCtrl+F 5", "CmdOrCtrl+\xC3\xA9"}) {
    EXPECT_FALSE(platform::menu::custom_item(app, "x", "X", std::string_view(refused))) << refused;
  }
  // No accelerator is given here, so the empty id is what gets refused, and the empty text in the
  // line after it.
  EXPECT_FALSE(platform::menu::custom_item(app, "", "X", std::nullopt));
  EXPECT_FALSE(platform::menu::custom_item(app, "x", "", std::nullopt));
}

TEST(AppMenuEffects, EachOwnItemHasOneEffectAndOtherIdsNone) {
  using K = window_title::MenuEffect::Kind;
  using E = window_title::MenuEffect;
  // An effect holds its kind, the event, the payload and a flag that brings the main window to the
  // front. The flag is set for the problem report and the update check only. The second half are
  // near misses: ids match as a whole and with their case, so there is no rule for a "zoom-"
  // prefix. "about" is a standard item and has no effect of its own.
  const std::pair<std::string, std::optional<E>> cases[] = {
      {"zoom-in", E{K::emit_to_main, "app:zoom_requested", "in", false}},
      {"zoom-out", E{K::emit_to_main, "app:zoom_requested", "out", false}},
      {"zoom-reset", E{K::emit_to_main, "app:zoom_requested", "reset", false}},
      {"app-settings", E{K::emit_to_main, "app:settings_requested", std::nullopt, false}},
      {"problem-report", E{K::emit_to_main, "app:problem_report_requested", std::nullopt, true}},
      {"check-for-update", E{K::emit_to_main, "app:check_for_update_requested", std::nullopt, true}},
      {"app-quit", E{K::quit, "", std::nullopt, false}},
      {"", std::nullopt},
      {"zoom-", std::nullopt},
      {"zoom-in ", std::nullopt},
      {"ZOOM-IN", std::nullopt},
      {"zoom-fit", std::nullopt},
      {"about", std::nullopt},
  };
  for (const auto& [id, effect] : cases) EXPECT_EQ(window_title::menu_effect(id), effect) << id;
}

TEST(AppMenuRebuild, OnlyEveryScopeOrTheLocaleKeyRebuilds) {
  // Three outcomes: true and false for a payload that reads, nullopt for one that must be
  // rejected. A missing key reads like null, but op must be present and known. Scope "*" rebuilds
  // whatever the op is; otherwise scope and key both have to match exactly, case included, so
  // "locale" under "device" does nothing.
  const std::pair<std::string, std::optional<bool>> cases[] = {
      {R"({"scope":"general","key":"locale","op":"upsert"})", true},
      {R"({"scope":"general","key":"locale","op":"delete"})", true},
      {R"({"scope":"*","key":null,"op":"clear"})", true},
      {R"({"scope":"*","op":"upsert"})", true},
      {R"({"scope":"general","key":"zoomLevel","op":"upsert"})", false},
      {R"({"scope":"general","key":null,"op":"clear"})", false},
      {R"({"scope":"device","key":"locale","op":"upsert"})", false},
      {R"({"scope":"General","key":"locale","op":"upsert"})", false},
      {R"({"scope":"general","key":"Locale","op":"upsert"})", false},
      {R"({"scope":"general","key":"locale","op":"rename"})", std::nullopt},
      {R"({"scope":"general","key":"locale"})", std::nullopt},
      {R"({"scope":7,"key":"locale","op":"upsert"})", std::nullopt},
      {R"({"scope":"general","key":7,"op":"upsert"})", std::nullopt},
      {R"("general")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& [text, rebuilds] : cases) {
    auto parsed = settings::parse_settings_changed(nlohmann::json::parse(text));
    // Asks whether an outcome is given at all, not whether it is false; the bool itself is read
    // with *rebuilds further down.
    if (!rebuilds) {
      EXPECT_FALSE(parsed) << text;
      continue;
    }
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(window_title::rebuilds_menu(*parsed), *rebuilds) << text;
  }
}

// The program's menu on a headless application: installed as the start-up installs it, chosen as a user would.
class AppMenu : public WindowsTest {
 protected:
  AppMenu() {
    // Records what the application delivers, but only events whose name starts with "app:", so
    // settings announcements do not get into the lists the tests compare. An event sent to no
    // particular window is noted under "*".
    observer = app.observe_deliveries([this](const platform::EventDelivery& d) {
      if (!d.event.starts_with("app:")) return;
      std::lock_guard lock(mutex);
      delivered.push_back({d.event, d.window.value_or("*"), d.payload->dump()});
    });
  }
  // The observer holds this object's pointer, so it must be gone before the members it writes to
  // are destroyed. The application belongs to the base class and is still alive here.
  ~AppMenu() override { app.stop_observing(observer); }

  struct Delivered {
    std::string event, window, payload;
    friend bool operator==(const Delivered&, const Delivered&) = default;
  };
  // Hands out the list and leaves an empty one behind, so each check sees only what was delivered
  // since the last call.
  std::vector<Delivered> take() {
    std::lock_guard lock(mutex);
    return std::exchange(delivered, {});
  }
  // The first submenu carries the program's name in the menu's language, which makes its title
  // enough to tell which language the bar was built in. Without a bar the answer is an empty text.
  std::string app_title() const {
    auto bar = app.menu();
    return bar && !bar->submenus.empty() ? bar->submenus.front().title : "";
  }
  // The ASSERT leaves only this helper when it fails; the test that called it runs on.
  void install(Lang lang = Lang::ko) {
    auto installed = window_title::install_app_menu(app, pool, lang);
    ASSERT_TRUE(installed) << installed.error();
  }

  // Guards the list below, which the observer fills and take() empties.
  std::mutex mutex;
  std::vector<Delivered> delivered;
  platform::ListenerId observer = 0;
};


TEST_F(AppMenu, ItemsSpeakToTheMainWindowWhicheverWindowIsInFront) {
  install();
  ASSERT_TRUE(app.build_window("compose-1", {.url = "compose.html"}));
  // The point of the test rests on this: the compose window is in front, and the choices must
  // still reach "main".
  ASSERT_TRUE(app.window("compose-1")->focused);

  ASSERT_TRUE(app.choose_menu_item("zoom-in"));
  ASSERT_TRUE(app.choose_menu_item("zoom-reset"));
  // Payloads are compared as JSON text, so the string in keeps its quotes, and an event without a
  // payload reads null.
  EXPECT_EQ(take(), (std::vector<Delivered>{{"app:zoom_requested", "main", R"("in")"},
                                            {"app:zoom_requested", "main", R"("reset")"}}));
  EXPECT_TRUE(app.window("compose-1")->focused) << "a zoom request leaves the window in front where it is";

  // Settings leave a minimised main window minimised; a problem report and the update check bring it back.
  ASSERT_TRUE(app.minimize_window("main"));
  // This effect does not raise the window: the event arrives, and the window stays minimised and
  // without focus.
  ASSERT_TRUE(app.choose_menu_item("app-settings"));
  EXPECT_EQ(take(), (std::vector<Delivered>{{"app:settings_requested", "main", "null"}}));
  EXPECT_TRUE(app.window("main")->minimized);
  EXPECT_FALSE(app.window("main")->focused);

  ASSERT_TRUE(app.choose_menu_item("problem-report"));
  EXPECT_EQ(take(), (std::vector<Delivered>{{"app:problem_report_requested", "main", "null"}}));
  EXPECT_FALSE(app.window("main")->minimized);
  EXPECT_TRUE(app.window("main")->focused);

  ASSERT_TRUE(app.minimize_window("main"));
  // Hidden as well as minimised, so bringing the window back has to undo both and then give it the
  // focus.
  ASSERT_TRUE(app.hide_window("main"));
  ASSERT_TRUE(app.choose_menu_item("check-for-update"));
  EXPECT_EQ(take(), (std::vector<Delivered>{{"app:check_for_update_requested", "main", "null"}}));
  EXPECT_TRUE(app.window("main")->visible);
  EXPECT_FALSE(app.window("main")->minimized);
  EXPECT_TRUE(app.window("main")->focused);

  // A refused step of bringing it back does not keep the page from hearing the choice.
  ASSERT_TRUE(app.minimize_window("main"));
  // The refusal hits the show step alone. The window is still restored from its minimised state
  // and the event still sent, so one failed step does not end the sequence.
  app.fail_operation(platform::WindowOperation::show, "show refused");
  ASSERT_TRUE(app.choose_menu_item("problem-report"));
  app.fail_operation(platform::WindowOperation::show, std::nullopt);
  EXPECT_EQ(take(), (std::vector<Delivered>{{"app:problem_report_requested", "main", "null"}}));
  EXPECT_FALSE(app.window("main")->minimized);

  // Without a main window nothing is raised and nothing breaks.
  ASSERT_TRUE(app.close_window("main"));
  // The choice itself still succeeds without a window to hear it. Only an id that is not in the
  // bar makes choose_menu_item fail, as the next line shows.
  ASSERT_TRUE(app.choose_menu_item("check-for-update"));
  EXPECT_FALSE(app.choose_menu_item("no-such-item"));
}

TEST_F(AppMenu, QuitAsksTheMainWindowInsteadOfEnding) {
  install();
  bool exit_asked = false;
  // Stands in for the real end of the program, so the test can tell a request to the page from an
  // exit. It refers to a local variable and is therefore taken out again at the end.
  app.set_exit_requester([&](std::optional<int>) { exit_asked = true; });
  ASSERT_TRUE(app.choose_menu_item("app-quit"));
  const auto heard = take();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].event, "app:exit_requested");
  EXPECT_EQ(heard[0].window, "main");
  // Only the start of the payload is compared, because the sequence number behind it is not fixed
  // by this test.
  EXPECT_TRUE(heard[0].payload.starts_with(R"({"action":"quit","seq":)")) << heard[0].payload;
  EXPECT_FALSE(exit_asked);
  app.set_exit_requester(nullptr);
}

TEST_F(AppMenu, StartUpSpeaksTheLocaleSettingNotTheDesktopsLanguage) {
  // Copies the value, since the pointer from getenv need not stay valid once setenv has changed
  // the variable.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto language = saved("LANGUAGE"), lang = saved("LANG");
  ::setenv("LANGUAGE", "en_US", 1);
  ::setenv("LANG", "en_US.UTF-8", 1);
  // Makes sure that the desktop's language really reads as English. Otherwise the Korean bar below
  // would not show that the desktop was left out of account.
  ASSERT_EQ(Lang::from_locale(db::recovery::system_preferred_language()), Lang::en);  // what start-up dialogs use
  // The test stores no locale, so app_lang falls back to Korean although the environment says
  // en_US.
  install(wait(window_title::app_lang(pool)));
  EXPECT_EQ(app_title(), "브림렛");
  // The environment belongs to the whole process, so later tests would see the change. A variable
  // that was not set before is removed, as an empty one is not the same as none.
  for (const auto& [name, value] : {std::pair{"LANGUAGE", language}, std::pair{"LANG", lang}}) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  // A bar the window system will not take fails the start-up.
  auto other = platform::AppHandle::create();
  other.fail_operation(platform::WindowOperation::menu_install, "no menu bar");
  // The first refusal comes when the finished bar is installed, and its error gets the prefix "app
  // menu: ". That failure is then cleared so that the second attempt fails earlier, while an item
  // is being made.
  auto refused = window_title::install_app_menu(other, pool, Lang::en);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "app menu: no menu bar");
  other.fail_operation(platform::WindowOperation::menu_install, std::nullopt);
  other.fail_operation(platform::WindowOperation::menu_item, "no item");
  EXPECT_FALSE(window_title::install_app_menu(other, pool, Lang::en));
}

TEST_F(AppMenu, ALanguageChangeRebuildsTheBarAndOtherChangesDoNot) {
  install();
  // Only announces a change and stores nothing. The value has to be in the store before the call,
  // because the rebuild reads the locale from there and not from the event.
  auto change = [&](const std::string& scope, std::optional<std::string> key, settings::SettingsOp op) {
    settings::emit_settings_changed(app, scope, std::move(key), op);
  };
  set_setting("general", "locale", "en-US");
  change("general", "locale", settings::SettingsOp::upsert);
  // The rebuild runs after the event has been sent, not within the call, so the title is polled
  // for up to five seconds.
  EXPECT_TRUE(poll_until([&] { return app_title() == "Brimlet"; }, 5s)) << app_title();

  // Another key of the same scope, or a payload that does not read, leaves the bar as it is.
  set_setting("general", "locale", "ja");
  change("general", "zoomLevel", settings::SettingsOp::upsert);
  (void)app.emit_all("db:settings_changed", nlohmann::ordered_json{{"scope", 7}});
  // There is no event to wait for when nothing is to happen, so the test gives a wrong rebuild 300
  // ms to show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app_title(), "Brimlet");

  // A change of every scope rebuilds it.
  change("*", std::nullopt, settings::SettingsOp::clear);
  EXPECT_TRUE(poll_until([&] { return app_title() == "ブリムレット"; }, 5s)) << app_title();

  // A bar that cannot be made or installed leaves the old one in place.
  set_setting("general", "locale", "en");
  for (auto failing : {platform::WindowOperation::menu_item, platform::WindowOperation::menu_install}) {
    app.fail_operation(failing, "refused");
    // Called directly and waited for, so the title can be checked at once without polling.
    wait(window_title::rebuild_app_menu(app, pool));
    EXPECT_EQ(app_title(), "ブリムレット");
    app.fail_operation(failing, std::nullopt);
  }
  ASSERT_TRUE(app.choose_menu_item("zoom-out"));  // the handler stays with the new bar

  // Deleting the locale brings Korean back.
  settings::SettingsRepo repo(pool);
  // With the row gone the language falls back to Korean, the same result as a store that never
  // held a locale.
  ASSERT_TRUE(wait(repo.remove("general", "locale")));
  change("general", "locale", settings::SettingsOp::remove);
  EXPECT_TRUE(poll_until([&] { return app_title() == "브림렛"; }, 5s)) << app_title();
  // Nothing has been taken since the start of the test, so this covers all the rebuilds. Exactly
  // one event for one choice also shows that rebuilding does not add a second handler, which would
  // deliver "out" twice.
  EXPECT_EQ(take(), (std::vector<Delivered>{{"app:zoom_requested", "main", R"("out")"}}));
}

}  // namespace
}  // namespace brimlet::test
