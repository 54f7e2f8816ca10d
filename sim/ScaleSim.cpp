/*
 * Builds the records and lines of two kinds of serial scale and plays both on a port:
 * Dialog06SimScale answers the host's frames, StreamSimScale sends weight lines unasked. Each has
 * a worker thread that looks at stop_ in its loop, while setters called from other threads change
 * under mutex_ what is sent next. The port is closed only after the threads that use it are
 * joined. In the stream scale, writes go through sendNow and its own writeMutex_, because delayed
 * senders may run beside the line thread.
 */
#include "sim/ScaleSim.h"

#include <stdio.h>
#include <string.h>

namespace scalesim {

// Pads on the left but cuts on the right: at width 5, "12" becomes "   12" and "123456" becomes
// "12345".
static std::string Fit(const std::string& s, size_t width)
{
    if (s.size() >= width) return s.substr(0, width);
    return std::string(width - s.size(), ' ') + s;
}

// The numbers beside the fields are columns counted from 0; the record has 24 characters, and Fit
// keeps the ESC separators at columns 2, 10 and 17.
std::string WeightRecord(const std::string& weight5, const std::string& unitPrice6,
                         const std::string& totalPrice6)
{
    std::string r = "02";
    r += ESC;
    r += "00";                       // 3-4
    r += Fit(weight5, 5);            // 5-9
    r += ESC;                        // 10
    r += Fit(unitPrice6, 6);         // 11-16
    r += ESC;                        // 17
    r += Fit(totalPrice6, 6);        // 18-23
    return r;
}

std::string StatusRecord(char s1, char s2)
{
    std::string r = "09";
    r += ESC;
    r += s1;
    r += s2;
    return r;
}

std::string ScaleRequestRecord2()
{
    std::string r = "11";
    r += ESC;
    r += "200";
    return r;
}

std::string ScaleRequestRecord1()
{
    std::string r = "11";
    r += ESC;
    r += '1';
    return r;
}

std::string Framed(const std::string& record) { return std::string(1, STX) + record + ETX; }

std::string PollFrame() { return std::string{EOT, ENQ}; }

std::string StatusRequestFrame() { return std::string{EOT, STX, '0', '8', ETX}; }

// The price is put in as it stands, without Fit. A six-character price gives 13 bytes: five up to
// the first ESC, the price, ESC and ETX.
std::string UnitPriceFrame(const std::string& price6)
{
    std::string f{EOT, STX, '0', '1', ESC};
    f += price6;
    f += ESC;
    f += ETX;
    return f;
}

// Always 20 bytes: STX at 0, the status at 1, the weight at 4 to 9, the tare at 12 to 17, CR and
// LF at the end.
std::string StreamLine(unsigned char status, const std::string& weight6, const std::string& tare6)
{
    std::string l;
    l += STX;
    l += (char)status;
    l += ' ';
    l += '0';
    l += Fit(weight6, 6);
    l += ' ';
    l += '4';
    l += Fit(tare6, 6);
    l += CR;
    l += LF;
    return l;
}

// Loses its first byte, so a 20-byte stream line becomes 19 bytes without STX. The result is never
// empty, because the send loops take an empty line as nothing to send.
std::string ShortLine(const std::string& line) { return line.size() > 1 ? line.substr(1) : std::string(1, LF); }

// Puts a "9" before the last byte: a stream line ends in CR 9 LF and is 21 bytes long.
std::string LongLine(const std::string& line)
{
    if (line.empty()) return std::string(1, LF);
    return line.substr(0, line.size() - 1) + "9" + line.substr(line.size() - 1);
}

// Keeps the length and replaces the byte at index 3, the '0' before the weight in a stream line.
// Lines of three bytes or fewer come back unchanged.
std::string GarbledLine(const std::string& line)
{
    std::string g = line;
    if (g.size() > 3) g[3] = 'x';
    return g;
}

std::string StreamField(double value)
{
    char buf[32];
    for (int decimals = 3; decimals >= 0; --decimals) {
        snprintf(buf, sizeof buf, "%6.*f", decimals, value);
        if (strlen(buf) <= 6) return buf;
    }
    // Too wide even without decimals: the first six characters remain, so 1234567 gives "123456".
    return std::string(buf).substr(0, 6);
}

}  // namespace scalesim

using namespace scalesim;

// ---------------------------------------------------------------- Dialog06

Dialog06SimScale::Dialog06SimScale()
    : defaultPoll_(Framed(WeightRecord(" 1234"))),
      defaultStatus_(Framed(StatusRecord('0', '0'))),
      unitPriceReply_(1, ACK)
{
}

Dialog06SimScale::~Dialog06SimScale() { close(); }

bool Dialog06SimScale::open(int port, DWORD baud)
{
    // Ends an earlier session first: assigning to thread_ while it is still joinable would
    // terminate the program.
    close();
    if (!port_.open(port, baud, 20)) return false;
    port_.purge();
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void Dialog06SimScale::close()
{
    stop_ = true;
    // Joined before the port is closed, as run() and send() use the port until the thread ends. An
    // answer pause already under way is waited out.
    if (thread_.joinable()) thread_.join();
    port_.close();
}

// Each queued answer serves one poll; afterwards the default applies again. With perByteMs set the
// bytes go out singly, with that pause after each.
void Dialog06SimScale::queuePollAnswer(const std::string& b, DWORD delayMs, DWORD perByteMs)
{
    std::lock_guard<std::mutex> l(mutex_);
    Answer a;
    a.bytes = b;
    a.delayMs = delayMs;
    a.perByteMs = perByteMs;
    pollAnswers_.push_back(a);
}
void Dialog06SimScale::setDefaultPollAnswer(const std::string& b) { std::lock_guard<std::mutex> l(mutex_); defaultPoll_ = b; }
void Dialog06SimScale::queueStatusAnswer(const std::string& b)
{
    std::lock_guard<std::mutex> l(mutex_);
    Answer a;
    a.bytes = b;
    statusAnswers_.push_back(a);
}
void Dialog06SimScale::setDefaultStatusAnswer(const std::string& b) { std::lock_guard<std::mutex> l(mutex_); defaultStatus_ = b; }
// Compared with the eight characters after the ESC of a "10" record, so only a text of exactly
// eight can match. Empty accepts any.
void Dialog06SimScale::setExpectedHostAnswer(const std::string& a) { std::lock_guard<std::mutex> l(mutex_); expectedHostAnswer_ = a; }
void Dialog06SimScale::setHostAnswerReply(const std::string& b) { std::lock_guard<std::mutex> l(mutex_); hostReplyFixed_ = true; hostReply_ = b; }
// Only the flag is reset. It is kept apart from the text because an empty fixed reply is a valid
// setting: it means no reply at all.
void Dialog06SimScale::clearHostAnswerReply() { std::lock_guard<std::mutex> l(mutex_); hostReplyFixed_ = false; }
void Dialog06SimScale::setUnitPriceReply(const std::string& b, DWORD delayMs)
{
    std::lock_guard<std::mutex> l(mutex_);
    unitPriceReply_ = b;
    unitPriceDelayMs_ = delayMs;
}
int Dialog06SimScale::polls() const { std::lock_guard<std::mutex> l(mutex_); return polls_; }
int Dialog06SimScale::statusRequests() const { std::lock_guard<std::mutex> l(mutex_); return statusRequests_; }
std::vector<std::string> Dialog06SimScale::frames() const { std::lock_guard<std::mutex> l(mutex_); return frames_; }
std::string Dialog06SimScale::lastHostAnswerRecord() const { std::lock_guard<std::mutex> l(mutex_); return lastHostAnswer_; }
std::string Dialog06SimScale::lastUnitPriceRecord() const { std::lock_guard<std::mutex> l(mutex_); return lastUnitPrice_; }

// Clears what was logged and counted; queued answers and defaults stay as they are.
void Dialog06SimScale::clearLog()
{
    std::lock_guard<std::mutex> l(mutex_);
    frames_.clear();
    polls_ = statusRequests_ = 0;
    lastHostAnswer_.clear();
    lastUnitPrice_.clear();
}

bool Dialog06SimScale::waitForFrames(size_t count, DWORD timeoutMs) const
{
    DWORD start = GetTickCount();
    for (;;) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (frames_.size() >= count) return true;
        }
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(5);
    }
}

// The caller holds mutex_, since q and def belong to the shared scripts.
Dialog06SimScale::Answer Dialog06SimScale::takeAnswer(std::deque<Answer>& q, const std::string& def)
{
    Answer a;
    if (q.empty()) {
        a.bytes = def;
        return a;
    }
    a = q.front();
    q.pop_front();
    return a;
}

// Called without mutex_, so that the pauses do not block the setters and getters.
void Dialog06SimScale::send(const Answer& a)
{
    if (a.bytes.empty()) return;
    if (a.delayMs) Sleep(a.delayMs);
    if (!a.perByteMs) {
        port_.write(a.bytes);
        return;
    }
    for (char c : a.bytes) {
        if (stop_) return;
        port_.write(&c, 1);
        Sleep(a.perByteMs);
    }
}

// Frames start with EOT: EOT ENQ is a poll, EOT STX ... ETX a record. Bytes
// outside a frame are ignored; a record longer than 64 bytes is dropped.
void Dialog06SimScale::run()
{
    enum { IDLE, AFTER_EOT, IN_RECORD } state = IDLE;
    std::string frame;
    while (!stop_) {
        int c = port_.readByte(20);
        // Nothing was read; going round again lets the loop look at stop_.
        if (c < 0) continue;
        char ch = (char)c;
        switch (state) {
        case IDLE:
            // Starts a new frame text, which also discards what is left of a dropped record.
            if (ch == EOT) { frame.assign(1, ch); state = AFTER_EOT; }
            break;
        case AFTER_EOT:
            if (ch == ENQ) { frame += ch; onFrame(frame); state = IDLE; }
            else if (ch == STX) { frame += ch; state = IN_RECORD; }
            else if (ch == EOT) frame.assign(1, ch);
            else state = IDLE;
            break;
        case IN_RECORD:
            // Any byte belongs to the record here, even another EOT; only ETX or the length limit
            // ends it.
            frame += ch;
            if (ch == ETX) { onFrame(frame); state = IDLE; }
            else if (frame.size() > 64) state = IDLE;
            break;
        }
    }
}

void Dialog06SimScale::onFrame(const std::string& frame)
{
    Answer reply;
    {
        std::lock_guard<std::mutex> l(mutex_);
        // Every complete frame is logged, also one that matches no case below; its reply then
        // stays empty and send() returns at once.
        frames_.push_back(frame);
        if (frame == PollFrame()) {
            ++polls_;
            reply = takeAnswer(pollAnswers_, defaultPoll_);
        } else if (frame == StatusRequestFrame()) {
            ++statusRequests_;
            reply = takeAnswer(statusAnswers_, defaultStatus_);
        } else if (frame.size() >= 4 && frame.compare(2, 2, "10") == 0) {
            lastHostAnswer_ = frame;
            if (hostReplyFixed_) {
                reply.bytes = hostReply_;
            } else {
                // 14 bytes are EOT, STX, "10", ESC, eight characters and ETX. Another length, a
                // missing ESC or the wrong eight characters are answered with NAK.
                bool ok = frame.size() == 14 && frame[4] == ESC &&
                          (expectedHostAnswer_.empty() || frame.compare(5, 8, expectedHostAnswer_) == 0);
                reply.bytes.assign(1, ok ? ACK : NAK);
            }
        } else if (frame.size() >= 4 && frame.compare(2, 2, "01") == 0) {
            lastUnitPrice_ = frame;
            reply.bytes = unitPriceReply_;
            reply.delayMs = unitPriceDelayMs_;
        }
    }
    // Outside the lock: the reply is a copy, so the scripts may change while it is being sent.
    send(reply);
}

// ---------------------------------------------------------------- stream

StreamSimScale::StreamSimScale() {}

StreamSimScale::~StreamSimScale() { close(); }

bool StreamSimScale::open(int port, DWORD baud)
{
    close();
    if (!port_.open(port, baud, 20)) return false;
    port_.purge();
    return true;
}

// Waits for the delayed sends as well. They do not look at stop_, so this takes until the last of
// them has written its bytes, and the port must stay open until then.
void StreamSimScale::close()
{
    stop();
    std::vector<std::thread> pending;
    {
        std::lock_guard<std::mutex> l(mutex_);
        // The list is taken out under the lock and joined without it, so other calls need not wait
        // for the joins.
        pending.swap(delayed_);
    }
    for (auto& t : pending)
        if (t.joinable()) t.join();
    port_.close();
}

// stop() comes first because there is one line thread: whichever start call was last decides how
// lines are sent.
void StreamSimScale::start(DWORD periodMs)
{
    stop();
    stop_ = false;
    thread_ = std::thread([this, periodMs] { run(periodMs); });
}

void StreamSimScale::startBackToBack(DWORD baud)
{
    stop();
    stop_ = false;
    thread_ = std::thread([this, baud] { runBackToBack(baud); });
}

// Ends the line thread only; sends begun by sendAfter or sendSlowly go on until close() joins
// them.
void StreamSimScale::stop()
{
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void StreamSimScale::setWeight(double v) { setWeightText(StreamField(v)); }
// StreamLine fits the text to six characters, so a longer one loses its right end.
void StreamSimScale::setWeightText(const std::string& w) { std::lock_guard<std::mutex> l(mutex_); weight_ = w; }
void StreamSimScale::setTare(double v) { setTareText(StreamField(v)); }
void StreamSimScale::setTareText(const std::string& t) { std::lock_guard<std::mutex> l(mutex_); tare_ = t; }
void StreamSimScale::setStatus(unsigned char s) { std::lock_guard<std::mutex> l(mutex_); status_ = s; }

std::string StreamSimScale::currentLine() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return StreamLine(status_, weight_, tare_);
}

void StreamSimScale::queueLines(const std::vector<std::string>& lines)
{
    std::lock_guard<std::mutex> l(mutex_);
    queued_.insert(queued_.end(), lines.begin(), lines.end());
}

// Starts over at the first line. An empty list goes back to lines built from the current status,
// weight and tare.
void StreamSimScale::setRepeating(const std::vector<std::string>& lines)
{
    std::lock_guard<std::mutex> l(mutex_);
    repeating_ = lines;
    repeatPos_ = 0;
}

void StreamSimScale::setSilent(bool s) { std::lock_guard<std::mutex> l(mutex_); silent_ = s; }

void StreamSimScale::sendNow(const std::string& bytes)
{
    // Keeps the bytes of one call together when several threads send. It is separate from mutex_,
    // so a slow write does not hold up the setters.
    std::lock_guard<std::mutex> l(writeMutex_);
    port_.write(bytes);
}

void StreamSimScale::sendAfter(DWORD delayMs, const std::string& bytes)
{
    std::lock_guard<std::mutex> l(mutex_);
    // The thread works on its own copy of bytes and is kept in delayed_ so that close() can join
    // it.
    delayed_.emplace_back([this, delayMs, bytes] {
        Sleep(delayMs);
        sendNow(bytes);
    });
}

std::string StreamSimScale::received() { return port_.read(); }

void StreamSimScale::sendSlowly(const std::string& bytes, DWORD perByteMs)
{
    std::lock_guard<std::mutex> l(mutex_);
    delayed_.emplace_back([this, bytes, perByteMs] {
        for (char c : bytes) {
            // The write lock is taken per byte, so bytes from the line thread may fall in between.
            sendNow(std::string(1, c));
            Sleep(perByteMs);
        }
    });
}

// Queued lines come first, even while silent; then silence, the repeating lines and the live line.
// An empty string means that nothing is sent this time.
std::string StreamSimScale::nextLine()
{
    std::lock_guard<std::mutex> l(mutex_);
    if (!queued_.empty()) {
        std::string s = queued_.front();
        queued_.pop_front();
        return s;
    }
    if (silent_) return std::string();
    if (!repeating_.empty()) {
        // The position only counts up and the remainder picks the line: with three lines, position
        // 4 gives index 1.
        std::string s = repeating_[repeatPos_ % repeating_.size()];
        ++repeatPos_;
        return s;
    }
    return StreamLine(status_, weight_, tare_);
}

void StreamSimScale::run(DWORD periodMs)
{
    if (periodMs == 0) periodMs = 1;
    DWORD next = GetTickCount();
    while (!stop_) {
        std::string line = nextLine();
        if (!line.empty()) {
            sendNow(line);
            ++linesSent_;
        }
        // The due time moves on by whole periods instead of starting from now, so the time spent
        // sending does not add up to a drift.
        next += periodMs;
        for (;;) {
            DWORD now = GetTickCount();
            // The signed difference stays right when the tick counter wraps around, and is
            // negative once the line is overdue.
            LONG left = (LONG)(next - now);
            if (left <= 0 || stop_) break;
            // Sleeps 10 ms at most, so that stop() need not wait for a long period to end.
            Sleep(left > 10 ? 10 : (DWORD)left);
        }
        // More than ten periods late, the schedule starts again from now instead of sending all
        // missed lines at once; with a period of 100 ms that is after one second.
        if ((LONG)(GetTickCount() - next) > (LONG)(10 * periodMs)) next = GetTickCount();
    }
}

void StreamSimScale::runBackToBack(DWORD baud)
{
    if (baud == 0) baud = 9600;
    LARGE_INTEGER freq, start;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&start);
    // Byte k (counted from the start) has fully arrived (k + 1) byte times
    // after the start; a byte time is 10 bits.
    unsigned long long k = 0;
    auto waitForByteEnd = [&](unsigned long long byte) {
        // Worked out from the start each time, so rounding does not build up. At 9600 baud byte 0
        // is due after about 1.04 ms and byte 19, the end of a first 20-byte line, after about
        // 20.8 ms.
        const long long due = start.QuadPart + (long long)((byte + 1) * 10ull * (unsigned long long)freq.QuadPart / baud);
        for (;;) {
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            const long long leftMs = (due - now.QuadPart) * 1000 / freq.QuadPart;
            if (now.QuadPart >= due || stop_) return;
            Sleep(leftMs > 10 ? 10 : leftMs > 1 ? (DWORD)leftMs : 1);
        }
    };
    while (!stop_) {
        std::string line = nextLine();
        if (line.empty()) {
            // Silence lasts as long as one 20-byte line, so the byte clock runs on and later lines
            // keep their place in it.
            k += 20;
            waitForByteEnd(k - 1);
            continue;
        }
        for (char c : line) {
            waitForByteEnd(k++);
            if (stop_) return;
            sendNow(std::string(1, c));
        }
        ++linesSent_;
        // A machine that stalled for long does not send the missed bytes in a burst.
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        const long long behind = now.QuadPart - (start.QuadPart + (long long)(k * 10ull * (unsigned long long)freq.QuadPart / baud));
        // freq.QuadPart ticks are one second. A smaller lag is caught up by sending the overdue
        // bytes without a wait; beyond it the byte clock restarts at zero.
        if (behind > freq.QuadPart) {
            start = now;
            k = 0;
        }
    }
}
