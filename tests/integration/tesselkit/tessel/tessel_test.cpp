// The hub core client against the real hub-core simulator.

#include "tesselkit/tessel/tessel.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/hubcore_sim_fixture.hpp"
#include "support/loop_thread.hpp"
#include "support/ws_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using tesselkit::model::TesselMsg;
using tesselkit::tessel::ClientStatus;
using tesselkit::tessel::Options;
using tesselkit::tessel::TesselClient;
using testsupport::LogLine;
using ws_test::Next;
using Json = nlohmann::json;

// Both arguments are spliced in as raw text with no escaping, so `data` must already be valid
// JSON. Frame("notify", "{}") ends in `"data":{}}}`. The src is "app", not the client's own
// "amber-kite", so these frames read as coming from another participant.
std::string Frame(const std::string& type, const std::string& data) {
  return R"({"ver":"quillMarten","msg":{"type":")" + type +
         R"(","src":"app","dst":"tessel","data":)" + data + "}}";
}

// A notification that nobody reloads for and whose parameters decode to nothing: a marker
// that shows that everything fed before it has been read.
std::string Marker(const std::string& name) {
  // `name` becomes the "cmd" unescaped, so it must hold no quotes or backslashes. Tests give each
  // marker its own name so that one cannot be taken for another.
  return Frame("notify", R"({"cmd":")" + name + R"(","component":"thing","param":{}})");
}

// Takes messages until the marker `name` arrives; the messages before it.
std::vector<TesselMsg> UntilMarker(base::Chan<TesselMsg>& sub, const std::string& name) {
  std::vector<TesselMsg> before;
  while (auto m = Next(sub)) {
    // The marker itself is consumed and not returned. Messages behind it stay in the channel for
    // the next call.
    if (m->Msg.Data.Component == "thing" && m->Msg.Data.Cmd == name) return before;
    before.push_back(std::move(*m));
  }
  // A non-void function cannot use ASSERT, so the failure is recorded and the caller goes on with
  // whatever was collected.
  ADD_FAILURE() << "marker " << name << " never arrived";
  return before;
}

// Takes only what is queued at this moment and never waits. Use it after something else has shown
// that the statuses are in, or to discard old ones before a step; use Next to wait for one.
std::vector<ClientStatus> Drain(base::Chan<ClientStatus>& q) {
  std::vector<ClientStatus> out;
  while (auto s = q.try_recv()) out.push_back(*s);
  return out;
}

using Reply = base::Result<TesselMsg>;

// A client on the test's event loop, with what it hands out collected in queues.
struct Watched {
  // Not owned: the fixture's clients_ holds the object, so the pointer is good until TearDown
  // clears that list.
  TesselClient* client = nullptr;
  // Shared with the handlers that Make registers, so the queue lives as long as either side needs
  // it. Those handlers use try_send and ignore its result, so a test should stay well below the
  // 100 places.
  std::shared_ptr<base::Chan<ClientStatus>> statuses =
      std::make_shared<base::Chan<ClientStatus>>(100);
  std::shared_ptr<base::Chan<TesselMsg>> messages = std::make_shared<base::Chan<TesselMsg>>(100);
  // Lets `c->Start()` reach the client while `c.statuses` and `c.messages` reach the queues.
  TesselClient* operator->() const { return client; }
};

class TesselClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The clients belong to the loop: they go once it has stopped.
    loop_.Stop();
    clients_.clear();
  }

  // Pauses are shortened; requests keep their real time-out.
  Watched Make(Options o = {}, std::string endpoint = "") {
    // Only clients on the system clock get the short pauses. A test that brings its own clock
    // keeps the default pauses, because it steps through them by hand and may check their length.
    if (o.clock == &base::SystemClock()) {
      o.retry_pause = 20ms;
      o.reconnect_pause = 30ms;
    }
    if (endpoint.empty()) endpoint = sim_.endpoint();
    clients_.push_back(std::make_unique<TesselClient>(loop_.io, endpoint, o));
    Watched w;
    w.client = clients_.back().get();
    // The handlers are added on the loop and before any Start, so not even the first status or
    // message can be missed.
    loop_.Call([w] {
      w.client->OnStatus([q = w.statuses](ClientStatus s) { q->try_send(s); });
      w.client->AddMessageHandler([q = w.messages](const TesselMsg& m) { q->try_send(m); });
    });
    return w;
  }
  // A started client with the full hub loaded into its cache.
  Watched Loaded() {
    // The reply is put into the cache by the explicit Apply, with the same component list that was
    // requested. A failed load is only recorded, since a function returning a value cannot use
    // ASSERT; the test then runs with the cache not loaded.
    Watched c = Make();
    Connect(c);
    auto full = Get(c, {"house", "area", "room", "device", "shortcut"});
    EXPECT_TRUE(full.ok()) << full.error().text();
    if (full.ok()) {
      loop_.Call([&] { c->Apply({*full, {"house", "area", "room", "device", "shortcut"}}); });
    }
    return c;
  }
  // Starts the client on the loop; its result once connected or stopped.
  std::future<base::Error> StartOnLoop(const Watched& c) {
    // The promise is shared because the callback runs after this function has returned. A second
    // set_value would throw, so the client must call back no more than once per Start.
    auto done = std::make_shared<std::promise<base::Error>>();
    loop_.Call([&] { c->Start([done](base::Error err) { done->set_value(err); }); });
    return done->get_future();
  }
  // Starts the client and waits until the simulator counts its connection, so frames fed from
  // now on reach it.
  void Connect(const Watched& c, int connections = 1) {
    // An ASSERT here leaves only this helper, not the calling test. `connections` is the running
    // total since the simulator began counting, not the number open now: a first reconnect is
    // waited for as 2.
    auto started = StartOnLoop(c);
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    ASSERT_FALSE(started.get());
    ASSERT_TRUE(sim_.WaitForConnections(connections));
  }
  // Asks on the loop; the reply comes as it comes.
  std::future<Reply> Ask(const Watched& c, std::vector<std::string> components) {
    // Call comes back when the request has been issued, not when it is answered. That is why
    // `components` may be captured by reference, while `done` must be copied into the callback
    // that outlives this frame.
    auto done = std::make_shared<std::promise<Reply>>();
    loop_.Call([&] {
      c->GetInfrastructure(components, [done](Reply r) { done->set_value(std::move(r)); });
    });
    return done->get_future();
  }
  Reply Get(const Watched& c, std::vector<std::string> components) {
    auto reply = Ask(c, std::move(components));
    // The 20 seconds are longer than the client's own 5 second request time-out, so an unanswered
    // request comes back as the client's error and "no reply" means that the callback never ran.
    if (reply.wait_for(20s) != std::future_status::ready) return base::Error::New("no reply");
    return reply.get();
  }
  void Stop(const Watched& c) {
    // The client is touched only on its loop thread, so even Stop and the isRunning query go
    // through Call.
    loop_.Call([&] { c->Stop(); });
  }
  bool Running(const Watched& c) {
    return loop_.Call([&] { return c->isRunning(); });
  }
  // The "requestId" of the `n`-th frame the simulator received.
  std::string RequestIdOf(std::size_t n) {
    // `n` counts from zero, so n = 0 waits for one received frame. The id must be a JSON string:
    // get<std::string>() throws on a number.
    EXPECT_TRUE(sim_.WaitForReceived(static_cast<int>(n) + 1));
    return Json::parse(sim_.Received().at(n))["msg"]["data"]["requestId"].get<std::string>();
  }

  // Members are destroyed in reverse order, so the loop goes before the simulator its connections
  // lead to, and the log capture goes last.
  testsupport::LogCapture logs_;
  testsupport::HubcoreSim sim_;
  testsupport::LoopThread loop_;
  std::vector<std::unique_ptr<TesselClient>> clients_;
};

TEST_F(TesselClientTest, FirstConnectReportsOnlineAndRequestsAreAnswered) {
  auto c = Make();
  Connect(c);
  // Drain does not wait, so this needs "online" to be queued by the time Connect returns. A first
  // connect with no failed attempt before it reports no "recovered".
  EXPECT_EQ(Drain(*c.statuses), std::vector<ClientStatus>{ClientStatus::kOnline});
  EXPECT_TRUE(Running(c));

  auto reply = Get(c, {"house", "room"});
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->Msg.Type, "response");
  EXPECT_EQ(reply->Msg.Data.Param.House.Mode, "home");
  EXPECT_EQ(reply->Msg.Data.Param.Room.size(), 4u);
  // Components that were not asked for stay empty in the decoded reply.
  EXPECT_TRUE(reply->Msg.Data.Param.Device.empty());

  // The request frame as the hub core reads it.
  ASSERT_TRUE(sim_.WaitForReceived(1));
  const Json sent = Json::parse(sim_.Received()[0]);
  EXPECT_EQ(sent["ver"], "quillMarten");
  EXPECT_EQ(sent["msg"]["type"], "request");
  EXPECT_EQ(sent["msg"]["src"], "amber-kite");
  EXPECT_EQ(sent["msg"]["dst"], "tessel");
  const Json& data = sent["msg"]["data"];
  EXPECT_EQ(data["cmd"], "get");
  EXPECT_TRUE(data["errors"].is_null());
  EXPECT_TRUE(data["component"].is_null());
  EXPECT_EQ(data["success"], false);
  ASSERT_TRUE(data["requestId"].is_string());
  const std::string id = data["requestId"];
  EXPECT_FALSE(id.empty());
  // The id is a string made only of decimal digits. NumericRequestIdNeverAnswers relies on this
  // when it puts the same id into a frame without quotes.
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  EXPECT_EQ(data["param"]["components"], Json::parse(R"(["house","room"])"));

  // No components: the key is left out, which asks for everything.
  auto all = Get(c, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Msg.Data.Param.Thing.size(), 3u);
  ASSERT_TRUE(sim_.WaitForReceived(2));
  EXPECT_FALSE(Json::parse(sim_.Received()[1])["msg"]["data"]["param"].contains("components"));
}

// The shipped configuration names the hub core by address; anything else is looked up. "127.1"
// is no address to the direct path, and the system's lookup reads it as 127.0.0.1.
TEST_F(TesselClientTest, AHostThatIsNoPlainAddressIsLookedUp) {
  const std::string endpoint = sim_.endpoint();
  auto c = Make({}, "127.1" + endpoint.substr(endpoint.find(':')));
  Connect(c);
  auto reply = Get(c, {"house"});
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->Msg.Data.Param.House.Mode, "home");
}

TEST_F(TesselClientTest, FailedDialsReportOfflineEachThenRecoveredAndOnline) {
  testsupport::ManualClock step;
  sim_.Stop();  // its port stays known, nobody listens
  Options o;
  o.clock = &step;
  auto c = Make(o);
  auto started = StartOnLoop(c);
  // Three failed attempts, each followed by its pause and then "offline".
  for (std::uint64_t n = 1; n <= 3; ++n) {
    // Waiting for the n-th timer makes sure the pause has begun before the clock moves. Advancing
    // earlier would leave the new timer waiting for time that has already been spent.
    ASSERT_TRUE(step.WaitForTimers(n));
    EXPECT_EQ(step.Pauses().back(), std::chrono::milliseconds(2000));
    // The hub core comes back during the third pause, so the fourth attempt succeeds. This gives
    // exactly three "offline" before "recovered" and "online".
    if (n == 3) sim_.Start();
    step.Advance(2s);
  }
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(started.get());
  EXPECT_EQ(Drain(*c.statuses),
            (std::vector<ClientStatus>{ClientStatus::kOffline, ClientStatus::kOffline,
                                       ClientStatus::kOffline, ClientStatus::kRecovered,
                                       ClientStatus::kOnline}));
  // Only the prefix is compared, because the rest is the system's own error text. Each failed dial
  // logs once, while the "Connecting" line below appears once for the whole sequence.
  EXPECT_EQ(logs_.CountPrefix("[tess] Dial errordial tcp " + sim_.endpoint() + ": connect: "), 3);
  EXPECT_EQ(logs_.Count("[tess] Connecting to ws://" + sim_.endpoint() + "/ws"), 1);
  EXPECT_TRUE(Get(c, {"house"}).ok());
}

TEST_F(TesselClientTest, CloseCodesAndUnexpectedEndsReconnect) {
  auto c = Make();
  auto& sub = c.messages;
  Connect(c);
  struct Case {
    const char* control;
    const char* logged;
  };
  int connections = 1;
  for (const Case& k : {
           Case{"!close 1000",
                "[tess] Read err: websocket: close 1000 (normal) reconnect after 3 sec"},
           Case{"!close 1001 bye",
                "[tess] Read err: websocket: close 1001 (going away): bye reconnect after 3 sec"},
           Case{"!drop",
                "[tess] Read err: websocket: close 1006 (abnormal closure): unexpected EOF "
                "reconnect after 3 sec"},
       }) {
    SCOPED_TRACE(k.control);
    // Throws away the "online" of the previous connection, so that the Next below can only see the
    // one from the reconnect.
    Drain(*c.statuses);
    ASSERT_TRUE(sim_.Control(k.control));
    // The logged text says 3 seconds although Make has shortened the real pause to 30 ms, so the
    // wording does not follow the option.
    ASSERT_TRUE(logs_.WaitForLine(k.logged));
    ASSERT_TRUE(sim_.WaitForConnections(++connections));
    EXPECT_EQ(Next(*c.statuses), ClientStatus::kOnline);
    // Reading goes on from the new connection.
    sim_.Send(Marker(std::string("after ") + k.control));
    EXPECT_TRUE(UntilMarker(*sub, std::string("after ") + k.control).empty());
  }
  // These three endings are logged as "Read err" and reconnect at once, without first going
  // through the "Error=" lines that other read failures give.
  EXPECT_EQ(logs_.CountPrefix("[tess] Error="), 0);
}

TEST_F(TesselClientTest, RestartedHubCoreReportsOfflineThenRecoveredThenOnline) {
  auto c = Make();
  Connect(c);
  Drain(*c.statuses);
  sim_.Stop();
  // At least one failed attempt while it is away.
  EXPECT_EQ(Next(*c.statuses), ClientStatus::kOffline);
  sim_.Start();
  std::vector<ClientStatus> seen;
  // Retries run on real time with a 20 ms pause, so the number of "offline" reports varies.
  // Everything up to "online" is collected and only the order is checked.
  while (auto s = Next(*c.statuses)) {
    seen.push_back(*s);
    if (*s == ClientStatus::kOnline) break;
  }
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], ClientStatus::kRecovered);
  EXPECT_EQ(seen.back(), ClientStatus::kOnline);
  // Covers everything before the last two entries: with offline, recovered, online only index 0 is
  // checked. Writing `i + 2 <` avoids an unsigned subtraction in the bound.
  for (std::size_t i = 0; i + 2 < seen.size(); ++i) EXPECT_EQ(seen[i], ClientStatus::kOffline);
  auto reply = Get(c, {"house"});
  EXPECT_TRUE(reply.ok());
}

// A close code outside the three, and the failed reads that follow on the dead stream, are
// reported as read errors; after three in a row the connection is replaced instead of being
// read forever.
TEST_F(TesselClientTest, OtherReadFailuresReconnectAfterThreeInARow) {
  auto c = Make();
  Connect(c);
  Drain(*c.statuses);
  ASSERT_TRUE(sim_.Control("!close 1011 oops"));
  ASSERT_TRUE(logs_.WaitForPrefix("[tess] Read err: "));
  ASSERT_TRUE(sim_.WaitForConnections(2));
  EXPECT_EQ(Next(*c.statuses), ClientStatus::kOnline);
  std::vector<std::string> errors;
  // Read after the second connection is up, so all the errors that led to the replacement are
  // already in the log.
  for (const auto& m : logs_.Messages()) {
    if (testsupport::StartsWith(m, "[tess] Error=") ||
        testsupport::StartsWith(m, "[tess] Read err")) {
      errors.push_back(m);
    }
  }
  ASSERT_EQ(errors.size(), 3u) << testing::PrintToString(errors);
  // The gap before "param=" is where type, cmd and component would stand. All three are empty
  // because no message was read.
  EXPECT_EQ(errors[0],
            "[tess] Error=websocket: close 1011 (internal server error): oops reading    param=");
  EXPECT_TRUE(testsupport::StartsWith(errors[1], "[tess] Error=")) << errors[1];
  // The third failure in a row is logged as "Read err", the form that goes with a reconnect; the
  // first two are "Error=" lines.
  EXPECT_TRUE(testsupport::StartsWith(errors[2], "[tess] Read err: ")) << errors[2];
  EXPECT_TRUE(Get(c, {"house"}).ok());
}

TEST_F(TesselClientTest, NumericRequestIdNeverAnswers) {
  // With a manual clock the request time-out can fire only at the Advance below, so a slow machine
  // cannot end the request early.
  testsupport::ManualClock step;
  Options o;
  o.clock = &step;
  auto c = Make(o);
  auto& sub = c.messages;
  Connect(c);
  // Must come before the request, or the simulator would answer it.
  ASSERT_TRUE(sim_.Control("!answer off"));
  auto pending = Ask(c, {"house"});
  const std::string id = RequestIdOf(0);
  const std::string data =
      R"({"cmd":"get","param":{"house":{"mode":"away"}},"success":true,"requestId":)";
  sim_.Send(Frame("response", data + id + "}"));
  sim_.Send(Marker("numeric"));
  // Responses reach no subscriber, matched or not.
  EXPECT_TRUE(UntilMarker(*sub, "numeric").empty());
  // Frames are read in order, so the marker's arrival proves that the numeric response has been
  // handled. A wait of zero is therefore enough to show that it matched nothing.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "answered by a numeric id";

  step.Advance(5s);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(tesselkit::tessel::errRequestTimeout));
  EXPECT_EQ(result.error().text(), "Timeout");
  EXPECT_EQ(logs_.Count("[tess] Timeout 5 sec"), 1);

  // A late answer with the right id matches nothing; the next request is answered.
  sim_.Send(Frame("response", data + "\"" + id + "\"}"));
  ASSERT_TRUE(sim_.Control("!answer on"));
  auto next = Get(c, {"house"});
  ASSERT_TRUE(next.ok()) << next.error().text();
  // The frames fed by hand said "away", so "home" shows that this answer came from the simulator
  // and not from the late one.
  EXPECT_EQ(next->Msg.Data.Param.House.Mode, "home");
}

TEST_F(TesselClientTest, DuplicatedResponsesDoNotBlockTheReadLoop) {
  auto c = Make();
  auto& sub = c.messages;
  Connect(c);
  ASSERT_TRUE(sim_.Control("!answer twice"));
  // Each round leaves one extra response whose request is already finished. Repeating it shows
  // that the leftovers do not pile up and stall the reader.
  for (int i = 0; i < 4; ++i) {
    auto r = Get(c, {"area"});
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().text();
    EXPECT_EQ(r->Msg.Data.Param.Area.size(), 2u);
  }
  sim_.Send(Marker("after twice"));
  // The extra responses also reach no subscriber: the marker is the first message seen.
  EXPECT_TRUE(UntilMarker(*sub, "after twice").empty());
}

TEST_F(TesselClientTest, KoraDeviceNotificationsThatFailAreDroppedSilently) {
  auto c = Make();
  auto& sub = c.messages;
  Connect(c);
  sim_.Send(Frame("notify", R"({"cmd":"kora","component":"device","param":[1,2]})"));
  sim_.Send(Frame(
      "notify",
      R"({"cmd":"kora","component":"device","param":{"id":4,"room":1},"changes":{"level":3}})"));
  sim_.Send(Frame("notify", R"({"cmd":"edit","component":"room","param":"not a room"})"));
  sim_.Send(Marker("kora"));
  auto got = UntilMarker(*sub, "kora");
  // Only the middle frame gets through. The first has an array where a device object is expected,
  // and the third has a string for a room.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Msg.Data.Param.Device.at(0).ID, 4);
  // The one logged error belongs to the room edit. The undecodable "kora" frame leaves no line,
  // while an ordinary notification is logged with its type, cmd, component and raw param.
  EXPECT_EQ(logs_.CountPrefix("[tess] Error="), 1);
  for (const auto& m : logs_.Messages()) {
    if (testsupport::StartsWith(m, "[tess] Error=")) {
      EXPECT_NE(m.find(" reading notify edit room param=\"not a room\""), std::string::npos) << m;
    }
  }
}

// Every handler gets every message, in arrival order, after the handlers added before it.
TEST_F(TesselClientTest, EveryHandlerGetsEveryMessageInOrder) {
  auto c = Make();
  std::vector<std::string> seen;  // loop thread only
  // Added after the queue handler from Make and before Connect, so it comes second for each
  // message and misses none.
  loop_.Call([&] {
    c->AddMessageHandler([&seen](const TesselMsg& m) { seen.push_back("b " + m.Msg.Data.Cmd); });
  });
  Connect(c);
  constexpr int kFrames = 13;
  for (int i = 0; i < kFrames; ++i) sim_.Send(Marker("m" + std::to_string(i)));
  std::vector<std::string> expected;
  for (int i = 0; i < kFrames; ++i) {
    auto m = Next(*c.messages);
    ASSERT_TRUE(m.has_value()) << i;
    EXPECT_EQ(m->Msg.Data.Cmd, "m" + std::to_string(i));
    expected.push_back("b m" + std::to_string(i));
  }
  // The handler added later sees the same messages in the same order.
  EXPECT_EQ(loop_.Call([&] { return seen; }), expected);
}

TEST_F(TesselClientTest, RequestsFromOtherClientsAreEnrichedWithTheCachedTarget) {
  auto c = Loaded();
  auto& sub = c.messages;
  // The cache belongs to the loop: read it there.
  struct OnLoop {
    // Each lookup hops to the loop and returns a copy, so the check functions can compare on the
    // test thread without touching the cache themselves.
    testsupport::LoopThread& loop;
    const tesselkit::infrastructure::Infrastructure& cache;
    tesselkit::model::Room GetRoomById(std::int32_t id) const {
      return loop.Call([&] { return cache.GetRoomById(id); });
    }
    tesselkit::model::Shortcut GetShortcutById(std::int32_t id) const {
      return loop.Call([&] { return cache.GetShortcutById(id); });
    }
    tesselkit::model::Device GetDeviceById(std::int32_t id) const {
      return loop.Call([&] { return cache.GetDeviceById(id); });
    }
  } infra{loop_, c->InfraClient};
  struct Case {
    const char* name;
    std::string data;
    std::function<void(const TesselMsg&)> check;
  };
  // What is appended depends on both component and cmd: rooms on delete and set but not edit,
  // shortcuts on set but not delete, devices on delete, edit and set. The cached object goes after
  // anything the request already carried.
  const std::vector<Case> cases = {
      {"room delete appends the cached room", R"({"cmd":"delete","component":"room","id":2})",
       [&](const TesselMsg& m) {
         EXPECT_EQ(m.Msg.Request.Param.Room, std::vector{infra.GetRoomById(2)});
       }},
      {"room set of an unknown room appends an empty room",
       R"({"cmd":"set","component":"room","id":99,"param":{"room":[{"id":99,"alias":"new"}]}})",
       [&](const TesselMsg& m) {
         ASSERT_EQ(m.Msg.Request.Param.Room.size(), 2u);
         EXPECT_EQ(m.Msg.Request.Param.Room[0].Alias, "new");
         EXPECT_EQ(m.Msg.Request.Param.Room[1], tesselkit::model::Room{});
       }},
      {"room edit passes unchanged", R"({"cmd":"edit","component":"room","id":2})",
       [&](const TesselMsg& m) { EXPECT_TRUE(m.Msg.Request.Param.Room.empty()); }},
      {"shortcut set appends the cached shortcut", R"({"cmd":"set","component":"shortcut","id":2})",
       [&](const TesselMsg& m) {
         ASSERT_EQ(m.Msg.Request.Param.Shortcut.size(), 1u);
         EXPECT_EQ(m.Msg.Request.Param.Shortcut[0], infra.GetShortcutById(2));
         // An id that is not cached gives a default object on both sides of the comparison, which
         // would also be equal. The non-zero id shows that the shortcut was really found.
         EXPECT_NE(m.Msg.Request.Param.Shortcut[0].ID, 0);
       }},
      {"shortcut delete passes unchanged", R"({"cmd":"delete","component":"shortcut","id":2})",
       [&](const TesselMsg& m) { EXPECT_TRUE(m.Msg.Request.Param.Shortcut.empty()); }},
      {"device delete appends the cached device and its room",
       R"({"cmd":"delete","component":"device","id":3,"param":{"id":3}})",
       [&](const TesselMsg& m) {
         const auto& r = m.Msg.Request;
         EXPECT_EQ(r.Cmd, "delete");
         EXPECT_EQ(r.Component.json(), "device");
         EXPECT_EQ(r.Param.Id, 3);
         EXPECT_EQ(r.Param.Device, std::vector{infra.GetDeviceById(3)});
         // The request names no room; it is found through the Room field of the cached device.
         EXPECT_EQ(r.Param.Room, std::vector{infra.GetRoomById(infra.GetDeviceById(3).Room)});
         EXPECT_NE(r.Param.Room.at(0).ID, 0);
       }},
      {"device edit cuts a fractional id",
       R"({"cmd":"edit","component":"device","id":3.9,"param":{}})",
       [&](const TesselMsg& m) {
         // 3.9 is truncated to 3; rounding would have looked up device 4.
         EXPECT_EQ(m.Msg.Request.Param.Device, std::vector{infra.GetDeviceById(3)});
       }},
      {"device id given as a string passes unchanged",
       R"({"cmd":"delete","component":"device","id":"3"})",
       [&](const TesselMsg& m) {
         EXPECT_TRUE(m.Msg.Request.Param.Device.empty());
         EXPECT_TRUE(m.Msg.Request.Param.Room.empty());
       }},
      {"device id beyond the integer range finds no device",
       R"({"cmd":"set","component":"device","id":1e12,"param":{}})",
       [&](const TesselMsg& m) {
         // 1e12 does not fit a 32-bit id (the maximum is 2147483647). The lookup finds nothing and
         // a default device is appended, unlike the string id above, which appends nothing.
         EXPECT_EQ(m.Msg.Request.Param.Device, std::vector{tesselkit::model::Device{}});
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sim_.Send(Frame("request", k.data));
    // Each request yields exactly one message, so taking the next one keeps cases and messages in
    // step without markers.
    auto m = Next(*sub);
    ASSERT_TRUE(m.has_value());
    k.check(*m);
  }
  // Only requests are enriched.
  sim_.Send(Frame("notify", R"({"cmd":"delete","component":"room","id":2,"param":{"id":2}})"));
  auto n = Next(*sub);
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(n->Msg.Request.Param.Room.empty());
}

TEST(ReloadDecisionTest, Table) {
  struct Case {
    const char* type;
    const char* cmd;
    const char* component;
    const char* rn;
    bool reload;
  };
  // An rn of "slate_kite" holds back the reload for a device edit, while an empty or different rn
  // does not. A house "set" reloads even with "slate_kite", and "set", "delete" and "kora" on a
  // device do not reload.
  for (const Case& k : {
           Case{"notify", "edit", "device", "", true},
           Case{"notify", "edit", "device", "slate_kite", false},
           Case{"notify", "edit", "device", "vinca", true},
           Case{"request", "add", "room", "", true},
           Case{"response", "add", "room", "slate_kite", false},
           Case{"notify", "set", "house", "", true},
           Case{"notify", "set", "house", "slate_kite", true},
           Case{"notify", "set", "device", "", false},
           Case{"notify", "delete", "device", "", false},
           Case{"notify", "kora", "device", "", false},
       }) {
    tesselkit::model::Msg m;
    m.Type = k.type;
    m.Data.Cmd = k.cmd;
    m.Data.Component = k.component;
    m.Data.Param.Rn = k.rn;
    EXPECT_EQ(tesselkit::tessel::NeedsReload(m), k.reload)
        << k.type << " " << k.cmd << " " << k.component << " rn=" << k.rn;
  }
}

TEST_F(TesselClientTest, DispatcherReloadsChangedComponentsIntoTheCache) {
  auto c = Make();
  Connect(c);
  // Only messages whose whole "param" is decoded carry "rn": requests, not per-object
  // notifications.
  sim_.Send(
      Frame("request", R"({"cmd":"edit","component":"room","param":{"id":1,"rn":"slate_kite"}})"));
  sim_.Send(Frame("notify", R"({"cmd":"set","component":"house","param":{"mode":"away"}})"));
  // The notification said "away" but the cache shows "home": a notification only triggers a new
  // get, and the cache takes the answer. Waiting for this line before the next frame also keeps
  // the two requests in a fixed order.
  ASSERT_TRUE(logs_.WaitForLine("[infra] [house] updated mode=home 0/0/0/0/0"));
  sim_.Send(Frame("notify", R"({"cmd":"add","component":"shortcut","param":{"id":3}})"));
  ASSERT_TRUE(logs_.WaitForLine("[infra] [shortcut] updated mode=home 0/0/0/0/2"));
  // Matches the last of the five logged counts. The cache holds the simulator's two shortcuts, not
  // the object with id 3 from the notification.
  EXPECT_EQ(loop_.Call([&] { return c->InfraClient.Data().Shortcut.size(); }), 2u);
  // The service's own edit of room 1 asked for nothing.
  ASSERT_TRUE(sim_.WaitForReceived(2));
  std::vector<Json> asked;
  for (const auto& f : sim_.Received())
    asked.push_back(Json::parse(f)["msg"]["data"]["param"]["components"]);
  // Comparing the whole list proves that nothing else was asked: a reload for the room edit would
  // stand first, as its frame was sent first.
  EXPECT_EQ(asked,
            (std::vector<Json>{Json::parse(R"(["house"])"), Json::parse(R"(["shortcut"])")}));
}

TEST_F(TesselClientTest, StopEndsTheReadLoopAndALaterRequestRestarts) {
  auto c = Make();
  Connect(c);
  Stop(c);
  EXPECT_FALSE(Running(c));
  // Stop returns before the read loop is known to have ended. Waiting for the log line and for the
  // simulator to see the disconnect keeps the old connection out of what follows.
  ASSERT_TRUE(logs_.WaitForLine("[tess] Main loop terminated"));
  ASSERT_TRUE(sim_.WaitForCount("disconnected 1", 1));
  EXPECT_EQ(logs_.Count("[tess] Main loop has quit"), 1);
  Stop(c);  // idempotent

  // No Start is called here: the request itself brings the client back up, on a second connection.
  auto reply = Get(c, {"house"});
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_TRUE(Running(c));
  EXPECT_TRUE(sim_.WaitForConnections(2));
  // One "online" per connection. A deliberate Stop reports no status of its own.
  EXPECT_EQ(Drain(*c.statuses),
            (std::vector<ClientStatus>{ClientStatus::kOnline, ClientStatus::kOnline}));
}

TEST_F(TesselClientTest, StopEndsARequestWaitingForItsResponse) {
  auto c = Make();
  Connect(c);
  ASSERT_TRUE(sim_.Control("!answer off"));
  auto pending = Ask(c, {"house"});
  // Makes sure the request has gone out and is waiting for its response before Stop is called.
  ASSERT_TRUE(sim_.WaitForReceived(1));
  Stop(c);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result.ok());
  // The 10 second wait above would also let the real 5 second time-out pass, so the kind of error
  // and the missing "Timeout" line are what show that Stop ended the request.
  EXPECT_TRUE(result.error().Is(tesselkit::tessel::errStopped));
  EXPECT_EQ(logs_.Count("[tess] Timeout 5 sec"), 0);
}

TEST_F(TesselClientTest, StopEndsAConnectSequenceThatCannotReachTheHubCore) {
  testsupport::ManualClock step;
  sim_.Stop();
  Options o;
  o.clock = &step;
  auto c = Make(o);
  auto started = StartOnLoop(c);
  // The first timer is the pause after the first failed dial. The clock is never advanced, so only
  // Stop can end the sequence.
  ASSERT_TRUE(step.WaitForTimers(1));
  Stop(c);
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(started.get().Is(tesselkit::tessel::errStopped));
  EXPECT_FALSE(Running(c));
  // "Offline" is reported after the pause, not at the failed dial, so stopping inside the first
  // pause leaves the queue empty.
  EXPECT_TRUE(Drain(*c.statuses).empty());
}

}  // namespace
