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
    bool ok = true;       // no frame was cut into, none was left open
    std::string problem;  // the first violation
    std::vector<DWORD> endTicks;  // when each frame's page end arrived
};

// The byte grammar of a serial line, where what arrived in one read says
// nothing about the writes: after a page start only raster blocks (a header
// and exactly its rows) until the page end. Outside frames every byte is
// passed over.
inline Frames CheckFrameBytes(const PrinterSim& sim, int rowBytes)
{
    Frames f;
    const std::string data = sim.received();
    const std::vector<PrinterSim::Chunk> chunks = sim.chunks();
    auto tickAt = [&](size_t offset) -> DWORD {
        for (const PrinterSim::Chunk& c : chunks)
            if (offset >= c.offset && offset < c.offset + c.size) return c.tick;
        return 0;
    };
    auto startsWith = [&](size_t at, const char* bytes, size_t n) {
        return data.size() - at >= n && data.compare(at, n, bytes, n) == 0;
    };
    bool inFrame = false;
    size_t frameStart = 0;
    size_t at = 0;
    while (at < data.size() && f.ok) {
        if (!inFrame) {
            if (startsWith(at, "\x12\x7A\x00", 3) && data.size() - at >= 5) {
                inFrame = true;
                frameStart = at;
                at += 5;
            } else {
                ++at;
            }
        } else if (startsWith(at, "\x12\x7A\x01\x00", 4)) {
            ++f.complete;
            f.endTicks.push_back(tickAt(at + 3));
            inFrame = false;
            at += 4;
        } else if (startsWith(at, "\x1B\x56", 2) && data.size() - at >= 4) {
            const long long rows = (unsigned char)data[at + 2] | ((unsigned char)data[at + 3] << 8);
            const long long need = rows * rowBytes;
            if ((long long)(data.size() - at - 4) < need) {
                f.ok = false;
                f.problem = "raster block at byte " + std::to_string(at) + " of " + std::to_string(rows) +
                            " rows ends after " + std::to_string((data.size() - at - 4) / rowBytes) + " rows";
            }
            at += 4 + (size_t)need;
        } else {
            f.ok = false;
            f.problem = "byte " + std::to_string(at) + " inside a frame where a raster header or the page end belongs";
        }
    }
    if (f.ok && inFrame) {
        f.ok = false;
        f.problem = "the frame that began at byte " + std::to_string(frameStart) + " was left open";
    }
    return f;
}

// Checks every frame in the writes: after the page start only raster blocks
// (a header and exactly its rows, rowBytes each) until the page end; bytes
// outside frames (set-up, readiness, cut) are passed over. A frame still
// open at the end (a page without its end, a raster block with rows
// missing) is a violation: the printer would read whatever comes next as
// part of it. On a serial line the byte grammar is checked instead.
inline Frames CheckFrames(const PrinterSim& sim, int rowBytes)
{
    if (!sim.chunksAreWrites()) return CheckFrameBytes(sim, rowBytes);
    Frames f;
    const std::string data = sim.received();
    const std::vector<PrinterSim::Chunk> chunks = sim.chunks();
    enum { Outside, InFrame, InRows } state = Outside;
    long long rowsLeft = 0;
    size_t frameStart = 0;
    for (size_t i = 0; i < chunks.size() && f.ok; ++i) {
        const std::string w = data.substr(chunks[i].offset, chunks[i].size);
        switch (state) {
        case Outside:
            if (IsPageStart(w)) {
                state = InFrame;
                frameStart = i;
            }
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
    if (f.ok && state != Outside) {
        f.ok = false;
        f.problem = "the frame that began at write " + std::to_string(frameStart) + " was left open" +
                    (state == InRows ? " inside a raster block, " + std::to_string(rowsLeft) + " row bytes missing"
                                     : std::string(" without its page end"));
    }
    return f;
}

// CheckFrames once the device has taken the given number of complete frames
// (a job whose export has returned may still be on its way through the
// pipe), or when they have not come within timeoutMs.
inline Frames CheckFramesWhenComplete(const PrinterSim& sim, int rowBytes, int frames, DWORD timeoutMs = 5000)
{
    const DWORD start = GetTickCount();
    Frames f = CheckFrames(sim, rowBytes);
    while (!(f.ok && f.complete >= frames) && GetTickCount() - start < timeoutMs) {
        Sleep(10);
        f = CheckFrames(sim, rowBytes);
    }
    return f;
}

// What a printer received, read by the raster decoder (for printers that
// send raster blocks without page frames, and image commands that carry
// their own sizes): the raster blocks, and whether every one holds all its
// rows and every page frame was ended. escVRowBytes: bytes of an ESC V row.
struct Blocks {
    int count = 0;        // raster blocks received
    int pages = 0;        // page frames received
    bool ok = true;       // every block whole, every page ended
    std::string problem;  // the first violation
};

inline Blocks CheckBlocks(const PrinterSim& sim, int escVRowBytes)
{
    rasterdec::Options options;
    options.escVRowBytes = escVRowBytes;
    const rasterdec::Decoded d = sim.decode(options);
    Blocks b;
    b.count = (int)d.blocks.size();
    b.pages = (int)d.pages.size();
    for (size_t i = 0; i < d.blocks.size() && b.ok; ++i) {
        if (d.blocks[i].rowsPresent != d.blocks[i].rows) {
            b.ok = false;
            b.problem = "raster block " + std::to_string(i) + " holds " + std::to_string(d.blocks[i].rowsPresent) +
                        " of its " + std::to_string(d.blocks[i].rows) + " rows";
        }
    }
    for (size_t i = 0; i < d.pages.size() && b.ok; ++i) {
        if (!d.pages[i].closed) {
            b.ok = false;
            b.problem = "page frame " + std::to_string(i) + " was left open";
        }
    }
    if (b.ok && d.truncated) {
        b.ok = false;
        b.problem = "the stream ends inside a command";
    }
    return b;
}

}  // namespace printframes
