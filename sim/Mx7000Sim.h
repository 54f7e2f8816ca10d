// Simulator of the weighing module on the device end of a null-modem pair
// (SimSerial), for tests, benchmarks and the demo.
//
// It streams weight frames (STX, 27 characters, ETX, check byte) at a fixed
// period while the host has not paused it with XOFF (XON resumes), and answers
// the host's read requests (STX 'R' letter ETX check) and write commands
// (STX 'W' letter data ETX check) with STX type status [data] ETX check:
//   read 'C' -> "R0" and 40 settings characters, 'F' -> "R0" and three
//   version characters, 'D' -> "R0" and 28 characters; write 'd' -> "W0" when
//   the 8 characters equal the access code, else "W" and the refusal status;
//   write '*' stores the access code; other writes -> "W0".
// Per command letter an answer status other than '0' (a refusal) or no answer
// at all can be set; the whole module can be made silent.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "sim/SimSerial.h"

namespace mxsim {

const char STX = 0x02, ETX = 0x03, XON = 0x11, XOFF = 0x13;

// XOR of the payload, raised by 0x20 when it is 0x00, 0x02, 0x03, 0x11 or 0x13.
unsigned char CheckByte(const std::string& payload);
// STX payload ETX check.
std::string Frame(const std::string& payload);
// A 27-character weight payload: kind N ('0' ... '4') or kind I ('a' ... 'i'),
// number fields padded or cut to 8, status bytes as upper-case hex pairs.
std::string WeightPayload(const std::string& weight8, const std::string& tare8, uint8_t s0,
                          uint8_t s1 = 0, uint8_t s2 = 0, bool kindI = false);
// 40 settings characters with the given five bytes, the rest '0'.
std::string SpecData(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4);

}  // namespace mxsim

class Mx7000Sim {
public:
    Mx7000Sim();
    ~Mx7000Sim();
    bool open(int port, DWORD baud = 38400);
    void close();

    // The weight stream (safe to change while running).
    void setPeriod(DWORD ms);                       // default 40 ms
    void setWeight(const std::string& weight8, const std::string& tare8);
    void setStatus(uint8_t s0, uint8_t s1 = 0, uint8_t s2 = 0);
    void setKindI(bool kindI);
    std::string currentPayload() const;
    // Streams on from the start; XOFF from the host pauses, XON resumes.
    bool streaming() const { return streaming_; }
    // Keeps streaming while paused (a module that ignores XOFF).
    void setIgnoreXoff(bool ignore);
    // Sends one weight frame just before each answer.
    void setWeightFrameBeforeAnswer(bool on);
    // Nothing at all goes out while set: no weight frames, no answers.
    void setSilent(bool silent);
    // Weight frames go out with a wrong check byte while set (the line is
    // busy, but no frame is good).
    void setBadCheck(bool on);

    // Answers.
    void setSpecData(const std::string& data40);    // default: point position 3
    void setPointPosition(int position);            // byte 2 bits 7-5, other bytes 0
    void setVersion(const std::string& three);      // default "123"
    void setDData(const std::string& data28);
    void setAccessCode(const std::string& code8);   // default "47195032"
    std::string accessCode() const;
    void setAccessRefusal(char status);             // status for a wrong code, default '2'
    void setAnswerStatus(char letter, char status); // '0' accepted; else the refusal sent
    void setNoAnswer(char letter, bool none);       // no answer to that letter
    void setAnswerDelay(DWORD ms);                  // before each answer
    void clearAnswerRules();
    // Writes bytes now (raw, as they stand).
    void sendRaw(const std::string& bytes);

    // What came from the host.
    std::vector<std::string> frames() const;        // payloads of complete, good frames
    std::string rawReceived() const;                // every byte, in order
    int xonCount() const;
    int xoffCount() const;
    int badFrames() const;
    // Waits until a frame whose payload starts with prefix has arrived.
    bool waitForFrame(const std::string& prefix, DWORD timeoutMs) const;
    bool waitForRaw(const std::string& bytes, DWORD timeoutMs) const;
    void clearLog();
    unsigned weightFramesSent() const { return weightFramesSent_; }

private:
    void run();
    void onByte(unsigned char b);
    void onFrame(const std::string& payload);
    void write(const std::string& bytes);
    void sendWeightFrame();

    SimSerial port_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> streaming_{true};
    mutable std::mutex mutex_;
    std::mutex writeMutex_;
    DWORD period_ = 40;
    std::string weight_ = "0000.000", tare_ = "0000.000";
    uint8_t s0_ = 0x10, s1_ = 0, s2_ = 0;
    bool kindI_ = false;
    bool ignoreXoff_ = false;
    bool weightBeforeAnswer_ = false;
    bool silent_ = false;
    bool badCheck_ = false;
    std::string spec_, version_ = "123", dData_;
    std::string accessCode_ = "47195032";
    char accessRefusal_ = '2';
    std::map<char, char> status_;
    std::map<char, bool> noAnswer_;
    DWORD answerDelay_ = 0;
    int pointPosition_ = 3;

    // Receiver state (thread only) and log.
    enum { WaitStx, InFrame, WaitCheck } rxState_ = WaitStx;
    std::string rxPayload_;
    std::vector<std::string> frames_;
    std::string raw_;
    int xon_ = 0, xoff_ = 0, bad_ = 0;
    std::atomic<unsigned> weightFramesSent_{0};
};
