// The byte stream under every HTTP exchange and WebSocket of this module: a type-erased stream,
// so that TCP, TLS, TLS inside TLS (an https proxy) and the WebSocket's handshake replay are all
// one type to Beast, which is instantiated once. Private to the module.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace velmora::net::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

// At most this many slices of a buffer sequence go down in one call; reading or writing fewer
// bytes than offered is allowed by the stream contract.
inline constexpr std::size_t kMaxSlices = 8;
using MutableBuffers = std::array<asio::mutable_buffer, kMaxSlices>;
using ConstBuffers = std::array<asio::const_buffer, kMaxSlices>;

class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  virtual asio::any_io_executor Executor() = 0;
  virtual void ReadSome(const MutableBuffers& buffers, IoHandler handler) = 0;
  virtual void WriteSome(const ConstBuffers& buffers, IoHandler handler) = 0;
  // Closes the TCP connection at the bottom at once; pending operations fail.
  virtual void Close() = 0;
};

template <typename Out, typename Sequence>
Out Slices(const Sequence& sequence) {
  Out out{};
  std::size_t n = 0;
  for (auto it = asio::buffer_sequence_begin(sequence); it != asio::buffer_sequence_end(sequence);
       ++it) {
    if (n == out.size()) break;
    if (asio::buffer_size(*it) != 0) out[n++] = *it;
  }
  return out;
}

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = AnyStream;

  AnyStream() = default;
  explicit AnyStream(std::shared_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}

  executor_type get_executor() const { return impl_->Executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  const std::shared_ptr<StreamImpl>& Impl() const { return impl_; }
  void Close() const {
    if (impl_) impl_->Close();
  }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, const std::shared_ptr<StreamImpl>& impl, const MutableBuffers& slices) {
          impl->ReadSome(slices, IoHandler(std::move(handler)));
        },
        token, impl_, Slices<MutableBuffers>(buffers));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, const std::shared_ptr<StreamImpl>& impl, const ConstBuffers& slices) {
          impl->WriteSome(slices, IoHandler(std::move(handler)));
        },
        token, impl_, Slices<ConstBuffers>(buffers));
  }

 private:
  std::shared_ptr<StreamImpl> impl_;
};

// How Beast closes the stream when it gives up on it.
inline void beast_close_socket(AnyStream& stream) { stream.Close(); }

// The WebSocket's teardown after the close handshake: the connection is simply closed; the close
// frames have already been exchanged.
inline void teardown(boost::beast::role_type, AnyStream& stream, error_code& ec) {
  stream.Close();
  ec = {};
}

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type, AnyStream& stream, TeardownHandler&& handler) {
  stream.Close();
  asio::post(stream.get_executor(),
             asio::append(std::forward<TeardownHandler>(handler), error_code{}));
}

}  // namespace velmora::net::detail
