/*
 * Reduces an error code, a caught exception or an exception_ptr to one test against asio's
 * operation_aborted, each form unwrapping to the simpler one, and yields log text for escaped
 * exceptions.
 */
#include "rt/errors.h"

#include <asio/error.hpp>

namespace brimlet::rt {

void throw_cancelled() { throw std::system_error(asio::error::operation_aborted); }

bool is_cancellation(const std::error_code& ec) noexcept { return ec == asio::error::operation_aborted; }

bool is_cancellation(const std::exception& e) noexcept {
  auto* se = dynamic_cast<const std::system_error*>(&e);
  return se != nullptr && is_cancellation(se->code());
}

bool is_cancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  // An exception_ptr gives no direct access to its exception, so it is rethrown here; the
  // catch-all keeps non-standard types from leaving this noexcept function.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return is_cancellation(ex);
  } catch (...) {
    return false;
  }
}

const char* describe(const std::exception_ptr& e) noexcept {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();  // valid while the exception object lives, which the caller's exception_ptr ensures
  } catch (...) {
    return "a non-standard exception";
  }
}

}  // namespace brimlet::rt
