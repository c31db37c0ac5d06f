#pragma once

// One WebSocket connection to the hub core, seen through blocking calls. Internal to the hub
// core client.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <string>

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

/// One WebSocket connection over TCP. Every operation on the stream runs on the I/O thread of
/// the io_context it was made with, so the stream never sees two threads; the public calls
/// post their work there and wait for it. Beast allows one read and one write in flight at a
/// time: `Read` belongs to the one read loop and writers serialize `Write` among themselves.
/// `Close` may be called from any thread at any time and makes pending and later calls fail.
/// Never call the blocking operations from the I/O thread itself.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  explicit WsConnection(boost::asio::io_context& io);
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  /// Resolves `host`, connects and performs the upgrade for `target` ("/ws"). The size limit
  /// on incoming messages is lifted. Fails with a text like "dial tcp HOST:PORT: ...".
  base::Error Dial(const std::string& host, const std::string& port, const std::string& target);

  /// Waits for the next whole message.
  ReadResult Read();

  /// Sends `text` as one text frame and waits until it is written.
  base::Error Write(std::string text);

  /// Ends the TCP connection at once, without a close frame; idempotent.
  void Close();

 private:
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

  boost::asio::io_context& io_;
  Stream ws_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::beast::flat_buffer buffer_;
  bool closed_ = false;  // I/O thread only
};

/// Go's text for a close code's meaning ("going away"), as the hub's other software logs it.
std::string CloseCodeText(int code);

}  // namespace tesselkit::tessel
