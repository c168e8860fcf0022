#pragma once
// The settings screen's questions whether this program opens mailto: links and .eml files, and its requests to
// make it so.
namespace brimlet::commands {

class Registry;

// is_default_mail_app, request_default_mail_app, is_default_eml_viewer, request_default_eml_viewer.
void register_default_app(Registry& registry);

}  // namespace brimlet::commands
