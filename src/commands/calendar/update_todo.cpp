#include "account/sync_profile.h"
#include "caldav/client/credentials.h"
#include "caldav/client/urls.h"
#include "caldav/ical/todo_valarm_blocks.h"
#include "caldav/ical/vtodo_writer.h"
#include "calendar/exceptions.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/push_columns.h"
#include "calendar/storage/todos.h"
#include "commands/calendar/gmail_todo_writes.h"
#include "commands/calendar/todo_commands.h"
#include "commands/calendar/todo_completion.h"
#include "commands/calendar/todo_push.h"
#include "commands/calendar/todo_rows.h"
#include "commands/calendar/write_guards.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kUpdateTodoLog = "brimlet_desktop_lib::commands::calendar::update_todo";
namespace ustorage = brimlet::calendar::storage;
using brimlet::calendar::requests::UpdateTodoRequest;

constexpr const char* kNoRowsText = "no rows returned by a query that expected to return at least one row";

// Absent, empty and blank text count alike: " \t" has no content.
bool has_content(const std::optional<std::string>& text) {
  return text && text->find_first_not_of(" \t\r\n") != std::string::npos;
}

// Only the summary, description, due date, status and completion time are taken over from the
// request. No resource text is built, and the row is saved without the version check that the
// other path makes.
asio::awaitable<Checked<void>> update_gmail_todo(db::pool::PoolHandle pool, OptTodoApp app, std::string account_id,
                                                 UpdateTodoRequest request) {
  auto stored = co_await load_stored_todo(pool, request.todo_id);
  if (!stored) co_return std::unexpected(keyed_internal(stored.error()));
  if (!*stored) co_return std::unexpected(todo_not_found(request.todo_id));
  const StoredTodo& row = **stored;
  auto writable = co_await ensure_gmail_todo_writable(pool, row.calendar_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  logging::debug(kUpdateTodoLog, "[IPC update_todo/gmail] account_id={} todo_id={} summary={:?}", account_id,
                 request.todo_id, request.summary);
  // These fields are reported in the log and not refused: the edit goes on, and none of them is
  // copied into the values below.
  warn_dropped_gmail_todo_fields("update_todo", request.priority, request.start_date, request.location, request.rrule,
                                 request.alarms);
  // Status and completion time are decided together from the request and the row, so both saved
  // values come from one decision.
  auto completion = normalize_todo_completion(request.status, request.completed, row.status, row.completed);
  ustorage::TodoValues values;
  values.calendar_id = row.calendar_id;
  values.account_id = account_id;
  values.uid = row.uid;
  values.url = row.url;
  values.summary = request.summary;
  values.description = request.description;
  values.due = request.due;
  values.status = completion.status;
  values.completed = completion.completed;
  values.dirty = true;
  auto saved = co_await ustorage::save_todo(pool, std::move(values));
  if (!saved) co_return std::unexpected(keyed_internal(saved.error()));
  emit_todo_changed(app, account_id);
  spawn_gmail_tasks_push(pool, app, account_id);
  co_return Checked<void>{};
}

// A todo edit stored on its row, built on one version of that row.
struct StoredTodoEdit {
  // What the push needs from the try that succeeded, moved out because the row it read ends with
  // that try. The ETag is the one the row held when it was read, before the save.
  std::string url, ical;
  std::optional<std::string> prev_etag;
  caldav::client::IpcPutPre put_pre;
};

// As for events: a pull or a push's answer that writes the row during the edit starts it again on the new version.
constexpr int kTodoEditTries = 8;

// One try of the edit: the row's version, then its ETag and fields, then the save under that version. None when
// the row moved on meanwhile.
asio::awaitable<Checked<std::optional<StoredTodoEdit>>> store_todo_on_one_version(
    db::pool::PoolHandle pool, const std::string& account_id, const UpdateTodoRequest& request,
    const std::optional<std::string>& rrule, const std::optional<caldav::push_queue::PushTicket>& ticket) {
  // The version has to be read before anything the edit is built from. A write that lands after
  // this line then makes the save report a changed row; with the version read last, a write in
  // between would go unnoticed and be overwritten with older fields.
  auto version = co_await ustorage::todo_edit_version(pool, request.todo_id);
  if (!version) co_return std::unexpected(keyed_internal(version.error()));
  if (!*version) co_return std::unexpected(keyed_internal(kNoRowsText));
  auto put_pre = co_await ustorage::todo_put_precondition(pool, request.todo_id);
  auto stored = co_await load_stored_todo(pool, request.todo_id);
  if (!stored) co_return std::unexpected(keyed_internal(stored.error()));
  if (!*stored || !(*stored)->cal_url) co_return std::unexpected(keyed_internal(kNoRowsText));
  const StoredTodo& row = **stored;
  // A pull that moved the todo to another calendar or UID since its turn was reserved: the edit is not that item's.
  if (ticket && ticket->key() != caldav::push_queue::push_key("todo", row.calendar_id, row.uid))
    co_return std::unexpected(todo_not_found(request.todo_id));

  // Excluded dates mean something only beside a rule. Without a rule the list stays empty, even if
  // the request or the row has one.
  std::optional<std::string> exdate;
  if (rrule) exdate = request.exdate ? request.exdate : row.exdate;
  std::vector<std::string> blocks;
  // Alarms given in the request replace the stored ones, and an empty list is meant to leave none.
  // When they are not given, the blocks are lifted from the stored text so that rewriting it does
  // not lose them.
  if (request.alarms) {
    blocks = caldav::ical::build_todo_valarm_blocks(*request.alarms);
  } else if (row.ical_data) {
    blocks = caldav::ical::extract_todo_valarm_blocks(*row.ical_data);
  }

  auto folder = co_await brimlet::calendar::storage::get_calendar(pool, row.calendar_id);
  if (!folder) co_return std::unexpected(keyed_internal(folder.error()));
  auto accepts = ensure_calendar_accepts_component(*folder, brimlet::calendar::models::ComponentKind::todo);
  if (!accepts) co_return std::unexpected(std::move(accepts.error()));

  const std::string status = request.status ? lower_status(*request.status) : row.status;
  std::optional<std::string> completed;
  if (status == "completed") {
    completed = request.completed ? request.completed : row.completed;
    if (!completed) completed = ustorage::now_text();
  }

  caldav::ical::TodoFields fields;
  fields.uid = row.uid;
  fields.summary = request.summary;
  fields.due = request.due;
  fields.start = request.start_date;
  fields.location = request.location;
  fields.priority = request.priority;
  // The text is given one of two states. A row status such as "in-process" is written as
  // NEEDS-ACTION here, while the row itself keeps "in-process".
  fields.status = status == "completed" ? "COMPLETED" : "NEEDS-ACTION";
  fields.description = request.description;
  fields.rrule = rrule;
  fields.exdate = exdate;
  if (!blocks.empty()) fields.valarm_blocks = blocks;
  fields.completed_at = completed;
  fields.stored_ical = row.ical_data;
  // The dates the request hands back as the row holds them are not what this edit changes.
  fields.keep_stored_due = request.due == row.due;
  fields.keep_stored_start = request.start_date == row.start_date;
  const std::string ical = caldav::ical::to_ical_vtodo(fields);

  std::string url;
  // A stored URL is used as it is. Otherwise one is formed from the calendar's URL and the uid,
  // and the credentials are read only for their base URL. The result is saved with the row, so the
  // next edit finds it there.
  if (row.url) {
    url = *row.url;
  } else {
    auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CalDav);
    if (!creds) co_return std::unexpected(keyed_internal(creds.error()));
    url = caldav::client::resolve_full_url(creds->base_url, todo_href(*row.cal_url, row.uid));
  }

  ustorage::TodoValues values;
  values.calendar_id = row.calendar_id;
  values.account_id = account_id;
  values.uid = row.uid;
  values.url = url;
  values.summary = request.summary;
  values.description = request.description;
  values.due = request.due;
  values.start_date = request.start_date;
  values.location = request.location;
  values.rrule = rrule;
  values.exdate = exdate;
  values.priority = request.priority;
  values.status = status;
  values.completed = completed;
  values.ical_data = ical;
  values.dirty = true;
  auto saved = co_await ustorage::save_edit_of_todo(pool, request.todo_id, std::move(**version), std::move(values));
  if (!saved) co_return std::unexpected(keyed_internal(saved.error()));
  // A vanished row ends the edit with an error. A changed row returns an empty optional, which the
  // caller's loop takes as the signal to try again; nothing of this try has been stored then.
  switch (saved->outcome) {
    case db::EditSave::Outcome::row_gone:
      co_return std::unexpected(todo_not_found(request.todo_id));
    case db::EditSave::Outcome::row_changed:
      logging::info(kUpdateTodoLog, "[update_todo] 편집 중 행이 새 판으로 바뀜 — 새 판 위에 다시 편집 id={}", request.todo_id);
      co_return std::optional<StoredTodoEdit>();
    case db::EditSave::Outcome::saved:
      break;
  }
  co_return StoredTodoEdit{std::move(url), ical, row.etag, std::move(put_pre)};
}

}  // namespace

asio::awaitable<Checked<void>> update_todo(db::pool::PoolHandle pool, OptTodoApp app, std::string account_id,
                                           UpdateTodoRequest request) {
  // A rule handed back as the row holds it is the stored rule, whoever wrote it.
  std::optional<std::string> held_rule;
  const RuleStart start = todo_rule_start(request.start_date, request.due);
  // The row is read only when the rule is not accepted by itself. An accepted, blank or absent
  // rule goes on with no held rule to compare against.
  if (has_content(request.rrule) && !rule_taken(*request.rrule, start)) {
    auto held = co_await load_stored_todo(pool, request.todo_id);
    if (!held) co_return std::unexpected(keyed_internal(held.error()));
    if (*held) held_rule = (*held)->rrule;
  }
  auto rule = take_rule(request.rrule, held_rule, start);
  if (!rule) co_return std::unexpected(std::move(rule.error()));
  const std::optional<std::string> rrule = std::move(*rule);
  auto guarded = co_await ensure_todo_folder_not_read_only(pool, request.todo_id, "update_todo");
  if (!guarded) co_return std::unexpected(std::move(guarded.error()));
  // A todo of another account is not this call's to change, and its url would be sent the wrong credentials.
  auto owner = co_await todo_account_id(pool, request.todo_id);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  if (*owner && **owner != account_id) co_return std::unexpected(todo_not_found(request.todo_id));

  // Reserved once, before the first try, so that retries do not lose the edit's place among the
  // writes to this resource. Each try only compares the ticket's key with the row it read.
  auto ticket = co_await reserve_todo_push(pool, request.todo_id);
  const bool gmail = co_await account::manager::is_gmail_account(pool, account_id);
  if (gmail) {
    auto updated = co_await update_gmail_todo(pool, std::move(app), std::move(account_id), std::move(request));
    co_return updated;
  }

  logging::debug(kUpdateTodoLog, "[IPC update_todo] account_id={} todo_id={} summary={:?}", account_id,
                 request.todo_id, request.summary);
  std::optional<StoredTodoEdit> edit;
  // An error leaves the loop at once, and only an empty result goes round again. Tries 0 to 7 may
  // run; when the counter reaches 8 the edit is given up. Each try gets the same unchanged
  // request, so what it takes from the row is always read anew.
  for (int tries = 0; !edit; ++tries) {
    if (tries == kTodoEditTries)
      co_return std::unexpected(IpcError::database_with_detail(
          "error.database.update_failed", "the row changed at each try of the edit: " + request.todo_id));
    auto stored_edit = co_await store_todo_on_one_version(pool, account_id, request, rrule, ticket);
    if (!stored_edit) co_return std::unexpected(std::move(stored_edit.error()));
    edit = std::move(*stored_edit);
  }
  // Announced once the row is saved and before the push starts, so listeners need not wait for the
  // server. It also has to come before the app handle is moved into the job.
  emit_todo_changed(app, account_id);

  // Read after the save, so the job does not carry the stamp from before this edit. A missing
  // stamp becomes an empty string below.
  auto stamp = co_await ustorage::get_todo_updated_at(pool, request.todo_id);
  if (!stamp) co_return std::unexpected(keyed_internal(stamp.error()));

  TodoPushJob job;
  // The ticket is handed over only now, since the tries above still compared it with the row.
  job.ticket = std::move(ticket);
  job.app = std::move(app);
  job.todo_id = request.todo_id;
  job.url = std::move(edit->url);
  job.account_id = account_id;
  job.ical = std::move(edit->ical);
  job.updated_at = stamp->value_or("");
  job.put_pre = std::move(edit->put_pre);
  job.prev_etag = std::move(edit->prev_etag);
  job.pool = pool;
  job.label = "spawn update_todo";
  spawn_todo_push(std::move(job));
  co_return Checked<void>{};
}

}  // namespace brimlet::commands::calendar
