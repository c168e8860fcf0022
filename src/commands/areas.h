#pragma once
// One registration function per command area; each registers the bodies its area serves.
#include "commands/registry.h"

namespace brimlet::commands {

void register_accounts(Registry& registry);
void register_account_discovery(Registry& registry);
void register_app_shell(Registry& registry);
void register_appconfig(Registry& registry);
void register_auth(Registry& registry);
void register_backend_session(Registry& registry);
void register_connection_test(Registry& registry);
void register_desktop(Registry& registry);
void register_gate(Registry& registry);
void register_settings(Registry& registry);
void register_settings_sync(Registry& registry);
void register_sync(Registry& registry);
void register_search(Registry& registry);
void register_server_search(Registry& registry);
void register_calendar(Registry& registry);
void register_calendar_events(Registry& registry);
void register_calendar_series(Registry& registry);
void register_calendar_todos(Registry& registry);
void register_calendar_answers(Registry& registry);
void register_mail_folders(Registry& registry);
void register_mail_reading(Registry& registry);
void register_mail_headers(Registry& registry);
void register_mail_redownload(Registry& registry);
void register_mail_label_info(Registry& registry);
void register_mail_quota(Registry& registry);
void register_mail_invitations(Registry& registry);
void register_mail_attachments(Registry& registry);
void register_mail_files(Registry& registry);
void register_mail_attachment_saves(Registry& registry);
void register_mail_eml(Registry& registry);
void register_mail_inline_images(Registry& registry);
void register_eml_viewer(Registry& registry);
void register_message_viewer(Registry& registry);
void register_compose_window(Registry& registry);
void register_print_windows(Registry& registry);
void register_mail_eml_import(Registry& registry);
void register_mail(Registry& registry);
void register_sender_messages(Registry& registry);
void register_compose(Registry& registry);
void register_drafts(Registry& registry);
void register_scheduled_send(Registry& registry);
void register_large_attachment(Registry& registry);
void register_secure_mail(Registry& registry);
void register_read_receipt(Registry& registry);
void register_signature(Registry& registry);
void register_send_as(Registry& registry);
void register_server_rules(Registry& registry);
void register_forwarding(Registry& registry);
void register_vacation(Registry& registry);
void register_sender_acl(Registry& registry);
void register_app_password(Registry& registry);
void register_dustveil(Registry& registry);
void register_remote_images(Registry& registry);
void register_feeds(Registry& registry);
void register_ou_calendar(Registry& registry);
void register_orgchart(Registry& registry);
void register_shared_contacts(Registry& registry);
void register_contacts(Registry& registry);
void register_calendar_alerts(Registry& registry);

// Every area, in one call at start.
void register_all_commands(Registry& registry);

}  // namespace brimlet::commands
