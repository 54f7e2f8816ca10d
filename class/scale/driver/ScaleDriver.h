// The built-in serial scale driver of the QT310 and QT5200 scales: one serial
// port, command ('W') and request ('R') frames, and a reader thread that keeps
// the latest weight record and reports what the scale sends to a window.
// One driver per process; its state lives in this unit.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <string>

#include "class/scale/driver/DriverFrames.h"

namespace VIREX_SCALE {

// Private window messages posted by the reader. The record messages carry a
// copy of their data in the first parameter, which the receiving window
// releases with releaseMessageData (also when it does not use it).
enum : UINT {
    WM_SCALE_BASE = WM_USER + 0x0510,
    WM_SCALE_WEIGHT = WM_SCALE_BASE + 0,      // tagDrvWeight*
    WM_SCALE_PARAMBLOCK = WM_SCALE_BASE + 1,  // char[41]: result character and 40-byte block
    WM_SCALE_REPLY3 = WM_SCALE_BASE + 2,      // char[4]
    WM_SCALE_REPLY8 = WM_SCALE_BASE + 3,      // char[9]
    WM_SCALE_RESULT = WM_SCALE_BASE + 4,      // the result character itself
    WM_SCALE_DRECORD = WM_SCALE_BASE + 5,     // int32_t[5]
    WM_SCALE_DATASTATE = WM_SCALE_BASE + 6    // 1 or 2 itself
};
void releaseMessageData(UINT message, WPARAM wParam);

// Board type 0..4; other values are ignored.
void setAdType(int adType);
int getAdType();

// Reads ./hlr5200.ini, applies the host's port and line settings, opens the
// port and makes the acknowledgement event. 0, or -1 when the port cannot be
// opened or configured.
int openScale();
// Stops the reader, closes the acknowledgement event, the port and the
// transfer events. 0.
int closeScale();
// XON, 200 ms, then the reader thread posting to window (may be none).
int startReadThread(HWND window);
int startReadThreadNoWindow();
// Ends the reader (bounded wait), then XOFF. 0, or -1 when XOFF failed.
int stopReadThread();
bool isReading();
tagDrvWeight getWeightRecord();
// A reading is current only while the reader runs and its latest weight frame
// was well formed and came at most this long ago; a scale sends several
// frames a second and the reader polls every 20 ms.
const DWORD WEIGHT_FRAME_MAX_AGE_MS = 1000;
// Copies the latest record into *out and tells whether it is current (see
// above). When it is not but the reader runs, waits up to waitMs for a
// frame that makes it current.
bool getCurrentWeight(tagDrvWeight* out, DWORD maxAgeMs, DWORD waitMs);
bool isWeightComplete();
int getIniPortName(char* buffer);   // at least 6 bytes

// The reader's procedure (runs on the reader thread).
int readScaleData(HWND window);

int writeByte(unsigned char b);
int sendFlowControl(unsigned char b);   // XON or XOFF only
HANDLE openPort(const char* name, long baudRate, int dataBits, char parity, int stopBits);
HANDLE openPortBlocking(const char* name, long baudRate, int dataBits, int parity, int stopBits);
void writeLog(const char* text, int length);

// Frames. Results 0 or -1.
int sendFrame(char letter, const char* data, int count);
int sendRequest(char letter);
int sendCommand(char letter, const char* data, int count);

// Operations of the scales.
int presetTare(int value);
int tare();
int zero();
int zeroPowerOn();
int writeParamBlock(const char* block40);
int requestParamBlock();

// Further operations of the unit.
int requestF();
int requestD();
int requestS();
int commandModeF();
int commandMode0();
int commandMode();
int commandDRecord(const int values[5]);
int commandLowerU(int value);
int commandL(int flag);
int commandL();
int commandS(int flag);
int commandLowerF();
int commandPlain(char letter);   // 'I','N','P','Q','X','q','p','G','K','A','B'

const char* getResultText(int index);
int getVersionText(char* buffer);   // at least 16 bytes

// The library's unload, under a host thread that may be inside a command:
// every wait of a command, a request, the reader's start and the scales'
// own acknowledgement waits ends at once, and from then on no command or
// request is sent and no reader is started (a thread made now could only
// begin once the library is gone). For good: the driver is not used again.
void interruptWaits();
bool waitsInterrupted();
// Waits up to ms for event; ends at once when the waits are interrupted.
// True only when the event was set and the waits are not interrupted.
bool waitUnlessInterrupted(HANDLE event, DWORD ms);
// Pauses ms unless the waits are interrupted (then it ends at once); false
// when they are.
bool pause(DWORD ms);

// The last command letter and acknowledgement flag (for traces and tests).
char getLastCommand();
bool getAckOk();

}  // namespace VIREX_SCALE
