#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/net/dial_internal.h"

namespace velmora::net::detail {

namespace ssl = boost::asio::ssl;
using base::Error;
using base::Fail;
using base::Result;
using base::Task;

namespace {

class TlsImpl final : public StreamImpl {
 public:
  TlsImpl(AnyStream next, std::shared_ptr<ssl::context> tls)
      : tls_(std::move(tls)), stream_(std::move(next), *tls_) {}

  ssl::stream<AnyStream>& Stream() { return stream_; }

  asio::any_io_executor Executor() override { return stream_.get_executor(); }
  void ReadSome(const MutableBuffers& buffers, IoHandler handler) override {
    stream_.async_read_some(buffers, std::move(handler));
  }
  void WriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void Close() override { stream_.next_layer().Close(); }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  ssl::stream<AnyStream> stream_;
};

}  // namespace

Result<std::shared_ptr<ssl::context>> MakeTlsContext(const std::optional<TlsSettings>& settings) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  tls->set_verify_mode(ssl::verify_peer);
  error_code ec;
  if (settings && !settings->trusted_pem.empty()) {
    tls->add_certificate_authority(asio::buffer(settings->trusted_pem), ec);
    if (ec) return Fail("read the trusted certificates: {}", ec.message());
  } else {
    tls->set_default_verify_paths(ec);
    if (ec) return Fail("read the system's trusted certificates: {}", ec.message());
  }
  return tls;
}

Task<Result<AnyStream>> TlsClient(const base::Context& ctx, AnyStream next,
                                  std::shared_ptr<ssl::context> tls, const std::string& host,
                                  bool to_proxy) {
  auto impl = std::make_shared<TlsImpl>(next, std::move(tls));
  SSL* const handle = impl->Stream().native_handle();
  SSL_set_verify(handle, SSL_VERIFY_PEER, nullptr);
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), ip.to_string().c_str());
  } else {
    SSL_set_tlsext_host_name(handle, host.c_str());
    SSL_set1_host(handle, host.c_str());
  }
  {
    const CloseOnDone guard(ctx, next);
    std::tie(ec) = co_await impl->Stream().async_handshake(ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
  }
  if (!ec) co_return AnyStream(impl);
  next.Close();
  if (ctx.Done()) co_return Fail(*ctx.Cause());
  const long verify = SSL_get_verify_result(handle);
  if (verify != X509_V_OK) {
    co_return Fail(
        MakeFailure(FailureKind::kCertificate,
                    std::string(to_proxy ? "the proxy's certificate" : "the server's certificate") +
                        " is not valid for " + host +
                        " or not trusted: " + X509_verify_cert_error_string(verify)));
  }
  co_return Fail(OpFailure(ctx, ec, to_proxy ? "TLS with the proxy" : "TLS", to_proxy));
}

}  // namespace velmora::net::detail
