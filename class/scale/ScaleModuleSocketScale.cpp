#include <winsock2.h>
#include <windows.h>

#include "class/scale/ScaleModuleSocketScale.h"

#include <string.h>

#include "config/Log.h"
#include "config/Settings.h"

// The header spells the handle type as UINT_PTR; equal sizes let the casts in both directions keep
// every bit, including the kNoSocket pattern.
static_assert(sizeof(ScaleModuleSocketScale::Socket) == sizeof(SOCKET), "socket handle size");

namespace {

SOCKET AsSocket(ScaleModuleSocketScale::Socket s) { return (SOCKET)s; }

// select() on one socket for at most 500 microseconds: 1 ready, 0 not, -1 failed.
int WaitReady(SOCKET s, bool forWrite)
{
    // select() rewrites the set, so it is built anew for every wait.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = 500;
    int r = forWrite ? select(0, nullptr, &set, nullptr, &tv) : select(0, &set, nullptr, nullptr, &tv);
    if (r == SOCKET_ERROR) return -1;
    return r > 0 && FD_ISSET(s, &set) ? 1 : 0;
}

// Waits up to 10 ms for data, or for the end of the connection, on the
// (blocking) socket: 1 ready, 0 not, -1 failed. An event, not select():
// under wine a process that ends while one of its threads is inside a
// select() on a socket may never finish ending (its exit stays inside the
// system's termination of the other threads), and a reader waits here for
// every answer byte. The socket is put back into blocking mode afterwards.
const DWORD kReadableWaitMs = 10;

int WaitReadable(SOCKET s)
{
    WSAEVENT ev = WSACreateEvent();
    if (ev == WSA_INVALID_EVENT) return -1;
    int result = -1;
    if (WSAEventSelect(s, ev, FD_READ | FD_CLOSE) == 0) {
        const DWORD w = WaitForSingleObject(ev, kReadableWaitMs);
        result = w == WAIT_OBJECT_0 ? 1 : w == WAIT_TIMEOUT ? 0 : -1;
        u_long blocking = 0;
        if (WSAEventSelect(s, nullptr, 0) != 0 || ioctlsocket(s, FIONBIO, &blocking) != 0) result = -1;
    }
    WSACloseEvent(ev);
    return result;
}

// How often a connect that is under way looks whether the transfers were
// interrupted.
const long kConnectSliceMs = 20;

// Connects s to peer and ends as a blocking connect would, under the system's
// own connection time-out (a host that does not answer: a failure after that
// time-out), but ends at once, failed, when interrupted becomes true (the
// library is being unloaded under the caller). The socket is blocking again
// afterwards.
bool ConnectUnlessInterrupted(SOCKET s, const sockaddr_in& peer, const std::atomic<bool>& interrupted)
{
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0)
        return !interrupted && ::connect(s, (const sockaddr*)&peer, sizeof peer) == 0;
    bool ok = false;
    if (::connect(s, (const sockaddr*)&peer, sizeof peer) == 0) {
        ok = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        // Waited for on a socket event, not select() (see WaitReadable).
        WSAEVENT ev = WSACreateEvent();
        if (ev != WSA_INVALID_EVENT && WSAEventSelect(s, ev, FD_CONNECT) == 0) {
            while (!interrupted) {
                const DWORD w = WaitForSingleObject(ev, (DWORD)kConnectSliceMs);
                if (w == WAIT_TIMEOUT) continue;
                if (w != WAIT_OBJECT_0) break;
                WSANETWORKEVENTS events;
                if (WSAEnumNetworkEvents(s, ev, &events) != 0) break;
                if (!(events.lNetworkEvents & FD_CONNECT)) continue;
                // Connected, or refused, or the system's time-out.
                ok = events.iErrorCode[FD_CONNECT_BIT] == 0;
                break;
            }
            WSAEventSelect(s, nullptr, 0);
        }
        if (ev != WSA_INVALID_EVENT) WSACloseEvent(ev);
    }
    u_long blocking = 0;
    if (ioctlsocket(s, FIONBIO, &blocking) != 0) ok = false;
    return ok;
}

// Whether the terminator lies wholly within the last five of the first
// `count` bytes of buffer.
bool TerminatorInTail(const char* buffer, int count, const char* terminator)
{
    size_t t = strlen(terminator);
    // With fewer than 5 bytes the tail pointer would lie before the buffer.
    if (t == 0 || t > 5 || count < 5) return false;
    const char* tail = buffer + count - 5;
    // A two-character terminator is tried at offsets 0 to 3 of the tail, so it never reads past
    // the last received byte.
    for (size_t i = 0; i + t <= 5; ++i)
        if (memcmp(tail + i, terminator, t) == 0) return true;
    return false;
}

}  // namespace

bool ScaleModuleQuitRequested()
{
    MSG msg;
    return PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE | PM_NOYIELD) != FALSE;
}

ScaleModuleSocketScale::ScaleModuleSocketScale() : m_socket(kNoSocket) {}

ScaleModuleSocketScale::~ScaleModuleSocketScale() {}

bool ScaleModuleSocketScale::isOpen() { return m_socket != kNoSocket; }

void ScaleModuleSocketScale::close()
{
    if (m_socket != kNoSocket && m_socket != 0) closesocket(AsSocket(m_socket));
    m_socket = kNoSocket;
}

int ScaleModuleSocketScale::connect(std::string)
{
    DebugTrace("[%s]: ip: %s:%d", "ScaleModuleSocketScale::connect", g_strScaleModuleIp.c_str(),
               g_iScaleModulePort);
    // A connection still held (open called while connected) is released
    // rather than lost.
    close();
    // CreateSocket() sets m_socket itself, to kNoSocket on failure, so isOpen() is already right
    // when -1 is returned.
    Socket s = CreateSocket(2, g_strScaleModuleIp, g_iScaleModulePort);
    if (s != 0 && s != kNoSocket) {
        m_socket = s;
        return 0;
    }
    return -1;
}

ScaleModuleSocketScale::Socket ScaleModuleSocketScale::CreateSocket(int mode, std::string address, int port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address.empty() ? htonl(INADDR_ANY) : inet_addr(address.c_str());
    peer.sin_port = htons((u_short)(port & 0xFFFF));

    bool ok = false;
    if (s != INVALID_SOCKET) {
        if (mode == 2) {
            ok = ConnectUnlessInterrupted(s, peer, m_interrupted);
        } else if (mode == 1) {
            ok = bind(s, (const sockaddr*)&peer, sizeof peer) == 0 && listen(s, 5) == 0;
        }
    }
    if (!ok) {
        if (s != INVALID_SOCKET) closesocket(s);
        m_socket = kNoSocket;
        return kNoSocket;
    }
    m_socket = (Socket)s;
    return m_socket;
}

int ScaleModuleSocketScale::myrecvEx(Socket sock, char* buffer, int size, int flags, int idleSeconds,
                                     const char* terminator, int once)
{
    if (size <= 0) return 0;
    if (buffer == nullptr) return -1;
    SOCKET s = AsSocket(sock);
    const DWORD idleMs = idleSeconds > 0 ? (DWORD)idleSeconds * 1000u : 0u;
    int received = 0;
    int wouldBlock = 0;
    DWORD lastActivity = GetTickCount();
    while (received < size) {
        if (ScaleModuleQuitRequested() || m_interrupted) return 0;
        int ready = WaitReadable(s);
        if (ready < 0) return -1;
        DWORD now = GetTickCount();
        if (ready == 0) {
            if (now - lastActivity > idleMs) return -100;
            continue;
        }
        int n = recv(s, buffer + received, size - received, flags);
        if (once == 1) return n;
        if (n > 0) {
            // Only data counts as activity: a failing receive must not keep
            // the idle limit from ever being reached.
            lastActivity = now;
            received += n;
            wouldBlock = 0;
            if (terminator && received > 5 && TerminatorInTail(buffer, received, terminator))
                return received;
        } else if (n == 0) {
            return 0;
        } else {
            int err = WSAGetLastError();
            if (err == WSAETIMEDOUT) {
                if (now - lastActivity > idleMs) return -100;
                continue;
            }
            if (err == WSAEWOULDBLOCK) {
                if (wouldBlock >= kMaxWouldBlock) return -1;
                Sleep(10);
                ++wouldBlock;
                continue;
            }
            return -1;
        }
    }
    return received;
}

int ScaleModuleSocketScale::mysendEx(Socket sock, const char* data, int length, int flags, int seconds)
{
    if (length <= 0) return length;
    if (data == nullptr) return -1;
    SOCKET s = AsSocket(sock);
    const DWORD limitMs = seconds > 0 ? (DWORD)seconds * 1000u : 0u;
    int sent = 0;
    DWORD start = GetTickCount();
    while (sent < length) {
        if (ScaleModuleQuitRequested() || m_interrupted) return 0;
        int ready = WaitReady(s, true);
        if (ready < 0) {
            OutputDebugStringA("mysendEx SOCKET \xB4\xED\xCE\xF3");                          // 错误
            return -1;
        }
        DWORD now = GetTickCount();
        if (ready == 0) {
            if (now - start > limitMs) {
                OutputDebugStringA("mysendEx\xB7\xA2\xCB\xCD\xCA\xFD\xBE\xDD\xB3\xAC\xCA\xB1");  // 发送数据超时
                return 0;
            }
            continue;
        }
        int n = send(s, data + sent, length - sent, flags);
        if (n <= 0) return n;
        sent += n;
    }
    return length;
}

bool ScaleModuleSocketScale::writeData(const char* data, int count)
{
    if (!isOpen()) return false;
    return mysendEx(m_socket, data, count, 0, kSendSeconds) == count;
}

bool ScaleModuleSocketScale::readData(char* buffer, int count)
{
    if (!isOpen()) return false;
    return myrecvEx(m_socket, buffer, count, 0, kIdleSeconds, nullptr, 0) == count;
}

int ScaleModuleSocketScale::discardInput()
{
    if (!isOpen()) return 0;
    SOCKET s = AsSocket(m_socket);
    size_t dropped = 0;
    char buf[256];
    while (dropped < kMaxDiscardInput) {
        u_long available = 0;
        // Asking for the waiting byte count first keeps recv() from blocking on an empty
        // connection.
        if (ioctlsocket(s, FIONREAD, &available) != 0 || available == 0) break;
        size_t n = available < sizeof buf ? available : sizeof buf;
        // The last piece is cut so that the total never passes kMaxDiscardInput. Below that limit,
        // 300 waiting bytes go as 256 and then 44.
        if (n > kMaxDiscardInput - dropped) n = kMaxDiscardInput - dropped;
        int got = recv(s, buf, (int)n, 0);
        if (got <= 0) break;   // a closed connection shows in the request that follows
        dropped += (size_t)got;
    }
    if (dropped)
        DebugTrace("[%s]: dropped %d late bytes", "ScaleModuleSocketScale::discardInput", (int)dropped);
    return (int)dropped;
}

ScaleModuleSocketScale::Socket AcceptClient(ScaleModuleSocketScale::Socket listening, void* address,
                                            int* addressLength)
{
    // The caller owns the returned socket and must close it. A failed accept() yields
    // INVALID_SOCKET, which equals kNoSocket.
    return (ScaleModuleSocketScale::Socket)accept((SOCKET)listening, (sockaddr*)address, addressLength);
}
