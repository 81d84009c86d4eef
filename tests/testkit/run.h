// Runs one task to its end on a test's io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "internal/base/context.h"

namespace velmora::testkit {

// Runs the io_context until the task has finished (other work may still be pending) and gives its
// result; an exception escaping the task is thrown here.
template <typename T>
T RunTask(boost::asio::io_context& io, base::Task<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  // co_spawn wants a result that can be default-constructed; an optional always can.
  auto wrapped = [](base::Task<T> inner) -> base::Task<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  boost::asio::co_spawn(io, wrapped(std::move(task)),
                        [&](std::exception_ptr e, std::optional<T> value) {
                          failure = e;
                          result = std::move(value);
                          done = true;
                        });
  io.restart();
  while (!done && io.run_one() != 0) {
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace velmora::testkit
