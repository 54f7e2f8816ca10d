// The TCP transport of the scale-module scale: the connection to the
// configured service, and the receive and send loops on a loopback pair.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <string.h>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "class/scale/ScaleModuleSocketScale.h"
#include "config/Log.h"
#include "config/Settings.h"
#include "sim/ScaleModuleSim.h"

using namespace testsupport;
using namespace modulesim;

namespace {

// Winsock calls fail until WSAStartup has succeeded in the process. Registering this as a global
// environment runs it once, before the first test of either fixture, and googletest then owns the
// object.
class WinsockEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    }
};
::testing::Environment* const g_winsock = ::testing::AddGlobalTestEnvironment(new WinsockEnvironment);

// A connected loopback pair: `mine` is handed to the loops, `peer` plays the service.
class SocketPair : public ::testing::Test {
protected:
    // Binding to port 0 lets the system pick a free port, which getsockname then reads back into
    // the same address for the client to use. One thread can connect before it accepts, because
    // the listen queue completes the handshake by itself.
    void SetUp() override
    {
        SOCKET ls = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(INVALID_SOCKET, ls);
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(ls, (sockaddr*)&a, sizeof a));
        ASSERT_EQ(0, listen(ls, 1));
        int len = sizeof a;
        getsockname(ls, (sockaddr*)&a, &len);
        mine = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(0, ::connect(mine, (sockaddr*)&a, sizeof a));
        peer = accept(ls, nullptr, nullptr);
        closesocket(ls);
        ASSERT_NE(INVALID_SOCKET, peer);
        // A quit or posted message left on this thread's queue would reach the transfer loops, so
        // each test starts with the queue empty.
        drainMessages();
    }
    // The sender threads use this object and its peer socket, so they are joined before either
    // socket is closed.
    void TearDown() override
    {
        for (std::thread& t : threads) t.join();
        if (peer != INVALID_SOCKET) closesocket(peer);
        closesocket(mine);
        drainMessages();
    }
    static void drainMessages()
    {
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {}
    }
    void peerSend(const std::string& bytes) { ASSERT_EQ((int)bytes.size(), send(peer, bytes.data(), (int)bytes.size(), 0)); }
    // The delay runs from the thread's own start, so several calls overlap instead of adding up.
    // The lambda holds its own copy of the bytes, since the caller's string may be gone by the
    // time they are sent.
    void peerSendAfter(DWORD ms, const std::string& bytes)
    {
        threads.emplace_back([this, ms, bytes] {
            Sleep(ms);
            send(peer, bytes.data(), (int)bytes.size(), 0);
        });
    }
    // Passes 0 for the flags; idleSeconds is the longest silence allowed, not a limit on the whole
    // receive.
    int recvEx(char* buf, int size, int idleSeconds, const char* terminator = nullptr, int once = 0)
    {
        return scale.myrecvEx((ScaleModuleSocketScale::Socket)mine, buf, size, 0, idleSeconds, terminator, once);
    }

    ScaleModuleSocketScale scale;
    SOCKET mine = INVALID_SOCKET;
    SOCKET peer = INVALID_SOCKET;
    std::vector<std::thread> threads;
};

TEST_F(SocketPair, EmptyTransfersReturnAtOnce)
{
    char buf[4];
    // A receive returns 0 for a zero and for a negative size, while a send hands back the length
    // it was given, here 0 and -2.
    EXPECT_EQ(0, recvEx(buf, 0, 20));
    EXPECT_EQ(0, recvEx(buf, -3, 20));
    EXPECT_EQ(0, scale.mysendEx((ScaleModuleSocketScale::Socket)mine, "x", 0, 0, 20));
    EXPECT_EQ(-2, scale.mysendEx((ScaleModuleSocketScale::Socket)mine, "x", -2, 0, 20));
}

TEST_F(SocketPair, ReceiveFillsTheBufferAcrossChunks)
{
    peerSend("abc");
    // 3 bytes at once and 5 after 300 ms make the 8 asked for, so the loop has to join two chunks.
    // The ninth byte of buf stays zero to end the string.
    peerSendAfter(300, "defgh");
    char buf[9] = {0};
    EXPECT_EQ(8, recvEx(buf, 8, 5));
    EXPECT_STREQ("abcdefgh", buf);

    // Once: the first receive's result, whatever its size.
    peerSend("xyz");
    char one[10] = {0};
    Sleep(100);
    // Without the once flag this call would go on waiting for the other 7 of 10 bytes.
    EXPECT_EQ(3, recvEx(one, 10, 5, nullptr, 1));
    EXPECT_STREQ("xyz", one);
}

TEST_F(SocketPair, SendDeliversTheWholeBlock)
{
    std::string block(3000, 'q');
    // Distinct first and last bytes make a shifted or cut block show up in the comparison.
    block[0] = 'A';
    block[2999] = 'Z';
    EXPECT_EQ(3000, scale.mysendEx((ScaleModuleSocketScale::Socket)mine, block.data(), 3000, 0, 5));
    std::string got;
    char buf[4096];
    // TCP keeps no block boundaries, so the 3000 bytes may arrive in several pieces. A result of 0
    // or below means a closed or failed connection and stops the test instead of looping forever.
    while (got.size() < 3000) {
        int n = recv(peer, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(block, got);
}

TEST_F(SocketPair, IdleLimitCountsFromTheLastData)
{
    char buf[8];
    DWORD t0 = Now();
    EXPECT_EQ(-100, recvEx(buf, 4, 1));
    DWORD took = Now() - t0;
    // The lower bound sits a little under the one-second limit to allow for coarse timers; the
    // upper one only rules out a hang.
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 5000u);

    // Bytes at 0.7 s and 1.4 s keep the receive alive; it ends a second after the last.
    peerSendAfter(700, "a");
    peerSendAfter(1400, "b");
    t0 = Now();
    EXPECT_EQ(-100, recvEx(buf, 4, 1));
    took = Now() - t0;
    // The last byte comes at 1.4 s and the limit is 1 s, so the end is due near 2.4 s. A limit
    // counted from the start of the call would end it near 1 s, with only the first byte received.
    EXPECT_GE(took, 2300u);
    EXPECT_LT(took, 8000u);
    EXPECT_EQ('a', buf[0]);   // kept in the buffer, though not counted
    EXPECT_EQ('b', buf[1]);
}

TEST_F(SocketPair, PeerClosingEndsTheReceive)
{
    peerSend("ab");
    shutdown(peer, SD_SEND);
    char buf[8] = {0};
    DWORD t0 = Now();
    // An orderly close gives 0, not the 2 bytes already received, though these remain in buf.
    // Ending well inside the 20 s limit shows that the close, not the silence, stopped the loop.
    EXPECT_EQ(0, recvEx(buf, 5, 20));
    EXPECT_LT(Now() - t0, 3000u);
    EXPECT_EQ(std::string("ab"), std::string(buf, 2));
    // And every later receive too.
    EXPECT_EQ(0, recvEx(buf, 1, 20));
}

TEST_F(SocketPair, NoSocketFailsTheWaitAtOnce)
{
    // Creating and closing a real socket yields a handle value that no longer names one, which
    // makes the wait itself fail: -1, as opposed to -100 for silence.
    SOCKET gone = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(INVALID_SOCKET, gone);
    closesocket(gone);
    char buf[4];
    DebugCapture cap;
    DWORD t0 = Now();
    EXPECT_EQ(-1, scale.myrecvEx((ScaleModuleSocketScale::Socket)gone, buf, 4, 0, 20, nullptr, 0));
    EXPECT_EQ(-1, scale.mysendEx((ScaleModuleSocketScale::Socket)gone, "abc", 3, 0, 20));
    EXPECT_LT(Now() - t0, 3000u);
    // The send loop's only text for a failed wait, as it stands: no line end.
    EXPECT_EQ(std::string("mysendEx SOCKET \xB4\xED\xCE\xF3"), cap.all());
}

struct TerminatorCase {
    const char* name;
    std::string sent;
    const char* terminator;
    int result;
};

TEST_F(SocketPair, TerminatorEndsAReceiveEarly)
{
    // The terminator is looked for in the last five bytes received, and the result counts
    // everything received. "abcdENDxy" ends in "ENDxy", a match, so 9; "abcdENDxyz" ends in
    // "NDxyz", no match, so the receive runs into the idle limit. A terminator of six can never
    // fit in five bytes.
    const TerminatorCase cases[] = {
        {"at the end", "abcdEND", "END", 7},
        {"in the last five", "abcdENDxy", "END", 9},
        {"five bytes or fewer in all", "xEND", "END", -100},
        {"not in the last five", "abcdENDxyz", "END", -100},
        {"terminator of six", "abcdefABCDEF", "ABCDEF", -100},
        {"one byte", "abcdef\n", "\n", 7},
    };
    for (const TerminatorCase& c : cases) {
        SCOPED_TRACE(c.name);
        peerSend(c.sent);
        Sleep(100);   // one chunk
        // All cases share one connection, so each must take in all its bytes or they would leak
        // into the next. 64 is more than the longest case, 12 bytes, so a full buffer never ends
        // the receive.
        char buf[64];
        EXPECT_EQ(c.result, recvEx(buf, sizeof buf, 1, c.terminator));
    }
}

TEST_F(SocketPair, QuitRequestEndsTransfersAndStaysQueued)
{
    PostThreadMessageA(GetCurrentThreadId(), WM_USER + 7, 1, 2);
    PostQuitMessage(3);
    char buf[4];
    DWORD t0 = Now();
    // A pending quit gives 0 from both loops, the same value a receive returns when the peer
    // closes.
    EXPECT_EQ(0, recvEx(buf, 4, 20));
    EXPECT_EQ(0, scale.mysendEx((ScaleModuleSocketScale::Socket)mine, "abc", 3, 0, 20));
    EXPECT_LT(Now() - t0, 1000u);
    // The host's own loop still gets its messages, the quit included.
    MSG m;
    ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_USER + 7, WM_USER + 7, PM_REMOVE));
    EXPECT_EQ(1u, m.wParam);
    // Taking the quit off the queue clears the request; left there, it would also end the receive
    // further down.
    ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(3u, m.wParam);
    EXPECT_FALSE(ScaleModuleQuitRequested());
    // Other messages alone do not stop a transfer.
    PostThreadMessageA(GetCurrentThreadId(), WM_USER + 8, 0, 0);
    peerSend("wxyz");
    EXPECT_EQ(4, recvEx(buf, 4, 5));
    EXPECT_TRUE(PeekMessageA(&m, nullptr, WM_USER + 8, WM_USER + 8, PM_REMOVE));
}

TEST_F(SocketPair, SendGivesUpWhenThePeerTakesNothing)
{
    // Small buffers on both ends fill after relatively few blocks, as nobody reads from the peer.
    // From then on a send can make no progress and has to run into its one-second limit.
    int small = 4096;
    setsockopt(mine, SOL_SOCKET, SO_SNDBUF, (const char*)&small, sizeof small);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, (const char*)&small, sizeof small);
    std::string block(256, 'x');
    DebugCapture cap;
    int r = 256;
    DWORD t0 = Now();
    // Stops at the first block not sent whole. The count caps the loop at 200000 x 256 bytes,
    // about 51 MB, should the sends never stall.
    for (int i = 0; i < 200000 && r == 256; ++i)
        r = scale.mysendEx((ScaleModuleSocketScale::Socket)mine, block.data(), 256, 0, 1);
    // A send that times out returns 0, where a receive returns -100.
    EXPECT_EQ(0, r);
    EXPECT_LT(Now() - t0, 60000u);
    EXPECT_TRUE(cap.contains("mysendEx\xB7\xA2\xCB\xCD\xCA\xFD\xBE\xDD\xB3\xAC\xCA\xB1")) << cap.all();
}

// ------------------------------------------------------------ the connection

class ModuleSocket : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitLog("nuvex_io"); }
    void SetUp() override
    {
        // The reset comes first because it would overwrite the port set below, and that port is
        // known only once the simulator has started on one.
        ResetSettingsToDefaults();
        g_bDebugMessage = true;
        ASSERT_TRUE(sim.startTcp(0));
        g_iScaleModulePort = sim.port();
    }
    void TearDown() override
    {
        scale.close();
        sim.stop();
        ResetSettingsToDefaults();
    }
    ScaleModuleSim sim;
    ScaleModuleSocketScale scale;
};

TEST_F(ModuleSocket, StartsClosed)
{
    EXPECT_FALSE(scale.isOpen());
    EXPECT_EQ(ScaleModuleSocketScale::kNoSocket, scale.m_socket);
    EXPECT_FALSE(scale.writeData("x", 1));
    char b;
    EXPECT_FALSE(scale.readData(&b, 1));
}

TEST_F(ModuleSocket, ConnectsToTheConfiguredService)
{
    // A pipe name is set to show that it plays no part in the connection: the pipe stays closed,
    // yet the name is still recorded in m_portName.
    g_strScalePortName = "\\\\.\\pipe\\not_used";
    DebugCapture cap;
    ASSERT_EQ(0, scale.open());
    EXPECT_TRUE(scale.isOpen());
    EXPECT_FALSE(scale.m_pipe.IsOpen());
    EXPECT_EQ(g_strScalePortName, scale.m_portName);
    EXPECT_TRUE(cap.contains("[ScaleModuleSocketScale::connect]: ip: 127.0.0.1:" + std::to_string(sim.port()) + "\n"))
        << cap.all();
    EXPECT_EQ(1, sim.connections());
    // The test sends nothing itself, so the poll frame is a result of opening alone. It arrives on
    // its own time, hence the wait of up to 2 s.
    ASSERT_TRUE(sim.waitForFrames(1, 2000));
    EXPECT_EQ(KIND_POLL, KindOf(sim.frames()[0]));
    scale.close();
    EXPECT_FALSE(scale.isOpen());
    scale.close();   // the second does nothing
    EXPECT_FALSE(scale.isOpen());
}

TEST_F(ModuleSocket, NoServiceListening)
{
    int port = sim.port();
    sim.stop();
    DebugCapture cap;
    DWORD t0 = Now();
    EXPECT_EQ(-1, scale.open());
    EXPECT_LT(Now() - t0, 30000u);
    EXPECT_FALSE(scale.isOpen());
    EXPECT_TRUE(cap.contains("[ScaleModuleSocketScale::connect]: ip: 127.0.0.1:" + std::to_string(port) + "\n"))
        << cap.all();
}

TEST_F(ModuleSocket, PortNumberIsCutToSixteenBits)
{
    // For a simulator on port 50000 the setting is 115536, whose low sixteen bits are 50000 again.
    // The log line shows the uncut number.
    g_iScaleModulePort = sim.port() + 65536;
    DebugCapture cap;
    EXPECT_EQ(0, scale.open());
    EXPECT_TRUE(cap.contains(":" + std::to_string(sim.port() + 65536) + "\n")) << cap.all();
    EXPECT_EQ(1, sim.connections());
}

TEST_F(ModuleSocket, EmptyAddressMeansTheAnyAddress)
{
    g_strScaleModuleIp = "";
    DebugCapture cap;
    int r = scale.open();   // whether 0.0.0.0 reaches this machine is the system's affair
    EXPECT_TRUE(r == 0 || r == -1);
    // Either outcome is accepted, but isOpen must agree with what open returned.
    EXPECT_EQ(r == 0, scale.isOpen());
    EXPECT_TRUE(cap.contains("ip: :" + std::to_string(sim.port()) + "\n")) << cap.all();
}

TEST_F(ModuleSocket, OpenWhileConnectedMakesOneNewConnection)
{
    ASSERT_EQ(0, scale.open());
    ASSERT_EQ(0, scale.open());
    EXPECT_TRUE(scale.isOpen());
    // The service takes one connection at a time: the second is served only
    // once the first has been released.
    ModuleReading r;
    r.weight = "55";
    sim.setReading(r);
    // Getting the reading of 55 back proves that the second connection is being served, and so
    // that the first was let go.
    EXPECT_EQ(55, scale.getScaleData().weight);
    EXPECT_EQ(2, sim.connections());
}

TEST_F(ModuleSocket, ListeningEnd)
{
    ScaleModuleSocketScale listener;
    // A first argument of 1 makes a listening socket. Port 0 again leaves the choice to the
    // system, so the address is read back before connecting.
    ScaleModuleSocketScale::Socket ls = listener.CreateSocket(1, "127.0.0.1", 0);
    ASSERT_NE(ScaleModuleSocketScale::kNoSocket, ls);
    EXPECT_EQ(ls, listener.m_socket);
    sockaddr_in a;
    int len = sizeof a;
    ASSERT_EQ(0, getsockname((SOCKET)ls, (sockaddr*)&a, &len));
    SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, ::connect(c, (sockaddr*)&a, sizeof a));
    sockaddr_in from;
    int fromLen = sizeof from;
    ScaleModuleSocketScale::Socket accepted = AcceptClient(ls, &from, &fromLen);
    EXPECT_NE(ScaleModuleSocketScale::kNoSocket, accepted);
    // The accepted socket and the client are closed here by hand; the listening one is held in
    // m_socket and goes with listener.close.
    closesocket((SOCKET)accepted);
    closesocket(c);
    listener.close();

    // A port already taken cannot be bound: no socket.
    ScaleModuleSocketScale taken;
    EXPECT_EQ(ScaleModuleSocketScale::kNoSocket, taken.CreateSocket(1, "127.0.0.1", sim.port()));
    EXPECT_FALSE(taken.isOpen());
}

}  // namespace
