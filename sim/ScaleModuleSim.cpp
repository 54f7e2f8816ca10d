/*
 * Serves one client at a time, over a named pipe or a loopback TCP socket, on a background thread
 * that cuts the received bytes into frames and writes back scripted answers. Both transports share
 * one path: onBytes splits and logs the frames, KindOf classifies each, answerFor picks its
 * answer, and sendPipe or sendTcp delays, writes and counts it. mutex_ guards the scripts, the log
 * and the unfinished bytes, and is not held while an answer is sent; the counters are atomics so
 * that callers can poll them. A start call is refused while the thread exists, and stop() must
 * join that thread before its handles are closed.
 */
#include <winsock2.h>
#include <windows.h>

#include "sim/ScaleModuleSim.h"

#include <string.h>

namespace modulesim {

namespace {

// Right-aligns s in width characters and keeps the rightmost ones when it is too long: at width 5,
// "12" becomes "   12" and "123456" becomes "23456".
std::string Fit(const std::string& s, size_t width)
{
    if (s.size() >= width) return s.substr(s.size() - width);
    return std::string(width - s.size(), ' ') + s;
}

const size_t kMaxPending = 4096;   // an unfinished frame longer than this is dropped
// Longest wait for a pipe write to finish, so that a client that does not read cannot hold the
// service thread forever.
const DWORD kSendWaitMs = 5000;

}  // namespace

// Expects one whole frame as cut by onBytes. The two-byte frames are tested first, since the
// record test below needs EOT, STX and at least two more bytes.
FrameKind KindOf(const std::string& f)
{
    if (f.size() == 2 && f[0] == EOT && f[1] == ENQ) return KIND_POLL;
    if (f.size() == 2 && f[0] == EOT && (f[1] == DC1 || f[1] == DC2)) return KIND_SHOW_UI;
    if (f.size() < 4 || f[0] != EOT || f[1] != STX) return KIND_OTHER;
    // Drops EOT and STX in front and the ETX at the end: the five bytes EOT STX 0 8 ETX leave
    // "08".
    std::string body = f.substr(2, f.size() - 3);
    // The weight request must match as a whole, while the records below are told by their first
    // two characters because fields may follow the number. "8888" is a weight request, "88881" is
    // KIND_OTHER.
    if (body == "8888") return KIND_WEIGHT;
    std::string no = body.substr(0, 2);
    if (no == "08") return KIND_STATUS;
    if (no == "10") return KIND_HOST_ANSWER;
    if (no == "01") return KIND_UNIT_PRICE;
    if (no == "03") return KIND_PRICE_TARE;
    if (no == "04") return KIND_PRICE_TEXT;
    if (no == "05") return KIND_PRICE_TARE_TEXT;
    if (no == "06") return KIND_ZERO;
    if (no == "07") return KIND_TARE;
    return KIND_OTHER;
}

// The column numbers count from 0, so the record fills columns 0 to 39. Each number goes through
// Fit, which keeps its width fixed; a field of another width would shift every column after it.
std::string ModuleWeightRecord(const ModuleReading& r)
{
    std::string s = "9999";
    s += ' ';                        // 4
    s += Fit(r.weight, 5);           // 5-9
    s += ' ';                        // 10
    s += Fit(r.tare, 5);             // 11-15
    s += ' ';                        // 16
    s += r.statusB;                  // 17
    s += "   ";                      // 18-20
    s += r.statusA;                  // 21
    s += ' ';                        // 22
    s += r.overflow;                 // 23
    s += ' ';                        // 24
    s += r.underflow;                // 25
    s += ' ';                        // 26
    s += Fit(r.unitPrice, 6);        // 27-32
    s += ' ';                        // 33
    s += Fit(r.totalPrice, 6);       // 34-39
    return s;
}

std::string Framed(const std::string& record) { return std::string(1, STX) + record + ETX; }

// Five characters; with STX and ETX from Framed, seven bytes go out.
std::string StatusRecord(char s1, char s2)
{
    std::string r = "09";
    r += ESC;
    r += s1;
    r += s2;
    return r;
}

// Adds up to 24 characters: 2 + 1 + 2 + 5 + 1 + 6 + 1 + 6. The ESC separators stay in place
// because Fit fixes the width of each number.
std::string Dialog06WeightRecord(const std::string& weight5, const std::string& unitPrice6,
                                 const std::string& totalPrice6)
{
    std::string r = "02";
    r += ESC;
    r += "00";
    r += Fit(weight5, 5);
    r += ESC;
    r += Fit(unitPrice6, 6);
    r += ESC;
    r += Fit(totalPrice6, 6);
    return r;
}

// ------------------------------------------------------------ scripts

ScaleModuleSim::ScaleModuleSim() : listener_((UINT_PTR)INVALID_SOCKET)
{
    // A manual-reset event: once stop() sets it, it stays set and ends each later wait too, until
    // the next start resets it.
    stopEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const std::string ack(1, ACK);
    // Every FrameKind gets a default here, so answerFor finds an entry for whatever KindOf
    // returns.
    defaults_[KIND_POLL] = Answer::Bytes(ack);
    defaults_[KIND_STATUS] = Answer::Bytes(Framed(StatusRecord('0', '0')));
    defaults_[KIND_HOST_ANSWER] = Answer::Bytes(ack);
    for (int k : {KIND_UNIT_PRICE, KIND_PRICE_TARE, KIND_PRICE_TEXT, KIND_PRICE_TARE_TEXT, KIND_ZERO,
                  KIND_TARE, KIND_SHOW_UI})
        defaults_[k] = Answer::Bytes(ack);
    defaults_[KIND_OTHER] = Answer::Silence();
    defaults_[KIND_WEIGHT] = Answer::Bytes(Framed(ModuleWeightRecord(ModuleReading())));
}

ScaleModuleSim::~ScaleModuleSim()
{
    // The thread waits on stopEvent_, so it has to be joined before the event is closed.
    stop();
    if (stopEvent_) CloseHandle(stopEvent_);
    if (wsaStarted_) WSACleanup();
}

// Answers queue up per kind, first in first out, and each one serves a single frame of that kind.
void ScaleModuleSim::queueAnswer(FrameKind kind, const Answer& answer)
{
    std::lock_guard<std::mutex> g(mutex_);
    queued_[kind].push_back(answer);
}

void ScaleModuleSim::setDefaultAnswer(FrameKind kind, const Answer& answer)
{
    std::lock_guard<std::mutex> g(mutex_);
    defaults_[kind] = answer;
}

// Changes the default only: weight answers already queued still go out first.
void ScaleModuleSim::setReading(const ModuleReading& reading)
{
    setDefaultAnswer(KIND_WEIGHT, Answer::Bytes(Framed(ModuleWeightRecord(reading))));
}

void ScaleModuleSim::setSilent(bool silent)
{
    std::lock_guard<std::mutex> g(mutex_);
    silent_ = silent;
}

std::vector<std::string> ScaleModuleSim::frames() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return frames_;
}

// The log holds plain frames; the kind is worked out again for each one on every call.
std::vector<std::string> ScaleModuleSim::frames(FrameKind kind) const
{
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<std::string> out;
    for (const std::string& f : frames_)
        if (KindOf(f) == kind) out.push_back(f);
    return out;
}

// Looks at the log every 5 ms and lets go of the lock while sleeping, so that onBytes can add
// frames. The count includes frames logged before the call, unless clearLog removed them. With a
// timeout of 0 it looks once.
bool ScaleModuleSim::waitForFrames(size_t count, DWORD timeoutMs) const
{
    DWORD start = GetTickCount();
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (frames_.size() >= count) return true;
        }
        // The unsigned difference stays right when the tick counter wraps around to 0.
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(5);
    }
}

// count is a total over the life of the object: neither clearLog nor a restart resets it. To wait
// for one more answer, read answersSent() first and pass that value plus one.
bool ScaleModuleSim::waitForAnswersSent(int count, DWORD timeoutMs) const
{
    DWORD start = GetTickCount();
    while (answersSent_ < count) {
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(5);
    }
    return true;
}

bool ScaleModuleSim::waitForLateAnswersSent(int count, DWORD timeoutMs) const
{
    DWORD start = GetTickCount();
    while (lateAnswersSent_ < count) {
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(5);
    }
    return true;
}

void ScaleModuleSim::clearLog()
{
    std::lock_guard<std::mutex> g(mutex_);
    frames_.clear();
}

Answer ScaleModuleSim::answerFor(FrameKind kind)
{
    // mutex_ held by the caller
    std::deque<Answer>& q = queued_[kind];
    Answer a;
    if (!q.empty()) {
        a = q.front();
        q.pop_front();
    } else {
        a = defaults_[kind];
    }
    // Applied after the queue was popped, so a frame that arrives during silence still uses up its
    // queued answer.
    if (silent_) a = Answer::Silence();
    return a;
}

// Bytes may arrive in pieces of any size, so the unfinished rest stays in pending_ for the next
// call. For example EOT ENQ EOT STX "88" yields one poll answer and keeps the last four bytes;
// when "88" ETX follows, the weight request is complete.
std::vector<Answer> ScaleModuleSim::onBytes(const char* data, size_t n)
{
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<Answer> answers;
    pending_.append(data, n);
    for (;;) {
        size_t eot = pending_.find(EOT);
        if (eot == std::string::npos) {
            // Without an EOT no frame can have begun, so these bytes are noise.
            pending_.clear();
            break;
        }
        pending_.erase(0, eot);
        // A lone EOT is kept: the next byte decides what kind of frame it starts.
        if (pending_.size() < 2) break;
        char second = pending_[1];
        size_t length = 0;
        if (second == ENQ || second == DC1 || second == DC2) {
            length = 2;
        } else if (second == STX) {
            size_t etx = pending_.find(ETX, 2);
            if (etx == std::string::npos) {
                if (pending_.size() > kMaxPending) pending_.clear();
                break;
            }
            length = etx + 1;
        } else {
            // Only the EOT is dropped, as the byte after it may itself start a frame: EOT EOT ENQ
            // is still seen as a poll.
            pending_.erase(0, 1);
            continue;
        }
        std::string frame = pending_.substr(0, length);
        pending_.erase(0, length);
        frames_.push_back(frame);
        // The answer is chosen while the lock is held, but it is sent by the caller after the lock
        // is released, so a long delay does not block the setters or frames().
        answers.push_back(answerFor(KindOf(frame)));
    }
    return answers;
}

// True means carry on, false that the service is stopping. stop() sets the event, which ends a
// pause at once instead of after its full length.
bool ScaleModuleSim::sleepUnlessStopped(DWORD ms)
{
    if (ms == 0) return !stop_;
    return WaitForSingleObject(stopEvent_, ms) == WAIT_TIMEOUT;
}

// ------------------------------------------------------------ pipe end

static HANDLE CreatePipeInstance(const std::string& name)
{
    // Overlapped mode lets the thread wait for the pipe and for stopEvent_ together. Unlimited
    // instances allow the spare one that is opened while a client is being served.
    return CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                            4096, 4096, 0, nullptr);
}

bool ScaleModuleSim::startPipe(const std::string& name)
{
    if (running()) return false;
    // Created on the caller's thread, so that a bad name is reported here and a client can connect
    // as soon as startPipe returns true.
    HANDLE first = CreatePipeInstance(name);
    if (first == INVALID_HANDLE_VALUE) return false;
    pipeName_ = name;
    // stop() leaves both the flag and the event set; they must be cleared before the thread starts
    // or it would end at once.
    stop_ = false;
    ResetEvent(stopEvent_);
    {
        std::lock_guard<std::mutex> g(mutex_);
        pending_.clear();
    }
    thread_ = std::thread([this, first] {
        HANDLE pipe = first;
        HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // The I/O event comes first, so WAIT_OBJECT_0 means that the operation finished and any
        // other result is taken as a reason to end.
        HANDLE waits[2] = {ev, stopEvent_};
        char buf[256];
        while (!stop_) {
            // Reached with no pipe when the spare instance could not be created or a connect
            // failed; creation is tried again every 20 ms.
            if (pipe == INVALID_HANDLE_VALUE) {
                pipe = CreatePipeInstance(pipeName_);
                if (pipe == INVALID_HANDLE_VALUE) {
                    if (!sleepUnlessStopped(20)) break;
                    continue;
                }
            }
            OVERLAPPED ov;
            ZeroMemory(&ov, sizeof ov);
            ov.hEvent = ev;
            ResetEvent(ev);
            bool connected = ConnectNamedPipe(pipe, &ov) != FALSE;
            if (!connected) {
                DWORD err = GetLastError();
                // The client connected between the creation of the instance and this call. Windows
                // reports that as an error, but the connection is good and the event is not
                // signalled for it.
                if (err == ERROR_PIPE_CONNECTED) {
                    connected = true;
                } else if (err == ERROR_IO_PENDING) {
                    DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
                    DWORD n = 0;
                    if (w != WAIT_OBJECT_0) {
                        CancelIo(pipe);
                        // Waits until the cancelled operation has really ended, since the system
                        // may write to ov until then and ov is about to go out of scope.
                        GetOverlappedResult(pipe, &ov, &n, TRUE);
                        break;
                    }
                    connected = GetOverlappedResult(pipe, &ov, &n, FALSE) != FALSE;
                }
            }
            if (!connected) {
                // A client that came and went already, or a failed instance: start afresh.
                DisconnectNamedPipe(pipe);
                CloseHandle(pipe);
                pipe = INVALID_HANDLE_VALUE;
                if (!sleepUnlessStopped(5)) break;
                continue;
            }
            // The next client may come while this one is still being
            // served: it finds a free instance waiting.
            HANDLE next = CreatePipeInstance(pipeName_);
            ++connections_;
            connected_ = true;
            {
                std::lock_guard<std::mutex> g(mutex_);
                // Half a frame left by the previous client must not be joined to the first bytes
                // of this one.
                pending_.clear();
            }
            bool alive = true;
            while (alive && !stop_) {
                ZeroMemory(&ov, sizeof ov);
                ov.hEvent = ev;
                ResetEvent(ev);
                DWORD n = 0;
                BOOL ok = ReadFile(pipe, buf, sizeof buf, &n, &ov);
                if (!ok) {
                    DWORD err = GetLastError();
                    if (err != ERROR_IO_PENDING) break;
                    DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
                    if (w != WAIT_OBJECT_0) {
                        CancelIo(pipe);
                        GetOverlappedResult(pipe, &ov, &n, TRUE);
                        break;
                    }
                    if (!GetOverlappedResult(pipe, &ov, &n, FALSE)) break;
                }
                for (const Answer& a : onBytes(buf, n)) {
                    // After a failed send or an answer that ends the connection, the remaining
                    // answers of this batch are dropped.
                    if (!sendPipe(pipe, a)) {
                        alive = false;
                        break;
                    }
                }
            }
            connected_ = false;
            DisconnectNamedPipe(pipe);
            CloseHandle(pipe);
            pipe = next;
        }
        // Closes the instance that was still waiting for a client, or whose connect was cancelled.
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        CloseHandle(ev);
    });
    return true;
}

// Runs on the service thread. False ends the connection: the service is stopping, the write failed
// or timed out, or the answer asks for it. An answer without bytes writes and counts nothing, but
// its disconnect flag still applies.
bool ScaleModuleSim::sendPipe(HANDLE pipe, const Answer& a)
{
    if (!sleepUnlessStopped(a.delayMs)) return false;
    if (!a.bytes.empty()) {
        HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        OVERLAPPED ov;
        ZeroMemory(&ov, sizeof ov);
        ov.hEvent = ev;
        DWORD n = 0;
        BOOL ok = WriteFile(pipe, a.bytes.data(), (DWORD)a.bytes.size(), &n, &ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(ev, kSendWaitMs) == WAIT_OBJECT_0) {
                ok = GetOverlappedResult(pipe, &ov, &n, FALSE);
            } else {
                CancelIo(pipe);
                // ov and the event are local, so the cancelled write has to finish before they go
                // away.
                GetOverlappedResult(pipe, &ov, &n, TRUE);
                ok = FALSE;
            }
        }
        CloseHandle(ev);
        if (!ok) return false;
        ++answersSent_;
        if (a.delayMs) ++lateAnswersSent_;
    }
    return !a.disconnect;
}

// ------------------------------------------------------------ TCP end

bool ScaleModuleSim::startTcp(int port)
{
    if (running()) return false;
    // Winsock is started once per object, however often the service is restarted; the destructor
    // makes the matching WSACleanup call.
    if (!wsaStarted_) {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
        wsaStarted_ = true;
    }
    SOCKET ls = socket(AF_INET, SOCK_STREAM, 0);
    if (ls == INVALID_SOCKET) return false;
    BOOL reuse = TRUE;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, (const char*)&reuse, sizeof reuse);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);   // 127.0.0.1 only
    addr.sin_port = htons((u_short)port);
    if (bind(ls, (const sockaddr*)&addr, sizeof addr) != 0 || listen(ls, 1) != 0) {
        closesocket(ls);
        return false;
    }
    int len = sizeof addr;
    // Reads back the bound address, because with port 0 the system picks the port and port() has
    // to report the real one.
    getsockname(ls, (sockaddr*)&addr, &len);
    port_ = ntohs(addr.sin_port);
    // Set before the thread starts, as runTcp takes the listener from here.
    listener_ = (UINT_PTR)ls;
    stop_ = false;
    ResetEvent(stopEvent_);
    thread_ = std::thread([this] { runTcp(); });
    return true;
}

// Waits up to ms for a connection to accept, for data or for the end of the
// connection: 1 ready, 0 not, -1 failed. An event, not select(): under wine
// a process that ends while one of its threads is inside a select() may
// never finish ending (the process-exit test's children run this service).
// The socket is put back into blocking mode afterwards.
static int WaitReadable(SOCKET s, int ms)
{
    WSAEVENT ev = WSACreateEvent();
    if (ev == WSA_INVALID_EVENT) return -1;
    int result = -1;
    // Also signals for data or a connection that was there before the call, so a new event each
    // time misses nothing. It switches the socket to non-blocking mode as a side effect.
    if (WSAEventSelect(s, ev, FD_ACCEPT | FD_READ | FD_CLOSE) == 0) {
        const DWORD w = WaitForSingleObject(ev, (DWORD)ms);
        result = w == WAIT_OBJECT_0 ? 1 : w == WAIT_TIMEOUT ? 0 : -1;
        u_long blocking = 0;
        // The event association has to be removed first: ioctlsocket refuses to restore blocking
        // mode while it is in place.
        if (WSAEventSelect(s, nullptr, 0) != 0 || ioctlsocket(s, FIONBIO, &blocking) != 0) result = -1;
    }
    WSACloseEvent(ev);
    return result;
}

// Waits in steps of 50 ms so that stop_ is noticed soon even when nothing arrives. While one
// client is served nothing is accepted; the next one waits in the listen queue.
void ScaleModuleSim::runTcp()
{
    SOCKET ls = (SOCKET)listener_;
    char buf[256];
    while (!stop_) {
        int r = WaitReadable(ls, 50);
        if (r < 0) break;
        if (r == 0) continue;
        SOCKET c = accept(ls, nullptr, nullptr);
        if (c == INVALID_SOCKET) continue;
        ++connections_;
        connected_ = true;
        {
            std::lock_guard<std::mutex> g(mutex_);
            pending_.clear();
        }
        bool alive = true;
        while (alive && !stop_) {
            r = WaitReadable(c, 50);
            if (r < 0) break;
            if (r == 0) continue;
            int n = recv(c, buf, sizeof buf, 0);
            // 0 means the client closed its side, a negative value an error; both end this
            // connection and go back to accepting.
            if (n <= 0) break;
            for (const Answer& a : onBytes(buf, (size_t)n)) {
                if (!sendTcp((UINT_PTR)c, a)) {
                    alive = false;
                    break;
                }
            }
        }
        connected_ = false;
        shutdown(c, SD_BOTH);
        closesocket(c);
    }
}

bool ScaleModuleSim::sendTcp(UINT_PTR s, const Answer& a)
{
    if (!sleepUnlessStopped(a.delayMs)) return false;
    size_t sent = 0;
    // send may take only part of the bytes, so the rest is offered again until all are handed
    // over. The answer is counted only after that.
    while (sent < a.bytes.size()) {
        int n = send((SOCKET)s, a.bytes.data() + sent, (int)(a.bytes.size() - sent), 0);
        if (n <= 0) return false;
        sent += (size_t)n;
    }
    if (!a.bytes.empty()) {
        ++answersSent_;
        if (a.delayMs) ++lateAnswersSent_;
    }
    return !a.disconnect;
}

// Does nothing when no service runs, so a second call is harmless. The listener is closed after
// the join because runTcp uses it until it returns.
void ScaleModuleSim::stop()
{
    if (!running()) return;
    stop_ = true;
    SetEvent(stopEvent_);
    thread_.join();
    if (listener_ != (UINT_PTR)INVALID_SOCKET) {
        closesocket((SOCKET)listener_);
        listener_ = (UINT_PTR)INVALID_SOCKET;
    }
    connected_ = false;
}

}  // namespace modulesim
