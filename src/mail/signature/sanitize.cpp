#include "mail/signature/sanitize.h"

#include "ascii/ascii.h"
#include "mail/signature/markup_bounds.h"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace brimlet::mail::signature::sanitize {
namespace {

enum class SanitizeFate { keep, drop, unwrap };

constexpr auto kKeptTags = std::to_array<std::string_view>({
    "a",      "abbr",  "address", "article", "aside",   "b",      "bdi",     "bdo",   "big",      "blockquote",
    "br",     "caption", "center", "cite",   "code",    "col",    "colgroup", "dd",   "del",      "dfn",
    "div",    "dl",    "dt",      "em",      "figcaption", "figure", "font",  "footer", "h1",     "h2",
    "h3",     "h4",    "h5",      "h6",      "header",  "hr",     "i",       "img",   "ins",      "kbd",
    "li",     "mark",  "ol",      "p",       "pre",     "q",      "s",       "samp",  "section",  "small",
    "span",   "strike", "strong", "sub",     "sup",     "table",  "tbody",   "td"});
constexpr auto kKeptTagsMore = std::to_array<std::string_view>({"tfoot", "th", "thead", "tr", "tt", "u", "ul", "wbr", "nobr"});

// Their content is code, a style sheet, an embedded document, a form control's text or foreign markup.
constexpr auto kDroppedTags = std::to_array<std::string_view>({
    "script",  "style",  "iframe", "object",  "embed",   "template", "noscript", "svg",    "math",    "textarea",
    "select",  "title",  "applet", "frame",   "frameset", "noembed", "noframes", "xmp",    "plaintext", "head",
    "option"});

constexpr auto kPresentationAttributes = std::to_array<std::string_view>({
    "align", "valign", "width",  "height", "bgcolor", "border", "cellpadding", "cellspacing",
    "colspan", "rowspan", "color", "face", "size", "dir", "lang", "title", "alt", "nowrap",
    "start", "type", "span", "class", "hspace"});

template <std::size_t N>
bool sanitize_listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

SanitizeFate fate_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_TEMPLATE) return SanitizeFate::drop;
  const GumboElement& e = node->v.element;
  if (e.tag_namespace != GUMBO_NAMESPACE_HTML) return SanitizeFate::drop;
  if (e.tag == GUMBO_TAG_UNKNOWN) return SanitizeFate::unwrap;
  const std::string_view name = gumbo_normalized_tagname(e.tag);
  if (sanitize_listed(kDroppedTags, name)) return SanitizeFate::drop;
  if (sanitize_listed(kKeptTags, name) || sanitize_listed(kKeptTagsMore, name)) return SanitizeFate::keep;
  return SanitizeFate::unwrap;
}

bool sanitize_is_void(GumboTag tag) {
  return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG || tag == GUMBO_TAG_COL ||
         tag == GUMBO_TAG_WBR;
}

void sanitize_escape(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
}

// A URL as a browser reads it: tabs and line breaks anywhere are ignored, blanks and controls at either end too.
std::string normalized_url(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  auto is_edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!out.empty() && is_edge(out.back())) out.pop_back();
  const auto first = std::find_if_not(out.begin(), out.end(), is_edge);
  out.erase(out.begin(), first);
  return out;
}

// The lower-cased scheme, or empty when the URL has none.
std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') ||
                                                                                   c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  return ascii::lower(url.substr(0, colon));
}

bool is_base64_text(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

bool allowed_picture_data(std::string_view url) {
  const std::string head = ascii::lower(url.substr(0, std::min<std::size_t>(url.size(), 32)));
  for (std::string_view type : {"data:image/png;base64,", "data:image/jpeg;base64,", "data:image/gif;base64,",
                                "data:image/webp;base64,"}) {
    if (head.starts_with(type)) return is_base64_text(url.substr(type.size()));
  }
  return false;
}

std::optional<std::string> kept_href(std::string_view value) {
  auto url = normalized_url(value);
  const auto scheme = scheme_of(url);
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") return url;
  return std::nullopt;
}

std::optional<std::string> kept_src(std::string_view value) {
  auto url = normalized_url(value);
  const auto scheme = scheme_of(url);
  if (scheme == "http" || scheme == "https" || scheme == "cid") return url;
  if (scheme == "data" && allowed_picture_data(url)) return url;
  return std::nullopt;
}

std::string_view sanitize_trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\n\r\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\n\r\f");
  return s.substr(first, last - first + 1);
}

// A declaration that could run script, load a resource or hide one behind an escape or a comment goes whole.
bool safe_declaration(std::string_view property, std::string_view value) {
  if (property.empty() || value.empty()) return false;
  if (!std::all_of(property.begin(), property.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; })) {
    return false;
  }
  if (std::count(value.begin(), value.end(), '"') % 2 != 0 || std::count(value.begin(), value.end(), '\'') % 2 != 0) {
    return false;
  }
  const std::string text = ascii::lower(value);
  for (std::string_view bad : {"\\", "/*", "*/", "expression", "behavior", "-moz-binding", "javascript:", "url(",
                               "image(", "image-set(", "element(", "cross-fade(", "@import", "<", ">"}) {
    if (text.find(bad) != std::string::npos) return false;
  }
  return property.find("behavior") == std::string_view::npos && property != "-moz-binding";
}

std::optional<std::string> kept_style(std::string_view value) {
  std::string out;
  std::size_t from = 0;
  while (from <= value.size()) {
    auto end = value.find(';', from);
    if (end == std::string_view::npos) end = value.size();
    const auto declaration = sanitize_trimmed(value.substr(from, end - from));
    from = end + 1;
    const auto colon = declaration.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string property = ascii::lower(sanitize_trimmed(declaration.substr(0, colon)));
    const auto property_value = sanitize_trimmed(declaration.substr(colon + 1));
    if (!safe_declaration(property, property_value)) continue;
    if (!out.empty()) out += "; ";
    out += property;
    out += ": ";
    out += property_value;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> kept_attribute(GumboTag tag, std::string_view name, std::string_view value) {
  if (name == "href") return tag == GUMBO_TAG_A ? kept_href(value) : std::nullopt;
  if (name == "src") return tag == GUMBO_TAG_IMG ? kept_src(value) : std::nullopt;
  if (name == "style") return kept_style(value);
  if (sanitize_listed(kPresentationAttributes, name)) return std::string(value);
  return std::nullopt;
}

void open_tag(std::string& out, const GumboElement& e) {
  out += '<';
  out += gumbo_normalized_tagname(e.tag);
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    if (attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
    auto kept = kept_attribute(e.tag, attribute->name, attribute->value);
    if (!kept) continue;
    out += ' ';
    out += attribute->name;
    out += "=\"";
    sanitize_escape(out, *kept, true);
    out += '"';
  }
  out += '>';
}

// An explicit stack: a hostile document may nest elements as deep as its size allows.
struct SanitizeFrame {
  const GumboNode* node;
  unsigned next_child;
  bool close;  // the element's tag was written and is closed after its children
};

void serialize_children(std::string& out, const GumboNode* root) {
  std::vector<SanitizeFrame> stack;
  stack.push_back({root, 0, false});
  while (!stack.empty()) {
    SanitizeFrame& top = stack.back();
    const GumboVector& children = top.node->v.element.children;
    if (top.next_child == children.length) {
      if (top.close) {
        out += "</";
        out += gumbo_normalized_tagname(top.node->v.element.tag);
        out += '>';
      }
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[top.next_child++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        sanitize_escape(out, child->v.text.text, false);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const SanitizeFate fate = fate_of(child);
        if (fate == SanitizeFate::drop) break;
        if (fate == SanitizeFate::unwrap) {
          stack.push_back({child, 0, false});
          break;
        }
        const GumboElement& e = child->v.element;
        open_tag(out, e);
        if (sanitize_is_void(e.tag)) break;
        // The parser drops one line break right after these opening tags, so a leading one is written twice.
        if (e.tag == GUMBO_TAG_PRE && e.children.length > 0) {
          const auto* first = static_cast<const GumboNode*>(e.children.data[0]);
          if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
              first->v.text.text[0] == '\n') {
            out += '\n';
          }
        }
        stack.push_back({child, 0, true});
        break;
      }
      default:
        break;  // comments and the document node
    }
  }
}

// The parser allocates a block for nearly every character and token; one arena per parse, released whole,
// takes the allocator out of its time.
class ParseArena {
 public:
  ~ParseArena() {
    for (void* chunk : chunks_) std::free(chunk);
  }
  static void* allocate(void* self, std::size_t size) { return static_cast<ParseArena*>(self)->take(size); }
  static void release(void*, void*) {}

 private:
  void* take(std::size_t size) {
    size = (size + 15) & ~std::size_t{15};
    if (size > kChunk / 8) {
      void* own = std::malloc(size);
      if (!own) std::abort();
      chunks_.push_back(own);
      return own;
    }
    if (left_ < size) {
      next_chunk_ = std::min(next_chunk_ * 2, kChunk);
      cursor_ = static_cast<char*>(std::malloc(next_chunk_));
      if (!cursor_) std::abort();
      chunks_.push_back(cursor_);
      left_ = next_chunk_;
    }
    void* out = cursor_;
    cursor_ += size;
    left_ -= size;
    return out;
  }
  static constexpr std::size_t kChunk = 1 << 20;
  std::vector<void*> chunks_;
  char* cursor_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_chunk_ = 16 << 10;
};

struct ParsedFragment {
  ParseArena arena;
  GumboOptions options = kGumboDefaultOptions;
  GumboOutput* output = nullptr;

  explicit ParsedFragment(std::string_view html) {
    options.allocator = &ParseArena::allocate;
    options.deallocator = &ParseArena::release;
    options.userdata = &arena;
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 0;
    output = gumbo_parse_with_options(&options, html.data(), html.size());
  }
  ~ParsedFragment() {
    if (output) gumbo_destroy_output(&options, output);
  }
  ParsedFragment(const ParsedFragment&) = delete;
  ParsedFragment& operator=(const ParsedFragment&) = delete;
};

// Where the text of a noscript element ends as a browser running script reads it: its content is raw text up to
// the first "</noscript" followed by a blank, "/" or ">", whatever markup or quotes come before.
std::size_t noscript_text_end(std::string_view html, std::size_t from) {
  constexpr std::string_view kClose = "</noscript";
  for (std::size_t at = from; at + kClose.size() <= html.size(); ++at) {
    if (html[at] != '<' || !ascii::ieq(html.substr(at, kClose.size()), kClose)) continue;
    const std::size_t after = at + kClose.size();
    if (after == html.size()) return after;
    const char c = html[after];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != '/' && c != '>') continue;
    const auto close = html.find('>', after);
    return close == std::string_view::npos ? html.size() : close + 1;
  }
  return html.size();
}

// The source ranges of the noscript elements the parser found, each from its start tag to the end of its text.
std::vector<std::pair<std::size_t, std::size_t>> noscript_ranges(std::string_view html, const GumboNode* root) {
  std::vector<std::size_t> starts;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& e = node->v.element;
    if (e.tag == GUMBO_TAG_NOSCRIPT && e.original_tag.data != nullptr && e.original_tag.data >= html.data() &&
        e.original_tag.data + e.original_tag.length <= html.data() + html.size()) {
      starts.push_back(static_cast<std::size_t>(e.original_tag.data - html.data()));
    }
    for (unsigned i = 0; i < e.children.length; ++i) stack.push_back(static_cast<const GumboNode*>(e.children.data[i]));
  }
  std::sort(starts.begin(), starts.end());
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t start : starts) {
    if (!ranges.empty() && start < ranges.back().second) continue;  // inside the text of the one before
    const auto tag_end = html.find('>', start);
    const std::size_t text_from = tag_end == std::string_view::npos ? html.size() : tag_end + 1;
    ranges.emplace_back(start, noscript_text_end(html, text_from));
  }
  return ranges;
}

// The parser reads noscript as a browser without script does, so its content's markup (and a "</noscript>" inside
// an attribute) can swallow everything after it; the window that shows the signature runs script and reads the
// content as text. The elements are dropped either way, so they are cut out as the window reads them, and what
// follows is parsed as the window parses it. A cut can join text into new markup, so the cutting repeats, a few
// times at most: what is left after that is only dropped with the element, as before.
std::string without_noscript(std::string_view html) {
  std::string text(html);
  for (int pass = 0; pass < 8; ++pass) {
    if (ascii::lower(text).find("<noscript") == std::string::npos) break;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    {
      ParsedFragment parsed(text);
      if (!parsed.output || !parsed.output->root) break;
      ranges = noscript_ranges(text, parsed.output->root);
    }
    if (ranges.empty()) break;
    std::string cut;
    cut.reserve(text.size());
    std::size_t from = 0;
    for (const auto& [start, end] : ranges) {
      cut.append(text, from, start - from);
      from = end;
    }
    cut.append(text, from, std::string::npos);
    text = std::move(cut);
  }
  return text;
}

std::string sanitize_once(std::string_view html) {
  ParsedFragment parsed(html);
  std::string out;
  const GumboOutput* output = parsed.output;
  if (!output || !output->root || output->root->type != GUMBO_NODE_ELEMENT) return out;
  out.reserve(html.size());
  serialize_children(out, output->root);
  return out;
}

}  // namespace

std::string sanitize_signature_html(std::string_view html) {
  if (html.empty()) return {};
  // Unwrapping can bring elements together that the parser would nest otherwise; one more pass over our own
  // output settles that, so what is stored reads back as itself.
  std::string once = sanitize_once(without_noscript(bounded_markup(html)));
  std::string twice = sanitize_once(once);
  if (twice == once) return once;
  return sanitize_once(twice);
}

}  // namespace brimlet::mail::signature::sanitize
