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
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  io.restart();
  while (!done && io.run_one() != 0) {
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace velmora::testkit
