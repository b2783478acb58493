// The TLS module over OpenSSL: a client context (trusted authorities, optional client
// certificate) and sessions on the client's own non-blocking socket. Built as a module of its
// own and loaded on demand; it knows nothing of the event loop.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "mqtt/tls.hpp"

namespace mqtt::tls {
namespace {

// The text of an OpenSSL error: "reason (library)".
std::string errorText(unsigned long code) {
  if (ERR_SYSTEM_ERROR(code)) return std::strerror(ERR_GET_REASON(code));
  const char* reason = ERR_reason_error_string(code);
  if (!reason) return code == 0 ? "unknown TLS error" : "TLS error " + std::to_string(code);
  std::string text(reason);
  if (const char* lib = ERR_lib_error_string(code)) text += std::string(" (") + lib + ")";
  return text;
}

// The first error of this thread's queue, where the trouble began; the queue is then emptied.
std::string takeError() {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  return errorText(first);
}

using SslHandle = std::unique_ptr<SSL, decltype(&SSL_free)>;
using SslContextHandle = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

bool isIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class OpenSslConnection final : public Connection {
 public:
  explicit OpenSslConnection(SslHandle ssl) : ssl_(std::move(ssl)) {}

  Result Handshake() override { return outcome(SSL_connect(ssl_.get()), 0); }

  Result Read(void* data, std::size_t size) override {
    std::size_t n = 0;
    const int ret = SSL_read_ex(ssl_.get(), data, size, &n);
    return outcome(ret, n);
  }

  Result Write(const void* data, std::size_t size) override {
    std::size_t n = 0;
    const int ret = SSL_write_ex(ssl_.get(), data, size, &n);
    return outcome(ret, n);
  }

  std::string Error() const override { return error_; }

 private:
  Result outcome(int ret, std::size_t n) {
    if (ret == 1) return {Step::done, n};
    const int saved = errno;
    switch (SSL_get_error(ssl_.get(), ret)) {
      case SSL_ERROR_WANT_READ:
        return {Step::wantRead, 0};
      case SSL_ERROR_WANT_WRITE:
        return {Step::wantWrite, 0};
      case SSL_ERROR_ZERO_RETURN:
        return {Step::closed, 0};
      case SSL_ERROR_SYSCALL:
        // Nothing on the error queue: the connection ended without a close_notify.
        if (ERR_peek_error() == 0) {
          error_ = saved != 0 ? std::strerror(saved) : "stream truncated";
          return {Step::failed, 0};
        }
        [[fallthrough]];
      default:
        if (const long verdict = SSL_get_verify_result(ssl_.get()); verdict != X509_V_OK) {
          ERR_clear_error();
          error_ =
              std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
        } else {
          error_ = takeError();
        }
        return {Step::failed, 0};
    }
  }

  SslHandle ssl_;
  std::string error_;
};

class OpenSslContext final : public Context {
 public:
  explicit OpenSslContext(SslContextHandle ctx) : ctx_(std::move(ctx)) {}

  std::unique_ptr<Connection> Open(int fd, const std::string& host, std::string& error) override {
    ERR_clear_error();
    SslHandle handle(SSL_new(ctx_.get()), &SSL_free);
    if (!handle) {
      error = takeError();
      return nullptr;
    }
    SSL* ssl = handle.get();
    // The broker's certificate must name the host we dialled; a name is also sent as SNI.
    const bool ip = isIpAddress(host);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                          : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
                                SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    if (!named) {
      error = "cannot set the server name " + host;
      return nullptr;
    }
    if (SSL_set_fd(ssl, fd) != 1) {
      error = takeError();
      return nullptr;
    }
    return std::make_unique<OpenSslConnection>(std::move(handle));
  }

 private:
  SslContextHandle ctx_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) Context* vek_mqtt_tls_context(
    const Settings& s, std::string& error) {
  ERR_clear_error();
  SslContextHandle handle(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!handle) {
    error = "TLS: " + takeError();
    return nullptr;
  }
  SSL_CTX* raw = handle.get();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  // A write may end after some records, and may be repeated from a buffer that moved.
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const int trusted = s.cafile.empty()
                          ? SSL_CTX_set_default_verify_paths(raw)
                          : SSL_CTX_load_verify_locations(raw, s.cafile.c_str(), nullptr);
  if (trusted != 1) {
    error = "TLS CA file " + s.cafile + ": " + takeError();
    return nullptr;
  }
  if (!s.certfile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(raw, s.certfile.c_str()) != 1) {
      error = "TLS certificate " + s.certfile + ": " + takeError();
      return nullptr;
    }
    const std::string& key = s.keyfile.empty() ? s.certfile : s.keyfile;
    if (SSL_CTX_use_PrivateKey_file(raw, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      error = "TLS key " + key + ": " + takeError();
      return nullptr;
    }
  }
  return new OpenSslContext(std::move(handle));
}

}  // namespace mqtt::tls
