#include "relaunch/alert.h"

#include "logging/setup.h"
#include "platform/dialogs.h"
#include "platform/folders.h"

namespace brimlet::relaunch {
namespace {

constexpr std::size_t kCloseButton = 0;
constexpr std::size_t kRetryButton = 1;

}  // namespace

AlertTexts alert_texts(window_title::Lang lang) {
  switch (lang) {
    case window_title::Lang::en:
      return {"Couldn't relaunch the app after the update",
              "The previous Brimlet is still running. Quit Brimlet from the Dock, then click [Relaunch]. The update "
              "has already been installed.",
              "Relaunch", "Close"};
    case window_title::Lang::ja:
      return {"アップデート後にアプリを再起動できませんでした",
              "以前の Brimlet がまだ終了していません。Dock で Brimlet を終了してから[再起動]を押してください。"
              "アップデートはすでにインストールされています。",
              "再起動", "閉じる"};
    case window_title::Lang::ko:
      break;
  }
  return {"업데이트 후 앱을 다시 실행하지 못했습니다",
          "이전 브림렛이 아직 종료되지 않았습니다. Dock 에서 브림렛을 종료한 뒤 [다시 실행]을 눌러 주세요. 업데이트는 "
          "이미 설치되었습니다.",
          "다시 실행", "닫기"};
}

AlertAnswer show_relaunch_alert(const AlertTexts& texts) {
  platform::DialogRequest request{texts.title, texts.message, {texts.close, texts.retry}};
  request.cancel_button = kCloseButton;
  return platform::show_dialog(request) == kRetryButton ? AlertAnswer::retry : AlertAnswer::close;
}

int run_waiter_process(std::span<const std::string> args) {
  // Without its log the waiter's headless alert would be shown to nobody.
  if (auto folder = platform::log_dir()) (void)logging::install(*folder);
  const int code = run_waiter(args, show_relaunch_alert);
  logging::uninstall();
  return code;
}

}  // namespace brimlet::relaunch
