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

namespace {

// ------------------------------------------- ended threads and their ids

// A thread made suspended, so that its id can be looked at before it runs;
// it then runs `job` (or nothing) and ends.
struct Probe {
    DeviceLock* lock = nullptr;
    bool probeFirst = false;       // takes the lock before the other caller tries
    HANDLE go = nullptr;           // set when the other caller is done
    std::atomic<bool> took{false};
    std::atomic<bool> done{false};
    std::atomic<bool> freeAfter{false};   // a try from here succeeded after it gave it back
};

// What a thread made by ThreadWithId does: the probe's job, or nothing.
struct Candidate {
    Probe* job = nullptr;
};

DWORD WINAPI ProbeJob(LPVOID p)
{
    Probe* q = static_cast<Candidate*>(p)->job;
    if (!q) return 0;
    if (q->probeFirst) {
        // Taken as a new holder: given back, the lock is free.
        q->took = q->lock->lock(0);
        if (q->took) q->lock->unlock();
    } else {
        WaitForSingleObject(q->go, 30000);
        q->took = q->lock->lock(0);
        if (q->took) q->lock->unlock();
    }
    q->done = true;
    WaitForSingleObject(q->go, 30000);   // alive until the caller has looked again
    return 0;
}

// Makes threads that end at once until one gets `id` (the system gives an
// ended thread's id to a new one once nothing holds the old thread), at
// most `tries`; returns that thread suspended, or the last one made when
// none got it. *found tells which.
HANDLE ThreadWithId(DWORD id, int tries, Candidate* candidate, Probe* job, bool* found, int* made)
{
    *found = false;
    for (int i = 1; i <= tries; ++i) {
        candidate->job = nullptr;
        DWORD got = 0;
        HANDLE t = CreateThread(nullptr, 0, ProbeJob, candidate, CREATE_SUSPENDED, &got);
        if (!t) return nullptr;
        *made = i;
        if (got == id || i == tries) {
            *found = got == id;
            candidate->job = job;
            return t;
        }
        // Ended without doing anything: its id is free again.
        ResumeThread(t);
        WaitForSingleObject(t, 5000);
        CloseHandle(t);
    }
    return nullptr;
}

TEST(LightLock, ANewThreadWithAnEndedHoldersIdIsNotTakenForIt)
{
    // The holder is ended while it holds the lock, and threads are made
    // until one has its id. Whether that thread tries first (it gets the
    // lock as a holder of its own, and gives it back) or another caller
    // does (it gets the lock within its bound while that thread runs), the
    // lock is free afterwards.
    struct Case { const char* name; bool probeFirst; };
    const Case cases[] = {{"the new thread tries first", true}, {"another caller tries first", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceLock lock(DeviceLock::LIGHT);
        DWORD holderId = 0;
        HANDLE holder = CreateThread(nullptr, 0, TakeAndStay, &lock, 0, &holderId);
        ASSERT_NE(nullptr, holder);
        for (DWORD t0 = GetTickCount(); lock.lock(0) && GetTickCount() - t0 < 10000;) {
            lock.unlock();
            Sleep(1);
        }
        TerminateThread(holder, 0);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(holder, 5000));
        CloseHandle(holder);

        Probe q;
        q.lock = &lock;
        q.probeFirst = c.probeFirst;
        q.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        bool found = false;
        int made = 0;
        Candidate candidate;
        HANDLE probe = ThreadWithId(holderId, 1500, &candidate, &q, &found, &made);
        ASSERT_NE(nullptr, probe);
        // Where the system keeps the id of a thread whose holder is still
        // named by the lock, no new thread gets it.
        printf("  %s: %s after %d new threads\n", c.name,
               found ? "a new thread has the ended holder's id" : "no new thread got the ended holder's id", made);
        ResumeThread(probe);
        if (c.probeFirst) {
            for (DWORD t0 = GetTickCount(); !q.done && GetTickCount() - t0 < 10000;) Sleep(1);
            EXPECT_TRUE(q.took.load());
            DWORD t0 = GetTickCount();
            EXPECT_TRUE(lock.lock(500));   // free: not kept by a thread taken for the holder
            EXPECT_LT(GetTickCount() - t0, 300u);
            lock.unlock();
        } else {
            DWORD t0 = GetTickCount();
            EXPECT_TRUE(lock.lock(500));   // the holder has ended, whatever thread has its id now
            EXPECT_LT(GetTickCount() - t0, 300u);
            lock.unlock();
            SetEvent(q.go);
            for (DWORD t1 = GetTickCount(); !q.done && GetTickCount() - t1 < 10000;) Sleep(1);
            EXPECT_TRUE(q.took.load());
        }
        EXPECT_TRUE(lock.lock(0));
        lock.unlock();
        SetEvent(q.go);
        WaitForSingleObject(probe, 10000);
        CloseHandle(probe);
        CloseHandle(q.go);
    }
}

}  // namespace

namespace {

struct Cycler {
    DeviceLock* lock;
    std::atomic<long> rounds{0};
};

// Takes the lock and gives it back, over and over, until ended by force.
DWORD WINAPI TakeAndGiveBack(LPVOID p)
{
    Cycler* c = static_cast<Cycler*>(p);
    for (;;) {
        if (c->lock->lock(2)) c->lock->unlock();
        ++c->rounds;
    }
}

TEST(LightLock, AWaiterEndedWhileQueuedHoldsUpNobody)
{
    // The live holder gives the lock back after the waiter first in the
    // queue was ended: it is handed to that waiter, and a bounded and an
    // unbounded caller both get it within their bound.
    struct Case { const char* name; DWORD timeoutMs; DWORD boundMs; };
    const Case cases[] = {{"bounded", 500, 300},
                          {"unbounded", INFINITE, 300 + DeviceLock::kEndedHolderCheckMs}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceLock lock(DeviceLock::LIGHT);
        ASSERT_TRUE(lock.lock());
        Queued q;
        q.lock = &lock;
        HANDLE waiter = CreateThread(nullptr, 0, WaitAndStay, &q, 0, nullptr);
        ASSERT_NE(nullptr, waiter);
        WaitForCount(q.waiting, 1);
        TerminateThread(waiter, 0);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, 5000));
        lock.unlock();
        std::atomic<bool> got{false};
        DWORD waited = 0;
        std::thread caller([&] {
            DWORD t0 = GetTickCount();
            got = lock.lock(c.timeoutMs);
            waited = GetTickCount() - t0;
            if (got) lock.unlock();
        });
        caller.join();
        EXPECT_TRUE(got.load());
        EXPECT_LT(waited, c.boundMs);
        EXPECT_FALSE(q.got.load());
        EXPECT_TRUE(lock.lock(0));
        lock.unlock();
        CloseHandle(waiter);
    }
}

TEST(LightLock, ManyWaitersWithTinyTimeOutsNeverHoldItTogether)
{
    // Waits of 0 to 3 ms that mostly give up, a few unbounded ones, and the
    // holder re-entering now and then: never two holders at once, every
    // thread that got it gave it back, and the lock is free at the end.
    DeviceLock lock(DeviceLock::LIGHT);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<long> taken{0}, gaveUp{0};
    const int kThreads = 16;
    const int kRounds = 1500;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            unsigned seed = 2654435761u * (unsigned)(i + 1);
            for (int r = 0; r < kRounds; ++r) {
                seed = seed * 1103515245u + 12345u;
                const DWORD timeout = i < 2 ? INFINITE : (seed >> 16) % 4;
                if (!lock.lock(timeout)) {
                    ++gaveUp;
                    continue;
                }
                ++taken;
                if (++inside != 1) ++overlaps;
                if ((seed >> 8) % 8 == 0) {
                    EXPECT_TRUE(lock.lock(0));   // the holder takes it again
                    lock.unlock();
                }
                for (volatile int spin = 0; spin < (int)((seed >> 20) % 2000); spin = spin + 1) {
                }
                if ((seed >> 12) % 16 == 0) Sleep(1);
                --inside;
                lock.unlock();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    printf("  %ld taken, %ld gave up\n", taken.load(), gaveUp.load());
    EXPECT_EQ(0, overlaps.load());
    EXPECT_GT(taken.load(), 0);
    EXPECT_GT(gaveUp.load(), 0);
    EXPECT_TRUE(lock.lock(0));
    lock.unlock();
}

TEST(LightLock, AThreadEndedAnywhereInsideTheLockHoldsUpNobody)
{
    // Threads that take and give back the lock without pause are ended by
    // force at random moments: inside the lock, inside its guard, while
    // queued, or in between. Each time, a bounded wait gets the lock
    // within its bound (and gives it back), and the survivor goes on.
    DeviceLock lock(DeviceLock::LIGHT);
    Cycler survivorCycles;
    survivorCycles.lock = &lock;
    HANDLE survivor = CreateThread(nullptr, 0, TakeAndGiveBack, &survivorCycles, 0, nullptr);
    ASSERT_NE(nullptr, survivor);
    DWORD longest = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        Cycler cycles;
        cycles.lock = &lock;
        HANDLE victim = CreateThread(nullptr, 0, TakeAndGiveBack, &cycles, 0, nullptr);
        ASSERT_NE(nullptr, victim);
        // Ended once it runs (wine does not take the end of a thread that
        // has not begun), after a few rounds or at once.
        for (DWORD t0 = GetTickCount(); cycles.rounds == 0 && GetTickCount() - t0 < 10000;) SwitchToThread();
        Sleep(round % 3);
        TerminateThread(victim, 0);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(victim, 5000));
        CloseHandle(victim);
        const DWORD t0 = GetTickCount();
        const bool got = lock.lock(1000);
        const DWORD waited = GetTickCount() - t0;
        EXPECT_TRUE(got);
        if (got) lock.unlock();
        if (waited > longest) longest = waited;
    }
    const long before = survivorCycles.rounds;
    for (DWORD t0 = GetTickCount(); survivorCycles.rounds == before && GetTickCount() - t0 < 10000;) Sleep(1);
    EXPECT_GT(survivorCycles.rounds.load(), before);
    TerminateThread(survivor, 0);
    WaitForSingleObject(survivor, 5000);
    CloseHandle(survivor);
    printf("  the longest wait took %lu ms\n", longest);
    EXPECT_LT(longest, 1000u);
    EXPECT_TRUE(lock.lock(500));
    lock.unlock();
}

TEST(LightLock, TheTagsOfEndedThreadsAreFreed)
{
    // A host that makes a new thread for every call: the tags (a thread
    // handle and an event each) of ended threads are freed once nothing
    // names them, so their number stays near the number of live threads.
    DeviceLock lock(DeviceLock::LIGHT);
    ASSERT_TRUE(lock.lock(0));   // this thread's tag
    lock.unlock();
    const int before = DeviceLock::ThreadTagCount();
    for (int i = 0; i < 300; ++i) {
        std::thread t([&] {
            if (lock.lock(1000)) lock.unlock();
        });
        t.join();
    }
    // One ended by force while holding it: freed once the lock passed on.
    HANDLE holder = CreateThread(nullptr, 0, TakeAndStay, &lock, 0, nullptr);
    for (DWORD t0 = GetTickCount(); lock.lock(0) && GetTickCount() - t0 < 10000;) {
        lock.unlock();
        Sleep(1);
    }
    TerminateThread(holder, 0);
    WaitForSingleObject(holder, 5000);
    CloseHandle(holder);
    EXPECT_TRUE(lock.lock(500));
    lock.unlock();
    std::thread last([&] {
        if (lock.lock(1000)) lock.unlock();
    });
    last.join();
    const int after = DeviceLock::ThreadTagCount();
    printf("  %d tags before, %d after\n", before, after);
    EXPECT_LE(after, before + 2);
}

}  // namespace
