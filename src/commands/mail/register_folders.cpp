// Registration of the folder commands: the arguments as the web UI sends them, the body with the running
// program's services.
#include "commands/areas.h"
#include "commands/mail/folder_commands.h"

namespace brimlet::commands {
namespace {

// Shared ending of the folder handlers below: an error goes through fail, a success is moved out
// as the command's JSON without reshaping. What the web UI receives is therefore decided in the
// mail:: functions, not here.
Outcome answer(mail::FolderAnswer done) {
  if (!done) return fail(done.error());
  return std::move(*done);
}

}  // namespace

// The handlers follow one pattern: build the folder context from the call, await the command with
// the arguments in its parameter order, pass the result to answer. The context is a temporary that
// lives to the end of the co_await statement, so a command may use it while it runs but must not
// keep a reference to it afterwards. Argument names are spelled twice, in the declaration and in
// the handler, and the two have to match.
void register_mail_folders(Registry& registry) {
  registry.add_async(
      "list_folders", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto done = co_await mail::list_folders(mail::folder_context(call), args.string("accountId"));
        co_return answer(std::move(done));
      },
      Needs::state);
  // parentFolderId may be left out; opt_string hands that absence on, so create_folder decides
  // where such a folder goes.
  registry.add_async(
      "create_folder",
      {required("accountId", ArgType::string), required("folderName", ArgType::string),
       optional("parentFolderId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto done = co_await mail::create_folder(mail::folder_context(call), args.string("accountId"),
                                                 args.string("folderName"), args.opt_string("parentFolderId"));
        co_return answer(std::move(done));
      },
      Needs::state);
  registry.add_async(
      "rename_folder", {required("folderId", ArgType::string), required("newName", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto done =
            co_await mail::rename_folder(mail::folder_context(call), args.string("folderId"), args.string("newName"));
        co_return answer(std::move(done));
      },
      Needs::state);
  // As with creation, a missing newParentId is passed on as absent and is not replaced by a
  // default or refused here.
  registry.add_async(
      "move_folder", {required("folderId", ArgType::string), optional("newParentId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto done = co_await mail::move_folder(mail::folder_context(call), args.string("folderId"),
                                               args.opt_string("newParentId"));
        co_return answer(std::move(done));
      },
      Needs::state);
  // The argument is declared as a plain string and the handler forwards it as it came. The four
  // words in the note describe the accepted values and are not compared here.
  registry.add_async(
      "set_system_folder",
      {required("folderId", ArgType::string),
       required("folderType", ArgType::string).with_note("sent, archive, junk or trash").with_example(R"("archive")")},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto done = co_await mail::set_system_folder(mail::folder_context(call), args.string("folderId"),
                                                     args.string("folderType"));
        co_return answer(std::move(done));
      },
      Needs::state);
  // Takes the folder alone, without a type, so the caller need not know which role is being
  // cleared.
  registry.add_async(
      "clear_system_folder", {required("folderId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto done = co_await mail::clear_system_folder(mail::folder_context(call), args.string("folderId"));
        co_return answer(std::move(done));
      },
      Needs::state);
  // The handler asks for no confirmation and does no check of its own; whatever limits deletion
  // has belong in mail::delete_folder. The same holds for empty_folder below.
  registry.add_async(
      "delete_folder", {required("folderId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto done = co_await mail::delete_folder(mail::folder_context(call), args.string("folderId"));
        co_return answer(std::move(done));
      },
      Needs::state);
  registry.add_async(
      "empty_folder", {required("folderId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto done = co_await mail::empty_folder(mail::folder_context(call), args.string("folderId"));
        co_return answer(std::move(done));
      },
      Needs::state);
  registry.add_async(
      "mark_folder_all_as_read", {required("folderId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto done = co_await mail::mark_folder_all_as_read(mail::folder_context(call), args.string("folderId"));
        co_return answer(std::move(done));
      },
      Needs::state);
}

}  // namespace brimlet::commands
