// The compose and print window commands.
#include "commands/areas.h"
#include "commands/mail/compose_window.h"
#include "commands/mail/print_window.h"
#include "commands/window_host.h"

namespace brimlet::commands {
namespace {

// Four commands are bound to their handlers here: one opens a compose window, the other three
// serve printing. Each handler reads its arguments, calls the matching function in the mail
// namespace and turns what comes back into an Outcome. This helper does the last step for calls
// that yield no value: success becomes JSON null, and an IpcError goes through fail into its JSON
// object form.
Outcome answer(const std::expected<void, error::IpcError>& done) {
  if (!done) return fail(done.error());
  return nlohmann::ordered_json(nullptr);
}

// The key texts repeat the ones declared in register_compose_window, so a renamed argument has to
// change in both places.
mail::ComposeRequest compose_request(const Args& args) {
  mail::ComposeRequest r;
  r.mode = args.string("mode");
  r.account_id = args.opt_string("accountId");
  r.message_id = args.opt_string("messageId");
  // An absent flag counts as false: the default signature is asked for only by an explicit true.
  r.with_default_signature = args.opt_boolean("withDefaultSignature").value_or(false);
  r.prefill_to = args.opt_string("prefillTo");
  r.prefill_cc = args.opt_string("prefillCc");
  r.prefill_bcc = args.opt_string("prefillBcc");
  r.prefill_subject = args.opt_string("prefillSubject");
  r.prefill_body = args.opt_string("prefillBody");
  r.prefill_attachment_path = args.opt_string("prefillAttachmentPath");
  r.prefill_attachment_name = args.opt_string("prefillAttachmentName");
  r.prefill_attachment_mime = args.opt_string("prefillAttachmentMime");
  return r;
}

}  // namespace

void register_compose_window(Registry& registry) {
  registry.add_async(
      "open_compose_window",
      {required("mode", ArgType::string), optional("accountId", ArgType::string),
       optional("messageId", ArgType::string), optional("withDefaultSignature", ArgType::boolean),
       optional("prefillTo", ArgType::string), optional("prefillCc", ArgType::string),
       optional("prefillBcc", ArgType::string), optional("prefillSubject", ArgType::string),
       optional("prefillBody", ArgType::string), optional("prefillAttachmentPath", ArgType::path),
       optional("prefillAttachmentName", ArgType::string), optional("prefillAttachmentMime", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // The handler takes call and args by value, so both live in the coroutine frame and stay
        // valid while the window is being opened.
        desktop::WindowHost host = window_host(call);
        mail::ComposeRequest request = compose_request(args);
        auto opened = co_await mail::open_compose_window(std::move(host), std::move(request));
        co_return answer(opened);
      });
}

void register_print_windows(Registry& registry) {
  registry.add_async("open_print_window", {required("html", ArgType::string), optional("title", ArgType::string)},
                     [](CallContext call, Args args) -> asio::awaitable<Outcome> {
                       desktop::WindowHost host = window_host(call);
                       std::string html = args.string("html");
                       std::optional<std::string> title = args.opt_string("title");
                       auto opened = co_await mail::open_print_window(std::move(host), std::move(html),
                                                                      std::move(title));
                       co_return answer(opened);
                     });
  registry.add_async("take_print_payload", {required("label", ArgType::string)},
                     [](CallContext, Args args) -> asio::awaitable<Outcome> {
                       auto html = mail::take_print_payload(args.string("label"));
                       // No payload under that label is answered as null and not as an error, so
                       // the caller tells the two cases apart by the type of the result.
                       co_return html ? nlohmann::ordered_json(std::move(*html)) : nlohmann::ordered_json(nullptr);
                     });
  registry.add_async("native_print_window",
                     {required("label", ArgType::string).with_note("the print window's own label").with_example(R"("PRINT_WINDOW_LABEL")")},
                     [](CallContext call, Args args) -> asio::awaitable<Outcome> {
                       // Nothing is awaited here: the result is ready when the call returns, and
                       // co_return alone gives the lambda the coroutine form that its awaitable
                       // return type needs.
                       co_return answer(mail::native_print_window(call.app, args.string("label")));
                     });
}

}  // namespace brimlet::commands
