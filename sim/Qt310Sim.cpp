/*
 * Simulates the scale on one thread: run() reads the port and gives each byte to handleByte, which
 * builds frames and passes whole ones to handleFrame. That records the frame, changes the weight
 * model and queues an answer in outgoing_; run() then writes the answers that are due and, once
 * per period, a weight frame. Setters and getters work from other threads under mutex_, so a
 * change shows from the next frame built. Frame assembly belongs to the thread alone and needs no
 * lock.
 */
#include "sim/Qt310Sim.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {
const unsigned char STX = 0x02, ETX = 0x03, LF = 0x0A, CR = 0x0D, XON = 0x11, XOFF = 0x13;
// Means no override; 0 cannot serve, since it already stands for sending no answer.
const char kNoOverride = (char)0xFF;

unsigned char CheckA(const std::string& f)   // STX .. ETX
{
    unsigned char x = 0;
    for (size_t i = 1; i < f.size(); ++i) x ^= (unsigned char)f[i];
    return x;
}

// Leaves out STX and ETX. For the body WT, 57 xor 54 gives 03, the value of ETX, so 23 is used
// instead.
unsigned char CheckC(const std::string& f)
{
    unsigned char x = 0;
    for (size_t i = 1; i + 1 < f.size(); ++i) x ^= (unsigned char)f[i];
    if (x == 0 || x == STX || x == ETX || x == XON || x == XOFF) x += 0x20;
    return x;
}
}  // namespace

Qt310Sim::Qt310Sim()
{
    memset(letterResult_, kNoOverride, sizeof letterResult_);
    block_ = std::string(40, '0');
}

Qt310Sim::~Qt310Sim() { close(); }

bool Qt310Sim::open(int port, DWORD baud)
{
    close();
    if (!port_.open(port, baud, 10)) return false;
    // After close(), which sets the flag; otherwise the new thread would end at once.
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void Qt310Sim::close()
{
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    port_.close();
}

std::string Qt310Sim::frame(const std::string& body, bool ruleC)
{
    std::string f;
    f += (char)STX;
    f += body;
    f += (char)ETX;
    f += (char)(ruleC ? CheckC(f) : CheckA(f));
    return f;
}

// The sign is written apart because -50 / 1000 is 0 and would lose it: -50 gives -000.050. It
// takes the place of one digit, so 12500, sent as 0012.500, has the same width.
std::string Qt310Sim::weightItem(int thousandths)
{
    char b[32];
    if (thousandths < 0)
        snprintf(b, sizeof b, "-%03d.%03d", (-thousandths) / 1000, (-thousandths) % 1000);
    else
        snprintf(b, sizeof b, "%04d.%03d", thousandths / 1000, thousandths % 1000);
    return b;
}

// The caller holds mutex_. The model is used only while both texts are empty; once one is set,
// both go out as set.
std::string Qt310Sim::weightFrameLocked() const
{
    std::string w = weightText_.empty() && tareText_.empty() ? weightItem(gross_ - zero_ - tare_) : weightText_;
    std::string t = weightText_.empty() && tareText_.empty() ? weightItem(tare_) : tareText_;
    std::string status = statusText_;
    if (status.empty()) {
        char b[8];
        if (board_ == BOARD_QT310) {
            int h1 = (statusA_ ? 1 : 0) | (statusB_ ? 4 : 0);
            int h2 = (underflow_ ? 1 : 0) | (overflow_ ? 2 : 0);
            snprintf(b, sizeof b, "%02X%02X", h1, h2);
        } else {
            // 0x40 keeps the characters printable: status A with overflow gives 0x49, sent as I@@.
            b[0] = (char)(0x40 | (overflow_ ? 8 : 0) | (underflow_ ? 4 : 0) | (statusA_ ? 1 : 0));
            b[1] = (char)(0x40 | (statusB_ ? 8 : 0));
            b[2] = 0x40;
            b[3] = 0;
        }
        status = b;
    }
    std::string body = "0" + w + (char)CR + "4" + t + (char)CR;
    if (aBlock_) body += "a" + std::to_string(valueA_) + (char)CR + "i" + std::to_string(valueB_) + (char)CR;
    body += (char)LF + status;
    return frame(body, ruleC_);
}

// The caller holds mutex_. The queue is served from the front, so a later answer with a shorter
// delay still waits for the earlier one.
void Qt310Sim::queueAnswer(const std::string& bytes, DWORD delay)
{
    outgoing_.push_back({GetTickCount() + delay, bytes});
}

void Qt310Sim::run()
{
    DWORD lastFrame = GetTickCount();
    while (!stop_) {
        std::string in = port_.read(256);
        for (unsigned char b : in) handleByte(b);
        // Filled under the lock and written after it, so a slow port does not hold up the setters.
        std::vector<std::string> send;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            DWORD now = GetTickCount();
            while (!outgoing_.empty() && (LONG)(now - outgoing_.front().first) >= 0) {
                send.push_back(outgoing_.front().second);
                outgoing_.pop_front();
            }
            // XOFF holds back weight frames only; the answers above still go. Counting from now
            // means that missed periods are not made up.
            if (period_ && !paused_ && now - lastFrame >= period_) {
                send.push_back(weightFrameLocked());
                ++framesSent_;
                lastFrame = now;
            }
        }
        for (const std::string& s : send) port_.write(s);
    }
}

void Qt310Sim::handleByte(unsigned char b)
{
    // Taken first, whatever its value, as it may look like a control byte: by rule A a frame with
    // the body WV has check byte 02, the same as STX.
    if (awaitCheck_) {
        inFrame_ += (char)b;
        awaitCheck_ = false;
        collecting_ = false;
        handleFrame(inFrame_);
        inFrame_.clear();
        return;
    }
    if (b == STX) {
        inFrame_.assign(1, (char)b);
        collecting_ = true;
        return;
    }
    if (!collecting_) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (b == XON) {
            paused_ = false;
            ++xon_;
        } else if (b == XOFF) {
            paused_ = true;
            ++xoff_;
        }
        cv_.notify_all();
        return;
    }
    inFrame_ += (char)b;
    if (b == ETX) awaitCheck_ = true;
    // Noise without an ETX cannot grow without end; after this, nothing is collected until the
    // next STX.
    if (inFrame_.size() > 200) {
        inFrame_.clear();
        collecting_ = false;
    }
}

void Qt310Sim::handleFrame(const std::string& raw)
{
    // raw: STX kind letter data ETX chk
    if (raw.size() < 5) return;
    Received r;
    r.kind = raw[1];
    r.letter = raw[2];
    // The five other bytes are STX, kind, letter, ETX and check byte: a frame of 45 bytes carries
    // a 40-byte block.
    r.data = raw.substr(3, raw.size() - 5);
    std::string f = raw.substr(0, raw.size() - 1);
    unsigned char chk = (unsigned char)raw.back();
    std::lock_guard<std::mutex> lock(mutex_);
    r.checkOk = chk == (ruleC_ ? CheckC(f) : CheckA(f));
    r.raw = raw;
    r.at = GetTickCount();
    received_.push_back(r);
    // The mutex is held to the end of this method, so whoever wakes in waitFor finds the command
    // already carried out.
    cv_.notify_all();

    if (r.kind == 'R') {
        if (r.letter == 'C' && answerRequests_) queueAnswer(frame("R0" + block_, ruleC_), delay_);
        return;
    }
    if (r.kind != 'W') return;
    char result = result_;
    unsigned char li = (unsigned char)r.letter;
    if (li < sizeof letterResult_ && letterResult_[li] != kNoOverride) result = letterResult_[li];
    if (result == '0') {
        switch (r.letter) {
        // T and Z both bring the shown weight to 0 but move a different term: gross 1500 with zero
        // 100 gives tare 1400; gross 1500 with tare 400 gives zero 1100.
        case 'T': tare_ = gross_ - zero_; break;
        case 'Z': zero_ = gross_ - tare_; break;
        case 'z': zero_ = gross_; tare_ = 0; break;
        case 'U': tare_ = atoi(r.data.c_str()); break;
        case 'C': if (r.data.size() == 40) block_ = r.data; break;
        default: break;
        }
    }
    if (result) queueAnswer(frame(std::string("W") + result, ruleC_), delay_);
}

void Qt310Sim::setBoard(Board b) { std::lock_guard<std::mutex> l(mutex_); board_ = b; }
void Qt310Sim::setRuleC(bool on) { std::lock_guard<std::mutex> l(mutex_); ruleC_ = on; }
void Qt310Sim::setGross(int t) { std::lock_guard<std::mutex> l(mutex_); gross_ = t; }
int Qt310Sim::tare() const { std::lock_guard<std::mutex> l(mutex_); return tare_; }
int Qt310Sim::zeroOffset() const { std::lock_guard<std::mutex> l(mutex_); return zero_; }
void Qt310Sim::setWeightTexts(const std::string& w, const std::string& t)
{
    std::lock_guard<std::mutex> l(mutex_);
    weightText_ = w;
    tareText_ = t;
}
void Qt310Sim::setFlags(bool o, bool u, bool a, bool b)
{
    std::lock_guard<std::mutex> l(mutex_);
    overflow_ = o;
    underflow_ = u;
    statusA_ = a;
    statusB_ = b;
}
void Qt310Sim::setStatusText(const std::string& s) { std::lock_guard<std::mutex> l(mutex_); statusText_ = s; }
void Qt310Sim::setABlock(bool on, int a, int b)
{
    std::lock_guard<std::mutex> l(mutex_);
    aBlock_ = on;
    valueA_ = a;
    valueB_ = b;
}
void Qt310Sim::setFramePeriod(DWORD ms) { std::lock_guard<std::mutex> l(mutex_); period_ = ms; }
void Qt310Sim::setCommandResult(char r) { std::lock_guard<std::mutex> l(mutex_); result_ = r; }
void Qt310Sim::setCommandResult(char letter, char r)
{
    std::lock_guard<std::mutex> l(mutex_);
    if ((unsigned char)letter < sizeof letterResult_) letterResult_[(unsigned char)letter] = r;
}
void Qt310Sim::setAnswerDelay(DWORD ms) { std::lock_guard<std::mutex> l(mutex_); delay_ = ms; }
void Qt310Sim::setParamBlock(const std::string& b) { std::lock_guard<std::mutex> l(mutex_); block_ = b; }
void Qt310Sim::setAnswerRequests(bool on) { std::lock_guard<std::mutex> l(mutex_); answerRequests_ = on; }
void Qt310Sim::sendRaw(const std::string& bytes)
{
    std::lock_guard<std::mutex> l(mutex_);
    // Goes out without framing or check byte, so that broken frames can be sent too; it still
    // queues behind answers that are waiting.
    queueAnswer(bytes, 0);
}

std::vector<Qt310Sim::Received> Qt310Sim::received() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return received_;
}

// Taken before a command is sent, the result serves as afterCount for waitFor.
int Qt310Sim::count(char kind, char letter) const
{
    std::lock_guard<std::mutex> l(mutex_);
    int n = 0;
    for (const Received& r : received_)
        if (r.kind == kind && r.letter == letter) ++n;
    return n;
}

bool Qt310Sim::waitFor(char kind, char letter, int afterCount, DWORD timeoutMs, Received* frame) const
{
    std::unique_lock<std::mutex> l(mutex_);
    auto found = [&]() -> const Received* {
        int n = 0;
        for (const Received& r : received_)
            if (r.kind == kind && r.letter == letter && ++n > afterCount) return &r;
        return nullptr;
    };
    bool ok = cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return found() != nullptr; });
    // Copied while the lock is held, as found() points into received_, which the thread may grow.
    if (ok && frame) *frame = *found();
    return ok;
}

std::string Qt310Sim::paramBlock() const { std::lock_guard<std::mutex> l(mutex_); return block_; }
bool Qt310Sim::paused() const { std::lock_guard<std::mutex> l(mutex_); return paused_; }
int Qt310Sim::xonCount() const { std::lock_guard<std::mutex> l(mutex_); return xon_; }
int Qt310Sim::xoffCount() const { std::lock_guard<std::mutex> l(mutex_); return xoff_; }
int Qt310Sim::weightFramesSent() const { std::lock_guard<std::mutex> l(mutex_); return framesSent_; }
// Counts taken earlier no longer fit waitFor after this.
void Qt310Sim::clearReceived() { std::lock_guard<std::mutex> l(mutex_); received_.clear(); }
