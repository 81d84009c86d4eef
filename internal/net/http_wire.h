// Reading an HTTP answer with limits: shared by the HTTP client and the WebSocket upgrade.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/http_client.h"
#include "internal/net/stream.h"

namespace velmora::net::detail {

// Reads the head (at most header_limit bytes) and, unless the status is 101 or read_body (when
// given) refuses the status, up to body_limit bytes of the body; bytes after the head of a 101
// answer stay in buffer. The date is not read.
base::Task<base::Result<HttpResponse>> ReadAnswer(const base::Context& ctx, AnyStream& stream,
                                                  boost::beast::flat_buffer& buffer,
                                                  std::size_t header_limit, std::size_t body_limit,
                                                  const std::function<bool(int status)>& read_body);

}  // namespace velmora::net::detail
