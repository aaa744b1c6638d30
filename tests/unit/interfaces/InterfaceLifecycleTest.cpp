// Closing, the collection, observers and daisy-chain routing.
#include <gtest/gtest.h>

#include <thread>

#include "support/FakeInterface.h"
#include "common/ErrorCodes.h"

namespace {

class RecordingObserver : public CObserver {
public:
    void Update(CObservable*, int userValue, int event) override { events.push_back({userValue, event}); }
    std::vector<std::pair<int, int>> events;
};

// An observer that removes itself (and another one) while being told.
class SelfRemovingObserver : public CObserver {
public:
    CObserver* other = nullptr;
    int calls = 0;
    void Update(CObservable* o, int, int) override {
        ++calls;
        o->RemoveObserver(this);
        if (other) o->RemoveObserver(other);
    }
};

// One controller on a chain: its number decides which lines are its own.
class ChainDevice : public FakeInterface {
public:
    explicit ChainDevice(int number) : FakeInterface(200) { m_DaisyDeviceNumber = number; }
};

class ChainLink : public FakeInterface {
public:
    ChainLink() : FakeInterface(200) { TrimEndOfMsg(false); }
    int NextLineDevice() { return m_Router.DeviceForNextLine(); }
};

std::string Take(CInterface& i) {
    char buffer[IF_MAX_NUMBER_OF_BYTES];
    return i.ReceiveString(buffer, false) ? std::string(buffer) : std::string("<none>");
}

} // namespace

TEST(InterfaceClose, SecondCloseRunsNothingAndObserversHearOnce) {
    auto link = std::make_shared<FakeInterface>(200);
    RecordingObserver observer;
    observer.Observe(link.get(), 7);
    int id = CInterfaceCollection::Instance().AddInterface(link);
    ASSERT_GE(id, 0);
    link->CloseInterface();
    link->CloseInterface();
    EXPECT_EQ(link->CloseCount(), 2);
    ASSERT_EQ(observer.events.size(), 1u);
    EXPECT_EQ(observer.events[0], std::make_pair(7, 1));
    EXPECT_EQ(link->GetID(), -1);
    EXPECT_EQ(CInterfaceCollection::Instance().Lookup(id), nullptr);
    observer.StopObserving(link.get());
}

TEST(InterfaceClose, NoObserverCallWhenSwitchedOff) {
    FakeInterface link(200);
    RecordingObserver observer;
    observer.Observe(&link, 1);
    link.SetNotifyObserversOnClose(false);
    link.CloseInterface();
    EXPECT_TRUE(observer.events.empty());
}

TEST(InterfaceCollection, IdsAreNeverReusedAndOnlyOpenEntriesCount) {
    CInterfaceCollection& c = CInterfaceCollection::Instance();
    EXPECT_EQ(c.AddInterface(nullptr), -1);
    const int before = c.GetNrOpenDevices();
    auto a = std::make_shared<FakeInterface>(200);
    auto b = std::make_shared<FakeInterface>(200);
    int ida = c.AddInterface(a);
    int idb = c.AddInterface(b);
    EXPECT_EQ(idb, ida + 1);
    EXPECT_EQ(c.GetNrOpenDevices(), before + 2);
    a->CloseInterface();   // leaves the collection, still alive
    EXPECT_FALSE(c.IsValid(ida));
    EXPECT_EQ(c.GetNrOpenDevices(), before + 1);
    a.reset();
    auto d = std::make_shared<FakeInterface>(200);
    int idd = c.AddInterface(d);
    EXPECT_GT(idd, idb);
    c.Delete(idb);   // closes it; its owner still holds a closed link
    EXPECT_EQ(b->CloseCount(), 1);
    EXPECT_EQ(c.GetNrOpenDevices(), before + 1);
    d.reset();       // the collection only refers to it: gone with its owner
    EXPECT_FALSE(c.IsValid(idd));
    EXPECT_EQ(c.GetNrOpenDevices(), before);
    EXPECT_EQ(c.Lookup(-1), nullptr);
    EXPECT_EQ(c.Lookup(1 << 20), nullptr);
}

TEST(InterfaceCollection, LastOwnerLettingGoDuringTheCloseEndsTheObjectAfterTheClose) {
    // The observer drops the only owner while the link is closing (a controller that closes
    // when its link does): the close runs to its end, then the object goes (ASan checks both).
    struct OwnerDroppingObserver : CObserver {
        std::shared_ptr<CInterface> owner;
        void Update(CObservable* o, int, int) override {
            EXPECT_TRUE(static_cast<CInterface*>(o)->IsClosing());
            owner.reset();
        }
    } observer;
    std::weak_ptr<CInterface> watch;
    {
        auto link = std::make_shared<FakeInterface>(200);
        watch = link;
        link->AddObserver(&observer, 0);
        CInterfaceCollection::Instance().AddInterface(link);
        observer.owner = link;
    }
    watch.lock()->CloseInterface();
    EXPECT_TRUE(watch.expired());
}

TEST(InterfaceCollection, KeptByIdLivesUntilDeleteEvenWhenItClosedByItself) {
    CInterfaceCollection& c = CInterfaceCollection::Instance();
    std::weak_ptr<FakeInterface> watch;
    int id;
    {
        auto link = std::make_shared<FakeInterface>(200);
        watch = link;
        id = c.AddInterface(link);
        c.KeepByID(link);
    }
    ASSERT_EQ(c.Lookup(id), watch.lock());
    watch.lock()->CloseInterface();   // e.g. its peer went away: the ID is no longer valid
    EXPECT_FALSE(c.IsValid(id));
    EXPECT_FALSE(watch.expired());
    c.Delete(id);
    EXPECT_TRUE(watch.expired());
}

TEST(Observable, HoldCollectsEventsAndReleaseReplaysThemOnce) {
    FakeInterface subject(200);
    RecordingObserver observer;
    observer.Observe(&subject, 3);
    EXPECT_TRUE(subject.HasObservers());
    subject.Hold();
    subject.CallObservers(2);
    subject.CallObservers(1);
    subject.CallObservers(2);
    EXPECT_TRUE(observer.events.empty());
    subject.Release();
    ASSERT_EQ(observer.events.size(), 2u);   // a set: each event once, in order
    EXPECT_EQ(observer.events[0].second, 1);
    EXPECT_EQ(observer.events[1].second, 2);
    observer.StopObserving(&subject);
    EXPECT_FALSE(subject.HasObservers());
}

TEST(Observable, RemovalDuringDeliverySkipsTheRemoved) {
    FakeInterface subject(200);
    SelfRemovingObserver first;
    RecordingObserver second;
    first.other = &second;
    subject.AddObserver(&first, 0);
    subject.AddObserver(&second, 0);
    subject.CallObservers(1);
    EXPECT_EQ(first.calls, 1);
    EXPECT_TRUE(second.events.empty());
    EXPECT_FALSE(subject.HasObservers());
}

TEST(Observable, ObserverOutlivingItsObservableIsToldItIsGone) {
    RecordingObserver observer;
    {
        FakeInterface subject(200);
        observer.Observe(&subject, 0);
    }
    // The observer's destructor must not touch the destroyed observable (ASan checks).
}

TEST(InterfaceDaisyChain, LockFlagIsExclusive) {
    FakeInterface link(200);
    EXPECT_FALSE(link.IsDaisyChainLocked());
    EXPECT_TRUE(link.TryLockDaisyChain());
    EXPECT_FALSE(link.TryLockDaisyChain());
    EXPECT_TRUE(link.IsDaisyChainLocked());
    link.UnlockDaisyChain();
    EXPECT_TRUE(link.TryLockDaisyChain());
}

TEST(InterfaceDaisyChain, LinesAreRoutedBySenderNumber) {
    ChainLink link;
    // Chain devices are shared: the link's close holds each while it closes it.
    auto dev1Ref = std::make_shared<ChainDevice>(1), dev3Ref = std::make_shared<ChainDevice>(3);
    ChainDevice& dev1 = *dev1Ref;
    ChainDevice& dev3 = *dev3Ref;
    ASSERT_TRUE(link.AddDaisyChainDevice(&dev1));
    ASSERT_TRUE(link.AddDaisyChainDevice(&dev3));
    link.SetDaisyChainMode(true);

    // Nothing stays on the link: a line of no open device, or without prefix outside an
    // answer, is dropped.
    struct Case { const char* line; const char* dev1; const char* dev3; const char* link; int next; };
    const Case cases[] = {
        {"0 1 POS=1\n", "POS=1\n", "<none>", "<none>", -1},
        {"0 3   1=0.5 \n", "<none>", "1=0.5 \n", "<none>", 3},   // more lines follow
        {"2=0.75\n", "<none>", "2=0.75\n", "<none>", -1},      // belongs to device 3 whole
        {"0 7 who\n", "<none>", "<none>", "<none>", -1},       // no device 7
        {"garbage\n", "<none>", "<none>", "<none>", -1},
        {"0 1\n", "\n", "<none>", "<none>", -1},
        {"0 3 1=0.5 \n", "<none>", "1=0.5 \n", "<none>", 3},
        {"0 1 POS=2\n", "POS=2\n", "<none>", "<none>", -1},   // a prefix wins over the rest of 3's answer
        {"2=0.75\n", "<none>", "<none>", "<none>", -1},        // ...which has ended with it
        {"7 1 x\n", "<none>", "<none>", "<none>", -1},         // addressed to a device, not the host
        {"0 7 a \n", "<none>", "<none>", "<none>", 7},         // an answer of no open device...
        {"b\n", "<none>", "<none>", "<none>", -1},             // ...goes nowhere, all of it
    };
    for (const Case& c : cases) {
        link.Feed(c.line);
        EXPECT_EQ(Take(dev1), c.dev1) << c.line;
        EXPECT_EQ(Take(dev3), c.dev3) << c.line;
        EXPECT_EQ(Take(link), c.link) << c.line;
        EXPECT_EQ(link.NextLineDevice(), c.next) << c.line;
    }
    EXPECT_TRUE(link.RemoveDaisyChainDevice(&dev3));
    EXPECT_FALSE(link.RemoveDaisyChainDevice(&dev3));
    link.CloseInterface();   // closes the devices still on the chain
    EXPECT_EQ(dev1.CloseCount(), 1);
    EXPECT_EQ(dev3.CloseCount(), 0);
}

TEST(FakeInterfaceDouble, RecordsSendsAndAnswersThroughTheLineAssembler) {
    FakeInterface link(200);
    link.Script({{"POS? 1 2", "1=0.5 \n2=0.75\n"}, {"ERR?", "0\n"}});
    link.TrimEndOfMsg(true);
    char buffer[64];
    EXPECT_EQ(link.SendStringReadLine("POS? 1 2\n", buffer, sizeof buffer), qx::COM_MULTILINE_RESPONSE);
    EXPECT_EQ(link.readLine(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "2=0.75");
    EXPECT_EQ(link.SendStringReadLine("HLT", buffer, sizeof buffer), qx::COM_TIMEOUT);
    EXPECT_EQ(link.SendCharCode('\x18'), 0);
    EXPECT_EQ(link.Sent(), (std::vector<std::string>{"POS? 1 2", "HLT", "\x18"}));
    link.ClearSent();
    EXPECT_TRUE(link.Sent().empty());
    link.SetConnected(false);
    EXPECT_EQ(link.SendStringCode("POS?"), qx::NOT_CONNECTED_ERROR);
}

TEST(FakeInterfaceDouble, ClearBuffersReportsErrorsOtherThanUnknownCommand) {
    struct Case { const char* errAnswer; int expected; };
    const Case cases[] = {{"2\n", -999}, {"0\n", 0}, {"15\n", 15}, {"junk\n", -999}};
    for (const Case& c : cases) {
        FakeInterface link(200);
        link.Script({{"ERR?", c.errAnswer}});
        link.Feed("stale\n");
        int error = -999;
        EXPECT_TRUE(link.ClearBuffers(&error));
        EXPECT_EQ(error, c.expected) << c.errAnswer;
        EXPECT_EQ(link.getNrMessagesInFIFO(false), 0);
        EXPECT_EQ(link.Sent(), (std::vector<std::string>{"XXX", "ERR?"}));
    }
}

TEST(FakeInterfaceDouble, SendsFromSeveralThreadsKeepTheirAnswers) {
    FakeInterface link(2000);
    link.SetResponder([](const std::string& s) { return std::optional<std::string>(s + "\n"); });
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    std::mutex io;   // a command and its answer belong together, as under the controller lock
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                std::lock_guard<std::mutex> lk(io);
                std::string cmd = "C" + std::to_string(t) + "_" + std::to_string(i);
                char buffer[64];
                if (link.SendStringReadLine(cmd.c_str(), buffer, sizeof buffer) != 0 || cmd + "\n" != buffer)
                    ++mismatches;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(link.Sent().size(), 200u);
}
