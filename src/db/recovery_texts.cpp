/*
 * Supplies the wording of the recovery dialogs in three languages and fills in their placeholders.
 * texts hands out a reference to one of three fixed tables, whose strings still hold {path} and
 * {size} as written; a string with a placeholder has to pass through fill before it is shown.
 */
#include "db/recovery.h"

namespace brimlet::db::recovery {

// The tables are function-local statics: the first call builds all three, whichever language it
// asks for, and the returned reference stays valid until the program ends.
const RecoveryTexts& texts(Lang lang) {
  // The strings meet the fields by position alone, so one that is added, dropped or moved has to
  // change at the same place in all three tables; a swapped pair would show only as wrong wording.
  // Equal strings such as "Start Fresh" fill separate fields, and neither is spare.
  static const RecoveryTexts en{
      "Can't Open Your Data",
      "Brimlet can't open its data on this computer. This can happen if the data was moved from another computer "
      "(migration or backup restore) or if the files are damaged.\n\nYou can try again, or start fresh and leave the "
      "existing data as it is.",
      "Brimlet can't open its data because it couldn't read this computer's identification information. This may be "
      "temporary. Wait a moment and try again. If it keeps failing, restart the computer and then open the app.",
      "A problem occurred while opening the data files. Check your disk space and folder permissions, then try "
      "again. If it keeps failing, contact customer support.\n\nData location: {path}",
      "Try Again",
      "Start Fresh…",
      "Quit",
      "Start Fresh",
      "Start fresh and leave the existing data as it is?",
      "Existing data location: {path}",
      "The existing data won't be deleted and will keep using {size} of disk space.",
      "When you add your accounts again, mail, calendars, contacts, tasks, and settings saved on the server will be "
      "downloaded again.",
      "Data that can't be recovered: mail that wasn't sent, drafts not saved to the server, actions taken while "
      "offline, and calendar, contact, and task changes not yet saved to the server.",
      "There's no guarantee that the existing data can be opened again later.",
      "After you start, you'll need to add all your accounts again.",
      "Start Fresh",
      "Cancel",
      "(unknown)",
      "Couldn't start fresh. Your existing data and settings haven't changed.",
      "OK",
  };
  // Carries the same placeholders at the same positions as the English table: {path} in two
  // strings and {size} in one. A misspelt placeholder would reach the user as it stands, since
  // fill finds exact matches only.
  static const RecoveryTexts ko{
      "데이터를 열 수 없습니다",
      "이 컴퓨터에서 브림렛 데이터를 열 수 없습니다. 다른 컴퓨터에서 옮겨왔거나(마이그레이션, 백업 복원) 파일이 손상되면 "
      "생길 수 있습니다.\n\n다시 시도하거나, 기존 데이터는 그대로 두고 새로 시작할 수 있습니다.",
      "이 컴퓨터의 식별 정보를 읽지 못해 데이터를 열 수 없습니다. 일시적인 문제일 수 있습니다. 잠시 후 다시 시도하세요. "
      "계속 실패하면 컴퓨터를 다시 시작한 뒤 앱을 실행하세요.",
      "데이터 파일을 여는 중 문제가 발생했습니다. 디스크 공간과 폴더 권한을 확인한 뒤 다시 시도하세요. 계속 실패하면 "
      "고객지원에 문의하세요.\n\n데이터 위치: {path}",
      "다시 시도",
      "새로 시작…",
      "종료",
      "새로 시작",
      "기존 데이터를 그대로 두고 새로 시작할까요?",
      "기존 데이터 위치: {path}",
      "기존 데이터는 지워지지 않고 디스크 공간 {size}를 계속 차지합니다.",
      "계정을 다시 추가하면 메일·일정·연락처·할 일과 서버에 저장된 설정을 서버에서 다시 받습니다.",
      "복구되지 않는 데이터: 보내지 못한 메일, 서버에 저장되지 않은 임시보관 메일, 오프라인 중 한 작업, 서버에 반영되지 "
      "않은 일정·연락처·할 일 변경.",
      "기존 데이터를 나중에 다시 열 수 있다는 보장은 없습니다.",
      "시작 후 모든 계정을 다시 추가해야 합니다.",
      "새로 시작",
      "취소",
      "(확인할 수 없음)",
      "새로 시작하지 못했습니다. 기존 데이터와 설정은 바뀌지 않았습니다.",
      "확인",
  };
  // Adjacent literals join with nothing between them. Here a source line may break inside a phrase
  // and must not gain a space, whereas the English pieces each end in the space that parts them
  // from the next.
  static const RecoveryTexts ja{
      "データを開けません",
      "このコンピュータでブリムレットのデータを開けません。別のコンピュータから移行した場合(移行、バックアップからの復元)や、"
      "ファイルが破損している場合に発生することがあります。\n\n再試行するか、既存のデータをそのまま残して新しく始めることができます。",
      "このコンピュータの識別情報を読み取れないため、データを開けません。一時的な問題の可能性があります。しばらくしてから再試行して"
      "ください。失敗が続く場合は、コンピュータを再起動してからアプリを起動してください。",
      "データファイルを開く際に問題が発生しました。ディスクの空き容量とフォルダのアクセス権を確認してから再試行してください。"
      "失敗が続く場合は、カスタマーサポートにお問い合わせください。\n\nデータの場所: {path}",
      "再試行",
      "新しく始める…",
      "終了",
      "新しく始める",
      "既存のデータをそのまま残して新しく始めますか?",
      "既存のデータの場所: {path}",
      "既存のデータは削除されず、ディスク容量 {size} を引き続き使用します。",
      "アカウントを再度追加すると、メール・カレンダー・連絡先・ToDoとサーバーに保存された設定をサーバーから再取得します。",
      "復元されないデータ: 送信できなかったメール、サーバーに保存されていない下書き、オフライン中に行った操作、サーバーに反映され"
      "ていないカレンダー・連絡先・ToDoの変更。",
      "既存のデータを後で再び開けるという保証はありません。",
      "開始後、すべてのアカウントを再度追加する必要があります。",
      "新しく始める",
      "キャンセル",
      "(確認できません)",
      "新しく始めることができませんでした。既存のデータと設定は変更されていません。",
      "OK",
  };
  switch (lang) {
    case Lang::en: return en;
    case Lang::ja: return ja;
    case Lang::ko: return ko;
  }
  // Reached only by a value that is none of the enumerators; it gets the Korean table.
  return ko;
}

// Replaces each occurrence of both placeholders and returns a new string; text without them comes
// back unchanged. With the path "/a", "Existing data location: {path}" becomes "Existing data
// location: /a".
std::string fill(std::string_view text, std::string_view path, std::string_view size) {
  auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
      s.replace(pos, from.size(), to);
      // Goes on behind the inserted text. Searching it again would never end for a value that
      // itself contains the placeholder.
      pos += to.size();
    }
    return s;
  };
  return replace_all(replace_all(std::string(text), "{path}", path), "{size}", size);
}

}  // namespace brimlet::db::recovery
