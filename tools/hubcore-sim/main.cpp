// hubcore-sim: a stand-in for the hub core's WebSocket API at ws://127.0.0.1:PORT/ws.
//
// It serves a fixture hub from a JSON file (one object whose keys are the components: "house",
// "area", "room", "device", "thing", "shortcut", ...), answers "get" requests the way the hub
// core does, and pushes whatever frames it is fed — one per line on standard input, or from a
// script file first — to every connected client. Lines starting with "!" control it:
//
//   !close CODE [REASON]   close every connection with a close frame carrying CODE
//   !drop                  end every TCP connection without a close frame
//   !answer on|off|twice   answer "get" requests (default), ignore them, or answer each twice
//   !patch JSON            merge JSON (RFC 7386) into the fixture hub
//   !raw TEXT              send TEXT as it stands, even when it is not JSON
//   !sleep MS              pause the input for MS milliseconds
//   !wait N                pause the input until at least N clients are connected
//   !quit                  end
//
// Blank lines and lines starting with "#" are skipped. Standard output carries one line per
// event, for the programs that drive it: "listening 127.0.0.1:PORT" first, then
// "connected ID PEER", "recv ID FRAME" for every frame a client sends, "disconnected ID WHY",
// and "ctl LINE" once a control line has taken effect ("ctl-error LINE" when it was refused).
// Complaints go to standard error. SIGINT and SIGTERM end it with status 0.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

void Complain(std::string_view what) { std::cerr << "hubcore-sim: " << what << std::endl; }

// Standard output is the machine-readable channel; flushed per line so a reader sees it at once.
void Report(std::string_view line) { std::cout << line << std::endl; }

// One line per frame on standard output, whatever the frame's own line breaks.
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

enum class AnswerMode { kOn, kOff, kTwice };

class Server;

/// One client connection: the HTTP upgrade, a read loop and a queue of outgoing frames (a
/// websocket stream takes one write at a time). Lives on the single I/O thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server& server, int id)
      : ws_(std::move(socket)), server_(server), id_(id) {}

  void Start();
  void Send(std::string text) { Enqueue(Out{std::move(text), std::nullopt}); }
  void Close(websocket::close_reason reason) { Enqueue(Out{{}, std::move(reason)}); }
  void Drop();

 private:
  struct Out {
    std::string text;
    std::optional<websocket::close_reason> close;
  };

  void OnUpgradeRequest(beast::error_code ec);
  void Refuse(http::status status);
  void OnAccept(beast::error_code ec);
  void Read();
  void OnRead(beast::error_code ec);
  void Enqueue(Out out);
  void Pump();
  void End(std::string why);

  websocket::stream<beast::tcp_stream> ws_;
  Server& server_;
  const int id_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> upgrade_;
  std::deque<Out> queue_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

class Server {
 public:
  Server(asio::io_context& io, const tcp::endpoint& at, Json hub)
      : io_(io), acceptor_(io, at), hub_(std::move(hub)) {}

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int clients() const { return clients_.load(); }

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        Complain("accept: " + ec.message());
      } else {
        auto s = std::make_shared<Session>(std::move(socket), *this, ++last_id_);
        s->Start();
      }
      Accept();
    });
  }

  void Opened(int id, std::shared_ptr<Session> s, const std::string& peer) {
    sessions_[id] = std::move(s);
    clients_.store(static_cast<int>(sessions_.size()));
    Report("connected " + std::to_string(id) + " " + peer);
  }

  void Ended(int id, const std::string& why) {
    if (sessions_.erase(id) == 0) return;
    clients_.store(static_cast<int>(sessions_.size()));
    Report("disconnected " + std::to_string(id) + " " + why);
  }

  void OnFrame(int id, Session& from, const std::string& text) {
    Report("recv " + std::to_string(id) + " " + OneLine(text));
    Json frame;
    try {
      frame = Json::parse(text);
    } catch (const std::exception& e) {
      Complain("client " + std::to_string(id) + " sent a frame that is not JSON: " + e.what());
      return;
    }
    const Json* data = Find(Find(&frame, "msg"), "data");
    if (!data || Text(Find(Find(&frame, "msg"), "type")) != "request") return;
    const std::string cmd = Text(Find(data, "cmd"));
    if (cmd != "get") {
      Complain("client " + std::to_string(id) + " asked for cmd \"" + cmd + "\"; not answered");
      return;
    }
    if (answer_ == AnswerMode::kOff) return;
    const std::string reply = Answer(frame).dump() + "\n";
    from.Send(reply);
    if (answer_ == AnswerMode::kTwice) from.Send(reply);
  }

  /// One line of input, already known not to be a pause. A control line is acknowledged on
  /// standard output once it has taken effect ("ctl LINE"), or refused ("ctl-error LINE").
  void HandleLine(const std::string& line) {
    if (line[0] != '!') {
      if (!Json::accept(line)) {
        Complain("input line is not JSON, ignored: " + line);
        return;
      }
      Broadcast(line + "\n");
      return;
    }
    const std::string complaint = Control(line);
    if (complaint.empty()) {
      Acknowledge(line);
    } else {
      Complain(complaint);
      Report("ctl-error " + line);
    }
  }

  static void Acknowledge(const std::string& line) { Report("ctl " + line); }

 private:
  // Carries out one control line; what is wrong with it, or nothing.
  std::string Control(const std::string& line) {
    std::istringstream in(line.substr(1));
    std::string word;
    in >> word;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (word == "close") {
      std::istringstream args(rest);
      int code = 0;
      std::string reason;
      if (!(args >> code) || code < 0 || code > 65535) return "usage: !close CODE [REASON]";
      std::getline(args >> std::ws, reason);
      websocket::close_reason r(static_cast<std::uint16_t>(code));
      r.reason = reason;
      for (auto& [id, s] : Snapshot()) s->Close(r);
    } else if (word == "drop") {
      for (auto& [id, s] : Snapshot()) s->Drop();
    } else if (word == "answer") {
      if (rest == "on") {
        answer_ = AnswerMode::kOn;
      } else if (rest == "off") {
        answer_ = AnswerMode::kOff;
      } else if (rest == "twice") {
        answer_ = AnswerMode::kTwice;
      } else {
        return "usage: !answer on|off|twice";
      }
    } else if (word == "patch") {
      try {
        Json patch = Json::parse(rest);
        if (!patch.is_object()) return "!patch needs a JSON object";
        hub_.merge_patch(patch);
      } catch (const std::exception& e) {
        return "!patch needs a JSON object: " + std::string(e.what());
      }
    } else if (word == "raw") {
      Broadcast(rest);
    } else if (word == "quit") {
      io_.stop();
    } else {
      return "unknown control line: " + line;
    }
    return {};
  }

  static const Json* Find(const Json* j, const char* key) {
    if (!j || !j->is_object()) return nullptr;
    auto it = j->find(key);
    return it == j->end() ? nullptr : &*it;
  }
  static std::string Text(const Json* j) {
    return j && j->is_string() ? j->get<std::string>() : std::string();
  }

  // The hub core's answer to a "get": the asked-for components of the hub in "param" (all of
  // them when the request names none), the request's "requestId" as it came.
  Json Answer(const Json& request) const {
    const Json* msg = Find(&request, "msg");
    const Json* data = Find(msg, "data");
    Json param = Json::object();
    const Json* wanted = Find(Find(data, "param"), "components");
    if (!wanted || !wanted->is_array() || wanted->empty()) {
      param = hub_;
    } else {
      for (const Json& c : *wanted) {
        const std::string name = c.is_string() ? c.get<std::string>() : c.dump();
        if (hub_.contains(name)) {
          param[name] = hub_[name];
        } else {
          Complain("the fixture hub has no component \"" + name + "\"");
        }
      }
    }
    Json out_data = Json::object();
    out_data["errors"] = nullptr;
    out_data["cmd"] = "get";
    const Json* component = Find(data, "component");
    out_data["component"] = component ? *component : Json();
    out_data["param"] = std::move(param);
    if (const Json* rid = Find(data, "requestId")) out_data["requestId"] = *rid;
    out_data["success"] = true;
    Json out_msg = Json::object();
    out_msg["type"] = "response";
    out_msg["src"] = "tessel";
    out_msg["dst"] = Text(Find(msg, "src"));
    out_msg["data"] = std::move(out_data);
    Json out = Json::object();
    const std::string ver = Text(Find(&request, "ver"));
    out["ver"] = ver.empty() ? "quillMarten" : ver;
    out["msg"] = std::move(out_msg);
    return out;
  }

  // Sessions may end while a control line walks them.
  std::map<int, std::shared_ptr<Session>> Snapshot() const { return sessions_; }

  void Broadcast(const std::string& text) {
    for (auto& [id, s] : Snapshot()) s->Send(text);
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  Json hub_;
  std::map<int, std::shared_ptr<Session>> sessions_;
  std::atomic<int> clients_{0};
  int last_id_ = 0;
  AnswerMode answer_ = AnswerMode::kOn;
};

void Session::Start() {
  beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
  http::async_read(ws_.next_layer(), buffer_, upgrade_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     self->OnUpgradeRequest(ec);
                   });
}

void Session::OnUpgradeRequest(beast::error_code ec) {
  if (ec) return;  // a client that never finished its upgrade is of no interest
  std::string_view target = upgrade_.target();
  target = target.substr(0, target.find('?'));
  if (!websocket::is_upgrade(upgrade_)) return Refuse(http::status::bad_request);
  if (target != "/ws") return Refuse(http::status::not_found);
  beast::get_lowest_layer(ws_).expires_never();
  // No idle limit: the service may stay silent for hours between requests.
  websocket::stream_base::timeout t{std::chrono::seconds(30), websocket::stream_base::none(),
                                    false};
  ws_.set_option(t);
  ws_.async_accept(upgrade_,
                   [self = shared_from_this()](beast::error_code e) { self->OnAccept(e); });
}

void Session::Refuse(http::status status) {
  auto res = std::make_shared<http::response<http::string_body>>(status, upgrade_.version());
  res->set(http::field::content_type, "text/plain");
  res->body() = "the hub core API is at /ws\n";
  res->prepare_payload();
  res->keep_alive(false);
  http::async_write(ws_.next_layer(), *res,
                    [self = shared_from_this(), res](beast::error_code, std::size_t) {
                      beast::error_code ignored;
                      self->ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
                    });
}

void Session::OnAccept(beast::error_code ec) {
  if (ec) {
    Complain("websocket handshake: " + ec.message());
    return;
  }
  open_ = true;
  beast::error_code ignored;
  auto peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(ignored);
  server_.Opened(id_, shared_from_this(),
                 peer.address().to_string() + ":" + std::to_string(peer.port()));
  Read();
  Pump();
}

void Session::Read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->OnRead(ec);
  });
}

void Session::OnRead(beast::error_code ec) {
  if (ec) {
    if (ec == websocket::error::closed) {
      End("close " + std::to_string(ws_.reason().code));
    } else {
      End(ec.message());
    }
    return;
  }
  std::string text = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  server_.OnFrame(id_, *this, text);
  Read();
}

void Session::Enqueue(Out out) {
  if (ended_ || closing_) return;
  queue_.push_back(std::move(out));
  Pump();
}

void Session::Pump() {
  if (!open_ || writing_ || queue_.empty() || ended_) return;
  Out out = std::move(queue_.front());
  queue_.pop_front();
  writing_ = true;
  if (out.close) {
    closing_ = true;
    queue_.clear();
    ws_.async_close(*out.close, [self = shared_from_this()](beast::error_code ec) {
      self->writing_ = false;
      if (ec && ec != asio::error::operation_aborted) self->End(ec.message());
    });
    return;
  }
  ws_.text(true);
  auto text = std::make_shared<std::string>(std::move(out.text));
  ws_.async_write(asio::buffer(*text),
                  [self = shared_from_this(), text](beast::error_code ec, std::size_t) {
                    self->writing_ = false;
                    if (ec) {
                      // The read side reports the end of the connection; just stop writing.
                      self->queue_.clear();
                      return;
                    }
                    self->Pump();
                  });
}

void Session::Drop() {
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
  End("dropped");
}

void Session::End(std::string why) {
  if (ended_) return;
  ended_ = true;
  queue_.clear();
  server_.Ended(id_, why);
}

/// Reads the script, then standard input, on a thread of its own; pauses happen here, every
/// other line is handed to the I/O thread in order.
class Input {
 public:
  Input(asio::io_context& io, Server& server) : io_(io), server_(server) {
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
  }
  ~Input() {
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  void Run(const std::string& script, bool exit_on_eof) {
    if (!script.empty()) {
      std::ifstream in(script);
      if (!in) Complain("cannot read script " + script);
      std::string line;
      while (std::getline(in, line)) {
        if (!Handle(line)) return;
      }
    }
    std::string pending;
    char buf[65536];
    for (;;) {
      pollfd fds[2] = {{0, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        Complain("poll on standard input failed");
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!pending.empty() && !Handle(pending)) return;
        if (exit_on_eof) asio::post(io_, [this] { io_.stop(); });
        return;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!Handle(line)) return;
      }
    }
  }

  void Wake() { (void)!::write(wake_[1], "x", 1); }

 private:
  // False when the simulator is ending.
  bool Handle(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') return true;
    const bool sleep = line.rfind("!sleep ", 0) == 0;
    const bool wait = line.rfind("!wait ", 0) == 0;
    if (sleep || wait) {
      if (sleep && !Pause(std::atoi(line.c_str() + 7))) return false;
      while (wait && server_.clients() < std::atoi(line.c_str() + 6)) {
        if (!Pause(10)) return false;
      }
      asio::post(io_, [line] { Server::Acknowledge(line); });
      return true;
    }
    asio::post(io_, [this, line] { server_.HandleLine(line); });
    return true;
  }

  bool Pause(int ms) {
    pollfd fd = {wake_[0], POLLIN, 0};
    return ::poll(&fd, 1, ms < 0 ? 0 : ms) == 0;
  }

  asio::io_context& io_;
  Server& server_;
  int wake_[2] = {-1, -1};
};

struct Options {
  int port = 0;
  std::string hub = HUBCORE_SIM_DEFAULT_HUB;
  std::string script;
  bool exit_on_eof = false;
};

constexpr const char* kUsage =
    "usage: hubcore-sim [--port PORT] [--hub FILE] [--script FILE] [--exit-on-eof]\n"
    "  --port PORT     port on 127.0.0.1 (0, the default, picks a free one)\n"
    "  --hub FILE      the fixture hub to serve (default: the committed fixture_hub.json)\n"
    "  --script FILE   input lines to play before standard input\n"
    "  --exit-on-eof   end when standard input ends (for test fixtures)\n";

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--port") {
      auto v = value();
      char* end = nullptr;
      const long p = v ? std::strtol(v->c_str(), &end, 10) : -1;
      if (!v || *end != '\0' || p < 0 || p > 65535) return std::nullopt;
      o.port = static_cast<int>(p);
    } else if (a == "--hub" || a == "--script") {
      auto v = value();
      if (!v) return std::nullopt;
      (a == "--hub" ? o.hub : o.script) = *v;
    } else if (a == "--exit-on-eof") {
      o.exit_on_eof = true;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = ParseArgs(argc, argv);
  if (!opts) {
    std::cerr << kUsage;
    return 2;
  }
  // A reader that went away must not take the simulator with it.
  ::signal(SIGPIPE, SIG_IGN);

  Json hub;
  try {
    std::ifstream in(opts->hub);
    if (!in) throw std::runtime_error("cannot open it");
    hub = Json::parse(in);
    if (!hub.is_object()) throw std::runtime_error("not a JSON object");
  } catch (const std::exception& e) {
    Complain("fixture hub " + opts->hub + ": " + e.what());
    return 2;
  }

  asio::io_context io;
  std::optional<Server> server;
  try {
    server.emplace(
        io,
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(opts->port)),
        std::move(hub));
  } catch (const std::exception& e) {
    Complain("cannot listen on 127.0.0.1:" + std::to_string(opts->port) + ": " + e.what());
    return 1;
  }
  Report("listening 127.0.0.1:" + std::to_string(server->port()));

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](beast::error_code, int) { io.stop(); });
  server->Accept();

  Input input(io, *server);
  std::thread reader([&] { input.Run(opts->script, opts->exit_on_eof); });
  io.run();
  input.Wake();
  reader.join();
  return 0;
}
