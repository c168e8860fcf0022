#pragma once
// Runs work on a session's strand, where its socket reader lives: commands and the steps between them then stay on
// one thread instead of crossing threads twice per socket operation. A session without an executor runs it in place.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace brimlet::mail::imap_client {

template <typename T>
asio::awaitable<T> run_on_session_strand(asio::any_io_executor strand, asio::awaitable<T> work) {
  if (!strand) {
    T in_place = co_await std::move(work);
    co_return in_place;
  }
  T on_strand = co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
  co_return on_strand;
}

}  // namespace brimlet::mail::imap_client
