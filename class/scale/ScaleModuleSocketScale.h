#pragma once
// The scale-module service over a TCP connection (SCALEMODULE_IP,
// SCALEMODULE_PORT). Every record and rule is ScaleModuleScale's; only the
// connection and the two transfer operations differ.
//
// Windows Sockets must have been started (InitWinsock at load).

#include <windows.h>
#include <string>

#include "class/scale/ScaleModuleScale.h"

class ScaleModuleSocketScale : public ScaleModuleScale {
public:
    // The socket handle type of Windows Sockets (SOCKET), without pulling
    // winsock2.h into every includer.
    typedef UINT_PTR Socket;
    static constexpr Socket kNoSocket = (Socket)(~(UINT_PTR)0);   // INVALID_SOCKET

    ScaleModuleSocketScale();
    ~ScaleModuleSocketScale() override;   // does not close the socket (detach closes the scale)

    bool isOpen() override;
    void close() override;
    int connect(std::string name) override;          // the name is not used
    bool writeData(const char* data, int count) override;
    bool readData(char* buffer, int count) override;
    // What the connection holds already (FIONREAD), read without waiting.
    int discardInput() override;

    // Mode 2: connect to address:port as a client, under the system's own
    // connection time-out, ended early when the transfers are interrupted
    // (interruptReads); mode 1: bind and listen (backlog 5). The socket, or
    // kNoSocket; stored in m_socket either way.
    Socket CreateSocket(int mode, std::string address, int port);

    // Receives until size bytes have come: size; 0 when the peer closed the
    // connection, the calling thread was asked to quit, the transfers were
    // interrupted (interruptReads), or size <= 0; -1 on a failed wait or
    // socket error; -100 after idleSeconds without data. With a
    // terminator (at most 5 characters) it returns early once more than 5
    // bytes have come and the terminator lies within the last 5. With once 1
    // it returns the first receive's result.
    int myrecvEx(Socket s, char* buffer, int size, int flags, int idleSeconds,
                 const char* terminator, int once);
    // Sends the whole block: length; 0 when the calling thread was asked to
    // quit, the transfers were interrupted, or after `seconds` in all; -1 on
    // a failed wait; a failed send's
    // own result.
    int mysendEx(Socket s, const char* data, int length, int flags, int seconds);

    // The service's answers may be slow; each wait for a byte is bounded by this.
    static constexpr int kIdleSeconds = 20;
    static constexpr int kSendSeconds = 20;
    static constexpr int kMaxWouldBlock = 2000;

    Socket m_socket;
};

// Accepts one connection on a listening socket (accept). Nothing in the
// library serves connections; kept for a listening end.
ScaleModuleSocketScale::Socket AcceptClient(ScaleModuleSocketScale::Socket listening, void* address,
                                            int* addressLength);

// True when a WM_QUIT waits in the calling thread's message queue. The
// message is left there for the thread's own loop, and no other message is
// taken or dispatched.
bool ScaleModuleQuitRequested();
