// RunToEnd: runs one coroutine on an io_context from the calling thread
// until it has finished. For start-up only, before anything else runs the
// loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "lib/core/error.hpp"

namespace veldrin::db {

// `T` must be constructible from a core::Error: an escaping exception
// becomes "unexpected failure".
template <class T>
T RunToEnd(boost::asio::io_context& ioc, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  auto guard = boost::asio::make_work_guard(ioc);
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [&](std::exception_ptr e) {
        if (e) out.emplace(core::Error::New("unexpected failure"));
      });
  while (!out) {
    if (ioc.run_one() == 0) ioc.restart();
  }
  return std::move(*out);
}

}  // namespace veldrin::db
