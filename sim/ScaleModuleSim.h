// A simulated scale-module service for tests, benchmarks and the demo: the
// far end of the pipe (a named-pipe server, CreateNamedPipeA) and of the TCP
// connection (a listener on 127.0.0.1 only). Plain Win32 and Windows Sockets;
// it shares nothing with the library's own classes.
//
// It takes the host's frames - the poll EOT ENQ, records EOT STX ... ETX,
// and the show/hide command EOT DC1 / EOT DC2 - and answers each by its kind
// with scripted bytes: a queued answer when there is one, else the kind's
// default. An answer may also be nothing (silence), come late, or end the
// connection.
#pragma once
#include <windows.h>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace modulesim {

const char STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06, DC1 = 0x11, DC2 = 0x12,
           NAK = 0x15, ESC = 0x1B;

// Kinds of host frame, and the keys of the answer scripts.
enum FrameKind {
    KIND_POLL,          // EOT ENQ
    KIND_WEIGHT,        // EOT STX "8888" ETX
    KIND_STATUS,        // EOT STX "08" ETX
    KIND_HOST_ANSWER,   // EOT STX "10" ... ETX
    KIND_UNIT_PRICE,    // record 01
    KIND_PRICE_TARE,    // record 03
    KIND_PRICE_TEXT,    // record 04
    KIND_PRICE_TARE_TEXT,  // record 05
    KIND_ZERO,          // record 06
    KIND_TARE,          // record 07
    KIND_SHOW_UI,       // EOT DC1 / EOT DC2
    KIND_OTHER          // any other record
};
FrameKind KindOf(const std::string& frame);

// The fields of a 40-character weight record ("9999"). Numbers are
// right-aligned in their width and cut from the left when too long.
struct ModuleReading {
    std::string weight = "0";       // 5 characters
    std::string tare = "0";         // 5
    char statusB = '0';
    char statusA = '1';
    char overflow = '0';
    char underflow = '0';
    std::string unitPrice = "0";    // 6
    std::string totalPrice = "0";   // 6
};
std::string ModuleWeightRecord(const ModuleReading& r);   // the 40 characters
std::string Framed(const std::string& record);            // STX record ETX
std::string StatusRecord(char s1, char s2);               // "09" ESC s1 s2
// The Dialog06 weight record 02 (24 characters), as a poll may be answered.
std::string Dialog06WeightRecord(const std::string& weight5, const std::string& unitPrice6 = "000000",
                                 const std::string& totalPrice6 = "000000");

// One scripted answer.
struct Answer {
    std::string bytes;          // sent as they stand (empty: nothing)
    DWORD delayMs = 0;          // pause before sending
    bool disconnect = false;    // after sending, end the connection
    static Answer Bytes(const std::string& b) { Answer a; a.bytes = b; return a; }
    static Answer Silence() { return Answer(); }
    static Answer Late(const std::string& b, DWORD ms) { Answer a; a.bytes = b; a.delayMs = ms; return a; }
    static Answer Drop() { Answer a; a.disconnect = true; return a; }
};

class ScaleModuleSim {
public:
    ScaleModuleSim();
    ~ScaleModuleSim();

    // The pipe end: a named-pipe server on name ("\\\\.\\pipe\\..."), one
    // client at a time; a client that leaves is replaced by the next one.
    bool startPipe(const std::string& name);
    // The TCP end: listens on 127.0.0.1:port (0: a free port, see port()),
    // one connection at a time.
    bool startTcp(int port);
    int port() const { return port_; }
    // Ends the service: the server end and any connection close.
    void stop();
    bool running() const { return thread_.joinable(); }

    // Answer scripts.
    void queueAnswer(FrameKind kind, const Answer& answer);
    void setDefaultAnswer(FrameKind kind, const Answer& answer);
    // The default weight answer: STX, the record of this reading, ETX.
    void setReading(const ModuleReading& reading);
    // No answer to anything while set.
    void setSilent(bool silent);

    // What came from the host.
    std::vector<std::string> frames() const;          // whole frames, in order
    std::vector<std::string> frames(FrameKind kind) const;
    bool waitForFrames(size_t count, DWORD timeoutMs) const;
    int connections() const { return connections_; }
    // Answers with bytes sent so far (late ones once they went out). Each is
    // counted once its write has finished, and the host may have read it
    // before that: right after an exchange the count may still go up for it.
    int answersSent() const { return answersSent_; }
    bool waitForAnswersSent(int count, DWORD timeoutMs) const;
    // Late answers (sent after their pause) whose bytes are written: in the
    // pipe's buffer, or handed to the loopback connection. Only a late answer
    // moves this count, so it is never behind an exchange the host has ended.
    int lateAnswersSent() const { return lateAnswersSent_; }
    bool waitForLateAnswersSent(int count, DWORD timeoutMs) const;
    bool connected() const { return connected_; }
    void clearLog();

private:
    void runTcp();
    // Takes received bytes; returns the answers to send, in order.
    std::vector<Answer> onBytes(const char* data, size_t n);
    Answer answerFor(FrameKind kind);
    // Sends one answer on the current connection; false when it says to end
    // the connection or the send failed.
    bool sendPipe(HANDLE pipe, const Answer& a);
    bool sendTcp(UINT_PTR s, const Answer& a);
    bool sleepUnlessStopped(DWORD ms);

    std::thread thread_;
    std::atomic<bool> stop_{false};
    HANDLE stopEvent_ = nullptr;
    std::string pipeName_;
    UINT_PTR listener_;
    int port_ = 0;
    bool wsaStarted_ = false;

    mutable std::mutex mutex_;
    std::map<int, std::deque<Answer>> queued_;
    std::map<int, Answer> defaults_;
    bool silent_ = false;
    std::string pending_;                 // bytes of an unfinished frame
    std::vector<std::string> frames_;
    std::atomic<int> connections_{0};
    std::atomic<int> answersSent_{0};
    std::atomic<int> lateAnswersSent_{0};
    std::atomic<bool> connected_{false};
};

}  // namespace modulesim
