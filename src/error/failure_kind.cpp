/*
 * Sorts a keyed failure text into a network or an internal error by the prefix of its key.
 */
#include "error/failure_kind.h"

namespace brimlet::error {

IpcError from_keyed_failure(std::string text) {
  auto keyed = split_keyed_message(std::move(text));
  // The closing dot belongs to the prefix: "error.network.timeout" counts as network,
  // "error.networking" does not.
  const bool network = keyed.key.starts_with("error.network.") || keyed.key.starts_with("error.platform.network.");
  if (keyed.detail) {
    return network ? IpcError::network_with_detail(std::move(keyed.key), std::move(*keyed.detail))
                   : IpcError::internal_with_detail(std::move(keyed.key), std::move(*keyed.detail));
  }
  return network ? IpcError::network(std::move(keyed.key)) : IpcError::internal(std::move(keyed.key));
}

}  // namespace brimlet::error
