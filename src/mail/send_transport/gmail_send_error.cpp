#include "mail/send_transport/gmail_send_error.h"

namespace brimlet::mail::send_transport {

GmailSendError gmail_send_error(const gmail::GmailError& error) {
  using G = gmail::GmailError::Kind;
  using S = GmailSendError::Kind;
  switch (error.kind()) {
    case G::transport:
      switch (error.stage()) {
        case gmail::TransportStage::connect: return {S::connect, error.message()};
        case gmail::TransportStage::token_refresh: return {S::token_refresh, error.message()};
        case gmail::TransportStage::transport: return {S::transport, error.message()};
      }
      break;
    case G::parse: return {S::parse, error.message()};
    case G::auth: return {S::auth, error.message()};
    case G::rate_limited: return {S::rate_limited, error.payload()};
    case G::not_found: return {S::not_found, error.message()};
    case G::service_disabled: return {S::service_disabled, error.message()};
    case G::local: return {S::local, error.message()};
    // A wait that was stopped sent nothing.
    case G::cancelled: return {S::connect, error.message()};
    case G::http:
    case G::gone: break;
  }
  return {S::http, error.payload()};
}

}  // namespace brimlet::mail::send_transport
