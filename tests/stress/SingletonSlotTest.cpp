// The slot that publishes each singleton: one object however many threads ask first, nothing
// cached from a maker that returns empty, and a slot destroyed under its readers' feet answers
// empty from then on while the object lives as long as someone holds it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "SingletonSlot.h"

namespace {

using PelkCamera::SingletonSlot;

constexpr int kThreads = 8;

// One type per test: a slot's state is per type and outlives the slot.
template <int Tag>
struct Service {
    static inline std::atomic<int> made{0};
    static inline std::atomic<int> destroyed{0};
    Service() { ++made; }
    ~Service() { ++destroyed; }
};

TEST(SingletonSlotTest, ConcurrentFirstCallsMakeOneAndAnEmptyMakerCachesNothing) {
    using S = Service<1>;
    SingletonSlot<S> slot;
    std::atomic<int> attempts{0};
    // The first two attempts fail, as a loader does while its library is missing.
    auto make = [&] { return ++attempts <= 2 ? nullptr : std::make_shared<S>(); };
    EXPECT_EQ(slot.GetOrCreate(make), nullptr);
    EXPECT_EQ(slot.GetOrCreate(make), nullptr);
    EXPECT_FALSE(slot.Published());
    EXPECT_EQ(slot.Peek(), nullptr);

    std::vector<std::shared_ptr<S>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] { got[i] = slot.GetOrCreate(make); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(S::made.load(), 1);
    EXPECT_EQ(attempts.load(), 3);
    for (const auto& instance : got) {
        EXPECT_NE(instance, nullptr);
        EXPECT_EQ(instance, got[0]);
    }
    EXPECT_TRUE(slot.Published());
    EXPECT_EQ(slot.Peek(), got[0]);
}

TEST(SingletonSlotTest, ASlotDestroyedUnderItsReadersAnswersEmptyAndKeepsTheHeldObjectAlive) {
    using S = Service<2>;
    std::optional<SingletonSlot<S>> slot(std::in_place);
    std::shared_ptr<S> held = slot->GetOrCreate([] { return std::make_shared<S>(); });
    ASSERT_NE(held, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> wrongAnswers{0};
    std::vector<std::thread> readers;
    // The readers reach the slot's static state only, which outlives the slot object.
    SingletonSlot<S>* raw = &*slot;
    for (int i = 0; i < kThreads; ++i) {
        readers.emplace_back([&, raw] {
            while (!stop.load()) {
                std::shared_ptr<S> seen = raw->Peek();
                if (seen != nullptr && seen != held) {
                    ++wrongAnswers;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    slot.reset();
    EXPECT_EQ(S::destroyed.load(), 0) << "destroyed while a caller still holds it";
    EXPECT_EQ(raw->Peek(), nullptr);
    EXPECT_FALSE(raw->Published());
    EXPECT_EQ(raw->GetOrCreate([] { return std::make_shared<S>(); }), nullptr);
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrongAnswers.load(), 0);
    EXPECT_EQ(S::made.load(), 1);
    held.reset();
    EXPECT_EQ(S::destroyed.load(), 1);
}

// A caller that uses the singleton without a reference of its own (WithPublished, WithInstance)
// is kept safe by being counted: the slot destroyed meanwhile waits for it, so the object stays
// alive for the whole use however few hold it; after that neither form calls its user again.
TEST(SingletonSlotTest, AUseWithoutAReferenceKeepsTheObjectUntilItEndsAndNoneFollowsTheSlot) {
    using S = Service<3>;
    std::optional<SingletonSlot<S>> slot(std::in_place);
    ASSERT_NE(slot->GetOrCreate([] { return std::make_shared<S>(); }), nullptr);
    SingletonSlot<S>* raw = &*slot;

    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> aliveThroughout{true};
    std::thread user([&] {
        const bool used = raw->WithPublished([&](S& /*service*/) {
            inside = true;
            while (!release.load()) {
                if (S::destroyed.load() != 0) {
                    aliveThroughout = false;
                }
                std::this_thread::yield();
            }
        });
        EXPECT_TRUE(used);
    });
    while (!inside.load()) {
        std::this_thread::yield();
    }
    std::atomic<bool> slotGone{false};
    std::thread destroyer([&] {
        slot.reset();
        slotGone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(slotGone.load()) << "the slot let its reference go under a counted user";
    EXPECT_EQ(S::destroyed.load(), 0);
    release = true;
    user.join();
    destroyer.join();
    EXPECT_TRUE(aliveThroughout.load());
    EXPECT_EQ(S::destroyed.load(), 1) << "the slot's reference was the last";

    bool called = false;
    EXPECT_FALSE(raw->WithPublished([&](S&) { called = true; }));
    EXPECT_FALSE(
        raw->WithInstance([] { return std::make_shared<S>(); }, [&](S&) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_EQ(S::made.load(), 1);
}

TEST(SingletonSlotTest, WithInstanceMakesTheFirstAndUsesThePublishedOneAfter) {
    using S = Service<4>;
    SingletonSlot<S> slot;
    S* first = nullptr;
    EXPECT_TRUE(slot.WithInstance([] { return std::make_shared<S>(); },
                                  [&](S& service) { first = &service; }));
    ASSERT_NE(first, nullptr);
    S* second = nullptr;
    EXPECT_TRUE(slot.WithInstance([] { return std::make_shared<S>(); },
                                  [&](S& service) { second = &service; }));
    EXPECT_EQ(second, first);
    EXPECT_EQ(slot.Peek().get(), first);
    EXPECT_EQ(S::made.load(), 1);
    // A maker that fails leaves the user uncalled.
    SingletonSlot<Service<5>> empty;
    bool called = false;
    EXPECT_FALSE(empty.WithInstance([] { return std::shared_ptr<Service<5>>(); },
                                    [&](Service<5>&) { called = true; }));
    EXPECT_FALSE(called);
}

}  // namespace
