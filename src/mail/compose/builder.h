#pragma once
// The MIME builder: a compose request, the resolved sender and the caller's flags become one complete message,
// rendered once into one buffer with CRLF line ends, together with its SMTP envelope. Pure apart from reading
// attachment files through the given file source.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mail/compose/files.h"
#include "mail/compose/request.h"

namespace brimlet::mail::compose {

struct BuildInput {
  std::string from_address;
  std::string from_name;  // blank means none
  bool keep_bcc = false;  // the Bcc header stays in the message (drafts, Gmail)
  bool draft = false;     // a message without recipients is still built, addressed to the sender
  std::optional<std::string> reply_to;
  std::optional<std::string> message_id;
  std::chrono::system_clock::time_point date = std::chrono::system_clock::now();
};

struct Envelope {
  std::string from;
  std::vector<std::string> to;  // To, then Cc, then Bcc, in request order
};

struct BuiltMessage {
  std::string bytes;
  Envelope envelope;
};

// The message or a keyed error text ("error.mail.compose_failed: ...", "error.mail.attachment_failed: ...").
std::expected<BuiltMessage, std::string> build_message(const BuildInput& input, const ComposeRequest& request,
                                                       const FileSource& files = disk_files());

// "Thu, 17 Dec 2026 08:52:17 +0000".
std::string rfc5322_date(std::chrono::system_clock::time_point when);

}  // namespace brimlet::mail::compose
