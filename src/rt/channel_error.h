#pragma once
// Why a channel receive produced no value (shared by rt/oneshot.h and rt/broadcast.h).
#include <cstdint>

namespace brimlet::rt {

struct RecvError {
  enum class Kind {
    closed,  // no value will ever come: the sender(s) are gone (or the one value was taken)
    lagged,  // broadcast only: the receiver fell behind and `missed` messages were dropped for it
    empty,   // try_receive only: nothing yet
  };
  Kind kind = Kind::closed;
  std::uint64_t missed = 0;

  bool closed() const noexcept { return kind == Kind::closed; }
  bool lagged() const noexcept { return kind == Kind::lagged; }
  bool empty() const noexcept { return kind == Kind::empty; }
};

}  // namespace brimlet::rt
