#include "timeline/db/influx_http.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "base/gofmt.hpp"
#include "timeline/db/influx_json.hpp"
#include "timeline/db/line_protocol.hpp"

namespace timeline::db {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Part of the factory's kept target, so not in the file's anonymous namespace.
namespace http_detail {
struct Endpoint {
  std::string host;         // without brackets, for name lookup
  std::string port;         // decimal
  std::string host_header;  // as written in the address
  std::string path_prefix;  // encoded, without a trailing slash
  std::string display;      // scheme, host, port and prefix: safe for logs
  std::string pool_key;
};
}  // namespace http_detail

namespace {

using http_detail::Endpoint;

// Query answers are paged by the apps; this only stops a runaway answer from eating the hub.
constexpr std::uint64_t kMaxAnswerBytes = 64u << 20;

// The address as error texts may show it: not at all when it could hold a password.
std::string Shown(std::string_view addr) {
  if (addr.find('@') != std::string_view::npos) return "(address with user information)";
  return gofmt::Sprintf("%q", addr);
}

base::Result<Endpoint> ParseAddress(std::string_view addr) {
  auto parsed = boost::urls::parse_uri(addr);
  if (!parsed) {
    return base::Error::New(
        gofmt::Sprintf("invalid InfluxDB address %s: %s", Shown(addr), parsed.error().message()));
  }
  boost::urls::url_view u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::http) {
    return base::Error::New(gofmt::Sprintf(
        "unsupported protocol scheme %q: the InfluxDB address must start with http://",
        std::string(u.scheme())));
  }
  Endpoint ep;
  ep.host = u.host_address();
  if (ep.host.empty()) {
    return base::Error::New(gofmt::Sprintf("invalid InfluxDB address %s: no host", Shown(addr)));
  }
  ep.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "80";
  if (ep.port.size() > 5 || std::stoul(ep.port) > 65535 || std::stoul(ep.port) == 0) {
    return base::Error::New(gofmt::Sprintf("invalid InfluxDB address %s: bad port", Shown(addr)));
  }
  ep.host_header = std::string(u.encoded_host_and_port());
  ep.path_prefix = std::string(u.encoded_path());
  while (!ep.path_prefix.empty() && ep.path_prefix.back() == '/') ep.path_prefix.pop_back();
  ep.display = "http://" + ep.host_header + ep.path_prefix;
  ep.pool_key = ep.host + "\n" + ep.port;
  return ep;
}

void AppendFormValue(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// application/x-www-form-urlencoded; pairs with an empty value are left out.
std::string Form(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (v.empty()) continue;
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    AppendFormValue(out, v);
  }
  return out;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t n = (std::uint32_t(std::uint8_t(in[i])) << 16) |
                      (std::uint32_t(std::uint8_t(in[i + 1])) << 8) | std::uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The server's own words for a refused write: its JSON "error", else the start of the body.
std::string WriteErrorText(unsigned status, const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  std::string_view text = body;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return gofmt::Sprintf("received status code %d from server", status);
  return std::string(text.substr(0, 512));
}

}  // namespace

/// One TCP connection with the event loop that drives it; used by one request at a time.
struct Connection {
  asio::io_context ioc{1};
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  std::string key;
  Clock::time_point idle_since;

  // Runs the operations started on this connection until they have all completed; the
  // stream's expiry bounds every one of them.
  void Run() {
    ioc.restart();
    ioc.run();
  }

  // True when the server has not closed the connection (nothing to read on an idle one).
  bool LooksOpen() {
    pollfd p{stream.socket().native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

class HttpClientFactory::Pool {
 public:
  explicit Pool(const HttpOptions& options) : options_(options) {}

  /// The most recently used open connection to `key`, or null. Those found closed or too old
  /// on the way are closed.
  std::unique_ptr<Connection> Take(const std::string& key) {
    const auto now = Clock::now();
    for (auto it = idle_.end(); it != idle_.begin();) {
      --it;
      if ((*it)->key != key) continue;
      std::unique_ptr<Connection> c = std::move(*it);
      it = idle_.erase(it);
      if (now - c->idle_since <= options_.max_idle_time && c->LooksOpen()) return c;
    }
    return nullptr;
  }

  void Put(std::unique_ptr<Connection> c) {
    if (options_.max_idle_connections == 0) return;
    c->stream.expires_never();
    c->idle_since = Clock::now();
    if (idle_.size() >= options_.max_idle_connections) idle_.erase(idle_.begin());
    idle_.push_back(std::move(c));
  }

 private:
  const HttpOptions options_;
  std::vector<std::unique_ptr<Connection>> idle_;  // oldest first
};

// What a client needs of its address and credentials, worked out once: the store asks for a
// client for every write, always with the same settings.
struct HttpClientFactory::Target {
  ClientConfig config;
  http_detail::Endpoint ep;
  std::string authorization;  // the whole header value; empty without a user
};

namespace {

// Blocking reads and writes on a connected socket, each bounded by the one deadline of the
// request: what Beast's synchronous reader needs of a stream. The request is written and its
// answer read right here on the caller's thread; an event loop per request cost more than the
// exchange itself.
class DeadlineSocket {
 public:
  DeadlineSocket(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  // Head and body in one system call where the socket takes them.
  beast::error_code SendAll(std::string_view head, std::string_view body) {
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
    int first = 0;
    while (first < 2) {
      if (iov[first].iov_len == 0) {
        ++first;
        continue;
      }
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = static_cast<std::size_t>(2 - first);
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return SystemError(errno);
        if (beast::error_code ec = Wait(POLLOUT)) return ec;
        continue;
      }
      auto sent = static_cast<std::size_t>(n);
      while (first < 2 && sent >= iov[first].iov_len) {
        sent -= iov[first].iov_len;
        iov[first].iov_len = 0;
        ++first;
      }
      if (first < 2) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
        iov[first].iov_len -= sent;
      }
    }
    return {};
  }

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    ec = {};
    // Filling the first buffer is a read of some, which is all that is asked.
    asio::mutable_buffer into;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      into = *it;
      if (into.size() > 0) break;
    }
    if (into.size() == 0) return 0;
    for (;;) {
      const ssize_t n = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = SystemError(errno);
        return 0;
      }
      if ((ec = Wait(POLLIN))) return 0;
    }
  }

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  static beast::error_code SystemError(int err) {
    return beast::error_code(err, boost::system::system_category());
  }

  // Until the socket is ready for `events` or the deadline has passed.
  beast::error_code Wait(short events) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return beast::error::timeout;
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (r > 0) return {};  // ready, or an error the next call reports
      if (r < 0 && errno != EINTR) return SystemError(errno);
    }
  }

  int fd_;
  Clock::time_point deadline_;
};

struct Answer {
  unsigned status = 0;
  std::string body;
};

class HttpClient final : public InfluxClient {
 public:
  HttpClient(std::shared_ptr<const HttpClientFactory::Target> target, const HttpOptions& options,
             std::shared_ptr<HttpClientFactory::Pool> pool)
      : target_(std::move(target)), ep_(target_->ep), options_(options), pool_(std::move(pool)) {}

  base::Result<Response> Query(std::string_view statement, std::string_view database,
                               std::string_view precision) override {
    std::string body = Form({{"q", statement}, {"db", database}, {"epoch", precision}});
    auto answer = Post("/query", "application/x-www-form-urlencoded", std::move(body));
    if (!answer.ok()) return answer.error();
    const Answer& a = *answer;
    if (a.body.empty() && a.status != 200) {
      return base::Error::New(
          gofmt::Sprintf("%s: received status code %d from server", What("/query"), a.status));
    }
    auto parsed = ParseResponse(a.body);
    if (!parsed.ok()) {
      return base::Error::New(gofmt::Sprintf("%s: received status code %d, %s", What("/query"),
                                             a.status, parsed.error().text()));
    }
    if (a.status != 200 && ResponseError(*parsed).empty()) {
      return base::Error::New(
          gofmt::Sprintf("%s: received status code %d from server", What("/query"), a.status));
    }
    return parsed;
  }

  base::Error WriteLines(std::string_view database, std::string_view retention_policy,
                         std::string_view precision, std::string lines) override {
    std::string target =
        "/write?" + Form({{"db", database}, {"precision", precision}, {"rp", retention_policy}});
    auto answer = Post(target, "text/plain; charset=utf-8", std::move(lines));
    if (!answer.ok()) return answer.error();
    if (answer->status == 204 || answer->status == 200) return {};
    std::string text = WriteErrorText(answer->status, answer->body);
    // 4xx: these points will never be taken (a type conflict, a line it cannot parse, a
    // missing database or right); 5xx: the server is in trouble and may take them later.
    if (answer->status >= 400 && answer->status < 500) {
      return base::Error::Wrap(std::move(text), errRefused);
    }
    return base::Error::New(std::move(text));
  }

 private:
  // Outcome of one attempt on one connection.
  struct Attempt {
    beast::error_code ec;
    const char* stage = "";
    bool answered = false;  // some of the answer arrived
  };

  base::Result<Answer> Post(std::string_view target, std::string_view content_type,
                            std::string body) {
    // HTTP/1.1 keeps the connection without a header for it. The fields in this order, as
    // servers have always seen them from this client.
    std::string head;
    head.reserve(160 + ep_.path_prefix.size() + target.size() + ep_.host_header.size() +
                 target_->authorization.size());
    head += "POST ";
    head += ep_.path_prefix;
    head += target;
    head += " HTTP/1.1\r\nHost: ";
    head += ep_.host_header;
    head += "\r\nUser-Agent: amber-kite\r\nContent-Type: ";
    head += content_type;
    head += "\r\n";
    if (!target_->authorization.empty()) {
      head += "Authorization: ";
      head += target_->authorization;
      head += "\r\n";
    }
    head += "Content-Length: ";
    head += std::to_string(body.size());
    head += "\r\n\r\n";

    auto what = [&] { return What(target.substr(0, target.find('?'))); };
    while (true) {
      std::unique_ptr<Connection> conn = pool_->Take(ep_.pool_key);
      bool reused = conn != nullptr;
      if (!reused) {
        conn = std::make_unique<Connection>();
        conn->key = ep_.pool_key;
        if (beast::error_code ec = Connect(*conn)) {
          return base::Error::New(gofmt::Sprintf("%s: connect: %s", what(), Describe(ec)));
        }
      }
      Answer answer;
      bool keep = false;
      Attempt a = Exchange(*conn, head, body, answer, keep);
      if (!a.ec) {
        if (keep) pool_->Put(std::move(conn));
        return answer;
      }
      // A kept connection the server closed meanwhile: the request never got to it.
      if (reused && !a.answered && a.ec != beast::error::timeout) continue;
      return base::Error::New(gofmt::Sprintf("%s: %s: %s", what(), a.stage, Describe(a.ec)));
    }
  }

  // How errors name the request: method and URL without query or credentials.
  std::string What(std::string_view path) const {
    return "POST " + ep_.display + std::string(path);
  }

  beast::error_code Connect(Connection& c) {
    auto deadline = Clock::now() + options_.connect_timeout;
    beast::error_code ec;
    std::vector<tcp::endpoint> endpoints;
    asio::ip::address literal = asio::ip::make_address(ep_.host, ec);
    if (!ec) {
      endpoints.emplace_back(literal, static_cast<unsigned short>(std::stoul(ep_.port)));
    } else {
      // Name lookup runs on asio's helper thread; the timer cancels it.
      tcp::resolver resolver(c.ioc);
      asio::steady_timer timer(c.ioc);
      bool timed_out = false;
      resolver.async_resolve(ep_.host, ep_.port,
                             [&](beast::error_code e, tcp::resolver::results_type r) {
                               ec = e;
                               for (const auto& entry : r) endpoints.push_back(entry.endpoint());
                               timer.cancel();
                             });
      timer.expires_at(deadline);
      timer.async_wait([&](beast::error_code e) {
        if (!e) {
          timed_out = true;
          resolver.cancel();
        }
      });
      c.Run();
      if (timed_out) return beast::error::timeout;
      if (ec) return ec;
    }
    c.stream.expires_at(deadline);
    ec = {};
    c.stream.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
    c.Run();
    if (!ec) c.stream.socket().set_option(tcp::no_delay(true), ec);
    return ec;
  }

  Attempt Exchange(Connection& c, std::string_view head, std::string_view body, Answer& answer,
                   bool& keep) {
    Attempt a;
    DeadlineSocket socket(c.stream.socket().native_handle(),
                          Clock::now() + options_.request_timeout);
    a.stage = "send";
    a.ec = socket.SendAll(head, body);
    if (a.ec) return a;

    a.stage = "read answer";
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxAnswerBytes);
    http::read(socket, c.buffer, parser, a.ec);
    a.answered = parser.got_some();
    if (a.ec) return a;
    http::response<http::string_body> res = parser.release();
    answer.status = res.result_int();
    answer.body = std::move(res.body());
    keep = res.keep_alive() && c.buffer.size() == 0;
    return a;
  }

  std::string Describe(const beast::error_code& ec) const {
    if (ec == beast::error::timeout) return "timed out";
    return ec.message();
  }

  std::shared_ptr<const HttpClientFactory::Target> target_;
  const Endpoint& ep_;  // the target's
  HttpOptions options_;
  std::shared_ptr<HttpClientFactory::Pool> pool_;
};

}  // namespace

HttpClientFactory::HttpClientFactory(HttpOptions options)
    : options_(options), pool_(std::make_shared<Pool>(options)) {}

HttpClientFactory::~HttpClientFactory() = default;

base::Result<std::unique_ptr<InfluxClient>> HttpClientFactory::New(const ClientConfig& config) {
  std::shared_ptr<const Target> target;
  {
    std::lock_guard lock(targetMu_);
    if (target_ && target_->config.addr == config.addr &&
        target_->config.username == config.username &&
        target_->config.password == config.password) {
      target = target_;
    }
  }
  if (!target) {
    auto ep = ParseAddress(config.addr);
    if (!ep.ok()) return ep.error();
    auto made = std::make_shared<Target>(Target{config, std::move(*ep), {}});
    if (!config.username.empty()) {
      made->authorization = "Basic " + Base64(config.username + ":" + config.password);
    }
    target = made;
    std::lock_guard lock(targetMu_);
    target_ = target;
  }
  return std::unique_ptr<InfluxClient>(std::make_unique<HttpClient>(target, options_, pool_));
}

}  // namespace timeline::db
