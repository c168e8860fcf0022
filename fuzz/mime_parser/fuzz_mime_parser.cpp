// Fuzzes the structure parser, the header field parsers and what is derived from a parsed message. The first
// byte chooses the entry; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mime_parser/core/builder.h"
#include "mime_parser/decoders/charsets/charsets.h"
#include "mime_parser/decoders/decoders.h"
#include "mime_parser/mail/message_date.h"
#include "mime_parser/mail/parser.h"
#include "mime_parser/parsers/stream.h"

using namespace brimlet::mime_parser;

namespace {

// Touches everything a caller reads, so that bad offsets or views show up under the sanitizers.
std::size_t touch(const Message& m) {
  std::size_t n = m.raw_message().size();
  for (const auto& p : m.parts) {
    n += p.contents().size();
    for (const auto& h : p.headers) {
      n += h.name_str().size();
      if (auto t = h.value.as_text()) n += t->size();
      if (auto a = h.value.as_address())
        for (const Addr* x : a->iter()) n += x->address ? x->address->size() : 0;
    }
    if (p.body.kind == PartType::Kind::NestedMessage) n += touch(*p.body.message);
  }
  for (std::size_t i = 0; i < m.text_body_parts.size(); ++i)
    if (auto t = m.body_text(i)) n += t->size();
  for (std::size_t i = 0; i < m.html_body_parts.size(); ++i)
    if (auto h = m.body_html(i)) n += h->size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  volatile std::size_t sink = 0;
  switch (mode % 6) {
    case 0:
    case 1: {  // whole message: structure, bodies, attachments, header record
      if (auto m = MessageParser::default_().parse(input)) {
        sink = sink + touch(*m);
        auto all = mail::parse_all_with(input);
        sink = sink + all.header.attachments.size() + all.inline_images.size();
        sink = sink + mail::collect_attachments(*m).size();
      }
      break;
    }
    case 2: {  // one header block through every field parser
      MessageStream s(input);
      std::vector<Header> headers;
      parse_headers(s, MessageParser::default_(), headers);
      for (FieldParser f : {parse_raw, parse_unstructured, parse_address, parse_date, parse_id, parse_comma_separared,
                            parse_received, parse_content_type}) {
        MessageStream one(input);
        HeaderValue v = f(one);
        if (auto t = v.as_text()) sink = sink + t->size();
        if (one.offset() > input.size()) __builtin_trap();
      }
      if (auto d = mail::pick_date(nullptr, input)) sink = sink + d->to_rfc3339().size();
      break;
    }
    case 3: {  // header bytes and a body prefix, as a header fetch delivers them
      std::size_t cut = input.size() / 2;
      auto d = mail::derive_from_header_and_text(input.substr(0, cut), input.substr(cut));
      sink = sink + (d.preview ? d.preview->size() : 0);
      break;
    }
    case 4: {  // text decoders
      sink = sink + html_to_text(input).size();
      sink = sink + charsets::decode_unlabeled(input, (mode & 8) != 0, (mode & 16) != 0).size();
      sink = sink + charsets::decoder_utf7(input).size() + charsets::decoder_utf16(input).size();
      std::unordered_set<std::string> refs;
      mail::collect_cid_refs(input, refs);
      break;
    }
    case 5: {  // headers only, and the encoded-word run decoder
      if (auto m = MessageParser::default_().parse_headers(input)) sink = sink + touch(*m);
      MessageStream s(input);
      if (!input.empty()) {
        s.skip();
        if (auto w = decode_rfc2047(s)) sink = sink + w->size();
      }
      break;
    }
  }
  (void)sink;
  return 0;
}
