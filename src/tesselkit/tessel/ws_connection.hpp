#pragma once

// One WebSocket connection to the hub core, driven by completion handlers on the service's
// event loop. Internal to the hub core client.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tesselkit::tessel {

/// How one read ended: a frame, or a failure with the close code it amounts to.
struct ReadResult {
  std::string text;  // the frame, when `err` is empty
  base::Error err;
  /// The code of the peer's close frame (1005 when it carried none), 1006 for an end of the
  /// connection without a close frame, 0 for every other failure.
  int close_code = 0;
};

/// One WebSocket connection over TCP. Every call belongs to the thread that runs the
/// io_context it was made with, and every handler runs there; a handler keeps the connection
/// alive until it has run. Beast allows one read and one write in flight at a time: `Read`
/// belongs to the one read loop, and writes are queued and sent one after the other.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  explicit WsConnection(boost::asio::io_context& io);
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  /// Resolves `host`, connects and performs the upgrade for `target` ("/ws"); `done` gets
  /// nothing on success, else a text like "dial tcp HOST:PORT: ...". The size limit on
  /// incoming messages is lifted.
  void Dial(const std::string& host, const std::string& port, const std::string& target,
            std::function<void(base::Error)> done);

  /// Reads the next whole message.
  void Read(std::function<void(ReadResult)> done);

  /// Sends `text` as one text frame once the frames queued before it are out; `done` (may be
  /// empty) learns how the write went.
  void Write(std::string text, std::function<void(base::Error)> done = {});

  /// Ends the TCP connection at once, without a close frame; what is pending fails. Idempotent.
  void Close();

 private:
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  struct Outgoing {
    std::string text;
    std::function<void(base::Error)> done;
  };
  void Connect(std::vector<boost::asio::ip::tcp::endpoint> endpoints, const std::string& host,
               const std::string& port, const std::string& target,
               std::function<void(base::Error)> done);
  void WriteNext();

  Stream ws_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::beast::flat_buffer buffer_;
  std::deque<Outgoing> outgoing_;  // the front one is being written
  bool closed_ = false;
};

/// Go's text for a close code's meaning ("going away"), as the hub's other software logs it.
std::string CloseCodeText(int code);

}  // namespace tesselkit::tessel
