// What the .eml viewer page asks of the core: the parsed document of a file, one part of it saved under the
// attachments folder, and a copy of the file. Each source passes the viewer's path rule first and is read only
// when it is a regular file of at most the fetch cap, so a FIFO or a device never stalls a command; a copy goes
// only where the user chose in a save panel, since the bytes are a sender's and the page names the destination.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/eml_viewer/eml_viewer_window.h"
#include "commands/mail/attachment_files.h"
#include "commands/mail/compose_grants.h"
#include "commands/window_host.h"
#include "data_root/data_root.h"
#include "db/encryption.h"
#include "logging/log.h"
#include "mail/eml_viewer/path_rule.h"
#include "mail/inline/file_names.h"
#include "mail/reading/headers.h"
#include "mime_parser/mail/parser.h"
#include "rt/blocking.h"
#include "user_files/user_file.h"

namespace brimlet::commands {
namespace {

namespace fs = std::filesystem;
namespace ev = brimlet::mail::eml_viewer;
using error::IpcError;
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::eml_viewer";
constexpr std::string_view kParseFailed = "error.mail.eml_viewer_parse_failed";

// The caller picks the kind of error by passing its factory function; the message key stays the
// same for all of them, and only the detail says what went wrong.
IpcError attachment_error(IpcError (*make)(std::string), std::string detail) {
  IpcError err = make(std::string(ev::kAttachmentFailed));
  err.detail = std::move(detail);
  return err;
}

// A missing field becomes null, which keeps it distinct from a header that is present but empty.
nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Turns the raw message into the page's JSON document: header fields, bodies, attachment list,
// inline images and the raw header pairs. A message that parses but yields nothing to show is an
// error too.
std::expected<nlohmann::ordered_json, IpcError> build_document(std::string_view raw) {
  namespace mp = mime_parser::mail;
  mp::ParsedMessage parsed;
  std::vector<brimlet::mail::reading::MailHeader> headers;
  // The bytes are a sender's, so whatever the parsers throw becomes an ordinary error answer and
  // does not leave the command as an exception.
  try {
    parsed = mp::parse_all_with(raw);
    headers = brimlet::mail::reading::parse_raw_headers(raw);
  } catch (...) {
    return std::unexpected(IpcError::internal_with_detail(std::string(kParseFailed), "panic while parsing eml"));
  }
  const auto& h = parsed.header;
  nlohmann::ordered_json doc;
  doc["subject"] = opt(h.subject);
  doc["from_addr"] = opt(h.from_addr);
  doc["to_addr"] = opt(h.to_addr);
  doc["cc_addr"] = opt(h.cc_addr);
  doc["date"] = opt(h.date);
  doc["message_id"] = opt(h.message_id);
  doc["body_html"] = opt(parsed.body_html);
  doc["body_text"] = opt(parsed.body_text);
  bool named_part = false;
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < h.attachments.size(); ++i) {
    const auto& a = h.attachments[i];
    // A part counts as named once it has a file name or a type; the emptiness check at the end
    // relies on this.
    named_part = named_part || a.filename || a.mime_type;
    nlohmann::ordered_json part;
    // Ordinals start at 1, so the first attachment (i = 0) is 1. The page hands this number back
    // to save_eml_part, which refuses 0; both sides must keep the same base and order.
    part["ordinal"] = i + 1;
    part["filename"] = opt(a.filename);
    part["mime_type"] = opt(a.mime_type);
    part["size"] = a.size;
    part["content_id"] = opt(a.content_id);
    part["is_inline"] = a.is_inline;
    parts.push_back(std::move(part));
  }
  doc["attachments"] = std::move(parts);
  nlohmann::ordered_json images = nlohmann::ordered_json::array();
  // Images are encoded only when the HTML contains a cid: reference; otherwise the list stays
  // empty and the answer is spared their base64 text.
  if (parsed.body_html && parsed.body_html->find("cid:") != std::string::npos) {
    for (const auto& img : parsed.inline_images) {
      nlohmann::ordered_json one;
      one["content_id"] = img.content_id;
      one["filename"] = img.filename.value_or(img.content_id);
      std::string mime = img.mime_type.value_or("application/octet-stream");
      // A type without a slash gets a subtype so that it has the type/subtype form: "image"
      // becomes "image/octet-stream".
      if (mime.find('/') == std::string::npos) mime += "/octet-stream";
      one["mime_type"] = std::move(mime);
      one["base64"] = db::encryption::encode_base64(img.bytes, true);
      images.push_back(std::move(one));
    }
  }
  doc["inline_images"] = std::move(images);
  nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
  // An array of pairs and not an object keyed by name, because a header such as Received may occur
  // several times and each occurrence must keep its own entry and place.
  for (const auto& header : headers) pairs.push_back({{"name", header.name}, {"value", header.value}});
  doc["headers"] = std::move(pairs);
  // Addresses and a date alone are not enough: a file with only From and Date ends here, while one
  // with just a subject passes.
  if (!h.subject && !parsed.body_html && !parsed.body_text && !named_part) {
    return std::unexpected(IpcError::validation_with_detail(std::string(kParseFailed),
                                                            "parsed document has no subject/body/attachments"));
  }
  logging::info(kTarget, "[IPC parse_eml_file] parsing complete html={} text={} attachments={} inline={}",
                parsed.body_html ? parsed.body_html->size() : 0, parsed.body_text ? parsed.body_text->size() : 0,
                h.attachments.size(), doc["inline_images"].size());
  return doc;
}

// Checks the path, reads the file on the blocking pool, completes an unfinished last header line
// and builds the document. A file that cannot be read is reported as not found, under the same key
// as a parse failure.
asio::awaitable<Outcome> parse_eml_file(std::string path) {
  logging::debug(kTarget, "[IPC parse_eml_file] path={:?}", path);
  auto source = ev::ensure_path_under_attachments(path);
  if (!source) co_return fail(source.error());
  // The lambda owns a copy of the resolved path, so what is read is the path that passed the rule
  // and not the page's own text.
  auto work = [file = *source] { return mail::read_regular_file(file); };
  auto raw = co_await rt::spawn_blocking(std::move(work));
  if (!raw) co_return fail(IpcError::not_found_with_detail(std::string(kParseFailed), raw.error()));
  // The message parser drops a last header line that no line break ends; a file of header lines only would
  // lose its final field.
  if (!raw->empty() && raw->back() != '\n' && raw->find("\n\n") == std::string::npos &&
      raw->find("\r\n\r\n") == std::string::npos) {
    // A file holding just "Subject: Hi" becomes "Subject: Hi\r\n" and keeps its subject. A file
    // with a blank line already has its headers ended and is left alone.
    raw->append("\r\n");
  }
  auto doc = build_document(*raw);
  if (!doc) co_return fail(doc.error());
  co_return std::move(*doc);
}

// Extracts one attachment by its 1-based ordinal and writes it to a folder belonging to the source
// file, then answers with the path written. Reading and writing both run on the blocking pool; the
// parsing between them runs in the coroutine.
asio::awaitable<Outcome> save_eml_part(std::string path, std::int64_t ordinal) {
  logging::debug(kTarget, "[IPC save_eml_part] path={:?} ordinal={}", path, ordinal);
  auto source = ev::ensure_path_under_attachments(path);
  if (!source) co_return fail(source.error());
  auto read = [file = *source] { return mail::read_regular_file(file); };
  auto raw = co_await rt::spawn_blocking(std::move(read));
  if (!raw) co_return fail(attachment_error(&IpcError::not_found, raw.error()));
  // Must come before the cast to size_t below, which would turn -1 into a huge ordinal.
  if (ordinal < 0) {
    co_return fail(attachment_error(&IpcError::validation, "잘못된 ordinal=" + std::to_string(ordinal)));
  }
  // The header is parsed while the message is still held, since the part's file name is taken from
  // it after the raw bytes are released.
  const auto header = mime_parser::mail::parse_header(*raw);
  if (ordinal == 0) co_return fail(attachment_error(&IpcError::validation, "ordinal 0 은 없다"));
  auto bytes = mime_parser::mail::extract_attachment_by_ordinal(*raw, static_cast<std::size_t>(ordinal));
  if (!bytes) {
    co_return fail(attachment_error(&IpcError::not_found, "첨부 파트 없음 ordinal=" + std::to_string(ordinal)));
  }
  // The message is no longer needed once the part is extracted, so it is not kept beside the part
  // during the write. clear alone would leave the capacity allocated.
  raw->clear();
  raw->shrink_to_fit();
  // The list is 0-based: ordinal 3 is index 2. If the header list is shorter than that, the name
  // is empty and "attachment" is handed over as the fallback.
  const auto index = static_cast<std::size_t>(ordinal - 1);
  const std::string given = index < header.attachments.size() ? header.attachments[index].filename.value_or("") : "";
  // The ordinal in front keeps two parts with the same file name apart, as in "1_scan.pdf" and
  // "2_scan.pdf".
  const std::string name =
      std::to_string(ordinal) + "_" + brimlet::mail::inline_images::sanitize_attachment_filename(given, "attachment");
  const auto data = data_root::get();
  if (!data) co_return fail(attachment_error(&IpcError::internal, "error.internal: data root not initialized"));
  // The key comes from the resolved source path, so parts saved from the same file land in one
  // folder.
  const std::string key = ev::eml_viewer_key(*source);
  // Taken now because the bytes are moved into the lambda below, and the log line still needs
  // their size.
  const std::size_t size = bytes->size();
  // The order matters: the eml folder, then the key's folder, then the file, each needing the one
  // before. Mode 0600 leaves the file readable and writable by its owner only.
  auto write = [data = *data, key, name, bytes = std::move(*bytes)]() -> std::expected<fs::path, std::string> {
    auto eml = mail::ensure_message_folder(data, "eml");
    if (!eml) return std::unexpected(eml.error());
    const fs::path folder = *eml / key;
    if (auto made = mail::make_private_folder(folder); !made) return std::unexpected(made.error());
    if (auto written = user_files::write_user_file(folder / name, bytes, 0600, user_files::AtLink::replace); !written) {
      return std::unexpected(written.error().text);
    }
    return folder / name;
  };
  auto saved = co_await rt::spawn_blocking(std::move(write));
  if (!saved) co_return fail(attachment_error(&IpcError::internal, saved.error()));
  logging::info(kTarget, "[IPC save_eml_part] ordinal={} size={}B path={}", ordinal, size, saved->string());
  // A path on disk need not be valid UTF-8 but a JSON string must be, so the answer carries a text
  // form of the path.
  co_return nlohmann::ordered_json(mail::lossy_path_text(*saved));
}

// Copies the viewed file to a destination the page names. The source must pass the path rule and
// the destination must hold a grant before anything is written.
asio::awaitable<Outcome> copy_eml_file(std::string src_path, std::string dest_path) {
  logging::debug(kTarget, "[IPC copy_eml_file] src={:?} dest={:?}", src_path, dest_path);
  auto source = ev::ensure_path_under_attachments(src_path);
  if (!source) co_return fail(source.error());
  if (!mail::is_save_path_granted(fs::path(dest_path))) {
    logging::warn(kTarget, "[copy_eml_file] refused, the destination was not chosen by the user");
    co_return fail(IpcError::validation(std::string(ev::kAttachmentFailed)));
  }
  // The allowlist only grows, so the resolved source stays allowed; no lock is held across the copy.
  auto work = [from = *source, to = fs::path(dest_path)] {
    std::uint64_t copied = 0;
    return user_files::write_user_file(to, user_files::copy_of(from, copied));
  };
  auto copied = co_await rt::spawn_blocking(std::move(work));
  // A refused write is answered without its reason, which goes to the log alone; other write
  // failures carry their text as the error's detail.
  if (!copied && copied.error().refused) {
    logging::warn(kTarget, "[copy_eml_file] refused, {}", copied.error().text);
    co_return fail(IpcError::validation(std::string(ev::kAttachmentFailed)));
  }
  if (!copied) co_return fail(attachment_error(&IpcError::internal, copied.error().text));
  // Reached only after a successful write. The failing returns above leave the grant untouched, so
  // the user can try the same destination again.
  mail::consume_save_grant(fs::path(dest_path));
  mail::note_saved_file(fs::path(dest_path));
  logging::info(kTarget, "[IPC copy_eml_file] {} -> {}", source->string(), dest_path);
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace

// Binds the page's four commands to their bodies. None asks for the placed state, so they also run
// before it exists.
void register_eml_viewer(Registry& registry) {
  registry.add_async("open_eml_viewer_window", {required("path", ArgType::path)},
                     [](CallContext call, Args args) -> asio::awaitable<Outcome> {
                       desktop::WindowHost host = window_host(call);
                       auto opened = co_await eml_viewer::open_eml_viewer_window(std::move(host), args.string("path"));
                       if (!opened) co_return fail(opened.error());
                       co_return nlohmann::ordered_json(nullptr);
                     });
  registry.add_async("parse_eml_file", {required("path", ArgType::path)},
                     [](CallContext, Args args) -> asio::awaitable<Outcome> {
                       auto out = co_await parse_eml_file(args.string("path"));
                       co_return out;
                     });
  // The ordinal is a signed integer, so a negative one passes the argument check and is refused in
  // save_eml_part.
  registry.add_async("save_eml_part", {required("path", ArgType::path), required("ordinal", ArgType::integer)},
                     [](CallContext, Args args) -> asio::awaitable<Outcome> {
                       auto out = co_await save_eml_part(args.string("path"), args.integer("ordinal"));
                       co_return out;
                     });
  registry.add_async("copy_eml_file", {required("srcPath", ArgType::path), required("destPath", ArgType::path)},
                     [](CallContext, Args args) -> asio::awaitable<Outcome> {
                       auto out = co_await copy_eml_file(args.string("srcPath"), args.string("destPath"));
                       co_return out;
                     });
}

}  // namespace brimlet::commands
