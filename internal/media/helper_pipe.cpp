#include "internal/media/helper_pipe.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "internal/winpipe/pipe.h"

namespace velmora::media {

using base::Context;
using base::Fail;
using base::Result;
using base::Task;

pipeConn::pipeConn(std::unique_ptr<winpipe::Conn> conn) : conn_(std::move(conn)) {}
pipeConn::~pipeConn() = default;

Task<Result<std::size_t>> pipeConn::Read(std::span<std::uint8_t> buffer) {
  const auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await conn_->Read(Context::Background(executor), buffer);
}

Task<Result<void>> pipeConn::Write(std::span<const std::uint8_t> bytes, PipeDeadline deadline) {
  const auto executor = co_await boost::asio::this_coro::executor;
  conn_->SetWriteDeadline(deadline);
  auto written = co_await conn_->Write(Context::Background(executor), bytes);
  if (!written) co_return Fail(written.error());
  co_return Result<void>{};
}

Result<std::uint32_t> pipeConn::PeerPID() const { return conn_->PeerPID(); }

void pipeConn::Close() { conn_->Close(); }

pipeListener::pipeListener(std::unique_ptr<winpipe::Listener> listener, std::string name)
    : listener_(std::move(listener)), name_(std::move(name)) {}
pipeListener::~pipeListener() = default;

Task<Result<std::shared_ptr<pipeConn>>> pipeListener::Accept() {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto conn = co_await listener_->Accept(Context::Background(executor));
  if (!conn) co_return Fail(conn.error());
  co_return std::make_shared<pipeConn>(std::make_unique<winpipe::Conn>(std::move(*conn)));
}

void pipeListener::SetDeadline(PipeDeadline deadline) { listener_->SetDeadline(deadline); }

void pipeListener::Close() { listener_->Close(); }

Result<std::shared_ptr<pipeListener>> listenPipe(const std::string& name, const std::string& sddl) {
  auto listener = winpipe::Listen(name, sddl);
  if (!listener) return Fail(listener.error());
  return std::make_shared<pipeListener>(std::make_unique<winpipe::Listener>(std::move(*listener)),
                                        name);
}

Result<std::string> ownSID() {
  static const Result<std::string> own = []() -> Result<std::string> {
    auto identity = winpipe::TokenIdentity(winpipe::CurrentProcessToken());
    if (!identity) return Fail(identity.error());
    return identity->User;
  }();
  return own;
}

Result<std::string> pipeClientSID(winpipe::Conn& conn) {
  auto identity = winpipe::PeerIdentity(conn);
  if (!identity) return Fail(identity.error());
  return identity->User;
}

Result<std::uint32_t> pipePID(winpipe::Conn& conn) { return conn.PeerPID(); }

}  // namespace velmora::media
