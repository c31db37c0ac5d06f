/*
 * Wraps one Beast WebSocket stream in callbacks: look up the host if needed, connect, upgrade,
 * then exchange messages on the event loop. Handlers of the socket operations hold a shared
 * pointer to the connection, so it must be owned by a shared_ptr and outlives the work it started.
 * Read failures become an error text and, where the link was closed, a close code the caller can
 * decide on. Writes are queued because a stream allows one at a time; reads are not, so a caller
 * waits for one to finish before starting the next.
 */
#include "tesselkit/tessel/ws_connection.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <utility>
#include <vector>

namespace tesselkit::tessel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A read that ended because the peer went away without a close frame: the WebSocket protocol
// calls that an abnormal closure.
bool IsUnexpectedEnd(const error_code& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream;
}

}  // namespace

// A code without a name gives empty text, so a close with 4000 reads "websocket: close 4000 ()".
std::string CloseCodeText(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake error";
    default:
      return "";
  }
}

WsConnection::WsConnection(asio::io_context& io) : ws_(io), resolver_(io) {}

void WsConnection::Dial(const std::string& host, const std::string& port, const std::string& target,
                        std::function<void(base::Error)> done) {
  // The failure is posted and not called directly, so done does not run inside Dial, just as with
  // the asynchronous paths below.
  if (closed_) {
    asio::post(ws_.get_executor(), [done = std::move(done), host, port] {
      done(base::Error::New("dial tcp " + host + ":" + port + ": connection closed"));
    });
    return;
  }
  // The hub core is configured by address: connecting straight to it spares the name lookup,
  // which Asio runs on a thread of its own.
  error_code aec;
  const asio::ip::address address = asio::ip::make_address(host, aec);
  unsigned short number = 0;
  const auto [end, pec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The direct path needs a literal address and a port that is a number to its last character.
  // "8080" passes; "80x" stops early and "70000" overflows, so both go to the resolver.
  if (!aec && pec == std::errc{} && end == port.data() + port.size()) {
    Connect({tcp::endpoint(address, number)}, host, port, target, std::move(done));
    return;
  }
  resolver_.async_resolve(
      host, port,
      [self = shared_from_this(), done = std::move(done), host, port, target](
          error_code ec, const tcp::resolver::results_type& found) mutable {
        if (ec) {
          done(base::Error::New("dial tcp: lookup " + host + ": " + ec.message()));
          return;
        }
        self->Connect({found.begin(), found.end()}, host, port, target, std::move(done));
      });
}

void WsConnection::Connect(std::vector<tcp::endpoint> endpoints, const std::string& host,
                           const std::string& port, const std::string& target,
                           std::function<void(base::Error)> done) {
  asio::async_connect(
      ws_.next_layer(), endpoints,
      [self = shared_from_this(), done = std::move(done), host, port, target](
          error_code cec, const tcp::endpoint&) mutable {
        if (cec) {
          done(base::Error::New("dial tcp " + host + ":" + port + ": connect: " + cec.message()));
          return;
        }
        // The upgrade runs on the socket just connected; done reports success only after it, so a
        // caller cannot read or write too early.
        self->ws_.async_handshake(
            host + ":" + port, target, [self, done = std::move(done)](error_code hec) {
              if (hec) {
                done(base::Error::New(hec == websocket::error::upgrade_declined
                                          ? std::string("websocket: bad handshake")
                                          : "websocket: " + hec.message()));
                return;
              }
              self->ws_.read_message_max(0);  // no limit
              self->ws_.text(true);
              done({});
            });
      });
}

void WsConnection::Read(std::function<void(ReadResult)> done) {
  ws_.async_read(
      buffer_, [self = shared_from_this(), done = std::move(done)](error_code ec, std::size_t) {
        ReadResult r;
        if (!ec) {
          // The text is copied out and the buffer emptied, because the next read appends to
          // whatever is left in it.
          r.text = beast::buffers_to_string(self->buffer_.data());
          self->buffer_.consume(self->buffer_.size());
        } else if (ec == websocket::error::closed) {
          const auto& reason = self->ws_.reason();
          // A close frame without a code is reported as 1005, the number the protocol reserves for
          // that case.
          r.close_code = reason.code == websocket::close_code::none ? 1005 : reason.code;
          std::string text = "websocket: close " + std::to_string(r.close_code) + " (" +
                             CloseCodeText(r.close_code) + ")";
          if (!reason.reason.empty())
            text += ": " + std::string(reason.reason.data(), reason.reason.size());
          r.err = base::Error::New(std::move(text));
        } else if (IsUnexpectedEnd(ec)) {
          // No close frame arrived, so the code is set here; TesselClient reconnects on 1006
          // without counting failures.
          r.close_code = 1006;
          r.err = base::Error::New("websocket: close 1006 (abnormal closure): unexpected EOF");
        } else {
          // Drops any partial message, so it cannot run into the next one. No close code is set,
          // which leaves the caller to count the failure.
          self->buffer_.consume(self->buffer_.size());
          r.err = base::Error::New(ec.message());
        }
        done(std::move(r));
      });
}

void WsConnection::Write(std::string text, std::function<void(base::Error)> done) {
  outgoing_.push_back({std::move(text), std::move(done)});
  // A size of 1 means nothing was in flight. With A being written, adding B makes the size 2, and
  // B starts when A's handler has removed A.
  if (outgoing_.size() == 1) WriteNext();
}

void WsConnection::WriteNext() {
  // The buffer only points at the queued text, so the entry has to stay at the front until the
  // write has completed.
  ws_.async_write(asio::buffer(outgoing_.front().text),
                  [self = shared_from_this()](error_code ec, std::size_t) {
                    Outgoing sent = std::move(self->outgoing_.front());
                    self->outgoing_.pop_front();
                    if (sent.done) sent.done(ec ? base::Error::New(ec.message()) : base::Error{});
                    if (!self->outgoing_.empty()) self->WriteNext();
                  });
}

// Cuts the TCP connection without a WebSocket closing handshake, and pending operations end with
// an error. closed_ is not reset, so the object serves one connection. Socket errors are ignored
// because the socket may never have been connected.
void WsConnection::Close() {
  if (closed_) return;
  closed_ = true;
  resolver_.cancel();
  error_code ignored;
  auto& socket = ws_.next_layer();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace tesselkit::tessel
