// A receipt / label printer simulator: sits on the device end of a
// null-modem pair or serves a named pipe that the printer code opens as its
// device file, records everything it receives (with the size and time of
// every write when the transport keeps them apart) and answers the status
// requests the printers send. Plain Win32; shared by tests, benchmarks and
// the demo.
#pragma once
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/RasterDecoder.h"

class PrinterSim {
public:
    // How the simulated printer answers status requests.
    enum class Status {
        Ready,     // DLE EOT n: 16 / 12 / 12 / 12; DC2 e 1 DC2 e 0: 00 00
        PaperOut,  // DLE EOT n: 1E / 32 / 12 / 72; DC2 e 1 DC2 e 0: 01 00
        Silent,    // no answer at all
    };

    // What arrived in one read of the device end: for a pipe exactly one
    // write of the printer code; for a serial line whatever had arrived.
    struct Chunk {
        size_t offset;  // in received()
        size_t size;
        DWORD tick;     // GetTickCount() when it arrived
    };

    PrinterSim();
    ~PrinterSim();
    PrinterSim(const PrinterSim&) = delete;
    PrinterSim& operator=(const PrinterSim&) = delete;

    // Plays the printer on the device end (COM port number) of a null-modem
    // pair; the printer code opens the other end. Write sizes are not kept
    // apart on a serial line (chunksAreWrites() is false).
    bool startSerial(int comPort);
    // Serves the message-mode pipe "\\.\pipe\<name>" (a unique name when
    // empty); the printer code opens path() as its device file. Every write
    // of the printer code arrives as one chunk. A printer that closes the
    // device and opens it again finds it at once.
    bool startPipe(const std::string& name = std::string());
    void stop();
    bool running() const { return thread_.joinable(); }

    // The path for the printer code (pipe mode); empty in serial mode.
    std::string path() const { return path_; }
    bool chunksAreWrites() const { return pipeMode_; }

    std::string received() const;
    std::vector<Chunk> chunks() const;
    std::vector<size_t> chunkSizes() const;
    size_t size() const;
    int connections() const { return connections_; }  // pipe clients accepted so far
    int repliesSent() const { return replies_; }
    void clear();  // forgets what was received (rules and status stay)

    // Waits until at least n bytes have arrived.
    bool waitForSize(size_t n, DWORD timeoutMs) const;
    // Waits until nothing new has arrived for quietMs.
    bool waitQuiet(DWORD quietMs, DWORD timeoutMs) const;

    rasterdec::Decoded decode(const rasterdec::Options& options = rasterdec::Options()) const;

    // Answers: when the received bytes end with trigger (and it has not been
    // answered yet), answer is sent back.
    void setStatus(Status status);  // replaces every rule by the preset's
    void addReply(const std::string& trigger, const std::string& answer);
    // An answer sent in pieces, each afterMs after the trigger arrived (in
    // pipe mode one message per piece): a printer that answers late, or in
    // parts. The simulator goes on reading meanwhile.
    struct Piece {
        DWORD afterMs;
        std::string bytes;
    };
    void addTimedReply(const std::string& trigger, const std::vector<Piece>& pieces);
    // A piece of a timed answer waiting to go out (GetTickCount() when due).
    struct Due {
        DWORD tick;
        std::string bytes;
    };
    void clearReplies();
    // While stalled the simulator reads nothing, as a printer that has stopped
    // taking data; the printer code's writes then back up and time out.
    void setStalled(bool stalled) { stalled_ = stalled; }
    // Pipe mode, set before startPipe: the printer takes its bytes at the
    // rate of a serial line of baud bits a second (10 bits a byte), and the
    // pipe holds only what the line carries in about 10 ms, so a write of
    // the printer code lasts as long as its bytes take on such a line.
    // 0 (the default): as fast as they come.
    void setLineRate(int baud) { lineRate_ = baud > 0 ? baud : 0; }

private:
    struct Rule {
        std::string trigger, answer;
        std::vector<Piece> pieces;  // a timed answer (answer is then empty)
    };
    void serialLoop();
    void pipeLoop();
    // Records what arrived; an answer to send now goes to reply, the pieces
    // of a timed one to later.
    void onData(const char* data, size_t n, std::string* reply, std::vector<Due>* later);
    HANDLE newPipeInstance();
    DWORD lineChunk() const;  // bytes read at once at the line rate

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string data_;
    std::vector<Chunk> chunks_;
    std::vector<Rule> rules_;
    size_t answeredUpTo_ = 0;
    DWORD lastTick_ = 0;

    std::thread thread_;
    HANDLE stopEvent_ = nullptr;
    std::atomic<bool> stalled_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> replies_{0};
    bool pipeMode_ = false;
    int lineRate_ = 0;
    std::string path_;
    int comPort_ = 0;
    std::vector<HANDLE> firstPipes_;  // made by startPipe, taken over by the thread
};
