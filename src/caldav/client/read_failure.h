#pragma once
// Why a DAV read failed, as a value for the caller to decide on, with the keyed text it reports.
#include <string>

#include "caldav/errors.h"

namespace brimlet::caldav::client {

struct DavReadFailure {
  enum class Kind {
    no_answer,   // the request failed before an answer came
    refused,     // the server answered with `status`, not a 2xx
    unreadable,  // an answer came (`status`) that could not be read whole or as a listing
    timeout,     // the step ran over its limit
  };
  Kind kind = Kind::no_answer;
  int status = 0;
  std::string text;

  // As the failure of a request: the status only where the server refused, as a listing's failures are told.
  errors::DavFailure failure() const { return {kind == Kind::refused ? status : 0, text, kind == Kind::timeout}; }
};

}  // namespace brimlet::caldav::client
