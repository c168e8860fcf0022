// The attachment hint and calendar part read from a BODYSTRUCTURE.
#include <gtest/gtest.h>

#include "mime_parser/mail/list_metadata.h"

namespace brimlet::mime_parser::mail::list_metadata {
namespace {

BodyPart leaf(std::string type, std::string sub, std::optional<std::string> id = std::nullopt,
              std::optional<std::string> disposition = std::nullopt) {
  BodyPart p;
  p.kind = type == "text" ? BodyPart::Kind::Text : type == "message" ? BodyPart::Kind::Message : BodyPart::Kind::Basic;
  p.media_type = std::move(type);
  p.subtype = std::move(sub);
  p.body_id = std::move(id);
  p.octets = 100;
  if (disposition) p.disposition = BodyPart::Disposition{*disposition, std::nullopt};
  return p;
}

BodyPart multi(std::string sub, std::vector<BodyPart> children) {
  BodyPart p;
  p.kind = BodyPart::Kind::Multipart;
  p.subtype = std::move(sub);
  p.children = std::move(children);
  return p;
}

struct Result {
  bool attachments = false;
  std::optional<CalendarPart> calendar;
};

Result run(const BodyPart& root) {
  Result r;
  Context ctx;
  walk(root, {}, ctx, r.attachments, r.calendar);
  return r;
}

TEST(MimeListMetadata, AttachmentVerdicts) {
  struct Case {
    const char* what;
    BodyPart root;
    bool expect;
  };
  BodyPart named_plain = leaf("text", "plain", std::nullopt, "attachment");
  const std::vector<Case> cases = {
      {"single text", leaf("text", "plain"), false},
      {"single image", leaf("image", "jpeg"), true},
      {"mixed pdf", multi("mixed", {leaf("text", "plain"), leaf("application", "pdf")}), true},
      {"related image with id", multi("related", {leaf("text", "html"), leaf("image", "png", "<i1>")}), false},
      {"related image without id", multi("related", {leaf("text", "html"), leaf("image", "png")}), true},
      {"alternative", multi("alternative", {leaf("text", "plain"), leaf("text", "html")}), false},
      {"attached message", multi("mixed", {leaf("text", "plain"), leaf("message", "rfc822")}), true},
      {"text with attachment disposition", multi("mixed", {leaf("text", "plain"), named_plain}), true},
      {"second unnamed text", multi("mixed", {leaf("text", "plain"), leaf("text", "plain")}), false},
      {"nested alternative in mixed",
       multi("mixed", {multi("alternative", {leaf("text", "plain"), leaf("text", "html")}), leaf("text", "plain")}),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.root).attachments, c.expect) << c.what;
}

TEST(MimeListMetadata, FirstCalendarPart) {
  BodyPart cal = leaf("text", "calendar");
  cal.params = std::vector<std::pair<std::string, std::string>>{{"METHOD", "request"}};
  cal.octets = 1200;
  BodyPart cal2 = leaf("application", "ics");
  auto r = run(multi("mixed", {leaf("text", "plain"), cal, multi("mixed", {cal2})}));
  EXPECT_FALSE(r.attachments);
  ASSERT_TRUE(r.calendar);
  EXPECT_EQ(r.calendar->section, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(r.calendar->method.value(), "REQUEST");
  EXPECT_EQ(r.calendar->octets, 1200u);
  auto single = run(cal);
  EXPECT_EQ(single.calendar->section, (std::vector<std::uint32_t>{1}));
}

TEST(MimeListMetadata, DeepStructuresStopAtTheCap) {
  BodyPart p = leaf("application", "pdf");
  for (int i = 0; i < 200; ++i) p = multi("mixed", {std::move(p)});
  EXPECT_FALSE(run(p).attachments);  // the leaf lies below the depth cap
}

}  // namespace
}  // namespace brimlet::mime_parser::mail::list_metadata
