// The hub-core simulator as its users see it: a WebSocket client on one side, the fixture's
// input lines and event lines on the other.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "support/hubcore_sim_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

/// A blocking WebSocket client with a bounded read, enough to talk to the simulator.
class WsClient {
 public:
  // Connecting and the opening handshake both run here and throw beast::system_error on failure,
  // so a constructed client has an open WebSocket. Tests that expect a refusal wrap the
  // construction itself.
  explicit WsClient(int port, const std::string& target = "/ws") : ws_(io_) {
    beast::get_lowest_layer(ws_).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
  }

  void Write(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }

  /// The next frame, or nothing with `error` set when the read failed or took over 10 s.
  std::optional<std::string> Read(beast::error_code* error = nullptr) {
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    // The code is stored on success too, so a value left over from an earlier call is cleared.
    if (error) *error = ec;
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }

  std::optional<json> ReadJson() {
    auto text = Read();
    // A failed read gives nothing, while a frame that is not valid JSON makes json::parse throw
    // and so fails the test.
    if (!text) return std::nullopt;
    return json::parse(*text);
  }

  // Filled in by the stream when a close frame arrives, so it means something after Read has
  // failed with error::closed.
  websocket::close_reason reason() const { return ws_.reason(); }

  /// Ends the TCP connection without a close handshake.
  void Vanish() {
    // The error is dropped on purpose: the socket is closed beneath the WebSocket layer, so the
    // peer sees the TCP connection end and gets no close frame.
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  // Declared before ws_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
};

// Expected values come from the hub file itself, so the tests follow a change of the data without
// being edited. A missing file surfaces as a parse exception.
json FixtureHub() {
  std::ifstream in(testsupport::HubcoreSim::DefaultHubFile());
  return json::parse(in);
}

// Builds a "get" request as one newline-terminated line. requestId is passed through as given, so
// that a test can match the answer to its request.
std::string GetFrame(const json& requestId, const json& components) {
  json frame = {{"ver", "quillMarten"},
                {"msg",
                 {{"type", "request"},
                  {"src", "amber-kite"},
                  {"dst", "tessel"},
                  {"data",
                   {{"errors", nullptr},
                    {"cmd", "get"},
                    {"component", nullptr},
                    {"param", {{"house", json::object()}, {"prev", ""}, {"current", ""}}},
                    {"requestId", requestId},
                    {"success", false}}}}}};
  // An empty list leaves the key out altogether, which is how a test asks for the whole hub. A
  // call with {"room", "device"} passes a JSON array of two strings.
  if (!components.empty()) frame["msg"]["data"]["param"]["components"] = components;
  return frame.dump() + "\n";
}

TEST(HubcoreSimTest, AnswersGetWithTheRequestedComponentsAndTheRequestId) {
  testsupport::HubcoreSim sim;
  const json hub = FixtureHub();
  WsClient c(sim.port());

  c.Write(GetFrame("42", {"room", "device"}));
  auto r = c.ReadJson();
  ASSERT_TRUE(r);
  const json& msg = (*r)["msg"];
  EXPECT_EQ(msg["type"], "response");
  EXPECT_EQ(msg["dst"], "amber-kite");
  EXPECT_EQ(msg["data"]["requestId"], "42");
  EXPECT_EQ(msg["data"]["success"], true);
  // Pairs that begin with a string build a JSON object, so this demands exactly the two requested
  // components, with nothing added.
  EXPECT_EQ(msg["data"]["param"], json({{"room", hub["room"]}, {"device", hub["device"]}}));

  // No component list asks for the whole hub; the simulator also logs what the client sent.
  c.Write(GetFrame("7", json::array()));
  r = c.ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["msg"]["data"]["requestId"], "7");
  EXPECT_EQ((*r)["msg"]["data"]["param"], hub);
  ASSERT_TRUE(sim.WaitForReceived(2));
  EXPECT_EQ(json::parse(sim.Received()[0])["msg"]["data"]["requestId"], "42");
}

// Checks the data file alone, without a simulator: the cases below must stay in it when somebody
// edits it.
TEST(HubcoreSimTest, FixtureHubHasTheCasesTheServiceNeeds) {
  const json hub = FixtureHub();
  std::set<std::string> area_types;
  for (const auto& a : hub["area"]) area_types.insert(a["type"].get<std::string>());
  EXPECT_EQ(area_types, (std::set<std::string>{"residential", "common"}));
  bool unnamed_room = false, outdoor_room = false;
  for (const auto& r : hub["room"]) {
    // The flags gather over the whole list, so one matching room is enough, and the two cases may
    // come from different rooms.
    unnamed_room |= r["client"]["name"] == "";
    outdoor_room |= r["outside"] == true;
  }
  EXPECT_TRUE(unnamed_room);
  EXPECT_TRUE(outdoor_room);
  bool legacy = false;
  std::set<std::string> services;
  for (const auto& d : hub["device"]) {
    legacy |= d["kora"]["address"] == "";
    // Each service of each device is checked. rfind with start position 0 can match only at the
    // beginning, so the comparison with 0 is a prefix test: adapter "zw" needs an address that
    // starts with "/rt:dev/rn:zw".
    for (const auto& [name, s] : d["services"].items()) {
      services.insert(name);
      // The service topic is the device topic from its "/rt:dev/" part on.
      EXPECT_EQ(s["addr"].get<std::string>().rfind(
                    "/rt:dev/rn:" + d["kora"]["adapter"].get<std::string>(), 0),
                0u)
          << s["addr"];
    }
  }
  EXPECT_TRUE(legacy);
  for (const char* s : {"alarm_fire", "door_lock", "sensor_temp"})
    EXPECT_TRUE(services.count(s)) << s;
  EXPECT_FALSE(hub["house"]["mode"].get<std::string>().empty());
  EXPECT_FALSE(hub["shortcut"].empty());
  EXPECT_FALSE(hub["thing"].empty());
}

TEST(HubcoreSimTest, InputFramesReachEveryClientAndBadLinesAreSkipped) {
  testsupport::HubcoreSim sim;
  WsClient a(sim.port());
  WsClient b(sim.port());
  // Both clients must be known to the simulator before anything is sent, or a frame could go out
  // while one of them is still missing.
  ASSERT_TRUE(sim.WaitForConnections(2));

  const std::string notify =
      R"({"ver":"quillMarten","msg":{"type":"notify","src":"tessel","dst":"","data":{"cmd":"set","component":"house","param":{"mode":"away","time":"2024-05-01T10:00:00Z"},"success":true}}})";
  // The three bad lines go in ahead of the good one. Since each client's first frame is then the
  // notification, the bad lines have sent nothing and have not ended the simulator.
  sim.Send("{not json");
  EXPECT_FALSE(sim.Control("!nonsense"));
  EXPECT_FALSE(sim.Control("!answer sometimes"));
  sim.Send(notify);
  for (WsClient* c : {&a, &b}) {
    auto got = c->Read();
    ASSERT_TRUE(got);
    // A JSON input line reaches the client with its newline, whereas the !raw text further down
    // arrives without one.
    EXPECT_EQ(*got, notify + "\n");
  }
  EXPECT_NE(sim.Stderr().find("not JSON"), std::string::npos);
  EXPECT_NE(sim.Stderr().find("unknown control line: !nonsense"), std::string::npos);

  // !raw passes text that is not JSON; !answer off leaves a "get" unanswered, so the next
  // frame the client sees is the one fed after it.
  ASSERT_TRUE(sim.Control("!answer off"));
  a.Write(GetFrame("1", {"house"}));
  // The request must have been taken in while answers are off. Without this wait the later
  // "!answer twice" could still apply to it.
  ASSERT_TRUE(sim.WaitForReceived(1));
  sim.Send("!raw [1,2");
  auto got = a.Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "[1,2");

  // !answer twice sends the same response twice; !patch changes what is served.
  ASSERT_TRUE(sim.Control("!answer twice"));
  ASSERT_TRUE(sim.Control(R"(!patch {"house":{"mode":"vacation"}})"));
  a.Write(GetFrame("2", {"house"}));
  // Both copies carry the same request id, and the patched mode shows that the patch took effect
  // before the request was served.
  for (int i = 0; i < 2; ++i) {
    auto r = a.ReadJson();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["msg"]["data"]["requestId"], "2");
    EXPECT_EQ((*r)["msg"]["data"]["param"]["house"]["mode"], "vacation");
  }
}

TEST(HubcoreSimTest, CloseAndDropEndConnectionsTheirWay) {
  testsupport::HubcoreSim sim;
  {
    WsClient c(sim.port());
    ASSERT_TRUE(sim.WaitForConnections(1));
    ASSERT_TRUE(sim.Control("!close 1001 going away"));
    beast::error_code ec;
    EXPECT_FALSE(c.Read(&ec));
    // Beast reports error::closed when the connection ended through a close handshake. The code
    // and the reason text checked next come from the simulator's close frame.
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(c.reason().code, 1001);
    EXPECT_EQ(c.reason().reason, "going away");
  }
  {
    WsClient c(sim.port());
    // The count is cumulative: the first client has already gone, yet this one is the second
    // connection.
    ASSERT_TRUE(sim.WaitForConnections(2));
    ASSERT_TRUE(sim.Control("!drop"));
    beast::error_code ec;
    EXPECT_FALSE(c.Read(&ec));
    // Which error comes depends on how the TCP connection ended, so the test asks for some error
    // and then rules out the orderly close.
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, websocket::error::closed);  // no close frame came
  }
  // Still serving afterwards.
  WsClient c(sim.port());
  c.Write(GetFrame("3", {"shortcut"}));
  auto r = c.ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["msg"]["data"]["requestId"], "3");
}

TEST(HubcoreSimTest, SurvivesVanishingClientsAndRestartsOnTheSamePort) {
  testsupport::HubcoreSim sim;
  {
    WsClient gone(sim.port());
    ASSERT_TRUE(sim.WaitForConnections(1));
    gone.Vanish();
  }
  // Waits until the simulator has noticed the loss, so that the next two inputs really find no
  // client.
  ASSERT_TRUE(sim.WaitForCount("disconnected 1", 1));
  // Frames for nobody, and a close for nobody, are harmless.
  sim.Send(R"({"ver":"quillMarten","msg":{"type":"notify"}})");
  EXPECT_TRUE(sim.Control("!close 1000"));

  const int port = sim.port();
  sim.Restart();
  // Clients reconnect to the address they already know, so a restart must not move the simulator
  // to another port.
  EXPECT_EQ(sim.port(), port);
  WsClient c(sim.port());
  c.Write(GetFrame("9", {"area"}));
  auto r = c.ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["msg"]["data"]["param"]["area"], FixtureHub()["area"]);

  EXPECT_EQ(sim.Stop(), 0);  // SIGTERM ends it cleanly
}

TEST(HubcoreSimTest, OnlyTheWsPathUpgrades) {
  testsupport::HubcoreSim sim;
  // The handshake throws when the server answers with something other than an upgrade, so the
  // exception leaves the constructor.
  EXPECT_THROW(WsClient(sim.port(), "/other"), beast::system_error);
}

TEST(HubcoreSimTest, ScriptPlaysWhenAClientIsThere) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("ak-sim-script-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string script = (dir / "frames.txt").string();
  {
    // The inner scope closes the stream, so the script is completely written before the simulator
    // opens it.
    std::ofstream out(script);
    out << "# waits for the first client\n!wait 1\n\n{\"n\":1}\n!sleep 1\n{\"n\":2}\n";
  }
  testsupport::HubcoreSim::Options opts;
  opts.script_file = script;
  testsupport::HubcoreSim sim(opts);
  WsClient c(sim.port());
  // The first frame read is already the first JSON line: the comment, the !wait line and the blank
  // line are not sent to the client. A failed read gives an empty optional, which also fails the
  // comparison.
  EXPECT_EQ(c.Read(), "{\"n\":1}\n");
  EXPECT_EQ(c.Read(), "{\"n\":2}\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
