// Reading what an instruction printer received, one write per chunk (a
// printer simulator serving a pipe): page frames (12 7A 00 W H ... 12 7A 01
// 00) holding raster blocks (1B 56 nL nH and n rows). A frame that another
// job's bytes cut into breaks the grammar.
#pragma once
#include <windows.h>
#include <string>
#include <vector>
#include "sim/PrinterSim.h"

namespace printframes {

inline std::vector<std::string> Writes(const PrinterSim& sim)
{
    const std::string data = sim.received();
    std::vector<std::string> writes;
    for (const PrinterSim::Chunk& c : sim.chunks()) writes.push_back(data.substr(c.offset, c.size));
    return writes;
}

inline bool IsPageStart(const std::string& w) { return w.size() == 5 && w.compare(0, 3, "\x12\x7A\x00", 3) == 0; }
inline bool IsPageEnd(const std::string& w) { return w == std::string("\x12\x7A\x01\x00", 4); }
inline bool IsRasterHeader(const std::string& w) { return w.size() == 4 && w[0] == 0x1B && w[1] == 0x56; }

struct Frames {
    int complete = 0;     // frames that ended with their page end
    bool ok = true;       // no frame was cut into
    std::string problem;  // the first violation
    std::vector<DWORD> endTicks;  // when each frame's page end arrived
};

// Checks every frame in the writes: after the page start only raster blocks
// (a header and exactly its rows, rowBytes each) until the page end; bytes
// outside frames (set-up, readiness, cut) are passed over. A frame still
// open at the end counts as unfinished, not as a violation.
inline Frames CheckFrames(const PrinterSim& sim, int rowBytes)
{
    Frames f;
    const std::string data = sim.received();
    const std::vector<PrinterSim::Chunk> chunks = sim.chunks();
    enum { Outside, InFrame, InRows } state = Outside;
    long long rowsLeft = 0;
    for (size_t i = 0; i < chunks.size() && f.ok; ++i) {
        const std::string w = data.substr(chunks[i].offset, chunks[i].size);
        switch (state) {
        case Outside:
            if (IsPageStart(w)) state = InFrame;
            break;
        case InFrame:
            if (IsPageEnd(w)) {
                ++f.complete;
                f.endTicks.push_back(chunks[i].tick);
                state = Outside;
            } else if (IsRasterHeader(w)) {
                rowsLeft = ((unsigned char)w[2] | ((unsigned char)w[3] << 8)) * (long long)rowBytes;
                if (rowsLeft > 0) state = InRows;
            } else {
                f.ok = false;
                f.problem = "write " + std::to_string(i) + " of " + std::to_string(w.size()) +
                            " bytes inside a frame where a raster header or the page end belongs";
            }
            break;
        case InRows:
            if ((long long)w.size() > rowsLeft) {
                f.ok = false;
                f.problem = "write " + std::to_string(i) + " of " + std::to_string(w.size()) +
                            " bytes where only " + std::to_string(rowsLeft) + " row bytes were left";
            } else {
                rowsLeft -= (long long)w.size();
                if (rowsLeft == 0) state = InFrame;
            }
            break;
        }
    }
    return f;
}

}  // namespace printframes
