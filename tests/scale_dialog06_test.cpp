// The polling Dialog06 scale against the simulated scale on a null-modem pair.
#include <gtest/gtest.h>
#include <windows.h>
#include <fstream>
#include <sstream>
#include <string>

#include "TestSupport.h"
#include "class/scale/ScaleErrorCode.h"
#include "class/scale/Dialog06/Dialog06ModeScale.h"
#include "config/Log.h"
#include "config/Settings.h"
#include "sim/ScaleSim.h"

using namespace testsupport;
using namespace scalesim;

namespace {

// What the log file gained since construction.
class LogTail {
public:
    // Takes the log's length at construction, so create a LogTail directly before the call under
    // test; lines written earlier, by this or another test, then stay out of text().
    LogTail() : start_(size()) {}
    std::string text() const
    {
        // Binary mode keeps carriage returns, so offsets in the read text agree with the byte
        // position that size() got from tellg.
        std::ifstream f("ZANLogs/nuvex_io.log", std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string all = ss.str();
        // A log that did not grow, or could not be opened, gives an empty string; substr would
        // throw for a start past the end.
        return all.size() > start_ ? all.substr(start_) : std::string();
    }
    // The message must follow " - " and run to the line end, so looking for " 2345" does not match
    // a line ending in " 23456". Both line endings are tried because the text is read in binary.
    bool hasLine(const std::string& message) const
    {
        std::string t = text();
        return t.find(" - " + message + "\n") != std::string::npos ||
               t.find(" - " + message + "\r\n") != std::string::npos;
    }
private:
    // Opening at the end makes tellg the file's length. A log that does not exist yet counts as 0,
    // so whatever is written later is new.
    static size_t size()
    {
        std::ifstream f("ZANLogs/nuvex_io.log", std::ios::binary | std::ios::ate);
        return f ? (size_t)f.tellg() : 0;
    }
    size_t start_;
};

// Five characters of two bytes each, written as escapes so that the comparison does not depend on
// the encoding of the source.
const std::string kGbkUnitPrice("\xB4\xED\xCE\xF3\xB5\xC4\xB5\xA5\xBC\xDB");   // 错误的单价

// Scale and simulator sit on the two ends of one port pair. Both objects are new for each test,
// but the settings, the last-status globals and the tick source are process-wide, so SetUp and
// TearDown put them back.
class Dialog06Pair : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitLog("nuvex_io"); }
    void SetUp() override
    {
        // The reset comes first; placed later it would overwrite the message setting and the port
        // number chosen below.
        ResetSettingsToDefaults();
        g_bDebugMessage = true;
        g_iCommPortScale = ComPort(0, 0);
        g_iLastStatus1 = g_iLastStatus2 = 0;
        // The simulator must listen before the scale opens, because open() sends a poll at once.
        // If this assertion fails, the test body is skipped but TearDown still runs.
        ASSERT_TRUE(sim.open(ComPort(0, 1)));
    }
    // Runs after a failed assertion too, which is why closing and the removal of the Tick hook are
    // done here and not at the end of the tests.
    void TearDown() override
    {
        scale.close();
        sim.close();
        Dialog06Scale::setTickSource(nullptr);
        ResetSettingsToDefaults();
    }
    // Opens the scale; its first poll gets the simulator's default answer.
    void openScale()
    {
        ASSERT_EQ(0, scale.open());
        ASSERT_TRUE(scale.isOpen());
        // Drops the opening poll from the simulator's log, so a test's own first poll is
        // frames()[0].
        sim.clearLog();
    }
    Dialog06SimScale sim;
    Dialog06ModeScale scale;
};

TEST_F(Dialog06Pair, GoodPoll)
{
    openScale();
    // The first character of the weight is the sign place, blank here. The digits carry no decimal
    // point: " 2345" is read as 2345, "001250" as 1250 and "002931" as 2931.
    sim.queuePollAnswer(Framed(WeightRecord(" 2345", "001250", "002931")));
    LogTail log;
    tagScaleData d = scale.getScaleData();
    EXPECT_EQ(2345, d.weight);
    EXPECT_EQ(1250, d.unitPrice);
    EXPECT_EQ(2931, d.totalPrice);
    EXPECT_EQ(1, d.statusA);
    EXPECT_EQ(0, d.statusB);
    EXPECT_EQ(0, d.tare);
    EXPECT_EQ(0, d.readError);
    EXPECT_EQ(0, scale.m_lastError);
    ASSERT_EQ(1u, sim.frames().size());
    EXPECT_EQ(PollFrame(), sim.frames()[0]);
    // The lines are searched for one by one, so this checks that they were written, not in which
    // order.
    for (const char* line : {"readScaleData BEGIN", "Write ok", "read ok", "handleNormalFlow Begins!",
                             "handleNormalFlow 16", " 2345", "handleNormalFlow END", "readScaleData END"})
        EXPECT_TRUE(log.hasLine(line)) << line << "\n" << log.text();
}

TEST_F(Dialog06Pair, NoLogWithoutMessageSetting)
{
    openScale();
    // Cleared after the open and before the LogTail, so the lines that opening writes do not
    // count. With nothing queued, the poll gets the simulator's default answer.
    g_bDebugMessage = false;
    LogTail log;
    scale.getScaleData();
    EXPECT_EQ("", log.text());
}

TEST_F(Dialog06Pair, NakWithStatusGivesCodeAndText)
{
    openScale();
    // Both answers are queued beforehand because one getScaleData() call runs the poll and the
    // status exchange without returning in between.
    sim.queuePollAnswer(std::string(1, NAK));
    sim.queueStatusAnswer(Framed(StatusRecord('1', '1')));
    LogTail log;
    tagScaleData d = scale.getScaleData();
    EXPECT_EQ(1, d.readError);
    EXPECT_EQ(0, d.weight);
    EXPECT_EQ(0, d.statusA);
    // Status '1','1' maps to code 5, and that code also selects the message text checked next.
    EXPECT_EQ(5, scale.m_lastError);
    EXPECT_EQ(kGbkUnitPrice, scale.getLastErrorMessage());
    EXPECT_EQ(1, sim.statusRequests());
    ASSERT_EQ(2u, sim.frames().size());
    EXPECT_EQ(StatusRequestFrame(), sim.frames()[1]);
    for (const char* line : {"HandleNAK begins", "Invalid unit price", "handleNak Ends!"})
        EXPECT_TRUE(log.hasLine(line)) << line;
    // The closing line belongs to a good reading; its absence shows that the NAK path was taken.
    EXPECT_FALSE(log.hasLine("readScaleData END"));
    // The globals hold the status characters, so the comparison is with '1' (0x31), not with the
    // number 1.
    EXPECT_EQ('1', g_iLastStatus1);
    EXPECT_EQ('1', g_iLastStatus2);
}

TEST_F(Dialog06Pair, StatusCodesLogTheirEnglishText)
{
    // Pairs of status characters with the code and log text they lead to, for example '3','2' to
    // 13 and "Overload". The texts are compared letter by letter, spelling included.
    struct Case { char s1, s2; int code; const char* text; } cases[] = {
        {'0', '0', 1, "Unknown Error"},
        {'0', '1', 2, "General Scale Error"},
        {'2', '2', 10, "Price calculation not made"},
        {'3', '0', 11, "Scale within minimun load range"},
        {'3', '2', 13, "Overload"},
    };
    openScale();
    for (const Case& c : cases) {
        sim.queuePollAnswer(std::string(1, NAK));
        sim.queueStatusAnswer(Framed(StatusRecord(c.s1, c.s2)));
        // A new LogTail per case, so a line logged for an earlier case cannot satisfy this one.
        LogTail log;
        tagScaleData d = scale.getScaleData();
        EXPECT_EQ(1, d.readError) << c.text;
        EXPECT_EQ(c.code, scale.m_lastError) << c.text;
        EXPECT_EQ(LoadScaleResString(c.code), scale.getLastErrorMessage()) << c.text;
        EXPECT_TRUE(log.hasLine(c.text)) << c.text << "\n" << log.text();
    }
}

TEST_F(Dialog06Pair, FailedExchangesGiveFailedReading)
{
    struct Case { const char* name; std::string poll; std::string status; int lastError; } cases[] = {
        {"status answer missing", std::string(1, NAK), "", 0},
        {"status record cut", std::string(1, NAK), std::string(1, STX) + "09", 0},
        {"status answer not STX", std::string(1, NAK), "A", 0},
        {"record not a status record", std::string(1, NAK), Framed("09X11"), 0},
        {"unknown status", std::string(1, NAK), Framed(StatusRecord('0', '0')), 1},
        {"unexpected answer", "A", "", 0},
        {"no answer", "", "", 9},   // no answer byte: the code stays
        {"record without ETX", std::string(1, STX) + "02", "", 0},
    };
    openScale();
    for (const Case& c : cases) {
        // Preset to a value that none of these statuses produce. A result of 0 then shows that the
        // call cleared the code, and 9 that it left it alone, which happens when the poll gets no
        // answer byte.
        scale.m_lastError = 9;
        sim.queuePollAnswer(c.poll);
        sim.queueStatusAnswer(c.status);
        DWORD t0 = Now();
        tagScaleData d = scale.getScaleData();
        EXPECT_EQ(1, d.readError) << c.name;
        EXPECT_EQ(0, d.weight) << c.name;
        EXPECT_EQ(c.lastError, scale.m_lastError) << c.name;
        EXPECT_LT(Now() - t0, 3000u) << c.name;
        Sleep(150);   // let whatever was left of the answer go by
    }
}

TEST_F(Dialog06Pair, ScaleRequestForHostAnswer)
{
    openScale();
    // The simulator is told which host text to expect before the exchange starts, since the whole
    // exchange runs inside one getScaleData() call.
    sim.setExpectedHostAnswer(Dialog06Scale::kHostAnswerText);
    sim.queuePollAnswer(Framed(ScaleRequestRecord2()));
    sim.queuePollAnswer(Framed(WeightRecord(" 4321")));
    LogTail log;
    tagScaleData d = scale.getScaleData();
    EXPECT_EQ(0, d.readError);
    EXPECT_EQ(4321, d.weight);
    // Built with an explicit length of 14, so the bytes are taken by count and not up to a
    // terminating NUL.
    std::string host(Dialog06Scale::HostAnswerRecord, 14);
    EXPECT_EQ(host, sim.lastHostAnswerRecord());
    std::vector<std::string> frames = sim.frames();
    // The order is fixed: the poll that brings the request record, the host's record, then a
    // second poll that brings the weight of 4321.
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ(PollFrame(), frames[0]);
    EXPECT_EQ(host, frames[1]);
    EXPECT_EQ(PollFrame(), frames[2]);
    EXPECT_TRUE(log.hasLine("handleNormalFlow ack"));
}

TEST_F(Dialog06Pair, HostAnswerRefusedOrOtherReply)
{
    openScale();
    sim.queuePollAnswer(Framed(WeightRecord(" 0500")));
    EXPECT_EQ(500, scale.getScaleData().weight);

    // NAK to record 10: the status exchange runs.
    sim.setHostAnswerReply(std::string(1, NAK));
    sim.queuePollAnswer(Framed(ScaleRequestRecord2()));
    // '3','2' is overload, so the refused host record must end with code 13, just as a NAK to a
    // poll would.
    sim.queueStatusAnswer(Framed(StatusRecord('3', '2')));
    tagScaleData d = scale.getScaleData();
    EXPECT_EQ(1, d.readError);
    EXPECT_EQ(13, scale.m_lastError);
    EXPECT_EQ(1, sim.statusRequests());

    // Any other reply: no weight came, so no reading (not the previous one).
    sim.queuePollAnswer(Framed(WeightRecord(" 0600")));
    // Gives the scale a known weight first: if the next call handed out old data, it would show
    // 600 where 0 is expected.
    EXPECT_EQ(600, scale.getScaleData().weight);
    sim.setHostAnswerReply("Z");
    sim.queuePollAnswer(Framed(ScaleRequestRecord2()));
    LogTail log;
    d = scale.getScaleData();
    EXPECT_EQ(1, d.readError);
    EXPECT_EQ(0, d.weight);
    EXPECT_TRUE(log.hasLine("else condition!!!"));
}

TEST_F(Dialog06Pair, ScaleRequestForNewPoll)
{
    openScale();
    sim.queuePollAnswer(Framed(ScaleRequestRecord1()));
    // A minus in the sign place makes the value negative: "-0012" is read as -12.
    sim.queuePollAnswer(Framed(WeightRecord("-0012")));
    LogTail log;
    tagScaleData d = scale.getScaleData();
    EXPECT_EQ(0, d.readError);
    EXPECT_EQ(-12, d.weight);
    EXPECT_EQ(2, sim.polls());
    EXPECT_TRUE(log.hasLine("handleNormalFlow 15"));

    // The new poll is asked for only once per call; a second request
    // record in its place is no reading.
    sim.queuePollAnswer(Framed(ScaleRequestRecord1()));
    sim.queuePollAnswer(Framed(ScaleRequestRecord1()));
    d = scale.getScaleData();
    EXPECT_EQ(1, d.readError);
    EXPECT_EQ(0, d.weight);
    // The count runs on from the first call: two polls there and two here. A third poll in this
    // call would make it 5.
    EXPECT_EQ(4, sim.polls());
}

// A poll answered without a valid weight record is a failed reading: the
// previous weight is never handed out again as a fresh one.
TEST_F(Dialog06Pair, AnswersWithoutAValidWeightRecordFail)
{
    std::string rec = WeightRecord(" 9999");
    std::string flipped = WeightRecord(" 1234");
    // Index 8 is the '3' of the weight; 0x33 with bit 3 flipped is 0x3B, the semicolon.
    flipped[8] ^= 0x08;                           // "12;4"
    // A valid record has 24 characters, so the first two cases are one short and one long. The NUL
    // case passes its length of 5, as the string would otherwise end at the NUL, and splits the
    // literal so that "\0" and "4" are not read as one octal escape.
    struct Case { const char* name; std::string answer; std::string hostAnswerReply; } cases[] = {
        {"23 characters", Framed(rec.substr(0, 23)), ""},
        {"25 characters", Framed(rec + "5"), ""},
        {"empty record", Framed(""), ""},
        {"letter in the weight", Framed(WeightRecord(" 1x34")), ""},
        {"flipped bit in the weight", Framed(flipped), ""},
        {"NUL in the weight", Framed(WeightRecord(std::string(" 12\0" "4", 5))), ""},
        {"blank weight", Framed(WeightRecord("     ")), ""},
        {"decimal point in the weight", Framed(WeightRecord("1.234")), ""},
        {"status record", Framed(StatusRecord('0', '0')), ""},
        {"record 10 answered by BEL", Framed(ScaleRequestRecord2()), "\x07"},
    };
    openScale();
    for (const Case& c : cases) {
        // A good reading precedes each bad answer, so leftover data would show as weight 1111 or
        // unit price 100 instead of 0.
        sim.queuePollAnswer(Framed(WeightRecord(" 1111", "000100", "000111")));
        ASSERT_EQ(1111, scale.getScaleData().weight) << c.name;
        if (!c.hostAnswerReply.empty()) sim.setHostAnswerReply(c.hostAnswerReply);
        sim.queuePollAnswer(c.answer);
        tagScaleData d = scale.getScaleData();
        // Taken back before the next round, so the BEL reply affects just the case that asked for
        // it.
        sim.clearHostAnswerReply();
        EXPECT_EQ(1, d.readError) << c.name;
        EXPECT_EQ(0, d.weight) << c.name;
        EXPECT_EQ(0, d.unitPrice) << c.name;
        Sleep(50);
    }
}

TEST_F(Dialog06Pair, OverlongRecordFails)
{
    openScale();
    // 200 digits between STX and ETX, far beyond the 24 of a weight record. The call must give up
    // by itself within the two seconds checked below.
    sim.queuePollAnswer(std::string(1, STX) + std::string(200, '7') + ETX);
    DWORD t0 = Now();
    tagScaleData d = scale.getScaleData();
    EXPECT_EQ(1, d.readError);
    EXPECT_LT(Now() - t0, 2000u);
}

TEST_F(Dialog06Pair, SendUnitPrice)
{
    openScale();
    // The price is padded with zeros to six digits, so 1234 goes out as "001234".
    EXPECT_EQ(0, scale.SendUP(1234));
    EXPECT_EQ(UnitPriceFrame("001234"), sim.lastUnitPriceRecord());
    EXPECT_EQ(0, scale.SendUP(123456));   // six digits fill the field
    EXPECT_EQ(UnitPriceFrame("123456"), sim.lastUnitPriceRecord());

    sim.setUnitPriceReply(std::string(1, NAK));
    LogTail log;
    EXPECT_EQ(-1, scale.SendUP(10));
    EXPECT_TRUE(log.hasLine("SendUP - NOT SUCCESSFUL! - returned:0x15")) << log.text();
    // Unlike a NAK to a poll, a NAK (0x15) to a unit price starts no status exchange; SendUP just
    // returns -1.
    EXPECT_EQ(0, sim.statusRequests());

    sim.setUnitPriceReply("");
    EXPECT_EQ(-1, scale.SendUP(10));
    EXPECT_TRUE(log.hasLine("SendUP - CATCH ERROR:1")) << log.text();

    sim.setUnitPriceReply(std::string(1, ACK));
    sim.clearLog();
    // 1234567 has seven digits for a field of six, and the field has no place for a sign.
    for (int price : {1234567, -56, -1}) {   // cannot be sent as it is: refused, nothing sent
        EXPECT_EQ(-1, scale.SendUP(price)) << price;
        EXPECT_TRUE(log.hasLine("SendUP - PRICE OUT OF RANGE:" + std::to_string(price))) << price;
    }
    // Gives a wrongly sent frame time to reach the simulator; checked at once, the empty log would
    // prove nothing.
    Sleep(200);
    EXPECT_TRUE(sim.frames().empty());
}

// An acknowledgement that came after its record 01 had given up waits in the
// input; the next record 01 discards it and reads its own answer.
TEST_F(Dialog06Pair, LateAcknowledgementIsDiscarded)
{
    openScale();
    for (int i = 0; i < 3; ++i) {
        // The ACK is held back 400 ms, longer than SendUP waits, so the call returns -1 and the
        // ACK arrives with nobody reading it.
        sim.setUnitPriceReply(std::string(1, ACK), 400);
        EXPECT_EQ(-1, scale.SendUP(100)) << i;   // not answered in time
        Sleep(700);                               // the late ACK has arrived
        // The second price is refused. If the old ACK were still taken from the input, this call
        // would return 0. Repeating the round shows that no answers pile up.
        sim.setUnitPriceReply(std::string(1, NAK));
        EXPECT_EQ(-1, scale.SendUP(200)) << i;   // refused, not taken as accepted
        Sleep(100);
    }
}

TEST_F(Dialog06Pair, SendUnitPriceOnClosedScaleFails)
{
    EXPECT_EQ(-1, scale.SendUP(100));
    // SendUP does not open the port by itself.
    EXPECT_FALSE(scale.isOpen());
}

TEST_F(Dialog06Pair, ReadUntilStableRetries)
{
    openScale();
    g_bReadUntilStable = true;
    g_iUnstableTryAgainTime = 150;
    // Two not-stable reports, then a weight: three polls with two pauses of 150 ms between them.
    // That makes 300 ms, and the lower limit of 290 below leaves room for the clock's granularity.
    for (int i = 0; i < 2; ++i) {
        sim.queuePollAnswer(std::string(1, NAK));
        sim.queueStatusAnswer(Framed(StatusRecord('2', '0')));
    }
    sim.queuePollAnswer(Framed(WeightRecord(" 0321")));
    DWORD t0 = Now();
    tagScaleData d = scale.getScaleData();
    DWORD took = Now() - t0;
    EXPECT_EQ(0, d.readError);
    EXPECT_EQ(321, d.weight);
    EXPECT_EQ(3, sim.polls());
    EXPECT_GE(took, 290u);
    EXPECT_LT(took, 4000u);
}

TEST_F(Dialog06Pair, ReadUntilStableOnlyForNotStableOrUnknown)
{
    openScale();
    struct Case { bool untilStable; char s1, s2; int polls; } cases[] = {
        {false, '2', '0', 1},   // setting clear: the first failed reading
        {true, '3', '2', 1},    // overload: no retry
        {true, '0', '0', 2},    // unknown: retried
    };
    g_iUnstableTryAgainTime = 50;
    for (const Case& c : cases) {
        g_bReadUntilStable = c.untilStable;
        // Also restarts the simulator's poll count, so the expected numbers are per case.
        sim.clearLog();
        sim.queuePollAnswer(std::string(1, NAK));
        sim.queueStatusAnswer(Framed(StatusRecord(c.s1, c.s2)));
        // Queued for the retry. In the cases without a retry it stays in the queue, and the extra
        // call below takes it; otherwise the next case's first poll would get this weight instead
        // of its NAK.
        sim.queuePollAnswer(Framed(WeightRecord(" 0001")));
        tagScaleData d = scale.getScaleData();
        EXPECT_EQ(c.polls, sim.polls()) << c.s1 << c.s2;
        EXPECT_EQ(c.polls == 1 ? 1 : 0, d.readError);
        if (c.polls == 1) {
            scale.getScaleData();   // take the queued weight answer
        }
    }
}

TEST_F(Dialog06Pair, ReadUntilStableIsBounded)
{
    openScale();
    g_bReadUntilStable = true;
    g_iUnstableTryAgainTime = 100;
    // Defaults are used instead of queued answers, because the number of retries within the time
    // limit is not known beforehand.
    sim.setDefaultPollAnswer(std::string(1, NAK));
    sim.setDefaultStatusAnswer(Framed(StatusRecord('2', '0')));
    DWORD t0 = Now();
    tagScaleData d = scale.getScaleData();
    DWORD took = Now() - t0;
    EXPECT_EQ(1, d.readError);
    EXPECT_EQ(8, scale.m_lastError);
    // The lower limit shows that retrying went on for the whole period; the upper one leaves 3000
    // ms for the exchange under way when it ends.
    EXPECT_GE(took, Dialog06ModeScale::kReadUntilStableLimitMs);
    EXPECT_LT(took, Dialog06ModeScale::kReadUntilStableLimitMs + 3000);

    // A scale that goes silent after reporting not stable is bounded as well.
    sim.setDefaultPollAnswer("");
    t0 = Now();
    d = scale.getScaleData();
    EXPECT_EQ(1, d.readError);
    EXPECT_LT(Now() - t0, Dialog06ModeScale::kReadUntilStableLimitMs + 3000);
}

TEST_F(Dialog06Pair, OpenAnsweredByNak)
{
    sim.queuePollAnswer(std::string(1, NAK));
    sim.queueStatusAnswer(Framed(StatusRecord('1', '1')));
    LogTail log;
    // open() fails although the port did open: the port step logs "Open successful!" and the first
    // poll then logs "Open catch Failed!". Callers tell this from a missing port by isOpen().
    EXPECT_EQ(-1, scale.open());
    EXPECT_TRUE(scale.isOpen());
    EXPECT_EQ(5, scale.m_lastError);
    EXPECT_EQ(kGbkUnitPrice, scale.getLastErrorMessage());
    EXPECT_TRUE(log.hasLine("Open successful!"));
    EXPECT_TRUE(log.hasLine("Open catch Failed!"));
}

TEST_F(Dialog06Pair, OpenFailsOnMissingPort)
{
    g_iCommPortScale = 950;   // no such port
    LogTail log;
    EXPECT_EQ(-1, scale.open());
    EXPECT_FALSE(scale.isOpen());
    EXPECT_TRUE(log.hasLine("Open Failed!"));
}

TEST_F(Dialog06Pair, OpenWithBadLineSettingsLeavesPortOpen)
{
    g_strCommParamScale = "nonsense";
    // Calls openPort() alone, without the first poll. The port is opened before its settings text
    // is applied, so a bad text gives -1 with the port still open.
    EXPECT_EQ(-1, scale.openPort());
    EXPECT_TRUE(scale.isOpen());
}

DWORD g_tick = 0;
// Has the signature of GetTickCount, so the test can set the time by hand through g_tick.
DWORD WINAPI Tick() { return g_tick; }

// What the status exchange leaves in the reading shows after the first poll
// of open, whose failure does not clear it.
TEST_F(Dialog06Pair, NotStableRuleAcrossOpens)
{
    Dialog06Scale::setTickSource(&Tick);
    tagScaleData known = tagScaleData();
    known.weight = 777;
    known.statusA = 1;
    // The time counts from the first not-stable report, even across close and open. At 1800, 800
    // ms after tick 1000, the weight is still kept; at 1801 it is cleared. Status '2','1' does not
    // fall under the rule and keeps it.
    struct Step { DWORD tick; char s1, s2; bool kept; } steps[] = {
        {1000, '2', '0', true}, {1800, '2', '0', true}, {1801, '2', '0', false}, {1900, '2', '1', true},
    };
    for (const Step& s : steps) {
        g_tick = s.tick;
        // Put back before each step, so the 777 or 0 checked below is the work of this step alone.
        scale.m_scaleData = known;
        sim.queuePollAnswer(std::string(1, NAK));
        sim.queueStatusAnswer(Framed(StatusRecord(s.s1, s.s2)));
        EXPECT_EQ(-1, scale.open());
        EXPECT_EQ(s.kept ? 777 : 0, scale.m_scaleData.weight) << s.tick;
        scale.close();
    }
}

TEST_F(Dialog06Pair, CloseAndOpenAgain)
{
    openScale();
    scale.close();
    EXPECT_FALSE(scale.isOpen());
    // Closing a closed scale must do no harm, and the scale must open and read again afterwards.
    scale.close();
    EXPECT_EQ(0, scale.open());
    sim.queuePollAnswer(Framed(WeightRecord(" 0042")));
    EXPECT_EQ(42, scale.getScaleData().weight);
}

}  // namespace
