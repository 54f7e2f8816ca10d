#include "sim/PrinterSim.h"
#include "sim/SimSerial.h"

#include <cstdio>
#include <functional>
#include <list>

namespace {

const DWORD kPipeBuffer = 1 << 16;
const size_t kReadBuffer = 1 << 16;

// Built byte by byte because the sequences hold zeros, at which a string made from a C literal
// would end: bytes({0x00, 0x00}) has size 2.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) s += (char)b;
    return s;
}

}  // namespace

PrinterSim::PrinterSim()
{
    stopEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    setStatus(Status::Ready);
}

PrinterSim::~PrinterSim()
{
    stop();
    if (stopEvent_) CloseHandle(stopEvent_);
}

void PrinterSim::setStatus(Status status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
    if (status == Status::Silent) return;
    const bool ok = status == Status::Ready;
    const int eot[4] = {ok ? 0x16 : 0x1E, ok ? 0x12 : 0x32, 0x12, ok ? 0x12 : 0x72};
    for (int n = 1; n <= 4; ++n) rules_.push_back({bytes({0x10, 0x04, n}), bytes({eot[n - 1]})});
    rules_.push_back({bytes({0x12, 0x65, 0x01, 0x12, 0x65, 0x00}), ok ? bytes({0x00, 0x00}) : bytes({0x01, 0x00})});
}

void PrinterSim::addReply(const std::string& trigger, const std::string& answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Rules are tried in the order added and the first match wins, so a rule with the trigger of a
    // preset rule takes effect only once the preset's has been removed.
    rules_.push_back({trigger, answer});
}

void PrinterSim::addTimedReply(const std::string& trigger, const std::vector<Piece>& pieces)
{
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back({trigger, std::string(), pieces});
}

namespace {

// The pieces whose time has come, in order; they leave the list.
std::string TakeDue(std::vector<PrinterSim::Due>& later)
{
    std::string out;
    const DWORD now = GetTickCount();
    for (auto it = later.begin(); it != later.end();) {
        // The signed difference keeps working when the tick count wraps: now 5 and tick 0xFFFFFFFB
        // give 10, so the piece is due.
        if ((LONG)(now - it->tick) >= 0) {
            out += it->bytes;
            it = later.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

}  // namespace

void PrinterSim::clearReplies()
{
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
}

bool PrinterSim::startSerial(int comPort)
{
    stop();
    // Only after stop() has joined the old thread, which needs the event set; left set, it would
    // end the new loop at its first check.
    ResetEvent(stopEvent_);
    pipeMode_ = false;
    path_.clear();
    comPort_ = comPort;
    // Open here, so that a port that is not there is reported at once.
    {
        SimSerial probe;
        if (!probe.open(comPort, 115200, 20)) return false;
    }
    thread_ = std::thread(&PrinterSim::serialLoop, this);
    return true;
}

bool PrinterSim::startPipe(const std::string& name)
{
    stop();
    ResetEvent(stopEvent_);
    pipeMode_ = true;
    static std::atomic<int> serial{0};
    std::string n = name;
    if (n.empty()) {
        char buf[80];
        snprintf(buf, sizeof buf, "nuvex_printersim_%lu_%d", (unsigned long)GetCurrentProcessId(), ++serial);
        n = buf;
    }
    path_ = "\\\\.\\pipe\\" + n;
    // The instances exist before this returns, so the client can open path() at once, even if the
    // thread has not yet run; ConnectNamedPipe then reports ERROR_PIPE_CONNECTED, which pipeLoop
    // accepts.
    for (int i = 0; i < 2; ++i) {
        HANDLE h = newPipeInstance();
        if (h == INVALID_HANDLE_VALUE) {
            for (HANDLE p : firstPipes_) CloseHandle(p);
            firstPipes_.clear();
            path_.clear();
            return false;
        }
        firstPipes_.push_back(h);
    }
    thread_ = std::thread(&PrinterSim::pipeLoop, this);
    return true;
}

void PrinterSim::stop()
{
    if (thread_.joinable()) {
        SetEvent(stopEvent_);
        thread_.join();
    }
    for (HANDLE p : firstPipes_) CloseHandle(p);
    firstPipes_.clear();
}

DWORD PrinterSim::lineChunk() const
{
    const DWORD perTenMs = (DWORD)lineRate_ / 1000;   // bytes a second / 100
    return perTenMs > 0 ? perTenMs : 1;
}

HANDLE PrinterSim::newPipeInstance()
{
    const DWORD inBuffer = lineRate_ ? lineChunk() : kPipeBuffer;
    return CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                            kPipeBuffer, inBuffer, 0, nullptr);
}

// Tests only the end of everything received, after each read: a trigger split over two reads is
// found, one followed by more bytes in the same read is not.
void PrinterSim::onData(const char* data, size_t n, std::string* reply, std::vector<Due>* later)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Chunk c{data_.size(), n, GetTickCount()};
        data_.append(data, n);
        chunks_.push_back(c);
        lastTick_ = c.tick;
        for (const Rule& r : rules_) {
            const size_t t = r.trigger.size();
            // The trigger must lie wholly behind the bytes already answered. With answeredUpTo_ 3
            // and a 3-byte trigger, 5 bytes in all give 2 < 3 and no match, 6 give 3 and may
            // match. The size test comes first because the subtraction is unsigned.
            if (t == 0 || data_.size() < t || data_.size() - t < answeredUpTo_) continue;
            if (data_.compare(data_.size() - t, t, r.trigger) == 0) {
                *reply += r.answer;
                // Times count from the arrival of the trigger, not from the piece before: at tick
                // 1000, pieces of 0, 100 and 250 ms go out now, at 1100 and at 1250.
                for (const Piece& p : r.pieces) {
                    if (p.afterMs == 0)
                        *reply += p.bytes;
                    else
                        later->push_back({c.tick + p.afterMs, p.bytes});
                }
                answeredUpTo_ = data_.size();
                break;
            }
        }
    }
    changed_.notify_all();
}

void PrinterSim::serialLoop()
{
    SimSerial port;
    if (!port.open(comPort_, 115200, 20)) return;
    std::vector<Due> later;
    while (WaitForSingleObject(stopEvent_, 0) != WAIT_OBJECT_0) {
        const std::string due = TakeDue(later);
        if (!due.empty()) {
            port.write(due);
            ++replies_;
        }
        if (stalled_) {
            Sleep(5);
            continue;
        }
        std::string got = port.read(kReadBuffer);
        if (got.empty()) continue;
        std::string reply;
        onData(got.data(), got.size(), &reply, &later);
        if (!reply.empty()) {
            port.write(reply);
            ++replies_;
        }
    }
}

namespace {

double NowMs()
{
    LARGE_INTEGER now, freq;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&freq);
    return now.QuadPart * 1000.0 / freq.QuadPart;
}

// One pipe instance of the server: waiting for a client, or connected and
// reading its writes (one message each).
struct Instance {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED ov = {};
    bool connected = false;
    bool pending = false;  // an overlapped connect or read is under way
    std::string message;   // the message being read (more than one buffer)
    std::vector<char> buffer;
    std::vector<PrinterSim::Due> later;  // pieces of timed answers still to send
    double lineFreeAt = 0;  // at a line rate: when the line has carried what was read (NowMs)
};

// Cancels and waits first, so that the system is done with ov and buffer before they go. The
// element stays in the list, marked by the invalid handle, because callers are walking the list;
// pipeLoop removes such elements between passes.
void closeInstance(Instance& in)
{
    if (in.pending) {
        CancelIo(in.pipe);
        // Bounded: the instance is closed below in any case.
        WaitForSingleObject(in.event, 1000);
        in.pending = false;
    }
    if (in.pipe != INVALID_HANDLE_VALUE) CloseHandle(in.pipe);
    if (in.event) CloseHandle(in.event);
    in.pipe = INVALID_HANDLE_VALUE;
    in.event = nullptr;
}

}  // namespace

void PrinterSim::pipeLoop()
{
    std::list<Instance> live;  // a list: pending operations point into its elements
    auto addInstance = [&](HANDLE h) {
        live.emplace_back();
        Instance& in = live.back();
        in.pipe = h;
        in.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        in.buffer.resize(kReadBuffer);
    };
    for (HANDLE h : firstPipes_) addInstance(h);
    firstPipes_.clear();

    // Sends one message to the client of an instance.
    auto send = [&](Instance& in, const std::string& reply) {
        OVERLAPPED wov = {};
        wov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD w = 0;
        if (!WriteFile(in.pipe, reply.data(), (DWORD)reply.size(), &w, &wov) && GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(wov.hEvent, 1000) != WAIT_OBJECT_0) CancelIo(in.pipe);
            GetOverlappedResult(in.pipe, &wov, &w, TRUE);
        }
        CloseHandle(wov.hEvent);
        ++replies_;
    };
    // A whole message has arrived: record it and answer it.
    auto deliver = [&](Instance& in) {
        std::string reply;
        if (!in.message.empty()) onData(in.message.data(), in.message.size(), &reply, &in.later);
        in.message.clear();
        if (!reply.empty()) send(in, reply);
    };
    // The pieces of timed answers whose time has come, one message each.
    auto sendDue = [&]() {
        DWORD next = 50;
        for (auto& in : live) {
            if (in.pipe == INVALID_HANDLE_VALUE || !in.connected) continue;
            while (!in.later.empty() && (LONG)(GetTickCount() - in.later.front().tick) >= 0) {
                const std::string bytes = in.later.front().bytes;
                in.later.erase(in.later.begin());
                send(in, bytes);
            }
            if (!in.later.empty()) {
                LONG left = (LONG)(in.later.front().tick - GetTickCount());
                if (left < 1) left = 1;
                if ((DWORD)left < next) next = (DWORD)left;
            }
        }
        return next;
    };

    // At a line rate: reads take what the line carries in about 10 ms, and
    // the next read waits until the line has carried the bytes read.
    const DWORD readSize = lineRate_ ? lineChunk() : (DWORD)kReadBuffer;
    auto carried = [&](Instance& in, DWORD n) {
        if (!lineRate_ || n == 0) return;
        const double now = NowMs();
        if (in.lineFreeAt < now) in.lineFreeAt = now;
        in.lineFreeAt += n * 10000.0 / lineRate_;
    };
    // How long until a line that is busy may be read from again.
    auto nextLineRead = [&](DWORD atMost) {
        if (!lineRate_) return atMost;
        const double now = NowMs();
        for (auto& in : live) {
            if (in.pipe == INVALID_HANDLE_VALUE || !in.connected || in.pending) continue;
            const double left = in.lineFreeAt - now;
            const DWORD ms = left < 1 ? 1 : (DWORD)left + 1;
            if (ms < atMost) atMost = ms;
        }
        return atMost;
    };

    // Starts the next overlapped operation of an instance; false when the
    // instance is finished (client gone).
    std::function<bool(Instance&)> kick;
    // Keeps two instances listening, so that a client that closes and opens
    // again at once finds the pipe: called whenever a client is accepted,
    // before its data is looked at.
    auto spare = [&]() {
        int listening = 0;
        for (auto& in : live)
            if (in.pipe != INVALID_HANDLE_VALUE && !in.connected) ++listening;
        for (; listening < 2; ++listening) {
            HANDLE h = newPipeInstance();
            if (h == INVALID_HANDLE_VALUE) break;
            addInstance(h);
            if (!kick(live.back())) closeInstance(live.back());
        }
    };
    kick = [&](Instance& in) -> bool {
        for (;;) {
            ResetEvent(in.event);
            in.ov = OVERLAPPED{};
            in.ov.hEvent = in.event;
            if (!in.connected) {
                if (ConnectNamedPipe(in.pipe, &in.ov)) {
                    in.connected = true;
                } else {
                    DWORD e = GetLastError();
                    if (e == ERROR_IO_PENDING) {
                        in.pending = true;
                        return true;
                    }
                    if (e != ERROR_PIPE_CONNECTED) return false;
                    in.connected = true;
                }
                ++connections_;
                spare();
                changed_.notify_all();
                continue;
            }
            if (stalled_) return true;  // polled again below
            if (lineRate_ && NowMs() < in.lineFreeAt) return true;   // the line is busy: polled again below
            DWORD n = 0;
            if (ReadFile(in.pipe, in.buffer.data(), readSize, &n, &in.ov)) {
                in.message.append(in.buffer.data(), n);
                carried(in, n);
            } else {
                DWORD e = GetLastError();
                if (e == ERROR_IO_PENDING) {
                    in.pending = true;
                    return true;
                }
                if (e == ERROR_MORE_DATA) {
                    GetOverlappedResult(in.pipe, &in.ov, &n, FALSE);
                    in.message.append(in.buffer.data(), n);
                    carried(in, n);
                    continue;
                }
                return false;  // broken pipe: the client closed
            }
            deliver(in);
        }
    };

    {
        // Only the instances made by startPipe: spare() may add more, which
        // it has started itself.
        std::vector<Instance*> first;
        for (auto& in : live) first.push_back(&in);
        for (Instance* in : first)
            if (!in->pending && in->pipe != INVALID_HANDLE_VALUE && !kick(*in)) closeInstance(*in);
    }

    while (true) {
        spare();
        live.remove_if([](const Instance& in) { return in.pipe == INVALID_HANDLE_VALUE; });
        const DWORD nextDue = sendDue();

        std::vector<HANDLE> waits{stopEvent_};
        for (auto& in : live)
            if (in.pending) waits.push_back(in.event);
        DWORD r = WaitForMultipleObjects((DWORD)waits.size(), waits.data(), FALSE, stalled_ ? 5 : nextLineRead(nextDue));
        if (r == WAIT_OBJECT_0) break;
        for (auto& in : live) {
            if (in.pipe == INVALID_HANDLE_VALUE) continue;
            if (in.pending) {
                if (WaitForSingleObject(in.event, 0) != WAIT_OBJECT_0) continue;
                in.pending = false;
                DWORD n = 0;
                BOOL ok = GetOverlappedResult(in.pipe, &in.ov, &n, FALSE);
                DWORD e = ok ? 0 : GetLastError();
                if (!in.connected) {
                    if (!ok && e != ERROR_PIPE_CONNECTED) {
                        closeInstance(in);
                        continue;
                    }
                    in.connected = true;
                    ++connections_;
                    spare();
                    changed_.notify_all();
                } else if (ok || e == ERROR_MORE_DATA) {
                    in.message.append(in.buffer.data(), n);
                    carried(in, n);
                    if (ok) deliver(in);
                } else {
                    closeInstance(in);  // the client closed
                    continue;
                }
                if (!kick(in)) closeInstance(in);
            } else if (in.connected && !stalled_) {
                if (!kick(in)) closeInstance(in);
            }
        }
    }
    for (auto& in : live) closeInstance(in);
}

std::string PrinterSim::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

std::vector<PrinterSim::Chunk> PrinterSim::chunks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
}

std::vector<size_t> PrinterSim::chunkSizes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<size_t> v;
    for (const Chunk& c : chunks_) v.push_back(c.size);
    return v;
}

size_t PrinterSim::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.size();
}

void PrinterSim::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    data_.clear();
    chunks_.clear();
    // An offset into data_: left at 300, it would keep triggers in the first 300 new bytes from
    // being answered.
    answeredUpTo_ = 0;
}

bool PrinterSim::waitForSize(size_t n, DWORD timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return data_.size() >= n; });
}

// Quiet time runs from the call or from the last arrival, whichever is later: with quietMs 100 and
// data 60 ms after the call, the wait ends at about 160 ms.
bool PrinterSim::waitQuiet(DWORD quietMs, DWORD timeoutMs) const
{
    DWORD start = GetTickCount();
    for (;;) {
        DWORD now = GetTickCount();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            DWORD since = now - start;
            if (!chunks_.empty() && now - lastTick_ < since) since = now - lastTick_;
            if (since >= quietMs) return true;
        }
        if (now - start >= timeoutMs) return false;
        Sleep(5);
    }
}

rasterdec::Decoded PrinterSim::decode(const rasterdec::Options& options) const
{
    // Decodes a copy, so the mutex is not held and receiving goes on meanwhile.
    return rasterdec::Decode(received(), options);
}
