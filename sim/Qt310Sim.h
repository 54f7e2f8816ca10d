// Simulator of a QT310 / QT5200 scale on the device end of a null-modem pair
// (SimSerial). It sends weight frames by itself at a fixed period while the
// host has not sent XOFF, answers command frames ('W') with a result frame,
// carries out tare, zero, power-on zero and preset tare on its own weight
// model, answers the parameter-block request ('R' 'C') with its 40-byte
// block and stores a block written to it (command 'C').
//
// Frames it sends (check byte: XOR of every byte after STX, ETX included, or
// with rule C the XOR between STX and ETX raised by 0x20 when it would be a
// control byte):
//   weight: STX '0' weight CR '4' tare CR [ 'a' A CR 'i' B CR ] LF status ETX chk
//   answer: STX 'W' result ETX chk      block: STX 'R' result block40 ETX chk
// The QT310 board sends its status as two hexadecimal pairs, the QT5200 board
// as three characters whose low bits are the flags.
#pragma once
#include <windows.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "sim/SimSerial.h"

class Qt310Sim {
public:
    enum Board { BOARD_QT310, BOARD_QT5200 };
    struct Received {
        char kind;          // 'W' or 'R'
        char letter;
        std::string data;   // data bytes of a command
        bool checkOk;       // check byte as the board expects it
        std::string raw;    // the whole frame with its check byte
        DWORD at;           // tick count when it arrived
    };

    Qt310Sim();
    ~Qt310Sim();
    bool open(int port, DWORD baud = 38400);
    void close();

    void setBoard(Board b);
    void setRuleC(bool on);                 // check bytes by rule C (boards 3 and 4)
    // Weight model in thousandths: shown weight = gross - zero - tare.
    void setGross(int thousandths);
    int tare() const;
    int zeroOffset() const;
    // Texts sent instead of the model (empty: back to the model).
    void setWeightTexts(const std::string& weight, const std::string& tare);
    void setFlags(bool overflow, bool underflow, bool statusA, bool statusB);
    void setStatusText(const std::string& status);     // overrides setFlags
    void setABlock(bool on, int a = 0, int b = 0);
    void setFramePeriod(DWORD ms);                      // 0: no weight frames
    // Commands: result character of the answer (0: no answer) and delay.
    void setCommandResult(char result);
    void setCommandResult(char letter, char result);    // for one letter only
    void setAnswerDelay(DWORD ms);
    void setParamBlock(const std::string& block40);
    void setAnswerRequests(bool on);
    void sendRaw(const std::string& bytes);

    std::vector<Received> received() const;
    int count(char kind, char letter) const;
    // Waits until a frame of that kind and letter has arrived (after the
    // count given); fills *frame with it.
    bool waitFor(char kind, char letter, int afterCount, DWORD timeoutMs, Received* frame = nullptr) const;
    std::string paramBlock() const;     // the block as it stands (written by 'C')
    bool paused() const;                // XOFF received, no XON since
    int xonCount() const;
    int xoffCount() const;
    int weightFramesSent() const;
    void clearReceived();

    // Frame helpers (the simulator's own encoding).
    static std::string frame(const std::string& body, bool ruleC);   // STX body ETX chk
    static std::string weightItem(int thousandths);                  // "0001.234", "-001.234"

private:
    void run();
    void handleByte(unsigned char b);
    void handleFrame(const std::string& raw);
    std::string weightFrameLocked() const;
    void queueAnswer(const std::string& bytes, DWORD delay);

    SimSerial port_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;

    Board board_ = BOARD_QT310;
    bool ruleC_ = false;
    int gross_ = 0, tare_ = 0, zero_ = 0;
    std::string weightText_, tareText_;
    bool overflow_ = false, underflow_ = false, statusA_ = true, statusB_ = false;
    std::string statusText_;
    bool aBlock_ = false;
    int valueA_ = 0, valueB_ = 0;
    DWORD period_ = 50;
    char result_ = '0';
    char letterResult_[128];
    DWORD delay_ = 0;
    std::string block_;
    bool answerRequests_ = true;
    bool paused_ = false;
    int xon_ = 0, xoff_ = 0, framesSent_ = 0;
    std::vector<Received> received_;
    std::deque<std::pair<DWORD, std::string>> outgoing_;   // due tick, bytes
    std::string inFrame_;
    bool collecting_ = false, awaitCheck_ = false;
};
