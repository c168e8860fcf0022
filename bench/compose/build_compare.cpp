// Building the typical and the large message here and with GMime 3, taking turns over rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "compose/build_compare.h"
#include "mail/compose/builder.h"
#include "mail/smtp_client/protocol.h"

#ifdef BRIMLET_BENCH_GMIME
#include <gmime/gmime.h>
#endif

namespace {

using namespace brimlet::mail::compose;

// Attachments held in memory, so both sides start from bytes in memory.
class MemoryFiles final : public FileSource {
 public:
  // Contents by path. The builder looks up "/a", the path build_ours gives its attachment, so the
  // map must be filled before a build: at() throws for a path it does not hold.
  std::map<std::string, std::string> files;
  std::expected<std::uint64_t, std::string> size(const std::string& path) const override {
    return files.at(path).size();
  }
  // Hands back a copy of the whole content whatever limit is passed, so our timed build includes
  // that copy.
  std::expected<std::string, std::string> read(const std::string& path, std::uint64_t) const override {
    return files.at(path);
  }
};

// The fixed seed gives the same bytes on every run. Each 32-bit draw keeps only its low 8 bits.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// The content both builders encode. Image and attachment are raw bytes here, and each side does
// its own base64 work inside the timed part.
struct Sample {
  std::string subject = "분기 실적 보고서 검토 요청 — 3분기 최종본 (Q3 final)";
  std::string text;
  std::string html;
  std::string image;
  std::string attachment;
  std::string attachment_name = "3분기 실적 보고서.pdf";
};

// Typical and large samples differ only in attachment size: 300 * 1024 gives 307,200 bytes, while
// the texts and the 51,200-byte image stay the same. Separate seeds keep image and attachment from
// repeating each other.
Sample make_sample(std::size_t attachment_size) {
  Sample s;
  for (int i = 0; i < 40; ++i) s.text += "안녕하세요, 첨부한 보고서를 검토해 주시기 바랍니다. Line " + std::to_string(i) + "\n";
  s.html = "<html><body>";
  for (int i = 0; i < 40; ++i) s.html += "<p>안녕하세요, 첨부한 보고서를 검토해 주시기 바랍니다.</p>\n";
  // This cid has to equal the content ID that build_ours and build_gmime give the image, or the
  // HTML would point at no part.
  s.html += "<img src=\"cid:chart@example.org\"></body></html>";
  s.image = random_bytes(50 * 1024, 1);
  s.attachment = random_bytes(attachment_size, 2);
  return s;
}

// Returns the size of the finished message so the caller can add it up.
std::size_t build_ours(const Sample& s, MemoryFiles& files) {
  ComposeRequest r;
  r.to_addr = {{"bob@example.org", "김철수"}};
  r.cc_addr = std::vector<AddrEntry>{{"carol@example.org", "이영희"}};
  r.subject = s.subject;
  r.body_text = s.text;
  r.body_html = s.html;
  // The request takes the image as base64 text, so encoding it counts towards our time: 51,200
  // bytes become 68,268 characters.
  r.inline_images = std::vector<InlineImageEntry>{
      {"chart@example.org", "chart.png", "image/png", brimlet::mail::smtp_client::base64(s.image)}};
  r.attachments = std::vector<AttachmentEntry>{{s.attachment_name, "/a", "application/pdf"}};
  BuildInput in;
  in.from_address = "alice@example.org";
  in.from_name = "김앨리스";
  in.message_id = "bench@example.org";
  auto built = build_message(in, r, files);
  // A failed build ends the whole program, since a rate that counted unfinished messages would
  // mean nothing.
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
    std::exit(1);
  }
  return built->bytes.size();
}

#ifdef BRIMLET_BENCH_GMIME
// Wraps raw bytes as a base64 part that the caller owns. The wrapper's DEFAULT encoding says the
// stream holds undecorated bytes; the part's BASE64 is what gets applied on writing. Wrapper and
// part each take their own reference, so the local ones are dropped here.
GMimePart* binary_part(const char* type, const char* subtype, const std::string& bytes) {
  GMimePart* part = g_mime_part_new_with_type(type, subtype);
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeDataWrapper* wrapper = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
  g_mime_part_set_content(part, wrapper);
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  g_object_unref(wrapper);
  g_object_unref(stream);
  return part;
}

// Builds mixed(alternative(text, related(html, image)), attachment). A change to the structure or
// headers in build_ours needs the same change here, or the two times no longer compare.
std::size_t build_gmime(const Sample& s) {
  GMimeMessage* msg = g_mime_message_new(TRUE);
  g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_FROM, "김앨리스", "alice@example.org");
  g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_TO, "김철수", "bob@example.org");
  g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_CC, "이영희", "carol@example.org");
  g_mime_message_set_subject(msg, s.subject.c_str(), "utf-8");
  g_mime_message_set_message_id(msg, "bench@example.org");
  // The message keeps its own reference to the date, so ours can go at once.
  GDateTime* now = g_date_time_new_now_utc();
  g_mime_message_set_date(msg, now);
  g_date_time_unref(now);

  GMimeTextPart* text = g_mime_text_part_new_with_subtype("plain");
  g_mime_text_part_set_text(text, s.text.c_str());
  GMimeTextPart* html = g_mime_text_part_new_with_subtype("html");
  g_mime_text_part_set_text(html, s.html.c_str());
  GMimePart* image = binary_part("image", "png", s.image);
  g_mime_object_set_content_id(GMIME_OBJECT(image), "chart@example.org");
  g_mime_object_set_disposition(GMIME_OBJECT(image), "inline");
  GMimeMultipart* related = g_mime_multipart_new_with_subtype("related");
  // The HTML goes first because a related part's root is its first child by default.
  g_mime_multipart_add(related, GMIME_OBJECT(html));
  g_mime_multipart_add(related, GMIME_OBJECT(image));
  GMimeMultipart* alternative = g_mime_multipart_new_with_subtype("alternative");
  // Alternatives run from plainest to richest, so plain text comes before the branch with the
  // HTML.
  g_mime_multipart_add(alternative, GMIME_OBJECT(text));
  g_mime_multipart_add(alternative, GMIME_OBJECT(related));
  GMimePart* attachment = binary_part("application", "pdf", s.attachment);
  g_mime_part_set_filename(attachment, s.attachment_name.c_str());
  GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
  g_mime_multipart_add(mixed, GMIME_OBJECT(alternative));
  g_mime_multipart_add(mixed, GMIME_OBJECT(attachment));
  g_mime_message_set_mime_part(msg, GMIME_OBJECT(mixed));

  // The default options are shared by the whole process, so the CRLF setting goes on a clone,
  // which has to be freed.
  GMimeFormatOptions* options = g_mime_format_options_clone(g_mime_format_options_get_default());
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_object_write_to_stream(GMIME_OBJECT(msg), options, out);
  // The byte array belongs to the stream, so its length is read before the stream is released.
  std::size_t size = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out))->len;
  g_object_unref(out);
  g_mime_format_options_free(options);
  // Adding a child or setting the message's root took a further reference, so each object's
  // creation reference is still ours to drop.
  for (GObject* o : {G_OBJECT(text), G_OBJECT(html), G_OBJECT(image), G_OBJECT(related), G_OBJECT(alternative),
                     G_OBJECT(attachment), G_OBJECT(mixed), G_OBJECT(msg)})
    g_object_unref(o);
  return size;
}
#endif

// Seconds taken by one call of f, on a clock that does not jump when the system time is changed.
template <class F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sorts its own copy, leaving the caller's order alone. An even count gives the upper middle
// value: {1, 2, 3, 4} gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// With no peer figure (0) the ratio prints as 0.00 instead of dividing by zero.
void result(const char* what, double ours, double peer, const char* unit) {
  std::printf("RESULT %s ours=%.1f peer=%.1f ratio=%.2f unit=%s\n", what, ours, peer, peer > 0 ? ours / peer : 0.0,
              unit);
}

}  // namespace

namespace brimlet::bench {

// Samples are made once, before any clock starts. Each round then times ours and the reference
// back to back, so slow drift of the machine falls on both.
void run_build_comparison(int rounds, int typical_count) {
#ifdef BRIMLET_BENCH_GMIME
  // GMime has to be initialised before any other call to it.
  g_mime_init();
#endif
  const Sample typical = make_sample(300 * 1024);
  const Sample large = make_sample(20 * 1024 * 1024);
  MemoryFiles typical_files, large_files;
  typical_files.files["/a"] = typical.attachment;
  large_files.files["/a"] = large.attachment;
  const double large_mb = static_cast<double>(large.attachment.size()) / (1024.0 * 1024.0);

  std::vector<double> ours_typical, peer_typical, ours_large, peer_large;
  // Sums the sizes from both sides; printing it at the end keeps the result of every build in use.
  std::size_t sink = 0;
  for (int round = 0; round < rounds; ++round) {
    // One clock reading covers the whole batch: 200 messages in 0.5 s give 400 msgs/s.
    ours_typical.push_back(typical_count / timed([&] {
                             for (int i = 0; i < typical_count; ++i) sink += build_ours(typical, typical_files);
                           }));
    // The rate counts raw attachment size, not the longer encoded message: 20 MiB in 0.25 s gives
    // 80.
    ours_large.push_back(large_mb / timed([&] { sink += build_ours(large, large_files); }));
#ifdef BRIMLET_BENCH_GMIME
    peer_typical.push_back(typical_count / timed([&] {
                             for (int i = 0; i < typical_count; ++i) sink += build_gmime(typical);
                           }));
    peer_large.push_back(large_mb / timed([&] { sink += build_gmime(large); }));
#endif
  }
  std::printf("rounds=%d typical_messages=%d large_attachment_mb=%.1f (bytes built %zu)\n", rounds, typical_count,
              large_mb, sink);
  // Without GMime the peer lists are empty, so their medians are 0.
  result("build_msgs_per_s", median(ours_typical), median(peer_typical), "msgs/s");
  result("build_large_mb_per_s", median(ours_large), median(peer_large), "MB/s");
}

}  // namespace brimlet::bench

