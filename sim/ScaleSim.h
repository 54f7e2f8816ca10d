// Scale simulators for tests, benchmarks and the demo. They play the device
// end of a null-modem pair (SimSerial) and share nothing with the library's
// own port classes.
//
//  - Dialog06SimScale: a price-computing scale on the Dialog06 record
//    protocol. It answers each poll (EOT ENQ) with scripted bytes (STX and a
//    record, NAK, any other byte, or nothing), answers the status request
//    (record 08) with a status record, and acknowledges or refuses the host's
//    answer record (record 10) and unit-price records (record 01).
//  - StreamSimScale: a scale that sends a 20-byte weight line by itself at a
//    fixed period (or back to back at a baud rate); weight, tare and status can be changed while it runs, and
//    short, long, garbled or missing lines can be sent on demand.
#pragma once
#include <windows.h>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "sim/SimSerial.h"

namespace scalesim {

const char STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06, LF = 0x0A, CR = 0x0D,
           NAK = 0x15, ESC = 0x1B;

// Records as the scale sends them (without the STX before and the ETX after).
// Fields are padded or cut to their width: weight 5, prices 6 characters.
std::string WeightRecord(const std::string& weight5, const std::string& unitPrice6 = "000000",
                         const std::string& totalPrice6 = "000000");     // 24 characters
std::string StatusRecord(char status1, char status2);                   // "09" ESC s1 s2
std::string ScaleRequestRecord2();                                      // "11" ESC '2' "00": asks for record 10
std::string ScaleRequestRecord1();                                      // "11" ESC '1': asks for a new poll
std::string Framed(const std::string& record);                          // STX record ETX

// The host's frames, for comparing with what the simulator received.
std::string PollFrame();                                                // EOT ENQ
std::string StatusRequestFrame();                                       // EOT STX "08" ETX
std::string UnitPriceFrame(const std::string& price6);                  // EOT STX "01" ESC p ESC ETX

// One 20-byte stream weight line: STX, status, ' ', '0', weight (6), ' ',
// '4', tare (6), CR, LF. Fields are right-aligned, padded or cut to 6.
std::string StreamLine(unsigned char status, const std::string& weight6, const std::string& tare6);
// Faulty forms of a line, for sending on demand: one byte short (19 bytes),
// one byte long (21), or with its fixed character at position 3 spoilt.
std::string ShortLine(const std::string& line20);
std::string LongLine(const std::string& line20);
std::string GarbledLine(const std::string& line20);
// A weight value as the 6-character field a scale shows: three decimals when
// they fit (" 1.234", "-0.005", "12.345"), fewer for larger values.
std::string StreamField(double value);

}  // namespace scalesim

class Dialog06SimScale {
public:
    Dialog06SimScale();
    ~Dialog06SimScale();
    bool open(int port, DWORD baud = 9600);
    void close();

    // Answers to polls: each queued entry is sent, as it stands, for one poll
    // (an empty entry: no answer). With the queue empty the default answer
    // goes out (initially STX, a weight record of " 1234", ETX). A queued
    // answer may go out late (delayMs after the poll) or slowly (perByteMs
    // between its bytes); meanwhile the simulator reads no further frames.
    void queuePollAnswer(const std::string& bytes, DWORD delayMs = 0, DWORD perByteMs = 0);
    void setDefaultPollAnswer(const std::string& bytes);
    // Answers to the status request (record 08), same scheme; the default is
    // STX "09" ESC '0' '0' ETX.
    void queueStatusAnswer(const std::string& bytes);
    void setDefaultStatusAnswer(const std::string& bytes);
    // Record 10: ACK when its 8 characters equal the expected answer (any
    // answer when none is set), NAK otherwise; or a fixed reply.
    void setExpectedHostAnswer(const std::string& answer8);
    void setHostAnswerReply(const std::string& bytes);   // fixed reply ("" = none)
    void clearHostAnswerReply();                          // back to ACK/NAK by content
    // Record 01: the reply (default ACK; "" = no answer), sent delayMs after
    // the record.
    void setUnitPriceReply(const std::string& bytes, DWORD delayMs = 0);

    // What came from the host.
    int polls() const;
    int statusRequests() const;
    std::vector<std::string> frames() const;              // every complete frame, in order
    std::string lastHostAnswerRecord() const;            // whole frame of the last record 10
    std::string lastUnitPriceRecord() const;             // whole frame of the last record 01
    bool waitForFrames(size_t count, DWORD timeoutMs) const;
    void clearLog();

private:
    void run();
    struct Answer {
        std::string bytes;
        DWORD delayMs = 0, perByteMs = 0;
    };
    void onFrame(const std::string& frame);
    Answer takeAnswer(std::deque<Answer>& q, const std::string& def);
    void send(const Answer& a);

    SimSerial port_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::deque<Answer> pollAnswers_, statusAnswers_;
    std::string defaultPoll_, defaultStatus_;
    std::string expectedHostAnswer_;
    bool hostReplyFixed_ = false;
    std::string hostReply_;
    std::string unitPriceReply_;
    DWORD unitPriceDelayMs_ = 0;
    int polls_ = 0, statusRequests_ = 0;
    std::vector<std::string> frames_;
    std::string lastHostAnswer_, lastUnitPrice_;
};

class StreamSimScale {
public:
    StreamSimScale();
    ~StreamSimScale();
    bool open(int port, DWORD baud = 9600);
    void close();

    // Sends one line every periodMs from a thread of its own until stop().
    // Lines that nobody reads pile up in the pair's relay, where a host-side
    // purge cannot reach them: keep the period moderate and stop the stream
    // when the host stops reading for long.
    void start(DWORD periodMs);
    // Sends lines back to back as a scale on a real line does at baud (8N1:
    // ten bits a byte): every byte at the end of its wire time, so a line
    // takes 20 byte times (166.7 ms at 1200 baud) and the next follows at
    // once. The pairs do not pace bytes themselves; this does. A missing
    // line leaves the line idle for a line's time.
    void startBackToBack(DWORD baud);
    void stop();
    bool running() const { return thread_.joinable(); }

    // The regular line (safe to call while the stream runs).
    void setWeight(double value);                      // as StreamField
    void setWeightText(const std::string& weight6);
    void setTare(double value);
    void setTareText(const std::string& tare6);
    void setStatus(unsigned char status);
    std::string currentLine() const;

    // Lines that take the place of the next regular ones, one per period; an
    // empty entry sends nothing for that period (a missing line).
    void queueLines(const std::vector<std::string>& lines);
    // Lines sent in turn, over and over, in place of the regular line while
    // set (an empty vector returns to the regular line).
    void setRepeating(const std::vector<std::string>& lines);
    // No line at all while set.
    void setSilent(bool silent);

    // Writes bytes now, or from the stream's own timer thread after delayMs
    // (also when the stream is stopped; useful to land bytes while the host
    // is already waiting for them).
    void sendNow(const std::string& bytes);
    void sendAfter(DWORD delayMs, const std::string& bytes);
    // Writes bytes one at a time, perByteMs apart, from a timer thread.
    void sendSlowly(const std::string& bytes, DWORD perByteMs);

    unsigned linesSent() const { return linesSent_; }
    // What the host has written to the scale since the last call.
    std::string received();

private:
    void run(DWORD periodMs);
    void runBackToBack(DWORD baud);
    std::string nextLine();

    SimSerial port_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;        // fields and queues
    std::mutex writeMutex_;           // one write at a time
    unsigned char status_ = 0x02;
    std::string weight_ = " 0.000", tare_ = " 0.000";
    std::deque<std::string> queued_;
    std::vector<std::string> repeating_;
    size_t repeatPos_ = 0;
    bool silent_ = false;
    std::vector<std::thread> delayed_;
    std::atomic<unsigned> linesSent_{0};
};
