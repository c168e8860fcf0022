#include "commands/areas.h"

namespace brimlet::commands {

void register_all_commands(Registry& registry) {
  register_accounts(registry);
  register_account_discovery(registry);
  register_app_shell(registry);
  register_appconfig(registry);
  register_auth(registry);
  register_backend_session(registry);
  register_connection_test(registry);
  register_desktop(registry);
  register_gate(registry);
  register_settings(registry);
  register_settings_sync(registry);
  register_sync(registry);
  register_search(registry);
  register_server_search(registry);
  register_calendar(registry);
  register_calendar_events(registry);
  register_calendar_series(registry);
  register_calendar_todos(registry);
  register_calendar_answers(registry);
  register_mail_folders(registry);
  register_mail_reading(registry);
  register_mail_headers(registry);
  register_mail_redownload(registry);
  register_mail_label_info(registry);
  register_mail_quota(registry);
  register_mail_invitations(registry);
  register_mail_attachments(registry);
  register_mail_files(registry);
  register_mail_attachment_saves(registry);
  register_mail_eml(registry);
  register_mail_inline_images(registry);
  register_eml_viewer(registry);
  register_message_viewer(registry);
  register_compose_window(registry);
  register_print_windows(registry);
  register_mail_eml_import(registry);
  register_mail(registry);
  register_sender_messages(registry);
  register_compose(registry);
  register_drafts(registry);
  register_scheduled_send(registry);
  register_large_attachment(registry);
  register_secure_mail(registry);
  register_read_receipt(registry);
  register_signature(registry);
  register_send_as(registry);
  register_server_rules(registry);
  register_forwarding(registry);
  register_vacation(registry);
  register_sender_acl(registry);
  register_app_password(registry);
  register_dustveil(registry);
  register_remote_images(registry);
  register_feeds(registry);
  register_ou_calendar(registry);
  register_orgchart(registry);
  register_shared_contacts(registry);
  register_contacts(registry);
  register_calendar_alerts(registry);
}

}  // namespace brimlet::commands
