#include "mime_parser/mail/list_metadata.h"

#include "mime_parser/mail/text_util.h"

namespace brimlet::mime_parser::mail::list_metadata {

namespace {

bool key_named(std::string_view key, std::string_view name) {
  std::string k = ascii_lower_str(key);
  return k == name || (k.size() > name.size() && k.compare(0, name.size(), name) == 0 && k[name.size()] == '*');
}

std::string trimmed_id(const std::optional<std::string>& id) {
  if (!id) return {};
  std::string_view s = trim_ws(*id);
  while (!s.empty() && s.front() == '<') s.remove_prefix(1);
  while (!s.empty() && s.back() == '>') s.remove_suffix(1);
  return std::string(trim_ws(s));
}

void walk_at(const BodyPart& part, std::vector<std::uint32_t>& path, Context& ctx, bool& has_attachments,
             std::optional<CalendarPart>& calendar, std::size_t depth) {
  if (part.kind == BodyPart::Kind::Multipart) {
    if (depth >= kMaxDepth) return;
    std::string sub = ascii_lower_str(part.subtype);
    Context child;
    child.in_related = sub == "related";
    child.in_alternative = sub == "alternative";
    child.under_alternative = child.in_alternative || ctx.under_alternative;
    child.plain_open = ctx.plain_open;
    child.html_open = ctx.html_open;
    std::uint32_t n = 0;
    for (const auto& c : part.children) {
      path.push_back(++n);
      walk_at(c, path, child, has_attachments, calendar, depth + 1);
      path.pop_back();
    }
    return;
  }
  std::string type = ascii_lower_str(part.media_type);
  std::string sub = ascii_lower_str(part.subtype);
  if ((type == "text" && sub == "calendar") || (type == "application" && sub == "ics")) {
    if (!calendar) {
      CalendarPart cp;
      cp.section = path.empty() ? std::vector<std::uint32_t>{1} : path;
      if (auto m = parameter(part, "method")) cp.method = ascii_upper(*m);
      cp.octets = part.octets;
      calendar = std::move(cp);
    }
    return;
  }
  std::string disp = part.disposition ? ascii_lower_str(part.disposition->type) : std::string();
  bool not_attachment_disposition = disp != "attachment";
  bool body_text = type == "text" && (sub == "html" || sub == "plain");
  bool media = type == "image" || type == "audio" || type == "video";
  std::string id = trimmed_id(part.body_id);
  bool cid_inline = !id.empty() && (disp == "inline" || type == "image");
  bool no_cid = id.empty();
  bool named_by_type = false;
  if (part.params)
    for (const auto& [k, v] : *part.params)
      if (key_named(k, "name")) named_by_type = true;
  bool named_by_disposition = false;
  if (part.disposition && part.disposition->params)
    for (const auto& [k, v] : *part.disposition->params)
      if (key_named(k, "filename")) named_by_disposition = true;
  bool unnamed_plain = (named_by_type || named_by_disposition) ? false : not_attachment_disposition;

  bool candidate = not_attachment_disposition && (body_text || media);
  bool shown = false;
  enum { Decided, Step4, Step5 } next = Decided;
  if (!path.empty()) {
    if (!candidate) {
      shown = ctx.in_alternative && body_text;
    } else if (path.back() == 1) {
      next = Step4;
    } else if (ctx.in_related) {
      shown = false;
    } else if (media) {
      next = Step4;
    } else if (ctx.in_alternative) {
      shown = body_text;
    } else if (named_by_type) {
      shown = false;
    } else {
      next = Step5;
    }
  } else {
    if (!candidate) {
      shown = ctx.in_alternative && body_text;
    } else {
      next = Step4;
    }
  }
  if (next == Step4) {
    if (ctx.in_alternative) {
      shown = body_text;
      next = Decided;
    } else {
      next = Step5;
    }
  }
  if (next == Step5) {
    if (!ctx.under_alternative || !body_text || !(ctx.plain_open || ctx.html_open)) {
      shown = ctx.plain_open || ctx.html_open;
    } else if (sub == "html") {
      ctx.html_open = false;
      shown = ctx.plain_open;
    } else {
      shown = ctx.html_open;
      ctx.plain_open = false;
    }
  }
  if (!(cid_inline || shown || (unnamed_plain && body_text)) || (no_cid && media && shown)) has_attachments = true;
}

}  // namespace

std::optional<std::string> parameter(const BodyPart& part, std::string_view key) {
  if (!part.params) return std::nullopt;
  for (const auto& [k, v] : *part.params)
    if (ascii_ieq(k, key)) return v;
  return std::nullopt;
}

void walk(const BodyPart& part, const std::vector<std::uint32_t>& path, Context& ctx, bool& has_attachments,
          std::optional<CalendarPart>& calendar) {
  std::vector<std::uint32_t> p = path;
  walk_at(part, p, ctx, has_attachments, calendar, 0);
}

}  // namespace brimlet::mime_parser::mail::list_metadata
