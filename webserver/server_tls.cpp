// The server's TLS side: UseTls, the TLS handshake and ALPN choice, HTTP/2 or HTTP/1.1 over the
// TLS stream, and its closing. Kept apart from server.cpp so that a server that stays plain
// links no TLS code.
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>
#include <cstring>

#include "webserver/http2_session.hpp"
#include "webserver/server.hpp"
#include "webserver/server_impl.hpp"

namespace web {

namespace {

using tcp = asio::ip::tcp;
using detail::lowest;
using detail::tuple;

// Called by OpenSSL during the handshake, with the server's Options as arg. NOACK lets the
// handshake go on without a chosen protocol instead of failing it. The name handed out is not
// copied at once, so it must outlive this call.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void* arg) {
  const auto* opts = static_cast<const Options*>(arg);
  auto p = SelectAlpn({in, inlen}, opts->http2.enabled);
  if (p.empty()) return SSL_TLSEXT_ERR_NOACK;
  *out = reinterpret_cast<const unsigned char*>(p.data());
  *outlen = static_cast<unsigned char>(p.size());
  return SSL_TLSEXT_ERR_OK;
}

// Run before OpenSSL opens the files, so that a missing one is reported with its path and the
// system's text. It shows only that stat succeeds; a file that cannot be read is reported by the
// loading step.
std::string fileError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fmt::format("open {}: {}", path, std::strerror(errno));
  return {};
}

asio::awaitable<void> serveTls(std::shared_ptr<Server::State> st, tcp::socket sock,
                               tcp::endpoint remote) {
  TlsStream stream(std::move(sock), *st->tls);
  // Bounds the whole handshake, so that a client which connects and stays silent does not keep the
  // coroutine waiting.
  lowest(stream).expires_after(st->opts.tlsHandshakeTimeout);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
  if (ec) co_return;
  if (NegotiatedHttp2(stream)) {
    // Named, not a temporary in the co_await expression: g++ 12 destroys such temporaries twice.
    Handler chain = [st](Context& ctx) { return Next{&st->chain, 0, &st->router}(ctx); };
    co_await ServeHttp2(stream, remote, st->opts, std::move(chain));
    co_return;
  }
  co_await detail::serveHttp(st, stream, remote);
}

}  // namespace

// The shutdown sends the TLS closing alert and waits for the peer's, two seconds at most. Its
// result is ignored, and the socket is closed either way.
asio::awaitable<void> detail::lingeringClose(TlsStream& s) {
  lowest(s).expires_after(std::chrono::seconds(2));
  co_await s.async_shutdown(tuple);
  lowest(s).close();
}

// Returns an empty string on success. The context is built in a local variable and stored only at
// the end, so a failure leaves the server's earlier TLS settings in place.
std::string Server::UseTls(const std::string& certFile, const std::string& keyFile) {
  if (auto e = fileError(certFile); !e.empty()) return e;
  if (auto e = fileError(keyFile); !e.empty()) return e;
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  // With these versions switched off, TLS 1.2 is the lowest one accepted.
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  error_code ec;
  ctx.use_certificate_chain_file(certFile, ec);
  if (ec) return fmt::format("tls: cannot load certificate {}: {}", certFile, ec.message());
  ctx.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  // The certificate is loaded first, so OpenSSL already compares the key with it here and a
  // mismatch surfaces as a load error.
  if (ec && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH)
    return "tls: private key does not match public key";
  if (ec) return fmt::format("tls: cannot load private key {}: {}", keyFile, ec.message());
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
    return "tls: private key does not match public key";
  // The callback keeps a bare pointer to the options, which live in the same State as the context.
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), selectAlpn, &st_->opts);
  st_->tls = std::make_shared<asio::ssl::context>(std::move(ctx));
  st_->serveTls = serveTls;
  return {};
}

}  // namespace web
