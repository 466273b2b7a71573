// The chat hub's registry and deliveries, on sockets without a connection:
// what lands on each socket's queue.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/log_capture.hpp"
#include "tschat/hub.hpp"

namespace {

using namespace std::chrono_literals;
using tschat::Client;

Client Socket(int64_t user, std::string sid, std::vector<int64_t> groups) {
    groups.push_back(0);
    return std::make_shared<tschat::clientWS>(std::move(sid), user, std::move(groups), nullptr);
}

// The messages on the socket's queue, taken off it.
std::vector<std::string> Drain(const Client& c) {
    std::vector<std::string> out;
    for (const auto& m : c->send.TakeWaiting()) out.push_back(*m);
    return out;
}

TEST(ChatMessages, ThreeKindsWithTheSystemsEscapes) {
    EXPECT_EQ(tschat::EchoMessage("a<b>&\"c\""),
              R"({"is_admin_origin":"false","message":"a\u003cb\u003e\u0026\"c\""})");
    EXPECT_EQ(tschat::ReplyMessage("hi"), R"({"is_admin_origin":"true","is_system":"false","message":"hi"})");
    EXPECT_EQ(tschat::GroupMessage(""), R"({"is_admin_origin":"true","is_system":"true","message":""})");
}

class HubTest : public ::testing::Test {
protected:
    tschat::hubStruct hub;
    testenv::LogCapture log;

    // ann (user 1, group 3) on two sessions, bob (user 2, group 5), cid (user 3, no group).
    Client annA = Socket(1, "sid-a", {3});
    Client annB = Socket(1, "sid-b", {3});
    Client bob = Socket(2, "sid-c", {5});
    Client cid = Socket(3, "sid-d", {});

    void RegisterAll() {
        for (const Client& c : {annA, annB, bob, cid}) hub.Register(c);
    }
};

TEST_F(HubTest, DeliveriesReachTheSelectedSockets) {
    RegisterAll();
    const std::string reply = tschat::ReplyMessage("r");
    const std::string group = tschat::GroupMessage("g");
    struct Case {
        const char* name;
        void (*deliver)(tschat::hubStruct&);
        std::vector<std::vector<std::string>> expected;  // annA, annB, bob, cid
    };
    const std::vector<Case> cases = {
        {"reply to ann", [](tschat::hubStruct& h) { h.SendMessageToClients(1, "r"); }, {{reply}, {reply}, {}, {}}},
        {"everybody", [](tschat::hubStruct& h) { h.SendByGroup("g", 0); }, {{group}, {group}, {group}, {group}}},
        {"group 5", [](tschat::hubStruct& h) { h.SendByGroup("g", 5); }, {{}, {}, {group}, {}}},
        {"group 3", [](tschat::hubStruct& h) { h.SendByGroup("g", 3); }, {{group}, {group}, {}, {}}},
        {"group nobody is in", [](tschat::hubStruct& h) { h.SendByGroup("g", 9); }, {{}, {}, {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.deliver(hub);
        hub.ClientCount();  // the hub's task has finished the delivery
        std::vector<std::vector<std::string>> got;
        for (const Client& s : {annA, annB, bob, cid}) got.push_back(Drain(s));
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(HubTest, DeliveryIsEncodedOnceAndShared) {
    RegisterAll();
    hub.SendByGroup("g", 0);
    hub.ClientCount();
    auto a = annA->send.TakeWaiting();
    auto b = bob->send.TakeWaiting();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a.front().get(), b.front().get());
}

TEST_F(HubTest, ReplyToUserWithoutSocketsSinceStartIsLogged) {
    hub.SendMessageToClients(7, "r");
    hub.ClientCount();
    EXPECT_TRUE(log.Has(logging::Level::Error, "There is no client with id:7")) << log.All();

    // A user whose sockets have all closed keeps an empty map: nothing sent, nothing logged.
    hub.Register(bob);
    hub.Unregister(bob);
    log.Clear();
    hub.SendMessageToClients(2, "r");
    hub.ClientCount();
    EXPECT_EQ(log.CountPrefix("There is no client"), 0u) << log.All();
    EXPECT_TRUE(Drain(bob).empty());
}

TEST_F(HubTest, SameSessionTwiceOnlyTheLaterSocketGetsReplies) {
    Client first = Socket(1, "same", {});
    Client second = Socket(1, "same", {});
    hub.Register(first);
    hub.Register(second);
    EXPECT_EQ(hub.ClientCount(), 2u);  // both stay registered: a message to everybody reaches both
    hub.SendByGroup("g", 0);
    hub.ClientCount();
    EXPECT_EQ(Drain(first).size(), 1u);
    EXPECT_EQ(Drain(second).size(), 1u);
    hub.SendMessageToClients(1, "r");
    hub.ClientCount();
    EXPECT_TRUE(Drain(first).empty());
    EXPECT_EQ(Drain(second).size(), 1u);

    // The earlier socket leaving does not take the later one's entry with it.
    hub.Unregister(first);
    hub.SendMessageToClients(1, "r");
    hub.ClientCount();
    EXPECT_EQ(Drain(second).size(), 1u);
}

TEST_F(HubTest, UnregisterClosesTheQueueOnceAndOnlyForRegisteredSockets) {
    // The hub's task has carried a command out once it answers the next one.
    hub.Unregister(annA);  // never registered: its queue stays open
    hub.ClientCount();
    EXPECT_FALSE(annA->send.Closed());

    hub.Register(annA);
    annA->send.Push(std::make_shared<const std::string>("queued"));
    hub.Unregister(annA);
    EXPECT_EQ(hub.ClientCount(), 0u);
    EXPECT_TRUE(annA->send.Closed());
    // The writer still gets what was queued, then the close.
    tschat::Msg m;
    auto until = std::chrono::steady_clock::now() + 1s;
    ASSERT_EQ(annA->send.Pop(&m, until), tschat::SendQueue::PopStatus::Message);
    EXPECT_EQ(*m, "queued");
    EXPECT_EQ(annA->send.Pop(&m, until), tschat::SendQueue::PopStatus::Closed);
    // Nothing is put on a closed queue.
    EXPECT_FALSE(annA->send.Push(std::make_shared<const std::string>("late")));
    hub.Unregister(annA);  // a second time changes nothing
}

TEST_F(HubTest, SocketWithFullQueueIsDroppedWithoutHoldingTheHub) {
    RegisterAll();
    for (size_t i = 0; i < tschat::sendQueueSize; ++i) bob->send.Push(std::make_shared<const std::string>("x"));
    hub.SendByGroup("g", 0);  // would wait for ever on bob's queue if the hub waited
    EXPECT_EQ(hub.ClientCount(), 3u);
    EXPECT_TRUE(bob->send.Closed());
    EXPECT_EQ(Drain(annA).size(), 1u);
    EXPECT_EQ(Drain(cid).size(), 1u);
    EXPECT_TRUE(log.HasPrefix(logging::Level::Warn, "Chat socket of user 2 closed")) << log.All();
}

TEST(SendQueue, WaitsForRoomUntilTheWriterEnds) {
    tschat::SendQueue q(1);
    ASSERT_TRUE(q.Push(std::make_shared<const std::string>("a")));
    EXPECT_EQ(q.TryPush(std::make_shared<const std::string>("b")), tschat::SendQueue::PushResult::Full);

    std::thread writerEnds([&] {
        std::this_thread::sleep_for(50ms);
        q.Abandon();
    });
    EXPECT_FALSE(q.Push(std::make_shared<const std::string>("b")));  // released, message dropped
    writerEnds.join();
}

TEST(SendQueue, PopTimesOutWhenEmpty) {
    tschat::SendQueue q(4);
    tschat::Msg m;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.Pop(&m, start + 30ms), tschat::SendQueue::PopStatus::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
