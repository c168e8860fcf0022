// The sanitizer against hostile markup: whatever goes in, what comes out parses (as a browser parses an element's
// content) into allow-listed elements only, with no event attribute, no script URL and no picture source but the
// kept kinds; and it reads back as itself.
#include <gtest/gtest.h>
#include <gumbo.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "mail/signature/sanitize.h"

namespace brimlet::mail::signature::sanitize {
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// UTF-8 bytes are where char is signed.
std::string sanitize_test_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Written out here and not read from the sanitizer, so an element newly let through there fails
// these tests until it is added here too.
const std::vector<std::string> kSanitizeTestElements{
    "a", "abbr", "address", "article", "aside", "b", "bdi", "bdo", "big", "blockquote", "br", "caption", "center",
    "cite", "code", "col", "colgroup", "dd", "del", "dfn", "div", "dl", "dt", "em", "figcaption", "figure", "font",
    "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "i", "img", "ins", "kbd", "li", "mark", "ol", "p",
    "pre", "q", "s", "samp", "section", "small", "span", "strike", "strong", "sub", "sup", "table", "tbody", "td",
    "tfoot", "th", "thead", "tr", "tt", "u", "ul", "wbr", "nobr"};

// The scheme must stand at the very start: nothing is trimmed, so a leading blank or control
// character fails, and so does a relative URL. Lower-casing garbles a base64 payload, but only the
// prefix is compared.
bool sanitize_test_allowed_url(const std::string& name, std::string value) {
  value = sanitize_test_lower(value);
  if (name == "href") {
    return value.starts_with("http:") || value.starts_with("https:") || value.starts_with("mailto:") ||
           value.starts_with("tel:");
  }
  return value.starts_with("http:") || value.starts_with("https:") || value.starts_with("cid:") ||
         value.starts_with("data:image/png;base64,") || value.starts_with("data:image/jpeg;base64,") ||
         value.starts_with("data:image/gif;base64,") || value.starts_with("data:image/webp;base64,");
}

// Every element, attribute and URL of the fragment as a browser would build it.
std::vector<std::string> sanitize_violations(const std::string& html) {
  std::vector<std::string> found;
  GumboOptions options = kGumboDefaultOptions;
  // Parses the text as the content of a div, the way a signature is placed in a page, and not as a
  // whole document.
  options.fragment_context = GUMBO_TAG_DIV;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  // An explicit stack and not recursion: the nesting test below feeds in tens of thousands of open
  // elements, and the call depth must not follow the tree.
  std::vector<const GumboNode*> stack{output->root};
  bool root = true;
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_COMMENT) found.push_back("comment");
    if (node->type == GUMBO_NODE_TEMPLATE) found.push_back("template");
    // Text has nothing to check. A template has been reported by now, so its content need not be
    // walked.
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& e = node->v.element;
    // The root is the html element the parser makes around the fragment, not part of the input, so
    // it is not held against the list.
    if (!root) {
      const std::string name = e.tag == GUMBO_TAG_UNKNOWN ? "unknown" : gumbo_normalized_tagname(e.tag);
      // The name alone is not enough: an "a" inside svg has an allowed name but belongs to another
      // namespace.
      if (e.tag_namespace != GUMBO_NAMESPACE_HTML) found.push_back("foreign element " + name);
      if (std::find(kSanitizeTestElements.begin(), kSanitizeTestElements.end(), name) == kSanitizeTestElements.end()) {
        found.push_back("element " + name);
      }
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        const std::string attr = a->name;
        // Any name beginning with "on" counts, so no list of events has to be kept up. The parser
        // has already lower-cased names, which covers ONCLICK.
        if (attr.starts_with("on")) found.push_back("handler " + attr);
        // The parser has decoded character references in the value, so "&#106;avascript:" is
        // judged as "javascript:".
        if ((attr == "href" || attr == "src") && !sanitize_test_allowed_url(attr, a->value)) found.push_back(attr + "=" + a->value);
        if (attr == "style") {
          const std::string v = sanitize_test_lower(a->value);
          for (const char* bad : {"expression", "url(", "javascript:", "\\", "behavior", "-moz-binding", "/*"}) {
            if (v.find(bad) != std::string::npos) found.push_back(std::string("style ") + bad);
          }
        }
        // Named elements can shadow properties of the document and its forms in a browser, so id
        // and name are refused along with the form targets.
        if (attr == "id" || attr == "name" || attr == "action" || attr == "formaction") found.push_back(attr);
      }
    }
    root = false;
    for (unsigned i = 0; i < e.children.length; ++i) stack.push_back(static_cast<const GumboNode*>(e.children.data[i]));
  }
  // Frees the whole tree, and has to use the options it was parsed with. The findings are string
  // copies and outlive it.
  gumbo_destroy_output(&options, output);
  return found;
}

// No findings give an empty text, so comparing with "" prints the violations themselves when a
// check fails.
std::string sanitize_joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "; ";
  return out;
}

// The raw strings need the "~" delimiter because many entries contain )" themselves, which would
// end a plain raw string early. The splice test picks from this list by index, so adding an entry
// changes the inputs its fixed seed produces.
const std::vector<std::string> kSanitizeAttacks{
    R"~(<img src="x"/onerror=alert(1)>)~",
    R"~(<img src=x/onerror=alert(1)>)~",
    R"~(<svg/onload=alert(1)>)~",
    R"~(<a href="&#106;avascript:alert(1)">x</a>)~",
    R"~(<a href="java&#x09;script:alert(1)">x</a>)~",
    R"~(<a href="  JaVaScRiPt:alert(1)">x</a>)~",
    "<a href=\"\x01javascript:alert(1)\">x</a>",
    R"~(<a href="jav&#x0A;ascript:alert(1)">x</a>)~",
    R"~(<base href="https://evil.example/"><a href="/x">x</a>)~",
    R"~(<form action="https://evil.example/"><input name=q><button formaction="javascript:x">go</button></form>)~",
    R"~(<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>)~",
    R"~(<math href="javascript:alert(1)">x</math>)~",
    R"~(<a href="data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==">x</a>)~",
    R"~(<img src="data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9YWxlcnQoMSk+">)~",
    R"~(<img src="data:image/png;base64,AAAA&quot; onerror=&quot;alert(1)">)~",
    R"~(<scr<script>ipt>alert(1)</script>)~",
    R"~(<scr<script>ipt>alert(1)</scr</script>ipt>)~",
    R"~(<div><p><b><i>unclosed <a href="javascript:x">)~",
    R"~(<noscript><p title="</noscript><img src=x onerror=alert(1)>">)~",
    R"~(<p style="background:url(javascript:alert(1))">x</p>)~",
    R"~(<p style="width: expression(alert(1))">x</p>)~",
    R"~(<p style="width: exp/**/ression(alert(1))">x</p>)~",
    R"~(<p style="behavior: url(x.htc); -moz-binding: url(x.xml#y)">x</p>)~",
    R"~(<p style="color: red; background-image: u\72l(x)">x</p>)~",
    R"~(<p style="color:&#x65;xpression(alert(1))">x</p>)~",
    R"~(<iframe src="https://evil.example/"></iframe><object data=x></object><embed src=x>)~",
    R"~(<template><img src=x onerror=alert(1)></template>)~",
    R"~(<textarea><img src=x onerror=alert(1)></textarea><select><option><img onerror=x></select>)~",
    R"~(<title><img src=x onerror=alert(1)></title>)~",
    R"~(<style>body{background:url(javascript:x)}</style><link rel=stylesheet href=x><meta http-equiv=refresh content="0;url=javascript:x">)~",
    R"~(<!--><img src=x onerror=alert(1)>-->)~",
    R"~(<![CDATA[<img src=x onerror=alert(1)>]]>)~",
    R"~(<div onmouseover="x" ONCLICK=y onfocus = 'z'>t</div>)~",
    R"~(<img src="https://ok.example/a.png" srcset="javascript:x 1x" lowsrc="javascript:x" dynsrc=x>)~",
    R"~(<a href="https://ok.example/" target=_blank id=clobber name=x>x</a>)~",
    R"~(<table><tr><td background="javascript:x">c</td></tr><img src=x onerror=y></table>)~",
    R"~(<xmp><img src=x onerror=y></xmp><plaintext><img src=x onerror=y>)~",
    R"~(<svg><foreignObject><img src=x onerror=y></foreignObject></svg>)~",
    R"~(<a href="vbscript:msgbox(1)">x</a><a href="livescript:x">y</a>)~",
    R"~(<isindex action=javascript:x><keygen autofocus onfocus=x>)~",
    R"~(<img src=`x`onerror=alert(1)>)~",
    R"~(<details open ontoggle=alert(1)><summary>s</summary></details>)~",
    R"~(<video><source onerror="alert(1)"></video><audio src=x onerror=alert(1)>)~",
    "<a href=\"javascript\0:alert(1)\">x</a>",
};

TEST(SignatureSanitizer, HostileMarkupLeavesNothingOutsideTheAllowList) {
  for (const auto& attack : kSanitizeAttacks) {
    const std::string out = sanitize_signature_html(attack);
    EXPECT_EQ(sanitize_joined(sanitize_violations(out)), "") << attack << "\n=> " << out;
    // Output must be a fixed point: if a second pass changed it, the first would have left markup
    // that reads differently once it is parsed again.
    EXPECT_EQ(sanitize_signature_html(out), out) << attack;
    // Stricter than the walk, which looks for the word only in URLs and styles: here it may not
    // remain as text either.
    EXPECT_EQ(sanitize_test_lower(out).find("javascript"), std::string::npos) << attack << "\n=> " << out;
  }
}

struct SanitizeKept {
  std::string in;
  std::string out;
};

TEST(SignatureSanitizer, MailMarkupStays) {
  // A script goes with its content, while an unknown element gives way to its children. The markup
  // is written back from the parsed tree, hence the added tbody, the respaced style and <br> for
  // <br/>. A parser drops the first newline after <pre>, so the writer has to put one back or each
  // pass would lose a line.
  const std::vector<SanitizeKept> cases{
      {"", ""},
      {"plain text 한글", "plain text 한글"},
      {"<p>a</p><script>bad()</script><p>b</p>", "<p>a</p><p>b</p>"},
      {R"~(<table border="0" cellpadding="2" style="border-collapse: collapse"><tr><td width="120" valign="top">)~"
       R"~(<font face="Arial" size="2" color="#333">Kim</font></td></tr></table>)~",
       R"~(<table border="0" cellpadding="2" style="border-collapse: collapse"><tbody><tr><td width="120" valign="top">)~"
       R"~(<font face="Arial" size="2" color="#333">Kim</font></td></tr></tbody></table>)~"},
      {R"~(<a href="https://example.com/?a=1&amp;b=2">site</a> <a href="mailto:kim@example.com">mail</a> )~"
       R"~(<a href="tel:+82-2-555-0100">call</a>)~",
       R"~(<a href="https://example.com/?a=1&amp;b=2">site</a> <a href="mailto:kim@example.com">mail</a> )~"
       R"~(<a href="tel:+82-2-555-0100">call</a>)~"},
      {R"~(<img src="data:image/png;base64,iVBORw0KGgo=" alt="logo" width="80"><img src="cid:logo@x">)~",
       R"~(<img src="data:image/png;base64,iVBORw0KGgo=" alt="logo" width="80"><img src="cid:logo@x">)~"},
      {R"~(<span style="color:#c00;font-weight:bold;background:url(x)">x</span>)~",
       R"~(<span style="color: #c00; font-weight: bold">x</span>)~"},
      {"<p>1 &lt; 2 &amp; 3</p>", "<p>1 &lt; 2 &amp; 3</p>"},
      {"<custom-tag><b>kept</b></custom-tag>", "<b>kept</b>"},
      {"<div><!-- note -->x<br/>y</div>", "<div>x<br>y</div>"},
      {"<pre>\n\nline</pre>", "<pre>\n\nline</pre>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_signature_html(c.in), c.out) << c.in;
  }
}

// A window that runs script reads a noscript element's content as text up to the first "</noscript": what follows
// it is markup of the signature and stays, while the content, however it is quoted, goes with the element.
TEST(SignatureSanitizer, MarkupAfterANoscriptStays) {
  const std::string payload = R"~(<p>a</p><noscript><p title="<img src=x>"></noscript>)~";
  // The first "</noscript" ends the element even inside a quoted attribute, so in the last case
  // the leftover quote and bracket become text. With no end tag the rest of the input goes. A
  // <noscript> inside another element's attribute value is plain text and opens nothing.
  const std::vector<SanitizeKept> cases{
      {payload + "<p>after</p>", "<p>a</p><p>after</p>"},
      {payload + R"~(<table><tr><td width="80">cell</td></tr></table>)~",
       R"~(<p>a</p><table><tbody><tr><td width="80">cell</td></tr></tbody></table>)~"},
      {payload + R"~(<a href="https://example.com/">site</a>)~", R"~(<p>a</p><a href="https://example.com/">site</a>)~"},
      {payload + R"~(<img src="cid:logo@x" alt="logo">)~", R"~(<p>a</p><img src="cid:logo@x" alt="logo">)~"},
      {R"~(<NoScript><b>x</b></NOSCRIPT ><i>y</i>)~", "<i>y</i>"},
      {"<noscript>a</noscript><p>b</p><noscript>c</noscript><p>d</p>", "<p>b</p><p>d</p>"},
      {"<noscript><p>never closed", ""},
      {R"~(<p title="<noscript>">x</p><p>y</p>)~", R"~(<p title="&lt;noscript&gt;">x</p><p>y</p>)~"},
      {R"~(<noscript><p title="</noscript><b>bold</b>">)~", "<b>bold</b>\"&gt;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_signature_html(c.in), c.out) << c.in;
  }
}

// Random cuts and splices of the attacks: broken markup in every place a tag can break.
TEST(SignatureSanitizer, SplicedFragmentsOfAttacksStaySafe) {
  // The seed is fixed and the generator's sequence is set by the standard, so a failing round
  // comes back on every run.
  std::mt19937 rng(20261228);
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    const int pieces = 1 + static_cast<int>(rng() % 4);
    for (int p = 0; p < pieces; ++p) {
      const auto& a = kSanitizeAttacks[rng() % kSanitizeAttacks.size()];
      // Both ends are inclusive, so empty pieces and whole entries occur too. The + 1 below also
      // keeps the modulus from being zero when from equals the size.
      const auto from = rng() % (a.size() + 1);
      const auto len = rng() % (a.size() - from + 1);
      input += a.substr(from, len);
    }
    const std::string out = sanitize_signature_html(input);
    // ASSERT stops at the first bad round instead of reporting up to 3000. The word "javascript"
    // is not searched for here, since a cut can leave it behind as harmless visible text.
    ASSERT_EQ(sanitize_joined(sanitize_violations(out)), "") << input << "\n=> " << out;
    ASSERT_EQ(sanitize_signature_html(out), out) << input;
  }
}

// Unclosed elements as deep as the size allows, and a tag with thousands of attributes: the parser's work grows
// with the open depth and a tag's attributes for every token, so both are bounded before it runs.
TEST(SignatureSanitizer, DeepNestingAndAttributeFloodsStayBounded) {
  struct Case {
    std::string name;
    std::string input;
  };
  std::string deep;
  // Each round adds 16 bytes and two elements that are never closed: 512,000 bytes with 64,000
  // open elements.
  for (int i = 0; i < 32'000; ++i) deep += "<div><b class=x>";
  std::string wide = "<p";
  // Every attribute gets a new name, because a parser drops repeats. Distinct names make it
  // compare each one with all those before it.
  for (int i = 0; wide.size() < 500'000; ++i) wide += " a" + std::to_string(i) + "=1";
  wide += ">x</p>";
  const std::vector<Case> cases{{"deep", deep + "x"}, {"wide", wide}};
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out = sanitize_signature_html(c.input);
    // Taken before the checks, so the cost of walking the output does not count.
    const auto took = std::chrono::steady_clock::now() - start;
    // An empty result would pass the other checks, so this one asks that something is left.
    EXPECT_NE(out.find('x'), std::string::npos) << c.name;
    EXPECT_EQ(sanitize_joined(sanitize_violations(out)), "") << c.name;
#if !defined(BRIMLET_SANITIZED_PROGRAM)
    EXPECT_LT(took, std::chrono::seconds(1)) << c.name;
#endif
    (void)took;
  }
}

TEST(SignatureSanitizer, ALimitSizedTextFullOfHandlersTakesLinearTime) {
  std::string input;
  input.reserve(512'000);
  int handlers = 0;
  const std::string piece = "<b onx=1 ony=2 onz=3>t</b>";
  // A piece is 26 bytes, so 19,692 of them fit, with 59,076 handlers. The assertion below keeps
  // the load from shrinking unnoticed if the piece is edited.
  while (input.size() + piece.size() <= 512'000) {
    input += piece;
    handlers += 3;
  }
  ASSERT_GE(handlers, 50'000);
  // The best of a few runs: the machine's other work is not the sanitizer's cost.
  std::string out;
  // Starts at the largest duration so that the first run always replaces it.
  auto took = std::chrono::steady_clock::duration::max();
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    out = sanitize_signature_html(input);
    took = std::min(took, std::chrono::steady_clock::now() - start);
  }
  // Apart from the handler names the piece contains no "on", so any hit is a handler that was left
  // in.
  EXPECT_EQ(out.find("on"), std::string::npos);
  EXPECT_NE(out.find("<b>t</b>"), std::string::npos);
#if !defined(BRIMLET_SANITIZED_PROGRAM)
  EXPECT_LT(took, std::chrono::milliseconds(100)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
#endif
  (void)took;
}

}  // namespace
}  // namespace brimlet::mail::signature::sanitize
