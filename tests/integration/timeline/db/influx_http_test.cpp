// The HTTP client on the wire: what it sends, how it treats answers no healthy server gives,
// time-outs and connection reuse. A scripted loopback peer stands in where a real influxd cannot
// misbehave on demand; the rest runs against the real server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/influxd_fixture.hpp"
#include "timeline/db/influx_http.hpp"

namespace timeline::db {
namespace {

using namespace std::chrono_literals;

// Plays a script per accepted connection: for each request read, the next answer is sent as
// raw bytes; an empty answer closes the connection instead. Records every request.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::vector<std::string>> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string addr() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  void Serve() {
    for (const auto& answers : script_) {
      int fd = Accept();
      if (fd < 0) return;
      ++connections_;
      for (const std::string& answer : answers) {
        std::string req = ReadRequest(fd);
        if (req.empty()) break;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        if (answer.empty()) break;
        (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }

  // Bounded by the stop flag, so a test that ends early does not leave the thread waiting.
  int Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) return ::accept(listener_, nullptr, nullptr);
    }
    return -1;
  }

  static std::string ReadRequest(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[4096];
    while (true) {
      auto end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        auto cl = data.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(data.substr(cl + 16));
        if (data.size() >= end + 4 + length) return data;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return {};
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::vector<std::vector<std::string>> script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string Reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kOkAnswer = Reply(200, R"({"results":[{"statement_id":0}]})");
const std::string kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";

std::unique_ptr<InfluxClient> NewClient(HttpClientFactory& f, const std::string& addr,
                                        std::string user = "", std::string pass = "") {
  auto c = f.New({addr, std::move(user), std::move(pass)});
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.ok() ? std::move(*c) : nullptr;
}

TEST(InfluxHttp, CredentialsTravelOnlyInTheAuthorizationHeader) {
  ScriptedPeer peer({{kOkAnswer, kNoContent}, {kOkAnswer}});
  HttpClientFactory factory;
  auto client = NewClient(factory, peer.addr() + "/prefix/", "us er", "pa ss:wörd");
  ASSERT_TRUE(client->Query("SELECT 'it''s' FROM \"alarm\"", "time line", "ms").ok());
  ASSERT_FALSE(client->WriteLines("time line", "", "ns", "alarm,k=v value=\"x\" 0\n"));
  auto anonymous = NewClient(factory, peer.addr());
  anonymous->Query("SHOW DATABASES", "", "");

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // base64("us er:pa ss:wörd")
  const std::string auth = "Authorization: Basic dXMgZXI6cGEgc3M6d8O2cmQ=\r\n";
  EXPECT_EQ(reqs[0].rfind("POST /prefix/query HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_NE(reqs[0].find(auth), std::string::npos) << reqs[0];
  EXPECT_TRUE(reqs[0].ends_with(
      "\r\n\r\nq=SELECT%20%27it%27%27s%27%20FROM%20%22alarm%22&db=time%20line&epoch=ms"))
      << reqs[0];
  EXPECT_EQ(reqs[1].rfind("POST /prefix/write?db=time%20line&precision=ns HTTP/1.1\r\n", 0), 0u)
      << reqs[1];
  EXPECT_NE(reqs[1].find(auth), std::string::npos) << reqs[1];
  EXPECT_TRUE(reqs[1].ends_with("\r\n\r\nalarm,k=v value=\"x\" 0\n")) << reqs[1];
  for (const std::string& r : reqs) {
    EXPECT_EQ(r.find("pa ss"), std::string::npos);
    EXPECT_EQ(r.find("pa%20ss"), std::string::npos);
  }
  EXPECT_EQ(reqs[2].find("Authorization"), std::string::npos) << reqs[2];
}

// The whole request as the server reads it: header lines in their order, the length of the
// body, and the body as it was given.
TEST(InfluxHttp, AWriteGoesOutAsOneExactRequest) {
  ScriptedPeer peer({{kNoContent, kNoContent}});
  HttpClientFactory factory;
  const std::string host = peer.addr().substr(std::string("http://").size());
  const std::string line = "alarm,k=v value=\"x\" 0\n";
  ASSERT_FALSE(NewClient(factory, peer.addr(), "u", "p")->WriteLines("timeline", "", "ns", line));
  ASSERT_FALSE(NewClient(factory, peer.addr())->WriteLines("timeline", "", "ns", line));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string start =
      "POST /write?db=timeline&precision=ns HTTP/1.1\r\nHost: " + host +
      "\r\nUser-Agent: amber-kite\r\nContent-Type: text/plain; charset=utf-8\r\n";
  const std::string end = "Content-Length: 22\r\n\r\nalarm,k=v value=\"x\" 0\n";
  EXPECT_EQ(reqs[0], start + "Authorization: Basic dTpw\r\n" + end);
  EXPECT_EQ(reqs[1], start + end);
}

TEST(InfluxHttp, AnswersNoHealthyServerGives) {
  struct Case {
    const char* name;
    std::string answer;  // empty: the connection closes without an answer
    bool query_fails;
    std::string text;  // the request's error, or the answer's error text
  };
  const Case cases[] = {
      {"not JSON", Reply(502, "<html>bad gateway</html>"), true,
       "received status code 502, unable to decode json: "},
      {"error status without a body", Reply(500, ""), true, "received status code 500 from server"},
      {"error status with an empty answer", Reply(503, "{}"), true,
       "received status code 503 from server"},
      {"error inside the answer is not a failed request",
       Reply(401, R"({"error":"authorization failed"})"), false, "authorization failed"},
      {"closed without an answer", "", true, "read answer: "},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({{c.answer}});
    HttpClientFactory factory;
    auto client = NewClient(factory, peer.addr());
    auto r = client->Query("SHOW DATABASES", "", "");
    ASSERT_EQ(!r.ok(), c.query_fails) << c.name;
    if (c.query_fails) {
      EXPECT_NE(r.error().text().find(c.text), std::string::npos)
          << c.name << ": " << r.error().text();
      EXPECT_EQ(r.error().text().rfind("POST " + peer.addr() + "/query: ", 0), 0u)
          << r.error().text();
    } else {
      EXPECT_EQ(r->error, c.text) << c.name;
    }
  }
}

TEST(InfluxHttp, RefusedWritesCarryTheServersText) {
  // A 4xx refuses the points themselves: sending them again cannot mend it.
  struct Case {
    std::string answer, want;
    bool refused;
  };
  const Case cases[] = {
      {Reply(400, "{\"error\":\"partial write: field type conflict\"}\n"),
       "partial write: field type conflict", true},
      {Reply(404, "not here\n"), "not here", true},
      {Reply(500, ""), "received status code 500 from server", false},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({{c.answer}});
    HttpClientFactory factory;
    base::Error err =
        NewClient(factory, peer.addr())->WriteLines("timeline", "", "ns", "alarm value=\"x\" 0\n");
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(err.Is(errRefused), c.refused) << c.want;
  }
}

TEST(InfluxHttp, ASilentServerTimesOut) {
  // Connections complete in the kernel's backlog but nobody ever reads or answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  HttpOptions options;
  options.request_timeout = 200ms;
  HttpClientFactory factory(options);
  auto r = NewClient(factory, addr)->Query("SHOW DATABASES", "", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "POST " + addr + "/query: read answer: timed out");
  ::close(fd);
}

TEST(InfluxHttp, AddressesThatCannotBeUsed) {
  HttpClientFactory factory;
  for (const char* addr : {"https://127.0.0.1:8086", "localhost:8086", "127.0.0.1:8086", "http://",
                           "http://127.0.0.1:99999", "not a url"}) {
    EXPECT_FALSE(factory.New({addr, "", ""}).ok()) << addr;
  }
  for (const char* addr : {"http://127.0.0.1:8086", "http://localhost", "http://[::1]:8086/p",
                           "HTTP://user:pw@127.0.0.1:8086/"}) {
    EXPECT_TRUE(factory.New({addr, "", ""}).ok()) << addr;
  }
}

TEST(InfluxHttp, KeepAliveConnectionsAreReusedAndReplacedWhenClosed) {
  // One connection serves two requests; the third request finds it closed by the server
  // without an answer and goes once more on a new connection.
  ScriptedPeer peer({{kOkAnswer, kOkAnswer, ""}, {kOkAnswer}});
  HttpClientFactory factory;
  for (int i = 0; i < 3; ++i) {
    auto r = NewClient(factory, peer.addr())->Query("SHOW DATABASES", "", "");
    EXPECT_TRUE(r.ok()) << i << ": " << r.error().text();
  }
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(peer.requests().size(), 4u);
}

TEST(InfluxHttp, AFreshConnectionIsNotRetried) {
  ScriptedPeer peer({{""}, {kOkAnswer}});
  HttpClientFactory factory;
  EXPECT_FALSE(NewClient(factory, peer.addr())->Query("SHOW DATABASES", "", "").ok());
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(InfluxHttp, WithoutReuseEveryRequestHasItsOwnConnection) {
  ScriptedPeer peer({{kOkAnswer, kOkAnswer}, {kOkAnswer}});
  HttpOptions options;
  options.max_idle_connections = 0;
  HttpClientFactory factory(options);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(NewClient(factory, peer.addr())->Query("SHOW DATABASES", "", "").ok());
  }
  EXPECT_EQ(peer.connections(), 2);
}

TEST(InfluxHttp, PooledConnectionsSurviveAServerRestart) {
  influx_test::Influxd server;
  ASSERT_TRUE(server.Start());
  HttpClientFactory factory;
  ASSERT_TRUE(NewClient(factory, server.addr())->Query("CREATE DATABASE d", "", "").ok());
  server.Stop();
  ASSERT_TRUE(server.Start());
  auto r = NewClient(factory, server.addr())->Query("SHOW DATABASES", "", "");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->results.at(0).series.at(0).values.size(), 1u);
}

}  // namespace
}  // namespace timeline::db
