#pragma once
// The credential the Outbox holds for an account's outgoing server.
#include <string>

#include "mail/smtp_client/protocol.h"

namespace brimlet::mail::outbox {

struct SmtpCredential {
  enum class Kind { Password, OAuth2 };
  Kind kind = Kind::Password;
  std::string secret;

  // The session's authentication of the same kind with a copy of the secret; the credential stays usable, as
  // individual sending converts it again for every session it reopens.
  smtp_client::SmtpAuth to_auth() const {
    return smtp_client::SmtpAuth{kind == Kind::OAuth2 ? smtp_client::SmtpAuth::Kind::OAuth2
                                                      : smtp_client::SmtpAuth::Kind::Password,
                                 secret};
  }
};

}  // namespace brimlet::mail::outbox
