/*
 * Appends parts to a form in call order, each method returning the same form so that calls can be
 * chained.
 */
#include "platform/http/form.h"

#include <utility>

namespace brimlet::platform::http {

Form& Form::text(std::string name, std::string value) {
  parts.push_back(FormPart{std::move(name), std::move(value), std::nullopt, std::nullopt, std::nullopt});
  return *this;
}

Form& Form::bytes(std::string name, std::string data, std::optional<std::string> file_name,
                  std::optional<std::string> content_type) {
  // The empty third member is the file: without it the part's content is `data`, even when a file
  // name is given.
  parts.push_back(FormPart{std::move(name), std::move(data), std::nullopt, std::move(file_name),
                           std::move(content_type)});
  return *this;
}

Form& Form::file(std::string name, FilePart file, std::optional<std::string> file_name,
                 std::optional<std::string> content_type) {
  // `data` stays empty because a set file takes its place as the content.
  parts.push_back(
      FormPart{std::move(name), {}, std::move(file), std::move(file_name), std::move(content_type)});
  return *this;
}

}  // namespace brimlet::platform::http
