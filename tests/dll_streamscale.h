// A test suite of the stream scale through the real library: one simulator
// on pair 0, sending a line every Period ms, and one library on it with the
// settings the suite names, both shared by the suite's tests. Every test
// starts with the simulator running and sending a stable 1.000 kg, tare 0.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <string>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/ScaleSim.h"

template <DWORD Period>
class StreamScaleSuite : public ::testing::Test {
protected:
    // For the suite's SetUpTestSuite: keys are added to the settings every
    // suite has (synchronous printing, the scale on pair 0, no printer).
    static void StartSuite(const char* name, const std::string& keys)
    {
        using namespace dllhost;
        using namespace testsupport;
        sim = new StreamSimScale();
        ASSERT_TRUE(sim->open(ComPort(0, 1)));
        sim->start(Period);
        lib = &SharedLibrary::get(name, Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", ComPort(0, 0)) + keys +
                                            Key("PARALLELPORT_PRINTER", "NUL9")));
    }
    static void TearDownTestSuite()
    {
        sim->close();
        delete sim;
        sim = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(lib->module());
        read = lib->fn<dllhost::FnBuf>("read_standard");
        if (!sim->running()) sim->start(Period);
        sim->setSilent(false);
        sim->setRepeating({});
        sim->setStatus(0x00);
        sim->setWeight(1.0);
        sim->setTare(0);
    }

    // One read_standard: its result, the record's 18 characters, how long it took.
    int readWeight(std::string* text = nullptr, DWORD* tookMs = nullptr)
    {
        char rec[64];
        memset(rec, 'x', sizeof rec);
        DWORD t0 = testsupport::Now();
        int r = read(rec);
        if (tookMs) *tookMs = testsupport::Now() - t0;
        if (text) *text = std::string(rec, 18);
        return r;
    }
    // Reads until the result and the weight text are as wanted, for up to timeoutMs.
    bool readsUntil(int result, const std::string& weight, DWORD timeoutMs)
    {
        DWORD t0 = testsupport::Now();
        do {
            std::string text;
            if (readWeight(&text) == result && (weight.empty() || text.substr(1, weight.size()) == weight))
                return true;
            Sleep(10);
        } while (testsupport::Now() - t0 < timeoutMs);
        return false;
    }

    inline static StreamSimScale* sim = nullptr;
    inline static dllhost::Library* lib = nullptr;
    dllhost::FnBuf read = nullptr;
};
