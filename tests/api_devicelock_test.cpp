// The light device lock on its own: waiting callers are served in the order
// they came, a wait that gives up leaves the queue without holding up the
// next, a hook runs while a wait goes on, and a holder or waiter that has
// ended without giving the lock back (a thread ended by force, as every
// thread but one is at process exit) holds up nobody.
#include <gtest/gtest.h>
#include <windows.h>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "api/DeviceLock.h"

namespace {

// A thread that takes the lock and keeps it until it is ended by force.
DWORD WINAPI TakeAndStay(LPVOID p)
{
    static_cast<DeviceLock*>(p)->lock();
    Sleep(INFINITE);
    return 0;
}

// Counts the calls of a wait's hook: the first shows that the caller waits
// in the queue.
void CountCall(void* counter)
{
    ++*static_cast<std::atomic<int>*>(counter);
}

struct Queued {
    DeviceLock* lock;
    std::atomic<int> waiting{0};
    std::atomic<bool> got{false};
};

// A thread that waits for the lock and then keeps it until it is ended.
DWORD WINAPI WaitAndStay(LPVOID p)
{
    Queued* q = static_cast<Queued*>(p);
    q->lock->lock(INFINITE, 60000, &CountCall, &q->waiting);
    q->got = true;
    Sleep(INFINITE);
    return 0;
}

void WaitForCount(const std::atomic<int>& count, int atLeast)
{
    for (DWORD t0 = GetTickCount(); count < atLeast && GetTickCount() - t0 < 10000;) Sleep(1);
    ASSERT_GE(count.load(), atLeast);
}

// Waits until the lock has a holder other than this thread (a try from
// here fails); the holder's own flag tells when it took it.
void WaitUntil(const std::atomic<bool>& flag)
{
    for (DWORD t0 = GetTickCount(); !flag && GetTickCount() - t0 < 10000;) Sleep(1);
    ASSERT_TRUE(flag.load());
}

TEST(LightLock, WaitersAreServedInTheOrderTheyCame)
{
    // Each waiter joins the queue only once the one before it waits there
    // (its hook runs once it is queued).
    DeviceLock lock(DeviceLock::LIGHT);
    ASSERT_TRUE(lock.lock());
    const int kWaiters = 5;
    std::mutex orderLock;
    std::vector<int> order;
    std::atomic<int> queued{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            ASSERT_TRUE(lock.lock(INFINITE, 60000, &CountCall, &queued));
            {
                std::lock_guard<std::mutex> g(orderLock);
                order.push_back(i);
            }
            Sleep(5);
            lock.unlock();
        });
        WaitForCount(queued, i + 1);
    }
    // The holder gives it back and asks again at once: it comes after them.
    lock.unlock();
    ASSERT_TRUE(lock.lock());
    {
        std::lock_guard<std::mutex> g(orderLock);
        order.push_back(kWaiters);
    }
    lock.unlock();
    for (std::thread& t : waiters) t.join();
    std::vector<int> want;
    for (int i = 0; i <= kWaiters; ++i) want.push_back(i);
    EXPECT_EQ(want, order);
}

TEST(LightLock, AWaitThatGivesUpLeavesTheQueue)
{
    DeviceLock lock(DeviceLock::LIGHT);
    ASSERT_TRUE(lock.lock());
    std::atomic<bool> laterGot{false};
    std::atomic<int> queued{0};
    // A bounded wait that gives up, between the holder and a later waiter.
    std::thread bounded([&] {
        DWORD t0 = GetTickCount();
        EXPECT_FALSE(lock.lock(300, 60000, &CountCall, &queued));
        DWORD waited = GetTickCount() - t0;
        EXPECT_GE(waited, 280u);
        EXPECT_LT(waited, 5000u);
    });
    WaitForCount(queued, 1);
    std::thread later([&] {
        lock.lock(INFINITE, 60000, &CountCall, &queued);
        laterGot = true;
        lock.unlock();
    });
    WaitForCount(queued, 2);
    bounded.join();
    EXPECT_FALSE(laterGot.load());
    lock.unlock();
    later.join();
    EXPECT_TRUE(laterGot.load());
    EXPECT_TRUE(lock.lock(0));
    lock.unlock();
}

TEST(LightLock, TheHookRunsWhileTheWaitGoesOn)
{
    // Once at the start and then every everyMs; never when the lock is free.
    struct Case { DWORD timeoutMs, everyMs; int atLeast, atMost; };
    const Case cases[] = {{0, 20, 0, 0}, {200, 20, 5, 12}, {200, 1000, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.timeoutMs << " / " << c.everyMs);
        DeviceLock lock(DeviceLock::LIGHT);
        std::atomic<bool> held{false}, release{false};
        std::thread holder([&] {
            lock.lock();
            held = true;
            while (!release) Sleep(1);
            lock.unlock();
        });
        WaitUntil(held);
        std::atomic<int> calls{0};
        EXPECT_FALSE(lock.lock(c.timeoutMs, c.everyMs, &CountCall, &calls));
        EXPECT_GE(calls.load(), c.atLeast);
        EXPECT_LE(calls.load(), c.atMost);
        release = true;
        holder.join();
        calls = 0;
        EXPECT_TRUE(lock.lock(c.timeoutMs, c.everyMs, &CountCall, &calls));
        EXPECT_EQ(0, calls.load());
        lock.unlock();
    }
}

TEST(LightLock, AHolderOrWaiterThatHasEndedHoldsUpNobody)
{
    // The holder ended by force, with or without waiters that were ended
    // too: a try succeeds at once, a bounded and an unbounded wait return at
    // once, and a live waiter behind ended ones gets the lock.
    struct Case { const char* name; int endedWaiters; DWORD timeoutMs; };
    const Case cases[] = {
        {"holder only, try", 0, 0},
        {"holder only, bounded", 0, 500},
        {"holder only, unbounded", 0, INFINITE},
        {"holder and two waiters, try", 2, 0},
        {"holder and two waiters, bounded", 2, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceLock lock(DeviceLock::LIGHT);
        HANDLE holder = CreateThread(nullptr, 0, TakeAndStay, &lock, 0, nullptr);
        ASSERT_NE(nullptr, holder);
        // Taken once a try from here fails.
        for (DWORD t0 = GetTickCount(); lock.lock(0) && GetTickCount() - t0 < 10000;) {
            lock.unlock();
            Sleep(1);
        }
        std::vector<HANDLE> ended;
        std::vector<Queued*> queued;
        for (int i = 0; i < c.endedWaiters; ++i) {
            Queued* q = new Queued;
            q->lock = &lock;
            queued.push_back(q);
            ended.push_back(CreateThread(nullptr, 0, WaitAndStay, q, 0, nullptr));
        }
        for (Queued* q : queued) WaitForCount(q->waiting, 1);
        TerminateThread(holder, 0);
        WaitForSingleObject(holder, 5000);
        for (HANDLE t : ended) {
            TerminateThread(t, 0);
            WaitForSingleObject(t, 5000);
        }
        for (Queued* q : queued) EXPECT_FALSE(q->got.load());
        DWORD t0 = GetTickCount();
        EXPECT_TRUE(lock.lock(c.timeoutMs));
        EXPECT_LT(GetTickCount() - t0, 300u);
        lock.unlock();
        CloseHandle(holder);
        for (HANDLE t : ended) CloseHandle(t);
        for (Queued* q : queued) delete q;
    }

    // A live waiter finds out by itself, within its check interval.
    DeviceLock lock(DeviceLock::LIGHT);
    HANDLE holder = CreateThread(nullptr, 0, TakeAndStay, &lock, 0, nullptr);
    for (DWORD t0 = GetTickCount(); lock.lock(0) && GetTickCount() - t0 < 10000;) {
        lock.unlock();
        Sleep(1);
    }
    Queued live;
    live.lock = &lock;
    HANDLE waiter = CreateThread(nullptr, 0, WaitAndStay, &live, 0, nullptr);
    WaitForCount(live.waiting, 1);
    EXPECT_FALSE(live.got.load());
    TerminateThread(holder, 0);
    WaitForSingleObject(holder, 5000);
    WaitUntil(live.got);
    EXPECT_FALSE(lock.lock(0));   // the waiter holds it now
    TerminateThread(waiter, 0);
    WaitForSingleObject(waiter, 5000);
    EXPECT_TRUE(lock.lock(0));
    lock.unlock();
    CloseHandle(holder);
    CloseHandle(waiter);
}

}  // namespace
