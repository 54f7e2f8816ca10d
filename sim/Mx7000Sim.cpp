/*
 * Plays the weighing module on a serial port: one thread both streams weight frames and answers
 * the host's framed commands. Each pass of run reads what has come in, passes it byte by byte
 * through onByte, which hands complete frames to onFrame, and then sends a weight frame if the
 * period has passed. Settings, answer rules and the log are shared with the controlling threads
 * under mutex_, while writeMutex_ keeps outgoing frames whole. Write commands change the same
 * weight and tare that the stream reports, so their effect shows in later weight frames.
 */
#include "sim/Mx7000Sim.h"

#include <stdio.h>
#include <stdlib.h>

namespace mxsim {

unsigned char CheckByte(const std::string& payload)
{
    unsigned char x = 0;
    for (char c : payload) x ^= (unsigned char)c;
    // Keeps the check byte clear of the framing and flow-control values: an XOR of 0x11 goes out
    // as 0x31, and 0x00 as 0x20. Sender and receiver must apply the same rule, which is why both
    // use this function.
    if (x == 0x00 || x == 0x02 || x == 0x03 || x == 0x11 || x == 0x13) x += 0x20;
    return x;
}

std::string Frame(const std::string& payload)
{
    std::string f(1, STX);
    f += payload;
    f += ETX;
    f += (char)CheckByte(payload);
    return f;
}

// Keeps the first 8 characters of a longer text and pads a shorter one with zeros on the left:
// "1.500" becomes "0001.500". Fixed widths hold the later payload fields at their offsets.
static std::string Fit8(const std::string& s)
{
    if (s.size() >= 8) return s.substr(0, 8);
    return std::string(8 - s.size(), '0') + s;
}

// The parts add up to 27 characters: 1 + 8 + 1 for the weight, 1 + 8 + 2 for the tare and its
// unit, and 6 hex digits of status.
std::string WeightPayload(const std::string& weight8, const std::string& tare8, uint8_t s0, uint8_t s1,
                          uint8_t s2, bool kindI)
{
    std::string p;
    p += kindI ? 'a' : '0';
    p += Fit8(weight8);
    p += 'k';
    p += kindI ? 'i' : '4';
    p += Fit8(tare8);
    p += "kg";
    char hex[8];
    snprintf(hex, sizeof hex, "%02X%02X%02X", s0, s1, s2);
    p += hex;
    return p;
}

std::string SpecData(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%02X%02X%02X%02X%02X", b0, b1, b2, b3, b4);
    return std::string(hex) + std::string(30, '0');
}

}  // namespace mxsim

using namespace mxsim;

// Starts with point position 3 in the top bits of the third byte, 3 << 5 = 0x60, to agree with the
// initial pointPosition_.
Mx7000Sim::Mx7000Sim() { spec_ = SpecData(0x01, 0, (uint8_t)(3 << 5), 0, 0); dData_ = std::string(28, '0'); }
Mx7000Sim::~Mx7000Sim() { close(); }

bool Mx7000Sim::open(int port, DWORD baud)
{
    close();
    if (!port_.open(port, baud, 10)) return false;
    port_.purge();
    stop_ = false;
    // Restores streaming before the thread starts, since an XOFF from an earlier session would
    // otherwise still hold it paused.
    streaming_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void Mx7000Sim::close()
{
    // The order matters: the flag lets run leave its loop, the join waits for that, and only then
    // is the port closed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    port_.close();
}

void Mx7000Sim::setPeriod(DWORD ms) { std::lock_guard<std::mutex> l(mutex_); period_ = ms ? ms : 1; }

void Mx7000Sim::setWeight(const std::string& weight8, const std::string& tare8)
{
    std::lock_guard<std::mutex> l(mutex_);
    weight_ = weight8;
    tare_ = tare8;
}

void Mx7000Sim::setStatus(uint8_t s0, uint8_t s1, uint8_t s2)
{
    std::lock_guard<std::mutex> l(mutex_);
    s0_ = s0;
    s1_ = s1;
    s2_ = s2;
}

void Mx7000Sim::setKindI(bool kindI) { std::lock_guard<std::mutex> l(mutex_); kindI_ = kindI; }

std::string Mx7000Sim::currentPayload() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return WeightPayload(weight_, tare_, s0_, s1_, s2_, kindI_);
}

void Mx7000Sim::setIgnoreXoff(bool ignore) { std::lock_guard<std::mutex> l(mutex_); ignoreXoff_ = ignore; }
void Mx7000Sim::setWeightFrameBeforeAnswer(bool on) { std::lock_guard<std::mutex> l(mutex_); weightBeforeAnswer_ = on; }
void Mx7000Sim::setSilent(bool silent) { std::lock_guard<std::mutex> l(mutex_); silent_ = silent; }
void Mx7000Sim::setBadCheck(bool on) { std::lock_guard<std::mutex> l(mutex_); badCheck_ = on; }
void Mx7000Sim::setSpecData(const std::string& data40) { std::lock_guard<std::mutex> l(mutex_); spec_ = data40; }

void Mx7000Sim::setPointPosition(int position)
{
    std::lock_guard<std::mutex> l(mutex_);
    pointPosition_ = position;
    // Rebuilds the whole settings text, so anything given to setSpecData earlier is lost; call
    // that one afterwards to keep it. pointPosition_ also sets the decimals of weights and tares
    // made by write commands.
    spec_ = SpecData(0x01, 0, (uint8_t)((position & 7) << 5), 0, 0);
}

void Mx7000Sim::setVersion(const std::string& three) { std::lock_guard<std::mutex> l(mutex_); version_ = three; }
void Mx7000Sim::setDData(const std::string& data28) { std::lock_guard<std::mutex> l(mutex_); dData_ = data28; }
void Mx7000Sim::setAccessCode(const std::string& code8) { std::lock_guard<std::mutex> l(mutex_); accessCode_ = code8; }
std::string Mx7000Sim::accessCode() const { std::lock_guard<std::mutex> l(mutex_); return accessCode_; }
void Mx7000Sim::setAccessRefusal(char status) { std::lock_guard<std::mutex> l(mutex_); accessRefusal_ = status; }
void Mx7000Sim::setAnswerStatus(char letter, char status) { std::lock_guard<std::mutex> l(mutex_); status_[letter] = status; }
void Mx7000Sim::setNoAnswer(char letter, bool none) { std::lock_guard<std::mutex> l(mutex_); noAnswer_[letter] = none; }
void Mx7000Sim::setAnswerDelay(DWORD ms) { std::lock_guard<std::mutex> l(mutex_); answerDelay_ = ms; }

void Mx7000Sim::clearAnswerRules()
{
    std::lock_guard<std::mutex> l(mutex_);
    status_.clear();
    noAnswer_.clear();
    answerDelay_ = 0;
    accessRefusal_ = '2';
}

void Mx7000Sim::sendRaw(const std::string& bytes) { write(bytes); }

std::vector<std::string> Mx7000Sim::frames() const { std::lock_guard<std::mutex> l(mutex_); return frames_; }
std::string Mx7000Sim::rawReceived() const { std::lock_guard<std::mutex> l(mutex_); return raw_; }
int Mx7000Sim::xonCount() const { std::lock_guard<std::mutex> l(mutex_); return xon_; }
int Mx7000Sim::xoffCount() const { std::lock_guard<std::mutex> l(mutex_); return xoff_; }
int Mx7000Sim::badFrames() const { std::lock_guard<std::mutex> l(mutex_); return bad_; }

// Searches the whole log, so a frame received before the call counts too; use clearLog first to
// wait for a new one. An empty prefix matches any logged frame.
bool Mx7000Sim::waitForFrame(const std::string& prefix, DWORD timeoutMs) const
{
    DWORD start = GetTickCount();
    for (;;) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            for (const std::string& f : frames_)
                if (f.compare(0, prefix.size(), prefix) == 0) return true;
        }
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(5);
    }
}

bool Mx7000Sim::waitForRaw(const std::string& bytes, DWORD timeoutMs) const
{
    DWORD start = GetTickCount();
    for (;;) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (raw_.find(bytes) != std::string::npos) return true;
        }
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(5);
    }
}

void Mx7000Sim::clearLog()
{
    std::lock_guard<std::mutex> l(mutex_);
    frames_.clear();
    raw_.clear();
    xon_ = xoff_ = bad_ = 0;
}

void Mx7000Sim::write(const std::string& bytes)
{
    // Answers and weight frames come from the simulator's thread and sendRaw from a caller's; the
    // lock stops their bytes from mixing.
    std::lock_guard<std::mutex> l(writeMutex_);
    port_.write(bytes);
}

void Mx7000Sim::sendWeightFrame()
{
    // currentPayload takes mutex_ itself, so this method must be called without holding it: the
    // mutex is not recursive.
    std::string f = Frame(currentPayload());
    bool bad;
    {
        std::lock_guard<std::mutex> l(mutex_);
        bad = badCheck_;
    }
    // Flipping one bit of the check byte makes it differ from the right one while payload and
    // framing stay intact.
    if (bad) f.back() ^= 0x01;
    write(f);
    ++weightFramesSent_;
}

void Mx7000Sim::run()
{
    DWORD last = GetTickCount();
    while (!stop_) {
        std::string in = port_.read(256);
        for (char c : in) onByte((unsigned char)c);
        bool send;
        DWORD period;
        {
            std::lock_guard<std::mutex> l(mutex_);
            // Silence wins over everything; otherwise a paused stream still sends when XOFF is
            // being ignored.
            send = !silent_ && (streaming_ || ignoreXoff_);
            period = period_;
        }
        DWORD now = GetTickCount();
        if (now - last >= period) {
            // The clock moves on even when nothing is sent, so a long pause does not count as one
            // overdue frame. Missed periods are not made up either.
            last = now;
            if (send) sendWeightFrame();
        }
    }
}

// Receiver state machine, run only on the simulator's thread, so rxState_ and rxPayload_ need no
// lock. XON and XOFF act only between frames; inside a frame they are payload, as is a second STX.
void Mx7000Sim::onByte(unsigned char b)
{
    {
        std::lock_guard<std::mutex> l(mutex_);
        raw_ += (char)b;
    }
    switch (rxState_) {
    case WaitStx:
        if (b == (unsigned char)STX) {
            rxState_ = InFrame;
            rxPayload_.clear();
        } else if (b == (unsigned char)XON) {
            std::lock_guard<std::mutex> l(mutex_);
            ++xon_;
            streaming_ = true;
        } else if (b == (unsigned char)XOFF) {
            std::lock_guard<std::mutex> l(mutex_);
            ++xoff_;
            streaming_ = false;
        }
        break;
    case InFrame:
        if (b == (unsigned char)ETX) rxState_ = WaitCheck;
        else rxPayload_ += (char)b;
        break;
    case WaitCheck:
        rxState_ = WaitStx;
        if (b == CheckByte(rxPayload_)) {
            {
                std::lock_guard<std::mutex> l(mutex_);
                // The frame is logged before it is answered, so waitForFrame can return while the
                // answer is still to be sent.
                frames_.push_back(rxPayload_);
            }
            onFrame(rxPayload_);
        } else {
            std::lock_guard<std::mutex> l(mutex_);
            ++bad_;
        }
        break;
    }
}

// Formats a scaled integer as 8 characters, sign included. With 3 decimals, 5 is first widened to
// "0005", becomes "0.005" and then "0000.005"; -5 gives "-000.005". The first widening guarantees
// a digit before the point.
static std::string WithDecimals(long value, int decimals)
{
    bool neg = value < 0;
    unsigned long v = neg ? -value : value;
    std::string digits = std::to_string(v);
    if (decimals > 0) {
        while ((int)digits.size() <= decimals) digits = "0" + digits;
        digits.insert(digits.size() - decimals, ".");
    }
    std::string body = digits;
    size_t width = neg ? 7 : 8;
    if (body.size() < width) body = std::string(width - body.size(), '0') + body;
    return neg ? "-" + body : body;
}

void Mx7000Sim::onFrame(const std::string& payload)
{
    if (payload.size() < 2) return;
    char type = payload[0], letter = payload[1];
    std::string data = payload.substr(2);
    std::string answer;
    bool weightFirst;
    DWORD delay;
    {
        std::lock_guard<std::mutex> l(mutex_);
        // A muted letter or a silent module drops the request here, before any state changes; the
        // frame is already in the log.
        if (silent_ || noAnswer_[letter]) return;
        char status = status_.count(letter) ? status_[letter] : '0';
        if (type == 'R') {
            answer = std::string("R") + status;
            if (status == '0') {
                // Data follows only an accepted read; a set refusal goes out as type and status
                // alone. A letter without data here is answered "R1".
                if (letter == 'C') answer += spec_;
                else if (letter == 'F') answer += version_;
                else if (letter == 'D') answer += dData_;
                else answer = "R1";
            }
        } else if (type == 'W') {
            // A status set for 'd' takes precedence: the code is compared only when the command
            // would otherwise be accepted.
            if (status == '0' && letter == 'd' && data != accessCode_) status = accessRefusal_;
            answer = std::string("W") + status;
            if (status == '0') {
                if (letter == '*') accessCode_ = data;
                else if (letter == 'T' || letter == 'Y') tare_ = weight_;
                else if (letter == 'U') tare_ = WithDecimals(atol(data.c_str()), pointPosition_);
                else if (letter == 'Z' || letter == 'z') weight_ = WithDecimals(0, pointPosition_);
            }
        } else {
            return;
        }
        weightFirst = weightBeforeAnswer_;
        delay = answerDelay_;
    }
    // Sleeps with the lock released, so setters stay usable, but on the only simulator thread:
    // reading and the weight stream stop for the delay.
    if (delay) Sleep(delay);
    if (weightFirst) sendWeightFrame();
    write(Frame(answer));
}
