#pragma once
// The one sanitizer of signature HTML, whatever its source (the editor, a file, the organisation's configuration,
// the server's list, a Gmail send-as identity). The text is parsed as a browser parses the content of an element,
// the tree is walked against an allow-list, and our own serializer writes what is kept, so what comes out can
// neither run code nor load anything but pictures and links of the schemes below. Never fails.
//
// Kept: mail markup (tables, fonts, text formatting, lists, links, pictures) with its presentational attributes;
// `style` with each declaration that can load nothing; `href` of http(s), mailto and tel links; `src` of http(s),
// cid and inline base64 PNG, JPEG, GIF and WebP pictures. Dropped with what they hold: scripts, style sheets,
// frames, plug-ins, templates, forms' text fields and menus, SVG and MathML. Every other element is unwrapped:
// its content stays, its tag does not. Comments and event-handler attributes never survive.
#include <string>
#include <string_view>

namespace brimlet::mail::signature::sanitize {

std::string sanitize_signature_html(std::string_view html);

}  // namespace brimlet::mail::signature::sanitize
