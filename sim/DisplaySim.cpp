/*
 * Interprets a customer display's byte stream into a 2 x 20 character screen and serves that
 * screen to other threads. A reader thread takes bytes from the port and feeds them to the
 * interpreter under mutex_, then wakes threads waiting on changed_. The getters take the same
 * mutex and return copies, so a caller sees the screen between two reads and never halfway through
 * one. Raw bytes going back out use a separate mutex, so sending does not hold up the screen.
 */
#include "sim/DisplaySim.h"
#include <chrono>
#include <cstring>

// ---- DisplayScreen ----

void DisplayScreen::blank()
{
    memset(cells_, ' ', sizeof cells_);
    cursor_ = 0;
}

void DisplayScreen::reset()
{
    blank();
    wantPosition_ = false;
    initCount_ = clearCount_ = cursorCount_ = badPositionCount_ = 0;
}

void DisplayScreen::feed(const void* data, size_t len)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < len; ++i) {
        unsigned char b = p[i];
        if (wantPosition_) {
            // The byte after a cursor command is taken as a position even when it equals a
            // command: 0x0D here means position 13, not clear. The flag is a member, so the pair
            // may be split over two feed calls.
            wantPosition_ = false;
            if (b < kLines * kColumns)
                cursor_ = b;
            else
                ++badPositionCount_;
            continue;
        }
        switch (b) {
        case kInit:
            blank();
            ++initCount_;
            break;
        case kClear:
            blank();
            ++clearCount_;
            break;
        case kCursor:
            wantPosition_ = true;
            ++cursorCount_;
            break;
        default:
            cells_[cursor_] = (char)b;
            cursor_ = (cursor_ + 1) % (kLines * kColumns);
            break;
        }
    }
}

std::string DisplayScreen::line(int index) const
{
    if (index < 0 || index >= kLines) return std::string();
    return std::string(cells_ + index * kColumns, kColumns);
}

// ---- DisplaySim ----

DisplaySim::~DisplaySim() { stop(); }

bool DisplaySim::start(int port, DWORD baud)
{
    // A second start must first join the old reader, because assigning to a std::thread that is
    // still joinable ends the program.
    stop();
    if (!port_.open(port, baud, 10)) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Quiet time counts from the opening, so waitStable can succeed on a line that never
        // sends.
        lastByteTick_ = GetTickCount();
    }
    running_ = true;
    reader_ = std::thread(&DisplaySim::run, this);
    return true;
}

void DisplaySim::stop()
{
    running_ = false;
    // The reader sees the cleared flag only after its current read returns; the port is closed
    // after the join so it is never closed under that read.
    if (reader_.joinable()) reader_.join();
    port_.close();
}

void DisplaySim::run()
{
    while (running_) {
        std::string got = port_.read(256);
        if (got.empty()) continue;  // the read itself waited its time-out
        {
            std::lock_guard<std::mutex> lock(mutex_);
            screen_.feed(got);
            bytes_ += got;
            lastByteTick_ = GetTickCount();
        }
        changed_.notify_all();
    }
}

std::string DisplaySim::line(int index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return screen_.line(index);
}

int DisplaySim::cursor() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return screen_.cursor();
}

int DisplaySim::initCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return screen_.initCount();
}

int DisplaySim::clearCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return screen_.clearCount();
}

int DisplaySim::cursorCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return screen_.cursorCount();
}

DisplayScreen DisplaySim::screen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return screen_;
}

std::string DisplaySim::bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

void DisplaySim::clearBytes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.clear();
}

bool DisplaySim::sendRaw(const void* data, size_t len)
{
    std::lock_guard<std::mutex> lock(writeMutex_);
    return port_.write(data, len);
}

void DisplaySim::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    screen_.reset();
    bytes_.clear();
}

bool DisplaySim::waitForBytes(size_t count, DWORD timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return bytes_.size() >= count; });
}

bool DisplaySim::waitStable(DWORD quietMs, DWORD timeoutMs) const
{
    DWORD start = GetTickCount();
    for (;;) {
        DWORD now = GetTickCount();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Unsigned subtraction keeps the elapsed time right when the tick counter wraps to
            // zero. Quiet is tested before the time-out, so a line already quiet succeeds even
            // with timeoutMs 0.
            if (now - lastByteTick_ >= quietMs) return true;
        }
        if (now - start >= timeoutMs) return false;
        Sleep(10);
    }
}

bool DisplaySim::waitForLine(int index, const std::string& text, DWORD timeoutMs) const
{
    std::string want = text;
    // Only short text is padded; text over 20 characters never matches, nor does an index outside
    // 0..1, whose line is empty.
    if (want.size() < (size_t)DisplayScreen::kColumns)
        want.append(DisplayScreen::kColumns - want.size(), ' ');
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return screen_.line(index) == want; });
}
