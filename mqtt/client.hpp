// The MQTT client on the program's io_context: resolve, TCP or TLS, the CONNECT with its
// deadlines, one reader and one writer task per connection, keep-alive, and the reconnect loop.
// The protocol itself is the Session's; this is its glue.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "mqtt/session.hpp"
#include "vek/chan.hpp"

namespace mqtt {

struct ClientOptions {
  std::string host = "localhost";
  std::uint16_t port = 1883;
  bool tls = false;
  std::string cafile;    // empty: the system's trusted authorities
  std::string certfile;  // client certificate, with keyfile
  std::string keyfile;
  SessionOptions session;
  bool verbose = false;  // connection losses and reconnects on the process log
};

// "tcp://HOST:PORT", or "ssl://HOST:PORT" with TLS.
std::string Address(const ClientOptions& o);

class Client {
 public:
  // Messages from the broker go to `messages`; the connection is not read while it is full.
  Client(boost::asio::any_io_executor ex, ClientOptions o, vek::Chan<Message> messages);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The first connection: MQTT 3.1.1, once more 3.1 when the broker refuses it. Returns the
  // error text, empty on success; from then on lost connections are made again by themselves.
  boost::asio::awaitable<std::string> Connect();

  // Subscribes to one filter at the session's qos and waits for the answer: the error text,
  // empty on success. The subscription is made again after a reconnect without a kept session.
  boost::asio::awaitable<std::string> Subscribe(std::string filter);

  // Queues a publication, waiting while the window is full; an error: the topic is not a valid
  // topic name. TryPublish returns false, and leaves its arguments alone, when the window is full.
  bool TryPublish(std::string& topic, vek::Bytes& payload, error_code& ec, bool retain = false);
  boost::asio::awaitable<error_code> Publish(std::string topic, vek::Bytes payload,
                                             bool retain = false);

  // Publications queued and not yet completed.
  std::size_t Pending() const;
  // Publications completed (acknowledged at qos 1 and 2, written at qos 0).
  std::uint64_t Completed() const;
  // The broker accepted the current connection and it has not ended.
  bool Connected() const;
  // Lost connections made again.
  std::uint64_t Reconnects() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace mqtt
