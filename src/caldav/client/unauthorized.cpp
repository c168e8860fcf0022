/*
 * Builds a failure with status 401 once any candidate got one; otherwise the text goes unmarked to
 * no_answer.
 */
#include "caldav/client/unauthorized.h"

namespace brimlet::caldav::client {

errors::DavFailure ladder_failure(std::string text, bool any_candidate_401) {
  if (!any_candidate_401) return errors::no_answer(std::move(text));
  text += " [HTTP 후보 401 Unauthorized — 전 후보 소진]";
  return {401, std::move(text)};
}

}  // namespace brimlet::caldav::client
