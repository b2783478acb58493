/*
 * Logs a connection's first write failure and shuts its socket down; once writes are dropped,
 * further failures stay silent.
 */
#include "vekmqtt/server_connection.hpp"

#include "vek/log.hpp"

namespace vekmqtt {

void ServerConnection::writeFailed(const error_code& ec) {
  if (dropWrites_) return;
  dropWrites_ = true;
  vek::Logf("{}: write failed: {}", id_, ec.message());
  error_code ignored;
  socket_.shutdown(socket_type::shutdown_both, ignored);
}

}  // namespace vekmqtt
