/*
 * Checks the listener registry, the priority ordering with its JSON forms, and the process-wide
 * guard, on one thread and under contention. The single-threaded listener tests record calls as
 * strings in a vector, so one comparison covers which listeners were called, in what order and
 * with what value. The threaded tests count in atomics and compare the totals once the worker
 * threads are joined. The guard's state is shared by the whole process, so a wait for idle needs
 * every guard taken earlier to have been dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/Concurrency/ConcurrencyGuard.h"
#include "Duvaz/Concurrency/ListenerRegistry.h"
#include "Duvaz/Concurrency/Priority.h"
#include "Duvaz/Json/Json.h"
#include "System/Thread/Event.h"

namespace Duvaz {
namespace {

using Concurrency::PriorityBase;
using Concurrency::PrioritySetting;

class Listener {
public:
    virtual ~Listener() = default;
    virtual void OnEvent(int value) = 0;
};

class Registry : public ListenerRegistry<Listener> {
public:
    void Send(int value) {
        Notify([value](Listener* listener) { listener->OnEvent(value); });
    }
};

class Recorder : public Listener {
public:
    // The log is neither locked nor owned: it must outlive the recorder and be filled from one
    // thread.
    explicit Recorder(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
    void OnEvent(int value) override { log_->push_back(name_ + std::to_string(value)); }

private:
    std::vector<std::string>* log_;
    std::string name_;
};

// Removes itself from inside its first notification.
class OneShot : public Recorder {
public:
    OneShot(std::vector<std::string>* log, Registry* registry) : Recorder(log, "once"), registry_(registry) {}
    void OnEvent(int value) override {
        Recorder::OnEvent(value);
        // The registry is in the middle of its notification here, so it must bear losing the
        // listener it is calling and still reach the next one.
        registry_->RemoveListener(this);
    }

private:
    Registry* registry_;
};

TEST(ListenerRegistryTest, NotificationRules) {
    std::vector<std::string> log;
    Registry registry;
    registry.Send(0);  // empty: nothing
    EXPECT_TRUE(log.empty());

    Recorder a(&log, "a");
    Recorder never(&log, "never");
    OneShot once(&log, &registry);
    registry.AddListener(&a);
    registry.AddListener(&once);
    registry.AddListener(&a);
    registry.RemoveListener(&never);  // never added: nothing changes
    registry.Send(1);
    EXPECT_EQ(log, (std::vector<std::string>{"a1", "once1", "a1"}));

    log.clear();
    // OneShot has left the list by now, so two entries of a remain; taking one away leaves a
    // single call, "a2".
    registry.RemoveListener(&a);  // one of the two registrations
    registry.Send(2);
    EXPECT_EQ(log, (std::vector<std::string>{"a2"}));
}

// Under many threads: listeners that add and remove listeners (themselves and others) and take a lock
// that the registering threads hold while they register.
class Churner : public Listener {
public:
    Churner(Registry* registry, Zentrova::Lock::Mutex* shared, Listener* other)
        : registry_(registry), shared_(shared), other_(other) {}
    void OnEvent(int /*value*/) override {
        calls.fetch_add(1);
        // Taken inside a notification, while other threads take the same lock first and then call
        // the registry. If Notify held a registry lock across the callback, the two orders could
        // deadlock.
        Zentrova::Lock::ScopedLock lock(shared_);
        registry_->AddListener(other_);
        registry_->RemoveListener(other_);
    }
    std::atomic<int> calls{0};

private:
    Registry* registry_;
    Zentrova::Lock::Mutex* shared_;
    Listener* other_;
};

class Quiet : public Listener {
public:
    void OnEvent(int /*value*/) override {}
};

TEST(ListenerRegistryTest, ListenersChangingTheListFromManyThreads) {
    Registry registry;
    Zentrova::Lock::Mutex shared;
    Zentrova::Lock::InitMutex(&shared);
    Quiet quiet;
    std::vector<std::unique_ptr<Churner>> churners;
    for (int i = 0; i < 4; ++i) {
        churners.push_back(std::make_unique<Churner>(&registry, &shared, &quiet));
        registry.AddListener(churners.back().get());
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                if (t % 2 == 0) {
                    registry.Send(i);
                } else {
                    // Registers while holding the lock that the listeners take.
                    Zentrova::Lock::ScopedLock lock(&shared);
                    registry.AddListener(&quiet);
                    registry.RemoveListener(&quiet);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& churner : churners) {
        // Four of the eight threads send 300 times, and the churners themselves stay registered
        // throughout, so each is called exactly 1200 times.
        EXPECT_EQ(churner->calls.load(), 4 * 300);
    }
    // Each AddListener of quiet was paired with a removal, so the four churners are left.
    EXPECT_EQ(registry.ListenerCount(), churners.size());
    Zentrova::Lock::DestroyMutex(&shared);
}

class QueueSpy : public PriorityListener {
public:
    void OnPriorityValueChanged(uint32_t value) override { calls.push_back("value" + std::to_string(value)); }
    void Resort() override { calls.push_back("resort"); }
    std::vector<std::string> calls;
};

TEST(PriorityTest, SetPriorityStoresAndTellsTheQueue) {
    PriorityBase priority;
    EXPECT_EQ(priority.GetValue(), 0u);
    priority.SetPriority(PrioritySetting{900, false});  // no listener: stored only
    EXPECT_EQ(priority.GetValue(), 900u);

    QueueSpy queue;
    priority.AddListener(&queue);
    priority.SetPriority(PrioritySetting{800, true});
    EXPECT_EQ(queue.calls, (std::vector<std::string>{"value800", "resort"}));
    EXPECT_TRUE(priority.IsHeadMarked());
    priority.SetPriority(PrioritySetting{850, false});  // an earlier mark stays
    EXPECT_TRUE(priority.IsHeadMarked());
    EXPECT_EQ(priority.GetValue(), 850u);

    priority.SetSequence(0xFFFFFFFFu);
    EXPECT_EQ(priority.GetSequence(), 0xFFFFFFFFu);
    // SetPriority with a false flag left the mark on, so it takes this call to drop it; the later
    // SetSequence does not bring it back.
    priority.ClearHeadMark();
    priority.SetSequence(5);
    EXPECT_EQ(priority.GetSequence(), 5u);
    EXPECT_FALSE(priority.IsHeadMarked());
}

TEST(PriorityTest, Ordering) {
    PriorityBase a;
    PriorityBase b;
    a.SetPriority(PrioritySetting{700, false});
    b.SetPriority(PrioritySetting{700, true});
    EXPECT_TRUE(PriorityBase::IsHigherThan(b, a));  // the mark wins among equals
    b.ClearHeadMark();
    a.SetSequence(2);
    b.SetSequence(1);
    // Equal values and no mark on either: the larger sequence, 2 against 1, wins.
    EXPECT_TRUE(PriorityBase::IsHigherThan(a, b));
    // As an unsigned value -1 is 4294967295. b still has the smaller sequence, so the value is
    // compared before the sequence.
    b.SetPriority(PrioritySetting{-1, false});  // compared unsigned: above every positive value
    EXPECT_TRUE(PriorityBase::IsHigherThan(b, a));
}

std::string Text(const json::Object& object) {
    std::string text;
    json::Writer::Write(object, text);
    return text;
}

TEST(PriorityTest, JsonForms) {
    struct Case {
        const char* body;
        bool read;
        int32_t value;
        bool head;
    } cases[] = {
        {R"({"priority": {"insert_at_head": true}})", true, 700, true},
        {R"({"priority": {"value": 900}})", true, 900, false},
        {R"({"priority": {"value": "high"}})", false, 700, false},
        {R"({"priority": 5})", false, 700, false},
        {R"({})", false, 700, false},
    };
    for (const Case& c : cases) {
        JsonDocument document(c.body);
        ASSERT_TRUE(document.IsValid()) << c.body;
        // Reset for each case, so a failed read must leave 700 and false untouched, and a field
        // missing from the object keeps its default, as the first two cases show.
        PrioritySetting setting = Concurrency::kDefaultPriority;
        EXPECT_EQ(Concurrency::ReadPriorityMember(document.GetObject(), "priority", setting), c.read) << c.body;
        EXPECT_EQ(setting.value, c.value) << c.body;
        EXPECT_EQ(setting.insert_at_head, c.head) << c.body;
    }

    PriorityBase priority;
    priority.SetPriority(Concurrency::kDefaultPriority);
    json::Object none;
    // WritePriority leaves out what equals the default of 700 and false: here nothing is written,
    // 700 with the mark gives just insert_at_head, and 1000 without it just value.
    Concurrency::WritePriority(priority, none);
    EXPECT_TRUE(none.Empty());
    priority.SetPriority(PrioritySetting{700, true});
    json::Object head;
    Concurrency::WritePriority(priority, head);
    EXPECT_EQ(Text(head), "{\n\t\"insert_at_head\" : true\n}");
    PriorityBase high;
    high.SetPriority(PrioritySetting{1000, false});
    json::Object value;
    Concurrency::WritePriority(high, value);
    EXPECT_EQ(Text(value), "{\n\t\"value\" : 1000.000000\n}");

    json::Object out;
    // WritePrioritySetting replaces what the member held and writes both fields even at their
    // defaults.
    out["priority"] = json::String("old");
    Concurrency::WritePrioritySetting(Concurrency::kDefaultPriority, out);
    EXPECT_EQ(Text(out),
              "{\n\t\"priority\" : {\n\t\t\"value\" : 700.000000,\n\t\t\"insert_at_head\" : false\n\t}\n}");
}

TEST(ConcurrencyGuardTest, OneGuardedBodyAtATimeAndShutdownWaits) {
    ConcurrencyGuard::WaitForIdle();  // nobody: returns at once

    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                ConcurrencyGuard::Ptr guard;
                ConcurrencyGuard::Acquire(guard);
                ConcurrencyGuard::Ptr nested;  // the same thread may take another
                ConcurrencyGuard::Acquire(nested);
                int now = inside.fetch_add(1) + 1;
                int seen = most.load();
                // A failed exchange reloads seen, so the loop ends when this value is stored or
                // one at least as large is already there.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                inside.fetch_sub(1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(most.load(), 1);

    Zentrova::Thread::Event held;
    Zentrova::Thread::Event release;
    Zentrova::Thread::CreateEvent(&held);
    Zentrova::Thread::CreateEvent(&release);
    std::atomic<bool> dropped{false};
    std::thread body([&] {
        ConcurrencyGuard::Ptr guard;
        ConcurrencyGuard::Acquire(guard);
        Zentrova::Thread::SignalEvent(&held);
        Zentrova::Thread::WaitEvent(&release);
        // Set while the guard is still held, since guard is dropped when the lambda returns; a
        // WaitForIdle that returned too early could find it false.
        dropped.store(true);
    });
    // Without this wait, WaitForIdle could run before the guard is taken, see a count of 0 and
    // return at once.
    Zentrova::Thread::WaitEvent(&held);
    // Signalled from a third thread so that the release can come while this one is already blocked
    // in WaitForIdle.
    std::thread releaser([&] { Zentrova::Thread::SignalEvent(&release); });
    ConcurrencyGuard::WaitForIdle();
    EXPECT_TRUE(dropped.load());
    body.join();
    releaser.join();
    Zentrova::Thread::DestroyEvent(&held);
    Zentrova::Thread::DestroyEvent(&release);
}

}  // namespace
}  // namespace Duvaz
