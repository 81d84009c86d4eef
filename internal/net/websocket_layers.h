// The layers under a WebSocket's framing, for the module's own tests. Private to the module.
#pragma once

#include "internal/net/stream.h"
#include "internal/net/websocket.h"

namespace velmora::net::detail {

// The stream that the framing reads and writes; a test may wrap it between operations.
AnyStream& FramedStream(WebSocket& ws);
// The connection at the bottom, which Cut closes.
const AnyStream& BottomStream(WebSocket& ws);

}  // namespace velmora::net::detail
