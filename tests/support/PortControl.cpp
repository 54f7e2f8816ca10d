// Removing and restoring a COM port of the harness's null-modem pairs (see
// tests/harness/winetest.py): one request line over a loopback connection to
// the harness, answered once the port is gone or back.
#include <winsock2.h>
#include <ws2tcpip.h>
#include "TestSupport.h"
#include <cstdio>
#include <cstdlib>

namespace testsupport {

namespace {

// "ok", or why not.
std::string AskHarness(const std::string& request)
{
    char address[64] = {0};
    if (!GetEnvironmentVariableA("NUVEX_HARNESS_CONTROL", address, sizeof address))
        return "not run by the harness (no NUVEX_HARNESS_CONTROL)";
    std::string text(address);
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return "bad NUVEX_HARNESS_CONTROL " + text;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return "WSAStartup failed";
    std::string answer;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        WSACleanup();
        return "no socket";
    }
    // The harness answers within a few of its relay rounds; the bound only
    // keeps a lost harness from hanging the test.
    DWORD limitMs = 20000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&limitMs, sizeof limitMs);
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = inet_addr(text.substr(0, colon).c_str());
    peer.sin_port = htons((u_short)atoi(text.c_str() + colon + 1));
    std::string line = request + "\n";
    if (connect(s, (const sockaddr*)&peer, sizeof peer) != 0) {
        answer = "cannot reach the harness at " + text;
    } else if (send(s, line.data(), (int)line.size(), 0) != (int)line.size()) {
        answer = "cannot send to the harness";
    } else {
        char c = 0;
        while (recv(s, &c, 1, 0) == 1 && c != '\n') answer += c;
        if (answer.empty()) answer = "no answer from the harness";
    }
    closesocket(s);
    WSACleanup();
    return answer;
}

}  // namespace

std::string RemovePort(int port)
{
    std::string a = AskHarness("remove " + std::to_string(port));
    return a == "ok" ? std::string() : a;
}

std::string RestorePort(int port)
{
    std::string a = AskHarness("restore " + std::to_string(port));
    return a == "ok" ? std::string() : a;
}

}  // namespace testsupport
