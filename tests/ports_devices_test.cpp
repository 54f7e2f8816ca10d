// The device-file port on plain files and on a COM pair, and the pipe client
// against a named-pipe server run by the test.
#include <gtest/gtest.h>
#include <windows.h>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "TestSupport.h"
#include "ports/CNamedPipe.h"
#include "ports/CParallel.h"
#include "sim/SimSerial.h"

using namespace testsupport;

namespace {

// Runs the device-file port and the pipe client against real counterparts: plain files in the
// current directory, a COM pair whose far end a SimSerial holds, and a pipe server inside the
// test. The earlier tests check the 1 or 0 that Read and Write return, together with waiting
// times, the pipe lock and the handle count. The later ones check the TransferResult behind those
// values, mostly through a table of cases that CheckOutcomes runs in order. Many tests depend on
// timing, so they compare elapsed ticks with a lower bound, given 20 ms of slack, and an upper
// one.
std::string WorkFile(const char* name)
{
    return CurrentDir() + "\\" + name;
}

// A byte-mode named-pipe server whose one instance the client connects to.
class PipeServer {
public:
    // No ConnectNamedPipe call is needed: a client can connect as soon as the instance exists, and
    // Send and Receive then work on the same handle.
    explicit PipeServer(DWORD bufferSize = 4096)
    {
        static int serial = 0;
        // The process id keeps parallel runs apart and the counter keeps servers within one run
        // apart, so a test can hold two servers at once.
        name_ = "\\\\.\\pipe\\nuvex_ports_" + std::to_string(GetCurrentProcessId()) + "_" +
                std::to_string(++serial);
        h_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, bufferSize, bufferSize, 0,
                              nullptr);
    }
    ~PipeServer() { Close(); }
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    const std::string& name() const { return name_; }
    // Resetting the handle makes a second call harmless. Tests close the server early to break the
    // connection, and the destructor then calls this again.
    void Close()
    {
        if (h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
            h_ = INVALID_HANDLE_VALUE;
        }
    }
    // Succeeds only if the whole string was taken. The handle is synchronous, so the call returns
    // after the pipe has accepted the bytes.
    bool Send(const std::string& bytes)
    {
        DWORD n = 0;
        return WriteFile(h_, bytes.data(), (DWORD)bytes.size(), &n, nullptr) && n == bytes.size();
    }
    // A byte-mode read returns as soon as some bytes are there, so the loop collects until n have
    // come. It stops early only when a read fails or yields nothing, as after the client closed; a
    // result shorter than n therefore means the stream ended. While the client stays connected and
    // sends too little, this blocks.
    std::string Receive(size_t n)
    {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            DWORD k = 0;
            if (!ReadFile(h_, &out[got], (DWORD)(n - got), &k, nullptr) || k == 0) break;
            got += k;
        }
        out.resize(got);
        return out;
    }

private:
    std::string name_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The value the 64th new handle gets. Handle slots are reused lowest first,
// so a handle left open anywhere below moves it up.
HANDLE HandleHighWater()
{
    // Two calls give the same value only if the handles open in between are the same in number and
    // place. One leaked handle takes a slot, and the 64th event lands further up.
    HANDLE h[64];
    for (HANDLE& e : h) e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE top = h[63];
    // All 64 slots are given back, so measuring does not itself move the mark for the next call.
    for (HANDLE e : h) CloseHandle(e);
    return top;
}

}  // namespace

// ---- CParallel -------------------------------------------------------------

TEST(Parallel, OpenCloseAndPaths)
{
    std::string path = WorkFile("lpt_open.bin");
    std::string other = WorkFile("lpt_other.bin");
    ASSERT_TRUE(WriteTextFile(path, ""));
    ASSERT_TRUE(WriteTextFile(other, ""));

    CParallel port;
    EXPECT_FALSE(port.IsOpen());
    // Closing a port that was never opened is allowed and returns 0, as a second close does
    // further down.
    EXPECT_EQ(0, port.Close());
    // The directory does not exist, so the open fails with -1 and must leave the handle invalid.
    EXPECT_EQ(-1, port.Open(WorkFile("no_such_dir\\x.bin").c_str()));
    EXPECT_EQ(INVALID_HANDLE_VALUE, port.handle);
    EXPECT_FALSE(port.IsOpen());

    ASSERT_EQ(0, port.Open(path.c_str()));
    EXPECT_TRUE(port.IsOpen());
    HANDLE first = port.handle;
    // Open on an open object keeps the old device, whatever the path.
    EXPECT_EQ(0, port.Open(other.c_str()));
    EXPECT_EQ(first, port.handle);
    // This path cannot be opened, yet the answer is 0: on an open object the result says that a
    // device is open, not that this path was.
    EXPECT_EQ(0, port.Open("Z:\\no\\such\\device"));
    EXPECT_EQ(first, port.handle);
    EXPECT_EQ(1, port.Write("abc", 3));
    // Non-zero marks a close that really closed a handle.
    EXPECT_NE(0, port.Close());
    EXPECT_EQ(INVALID_HANDLE_VALUE, port.handle);
    EXPECT_EQ(0, port.Close());
    // The three bytes reached the first file and the second stayed empty, which confirms that the
    // later Open calls did not redirect the port.
    EXPECT_EQ("abc", ReadTextFile(path));
    EXPECT_EQ("", ReadTextFile(other));

    // The file is not shared while open.
    ASSERT_EQ(0, port.Open(path.c_str()));
    CParallel second;
    EXPECT_EQ(-1, second.Open(path.c_str()));
}

TEST(Parallel, UnixPathOpensThroughDriveZ)
{
    // The temporary directory is shared between processes, so the process id goes into the name.
    std::string path = UnixToWindowsPath("/tmp/nuvex_ports_" + std::to_string(GetCurrentProcessId()) + ".bin");
    ASSERT_TRUE(WriteTextFile(path, "0123456789"));
    CParallel port;
    ASSERT_EQ(0, port.Open(path.c_str()));
    char buf[4] = {0};
    EXPECT_EQ(1, port.Read(buf, 4));
    EXPECT_EQ("0123", std::string(buf, 4));
    // The port holds the file unshared, so it has to be closed before the file can be removed.
    port.Close();
    RemoveFileIfAny(path);
}

TEST(Parallel, ReadOfFewerBytesThanAskedCountsAsDone)
{
    std::string path = WorkFile("lpt_short.bin");
    ASSERT_TRUE(WriteTextFile(path, "xy"));
    CParallel port;
    ASSERT_EQ(0, port.Open(path.c_str()));
    char buf[10];
    // The dots show how far the read wrote: two bytes come from the file and the other eight stay
    // as they were.
    memset(buf, '.', sizeof buf);
    EXPECT_EQ(1, port.Read(buf, 10));
    EXPECT_EQ("xy........", std::string(buf, 10));
}

TEST(Parallel, ClosedPortTransfersFail)
{
    CParallel port;
    char buf[2];
    EXPECT_EQ(0, port.Read(buf, 2));
    EXPECT_EQ(0, port.Write("ab", 2));
    EXPECT_FALSE(port.Flush());
}

TEST(Parallel, SerialPathCarriesBytesBothWays)
{
    CParallel port;
    ASSERT_EQ(0, port.Open(ComPath(ComPort(0, 0)).c_str()));
    SimSerial device;
    ASSERT_TRUE(device.open(ComPort(0, 1)));
    // Drops bytes that earlier use of this pair may have left, which would otherwise come ahead of
    // the expected ones.
    device.purge();

    std::string data(100, '\0');
    // Steps of 7 modulo 256 give 100 different byte values. Among them are 0 (i = 0), 10 (i = 38),
    // 17 (i = 39) and 13 (i = 75), which text handling or software flow control on the line would
    // alter.
    for (int i = 0; i < 100; ++i) data[i] = static_cast<char>(i * 7);
    DWORD start = Now();
    EXPECT_EQ(1, port.Write(data.data(), 100));
    // The write's own bound for 100 bytes is 100 x 10 + 200 = 1200 ms.
    EXPECT_LE(Now() - start, 1200u);
    EXPECT_EQ(data, device.readExact(100, 2000));

    ASSERT_TRUE(device.write("ping"));
    char buf[4] = {0};
    EXPECT_EQ(1, port.Read(buf, 4));
    EXPECT_EQ("ping", std::string(buf, 4));
}

TEST(Parallel, ReadWithNothingArrivingTimesOutAndLeavesBufferAlone)
{
    CParallel port;
    ASSERT_EQ(0, port.Open(ComPath(ComPort(1, 0)).c_str()));
    SimSerial device;
    ASSERT_TRUE(device.open(ComPort(1, 1)));
    device.purge();

    char buf[2];
    memset(buf, '#', sizeof buf);
    DWORD start = Now();
    EXPECT_EQ(0, port.Read(buf, 2));
    DWORD took = Now() - start;
    // A two-byte read waits 2 x 10 + 1000 = 1020 ms. The 20 ms added to the measured time allow
    // for a coarse tick count.
    EXPECT_GE(took + 20, 1020u);
    EXPECT_LE(took, 3000u);

    // What comes afterwards is not written into the old buffer, and the next
    // read gets it.
    ASSERT_TRUE(device.write("ok"));
    // Gives a read that was still pending the time to take the bytes, so that the next check would
    // notice it.
    Sleep(200);
    EXPECT_EQ("##", std::string(buf, 2));
    char next[2] = {0};
    EXPECT_EQ(1, port.Read(next, 2));
    EXPECT_EQ("ok", std::string(next, 2));
}

// ---- CNamedPipe ------------------------------------------------------------

TEST(NamedPipe, FailedOpenWritesCP2003WithoutLineEnd)
{
    DebugCapture cap;
    CNamedPipe pipe;
    EXPECT_EQ(-1, pipe.Open("\\\\.\\pipe\\nuvex_no_such_pipe"));
    EXPECT_EQ(INVALID_HANDLE_VALUE, pipe.handle);
    EXPECT_FALSE(pipe.IsOpen());
    bool exact = false;
    // Whole messages are compared, because a search for the text would also accept one with a line
    // end after it.
    for (const std::string& m : cap.messages())
        if (m == "CP 2003") exact = true;
    EXPECT_TRUE(exact) << cap.all();
}

TEST(NamedPipe, OpensOnceAndCarriesBytes)
{
    PipeServer server;
    ASSERT_TRUE(server.ok());
    CNamedPipe pipe;
    DebugCapture cap;
    ASSERT_EQ(0, pipe.Open(server.name().c_str()));
    EXPECT_TRUE(pipe.IsOpen());
    HANDLE h = pipe.handle;
    // An open client answers 0 without trying the new name. The handle stays the same, and no CP
    // 2003 message appears, as it would after a failed attempt.
    EXPECT_EQ(0, pipe.Open("\\\\.\\pipe\\nuvex_no_such_pipe"));
    EXPECT_EQ(h, pipe.handle);
    EXPECT_FALSE(cap.contains("CP 2003"));

    std::string all;
    // Each of the 256 byte values goes through once in both directions, so a changed or dropped
    // value shows.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Writing and receiving happen on one thread. That works because 256 bytes fit the server's
    // 4096-byte buffer and the write need not wait for a reader.
    EXPECT_EQ(1, pipe.Write(all.data(), 256));
    EXPECT_EQ(all, server.Receive(256));

    ASSERT_TRUE(server.Send(all));
    std::string got(256, '\0');
    EXPECT_EQ(1, pipe.Read(&got[0], 256));
    EXPECT_EQ(all, got);

    EXPECT_NE(0, pipe.Close());
    EXPECT_EQ(0, pipe.Close());
}

TEST(NamedPipe, ReadWaitsItsTimeThenLeavesBufferAlone)
{
    PipeServer server;
    ASSERT_TRUE(server.ok());
    CNamedPipe pipe;
    ASSERT_EQ(0, pipe.Open(server.name().c_str()));

    char buf[4];
    memset(buf, '#', sizeof buf);
    DWORD start = Now();
    EXPECT_EQ(0, pipe.Read(buf, 4));
    DWORD took = Now() - start;
    // With the slack, the read has to last at least 6020 ms.
    EXPECT_GE(took + 20, 6040u);
    EXPECT_LE(took, 9000u);

    // The answer comes after the time-out. It must not land in the old buffer, which a read still
    // pending would fill, but wait in the pipe for the next read.
    ASSERT_TRUE(server.Send("late"));
    Sleep(200);
    EXPECT_EQ("####", std::string(buf, 4));
    char next[4] = {0};
    EXPECT_EQ(1, pipe.Read(next, 4));
    EXPECT_EQ("late", std::string(next, 4));
}

TEST(NamedPipe, ReadEndedByServerClosingIsAFailure)
{
    PipeServer server;
    ASSERT_TRUE(server.ok());
    CNamedPipe pipe;
    ASSERT_EQ(0, pipe.Open(server.name().c_str()));
    // The server goes away while the client is blocked in its read.
    std::thread closer([&] { Sleep(300); server.Close(); });
    char buf[4];
    DWORD start = Now();
    EXPECT_EQ(0, pipe.Read(buf, 4));
    // A read that merely timed out would take over six seconds, so staying under three shows that
    // the broken connection ended it.
    EXPECT_LT(Now() - start, 3000u);
    // The thread uses the server by reference and has to finish before that object is destroyed.
    closer.join();
    EXPECT_EQ(0, pipe.Write("x", 1));
}

TEST(NamedPipe, TransfersWaitForThePipeLock)
{
    PipeServer server;
    ASSERT_TRUE(server.ok());
    CNamedPipe pipe;
    ASSERT_EQ(0, pipe.Open(server.name().c_str()));

    // The lock is recursive: a holder can still transfer.
    {
        std::lock_guard<std::recursive_mutex> hold(g_pipeMutex);
        // Write takes g_pipeMutex itself, on the thread that already holds it. A non-recursive
        // mutex would hang or misbehave here.
        EXPECT_EQ(1, pipe.Write("r", 1));
    }
    // Takes the "r" out of the pipe, so that the later one-byte receive sees the "w".
    EXPECT_EQ("r", server.Receive(1));

    std::atomic<bool> done{false};
    // Declared outside the block because it may be joined only after the lock is released. Joining
    // it inside would wait for a thread that waits for this one.
    std::thread writer;
    {
        std::lock_guard<std::recursive_mutex> hold(g_pipeMutex);
        writer = std::thread([&] {
            EXPECT_EQ(1, pipe.Write("w", 1));
            done = true;
        });
        // Long enough for the thread to start and reach the lock, so done still being false means
        // it is held there.
        Sleep(300);
        EXPECT_FALSE(done);
    }
    writer.join();
    EXPECT_TRUE(done);
    EXPECT_EQ("w", server.Receive(1));
}

TEST(NamedPipe, TwoThreadsRunOneAfterTheOther)
{
    PipeServer server;
    ASSERT_TRUE(server.ok());
    CNamedPipe pipe;
    ASSERT_EQ(0, pipe.Open(server.name().c_str()));

    // Thread A reads and waits for the server's answer; thread B writes while
    // A waits. B's write may start only after A has returned.
    std::atomic<DWORD> aDone{0}, bDone{0};
    char answer[3] = {0};
    std::thread a([&] {
        EXPECT_EQ(1, pipe.Read(answer, 3));
        aDone = Now();
    });
    // Lets A take the lock first. The whole test depends on this order, since otherwise B would
    // write at once.
    Sleep(100);
    std::thread b([&] {
        EXPECT_EQ(1, pipe.Write("bee", 3));
        bDone = Now();
    });
    // Together with the first sleep this is half a second, well within the six seconds or so a
    // pipe read waits, so A is still reading.
    Sleep(400);
    EXPECT_EQ(0u, bDone.load());   // still waiting for the lock
    // Taken before sending, so A's end tick cannot be smaller if A really waited for the answer.
    DWORD sent = Now();
    ASSERT_TRUE(server.Send("aaa"));
    a.join();
    b.join();
    EXPECT_EQ("aaa", std::string(answer, 3));
    EXPECT_GE(aDone.load(), sent);
    EXPECT_GE(bDone.load(), aDone.load());
    EXPECT_EQ("bee", server.Receive(3));
}

TEST(Parallel, NoHandleIsLeftBehindOnAnyPath)
{
    std::string path = WorkFile("lpt_leak.bin");
    ASSERT_TRUE(WriteTextFile(path, "data"));
    SimSerial device;
    ASSERT_TRUE(device.open(ComPort(2, 1)));
    CParallel file, com, closed;
    ASSERT_EQ(0, file.Open(path.c_str()));
    ASSERT_EQ(0, com.Open(ComPath(ComPort(2, 0)).c_str()));
    char buf[4];
    // The mark is taken after the files, ports and device are open, so only handles left behind by
    // the transfers can move it.
    HANDLE before = HandleHighWater();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(1, file.Write("abcd", 4));   // finished at once
        EXPECT_EQ(1, file.Read(buf, 4));
        EXPECT_EQ(0, closed.Read(buf, 4));     // failed start
        EXPECT_EQ(1, com.Write("z", 1));
    }
    // A one-byte read waits 1 x 10 + 1000 = 1010 ms, so the time-out path runs once, outside the
    // loop.
    EXPECT_EQ(0, com.Read(buf, 1));            // time-out
    EXPECT_EQ(before, HandleHighWater());
}

// ---- how a transfer ended ----------------------------------------------------

namespace {

const char* OutcomeName(TransferResult::Outcome o)
{
    switch (o) {
    case TransferResult::Done: return "done";
    case TransferResult::Failed: return "failed";
    case TransferResult::TimedOut: return "timed out";
    }
    // Reached only by a value outside the enumeration. The text then matches none of the expected
    // names.
    return "?";
}

// A marker in the table, not an error code to compare with: CheckOutcomes then accepts any error
// except 0.
const DWORD kAnyError = ~0u;

struct OutcomeCase {
    const char* what;
    // Runs inside the measured time. It may first send what the transfer is to read.
    std::function<TransferResult()> run;
    TransferResult::Outcome outcome;
    DWORD count;   // done: bytes moved
    DWORD error;   // failed: the system error, or kAnyError for any non-zero one
    DWORD minMs, maxMs;
};

// Runs the cases in table order on objects they share, so an earlier case can affect a later one.
// The byte count is compared only for a finished transfer and the error code only for a failed
// one.
void CheckOutcomes(const std::vector<OutcomeCase>& cases)
{
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.what);
        DWORD start = Now();
        TransferResult r = c.run();
        DWORD took = Now() - start;
        EXPECT_STREQ(OutcomeName(c.outcome), OutcomeName(r.outcome)) << "error " << r.error;
        if (c.outcome == TransferResult::Done) {
            EXPECT_EQ(c.count, r.count);
        } else if (c.outcome == TransferResult::Failed) {
            if (c.error == kAnyError)
                EXPECT_NE(0u, r.error);
            else
                EXPECT_EQ(c.error, r.error);
            // A failure must not report bytes as moved.
            EXPECT_EQ(0u, r.count);
        }
        // A time-out is an outcome of its own and carries no system error.
        if (c.outcome != TransferResult::Failed) {
            EXPECT_EQ(0u, r.error);
        }
        // The slack is added to the measured time because the types are unsigned: with a minimum
        // of 0, subtracting 20 would wrap to a huge number.
        EXPECT_GE(took + 20, c.minMs);
        EXPECT_LE(took, c.maxMs);
    }
}

}  // namespace

TEST(TransferOutcome, DeviceFileAndPipePortsSayHowATransferEnded)
{
    const std::string path = WorkFile("outcome.bin");
    ASSERT_TRUE(WriteTextFile(path, "xy"));
    CParallel file, closed, com;
    ASSERT_EQ(0, file.Open(path.c_str()));
    ASSERT_EQ(0, com.Open(ComPath(ComPort(1, 0)).c_str()));
    SimSerial device;
    ASSERT_TRUE(device.open(ComPort(1, 1)));
    device.purge();

    PipeServer server, gone;
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(gone.ok());
    CNamedPipe pipe, broken, closedPipe;
    ASSERT_EQ(0, pipe.Open(server.name().c_str()));
    ASSERT_EQ(0, broken.Open(gone.name().c_str()));
    // Closed only after the client connected, so broken keeps a valid handle with nobody at the
    // other end. That differs from closedPipe, which was never opened and fails with
    // ERROR_INVALID_HANDLE.
    gone.Close();

    char buf[16];
    // Order matters: the short file read comes while the file still holds only "xy", and the
    // serial time-outs come before the device sends something.
    const std::vector<OutcomeCase> cases = {
        {"file read of fewer bytes than asked", [&] { return file.ReadResult(buf, 10); },
         TransferResult::Done, 2, 0, 0, 1000},
        {"file write", [&] { return file.WriteResult("abcd", 4); }, TransferResult::Done, 4, 0, 0, 1000},
        {"read on a closed port", [&] { return closed.ReadResult(buf, 2); }, TransferResult::Failed, 0,
         ERROR_INVALID_HANDLE, 0, 500},
        {"write on a closed port", [&] { return closed.WriteResult("ab", 2); }, TransferResult::Failed, 0,
         ERROR_INVALID_HANDLE, 0, 500},
        {"serial read, nothing comes: its own wait of 2 x 10 + 1000 ms", [&] { return com.ReadResult(buf, 2); },
         TransferResult::TimedOut, 0, 0, 1020, 3000},
        {"serial read, nothing comes: a given wait", [&] { return com.ReadResult(buf, 2, 100); },
         TransferResult::TimedOut, 0, 0, 100, 900},
        {"serial read of bytes that came",
         [&] {
             // Sent before the read starts, so the bytes are already on their way and the read
             // ends long before its time-out.
             device.write("ok");
             return com.ReadResult(buf, 2);
         },
         TransferResult::Done, 2, 0, 0, 1000},
        {"serial write", [&] { return com.WriteResult("12345", 5); }, TransferResult::Done, 5, 0, 0, 1000},
        {"pipe write", [&] { return pipe.WriteResult("abc", 3); }, TransferResult::Done, 3, 0, 0, 1000},
        {"pipe read",
         [&] {
             server.Send("hello");
             return pipe.ReadResult(buf, 5);
         },
         TransferResult::Done, 5, 0, 0, 1000},
        {"pipe read on a closed client", [&] { return closedPipe.ReadResult(buf, 2); }, TransferResult::Failed,
         0, ERROR_INVALID_HANDLE, 0, 500},
        {"pipe read, server gone", [&] { return broken.ReadResult(buf, 2); }, TransferResult::Failed, 0,
         kAnyError, 0, 1000},
        {"pipe write, server gone", [&] { return broken.WriteResult("ab", 2); }, TransferResult::Failed, 0,
         kAnyError, 0, 1000},
    };
    CheckOutcomes(cases);
    // A result of Done says only that the bytes were accepted; these reads show that they arrived
    // at the other end.
    EXPECT_EQ("12345", device.readExact(5, 2000));
    EXPECT_EQ("abc", server.Receive(3));
    // The class results are those of before: 1 for done, 0 otherwise.
    EXPECT_EQ(1, file.Read(buf, 10));
    EXPECT_EQ(0, closed.Read(buf, 2));
    EXPECT_EQ(0, broken.Write("ab", 2));
}

// A pipe whose reader takes nothing: writes beyond what its buffer holds
// stay pending until the reader comes back, as with a printer or scale
// service that has stopped taking data.
TEST(TransferOutcome, StalledPipeWriteEndsOnlyAtItsBound)
{
    const int n = 64;                          // more than the pipe holds
    // 64 x 10 + 5000 = 5640 ms, against 64 x 10 + 200 = 840 ms for the device-file port. A stall
    // of 2000 ms lies between the two, so it separates them.
    const DWORD pipeBound = n * 10 + 5000;     // CNamedPipe::Write
    const DWORD parallelBound = n * 10 + 200;  // CParallel::Write
    const std::string data(n, 'w');

    struct Case {
        const char* what;
        bool namedPipe;
        DWORD stallMs;  // the reader comes back after this
        TransferResult::Outcome outcome;
        DWORD minMs, maxMs;
    } cases[] = {
        // A stall of 2 s is well inside the pipe client's bound: the write goes through.
        {"pipe client, 2 s stall", true, 2000, TransferResult::Done, 1500, pipeBound},
        // A reader that never comes back: the write ends at the bound, not before, not much after.
        {"pipe client, reader gone for good", true, INFINITE, TransferResult::TimedOut, pipeBound,
         pipeBound + 3000},
        // The device-file port waits much less: the same 2 s stall times it out.
        {"device file, 2 s stall", false, 2000, TransferResult::TimedOut, parallelBound, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A one-byte buffer keeps the write pending until the reader takes the data. Each case
        // gets its own server, so leftovers do not carry over.
        PipeServer server(1);
        ASSERT_TRUE(server.ok());
        CNamedPipe pipe;
        CParallel port;
        ASSERT_EQ(0, c.namedPipe ? pipe.Open(server.name().c_str()) : port.Open(server.name().c_str()));
        // Manual reset, so the event stays set whether the reader is already waiting or comes to
        // it later.
        HANDLE come = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::string got;
        std::thread reader([&] {
            // A finite stall ends after its time or as soon as the event is set. For INFINITE this
            // wait returns at once and the next one lasts until the write has ended.
            WaitForSingleObject(come, c.stallMs == INFINITE ? 0 : c.stallMs);
            if (c.stallMs == INFINITE) WaitForSingleObject(come, INFINITE);
            got = server.Receive(n);
        });
        DWORD start = Now();
        TransferResult r = c.namedPipe ? pipe.WriteResult(data.data(), n) : port.WriteResult(data.data(), n);
        DWORD took = Now() - start;
        // Wakes a reader that is still stalled. In the device-file case the write gives up at
        // about 840 ms, before the 2000 ms are over.
        SetEvent(come);
        EXPECT_STREQ(OutcomeName(c.outcome), OutcomeName(r.outcome)) << "error " << r.error;
        EXPECT_GE(took + 20, c.minMs);
        EXPECT_LE(took, c.maxMs);
        if (c.outcome == TransferResult::Done) {
            EXPECT_EQ((DWORD)n, r.count);
        }
        std::printf("  %s: %s after %lu ms\n", c.what, OutcomeName(r.outcome), (unsigned long)took);
        if (c.outcome == TransferResult::Done) {
            // The reader thread fills got, so the string may be looked at only after the join.
            reader.join();
            EXPECT_EQ(data, got);
        } else {
            // The cancelled write has left the pipe: the reader gets what
            // had gone through before, then nothing; closing ends its read.
            pipe.Close();
            // Only one of the two was opened; closing the other does nothing and returns 0.
            port.Close();
            reader.join();
            EXPECT_LT(got.size(), (size_t)n);
        }
        // The reader waits on this event, so it is closed after the join that both branches make.
        CloseHandle(come);
    }
}

// A printer thread's hold event (set when the library is unloaded): a job
// that has sent nothing when it is set sends nothing at all, each of its
// writes failing as aborted; a job that has sent a byte goes on; writes
// outside a job (opening the printer) are not held; and only the thread
// that was given the event is held.
TEST(TransferOutcome, HeldJobSendsNothingOnceItsThreadIsHeld)
{
    PipeServer server;
    ASSERT_TRUE(server.ok());
    CNamedPipe port;
    ASSERT_EQ(0, port.Open(server.name().c_str()));
    HANDLE hold = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(hold != nullptr);
    struct Step {
        const char* what;
        enum { Begin, End, Hold, Free, Write } op;
        const char* bytes;
        TransferResult::Outcome outcome;
    };
    const Step steps[] = {
        {"a job begins", Step::Begin, nullptr, TransferResult::Done},
        {"its first write", Step::Write, "a", TransferResult::Done},
        {"the thread is held", Step::Hold, nullptr, TransferResult::Done},
        {"a job that has sent goes on", Step::Write, "b", TransferResult::Done},
        {"it ends", Step::End, nullptr, TransferResult::Done},
        {"a write outside a job", Step::Write, "c", TransferResult::Done},
        {"the next job begins, held", Step::Begin, nullptr, TransferResult::Done},
        {"its first write is held back", Step::Write, "d", TransferResult::Failed},
        {"and so is its next", Step::Write, "e", TransferResult::Failed},
        {"it ends", Step::End, nullptr, TransferResult::Done},
        {"the hold is lifted", Step::Free, nullptr, TransferResult::Done},
        {"a job begins", Step::Begin, nullptr, TransferResult::Done},
        {"and sends", Step::Write, "f", TransferResult::Done},
        {"it ends", Step::End, nullptr, TransferResult::Done},
    };
    std::thread printerThread([&] {
        ports_detail::SetThreadJobHoldEvent(hold);
        for (const Step& s : steps) {
            SCOPED_TRACE(s.what);
            switch (s.op) {
            case Step::Begin: ports_detail::BeginThreadJob(); break;
            case Step::End: ports_detail::EndThreadJob(); break;
            case Step::Hold: SetEvent(hold); break;
            case Step::Free: ResetEvent(hold); break;
            case Step::Write: {
                const TransferResult r = port.WriteResult(s.bytes, 1);
                EXPECT_EQ(s.outcome, r.outcome);
                if (s.outcome == TransferResult::Failed) {
                    EXPECT_EQ((DWORD)ERROR_OPERATION_ABORTED, r.error);
                }
                break;
            }
            }
        }
        ports_detail::SetThreadJobHoldEvent(nullptr);
    });
    printerThread.join();
    // Another thread's job, while the printer thread's event is set: not held.
    SetEvent(hold);
    ports_detail::BeginThreadJob();
    EXPECT_EQ(TransferResult::Done, port.WriteResult("g", 1).outcome);
    ports_detail::EndThreadJob();
    port.Close();
    CloseHandle(hold);
    EXPECT_EQ("abcfg", server.Receive(100));   // until the client has closed
}
