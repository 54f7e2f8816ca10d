// Jobs with nothing to print, on every printer family: layout sizes that do
// not fit, files that are not loadable bitmaps, and a few hundred mutated
// bitmap files through the bitmap job and through a layout's "bmp" item.
// Each printer's port is a recorder, so every byte a job sent is seen. No
// job may take the process down, and none may report as printed what it did
// not print.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/Config.h"
#include "config/Settings.h"
#include "printer/GongdaPrinter.h"
#include "printer/InstructPrint.h"
#include "printer/KQ40Printer.h"
#include "printer/Lyn6300I.h"
#include "printer/TopwayPrinter.h"
#include "printer/WeiHuangPrinter.h"
#include "printer/render/LXCanvas.h"
#include "sim/RasterDecoder.h"

using namespace testsupport;

namespace {

// A printer of some family, open, whose port records every write.
class Probe {
public:
    virtual ~Probe() = default;
    virtual BasePrint& printer() = 0;
    std::string all() const
    {
        std::string s;
        for (const std::string& w : writes) s += w;
        return s;
    }
    // Whether anything but a lone readiness byte went out.
    bool sentAnything() const
    {
        for (const std::string& w : writes)
            if (!w.empty() && w != B({0x10})) return true;
        return false;
    }
    std::vector<std::string> writes;
};

// The instruction printers, the Topway family and KQ40: every byte goes
// through writeData (1: written).
template <class P>
class WriteDataProbe : public Probe {
    struct Recorder : P {
        Probe* owner = nullptr;
        int IsOpen() override { return 1; }
        int writeData(const void* data, int length) override
        {
            if (length < 0) return 0;
            owner->writes.emplace_back(static_cast<const char*>(data), (size_t)length);
            return 1;
        }
    } p;

public:
    WriteDataProbe() { p.owner = this; }
    BasePrint& printer() override { return p; }
};

// Gongda and WeiHuang: every byte goes through writePort (bytes moved).
template <class P>
class WritePortProbe : public Probe {
    struct Recorder : P {
        Probe* owner = nullptr;
        int IsOpen() override { return 1; }
        int writePort(const void* data, int length) override
        {
            if (length < 0) return 0;
            owner->writes.emplace_back(static_cast<const char*>(data), (size_t)length);
            return length;
        }
    } p;

public:
    WritePortProbe() { p.owner = this; }
    BasePrint& printer() override { return p; }
};

struct Family {
    const char* name;
    std::function<std::unique_ptr<Probe>()> make;
    bool layoutWidthSizesImage;  // false: a layout is as wide as the paper
};

template <class Probed>
std::function<std::unique_ptr<Probe>()> Maker()
{
    return [] { return std::unique_ptr<Probe>(new Probed); };
}

// Every family that prints layouts (Gongda accepts them and prints nothing).
const std::vector<Family>& LayoutFamilies()
{
    static const std::vector<Family> families = {
        {"InstructPrint", Maker<WriteDataProbe<InstructPrint>>(), false},
        {"Lyn6300I", Maker<WriteDataProbe<Lyn6300I>>(), false},
        {"TopwayPrinter", Maker<WriteDataProbe<TopwayPrinter>>(), false},
        {"TopwayPrinterUSB", Maker<WriteDataProbe<TopwayPrinterUSB>>(), false},
        {"TopwayPrinter1601A", Maker<WriteDataProbe<TopwayPrinter1601A>>(), false},
        {"TopwayPrinter1602ALabel", Maker<WriteDataProbe<TopwayPrinter1602ALabel>>(), false},
        {"TopwayPrinter1602AReceipt", Maker<WriteDataProbe<TopwayPrinter1602AReceipt>>(), false},
        {"WeiHuangPrinter", Maker<WritePortProbe<WeiHuangPrinter>>(), true},
        {"KQ40Printer", Maker<WriteDataProbe<KQ40Printer>>(), true},
    };
    return families;
}

// Every family that prints bitmap files.
const std::vector<Family>& BitmapFamilies()
{
    static const std::vector<Family> families = [] {
        std::vector<Family> f = LayoutFamilies();
        f.push_back({"GongdaPrinter", Maker<WritePortProbe<GongdaPrinter>>(), true});
        return f;
    }();
    return families;
}

class Unprintable : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSettingsToDefaults();
        g_strDefaultFontFace = GetDefaultFontFace();
        iPaperLeftMargin = 0;
        g_iSplitBitmapDelay = 0;
    }
    void TearDown() override { ResetSettingsToDefaults(); }
    std::string File(const std::string& name) { return CurrentDir() + "\\" + name; }
};

std::string Layout(const std::string& size, const std::string& items = "")
{
    return "{\"name\":\"t\",\"size\":\"" + size + "\",\"items\":[" + items + "]}";
}

std::string JsonPath(const std::string& path)
{
    std::string s;
    for (char c : path) s += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return s;
}

// Rows of a 203-dpi image of mm millimetres.
int Dots(int mm) { return (mm * 10 * 203 + 127) / 254; }

}  // namespace

// ------------------------------------------------------------ layout sizes

TEST_F(Unprintable, LayoutSizesThatDoNotFitFailAndSendNothing)
{
    struct Case {
        const char* size;
        int widthMM, heightMM;  // what prints; height 0: the job fails
        bool needsWidth;        // fails where the layout's width sizes the image
    } cases[] = {
        {"50, 30", 50, 30, false},
        {"-1, 40", 0, 0, false},      // negative
        {"40, -1", 0, 0, false},
        {"-32768, -32768", 0, 0, false},
        {"60", 0, 0, false},          // height reads as 0
        {"60, 0", 0, 0, false},
        {"NaN, NaN", 0, 0, false},
        {"", 0, 0, false},
        {"40000, 10", 0, 0, false},   // no 16-bit number: reads as 0, 0
        {"0, 20", 0, 20, true},       // no width
        {"10, 6553", 10, 6553, false},  // tenths of a millimetre still in 16 bits
        {"10, 6554", 0, 0, false},      // 65540 tenths: would wrap round to 4
        {"6553, 5", 6553, 5, false},
        {"6554, 5", 0, 0, false},
        {"32767, 32767", 0, 0, false},  // huge
    };
    for (const Family& f : LayoutFamilies()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.name) + " size \"" + c.size + "\"");
            std::unique_ptr<Probe> probe = f.make();
            const bool prints = c.heightMM > 0 && !(c.needsWidth && f.layoutWidthSizesImage);
            const std::string line = "{\"type\":\"line\",\"startpos\":\"0, 1\",\"endpos\":\"5, 1\"}";
            EXPECT_EQ(prints ? 1 : 0, probe->printer().PrintJsonFmt(Layout(c.size, line).c_str()));
            if (!prints) {
                EXPECT_FALSE(probe->sentAnything()) << probe->writes.size() << " writes";
                continue;
            }
            rasterdec::Decoded d = rasterdec::Decode(probe->all());
            EXPECT_EQ(Dots(c.heightMM), d.image.rows());
            if (f.layoutWidthSizesImage) {
                EXPECT_EQ((Dots(c.widthMM) + 15) / 16 * 2, d.image.rowBytes());  // 1-bit rows, 2-byte padded
            }
            EXPECT_GT(d.image.inkCount(), 0);
        }
    }
}

TEST(LayoutSizeRule, OneRuleForEveryFamily)
{
    struct Case {
        int w, h;
        bool fitsPaperWide, fitsOwnWidth;
    } cases[] = {
        {50, 30, true, true},    {0, 30, true, false},     {1, 1, true, true},
        {-1, 30, false, false},  {30, -1, false, false},   {30, 0, false, false},
        {0, 0, false, false},    {6553, 6553, true, true}, {6554, 30, false, false},
        {30, 6554, false, false}, {32767, 1, false, false}, {-32768, 1, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.fitsPaperWide, LayoutSizeFits(c.w, c.h, false)) << c.w << ", " << c.h;
        EXPECT_EQ(c.fitsOwnWidth, LayoutSizeFits(c.w, c.h, true)) << c.w << ", " << c.h;
    }
}

// ------------------------------------------------------------ files that are not bitmaps

TEST_F(Unprintable, AFileThatIsNotALoadableBitmapFailsOnEveryFamily)
{
    const std::string good = File("good.bmp");
    ASSERT_TRUE(WriteBmp(good, 40, 16, [](int x, int) { return x < 20; }));
    const std::string whole = ReadTextFile(good);
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"png.bmp", B({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R', 0, 0, 0, 40, 0,
                       0, 0, 16, 8, 2, 0, 0, 0}) +
                        std::string(64, '\0')},
        {"text.bmp", "Apple 2.50\r\nPear 1.20\r\n"},
        {"empty.bmp", ""},
        {"truncated.bmp", whole.substr(0, whole.size() - 7)},
        {"header-only.bmp", whole.substr(0, 54)},
    };
    for (const Case& c : cases) ASSERT_TRUE(WriteTextFile(File(c.name), c.bytes));

    for (const Family& f : BitmapFamilies()) {
        {
            SCOPED_TRACE(std::string(f.name) + " good.bmp");
            std::unique_ptr<Probe> probe = f.make();
            EXPECT_EQ(1, probe->printer().PrintBitmap(good.c_str()));
            EXPECT_EQ(16, rasterdec::Decode(probe->all()).image.rows());
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.name) + " " + c.name);
            std::unique_ptr<Probe> probe = f.make();
            EXPECT_EQ(0, probe->printer().PrintBitmap(File(c.name).c_str()));
            EXPECT_FALSE(probe->sentAnything()) << probe->writes.size() << " writes";
        }
    }
}

// ------------------------------------------------------------ mutated bitmap files

TEST_F(Unprintable, MutatedBitmapFilesNeverCrashAndNeverPrintNothing)
{
    const std::vector<BmpSample> samples = SampleBmpFiles();
    // The samples themselves: every kind the loader takes, run-length files
    // included, prints at its size.
    for (size_t i = 0; i < samples.size(); ++i) {
        const std::string path = File("sample" + std::to_string(i) + ".bmp");
        ASSERT_TRUE(WriteTextFile(path, samples[i].bytes));
        WriteDataProbe<InstructPrint> probe;
        EXPECT_EQ(1, probe.printer().PrintBitmap(path.c_str())) << samples[i].name;
        EXPECT_EQ(23, rasterdec::Decode(probe.all()).image.rows()) << samples[i].name;
    }

    const int kFiles = 320;
    uint32_t seed = 20261226;
    int printed = 0, refused = 0;
    const std::vector<Family>& bitmapFamilies = BitmapFamilies();
    const std::vector<Family>& layoutFamilies = LayoutFamilies();
    for (int i = 0; i < kFiles; ++i) {
        const BmpSample& base = samples[(size_t)i % samples.size()];
        std::string what;
        const std::string bytes = MutateBmp(base.bytes, &seed, &what);
        const std::string path = File("mutated" + std::to_string(i) + ".bmp");
        ASSERT_TRUE(WriteTextFile(path, bytes));
        const std::string trace = "file " + std::to_string(i) + " (" + base.name + ": " + what + ")";

        // The bitmap job, on each family in turn: printed means an image
        // with rows went out; failed means nothing did.
        const Family& bf = bitmapFamilies[(size_t)i % bitmapFamilies.size()];
        {
            std::unique_ptr<Probe> probe = bf.make();
            const int r = probe->printer().PrintBitmap(path.c_str());
            rasterdec::Decoded d = rasterdec::Decode(probe->all());
            if (r == 1) {
                ++printed;
                EXPECT_GT(d.image.rows(), 0) << bf.name << ", " << trace;
            } else {
                ++refused;
                EXPECT_EQ(0, r) << bf.name << ", " << trace;
                EXPECT_FALSE(probe->sentAnything()) << bf.name << ", " << trace;
            }
        }
        // The same file as a layout's "bmp" item beside a line: the item
        // draws the picture or nothing; the line always prints.
        const Family& lf = layoutFamilies[(size_t)i % layoutFamilies.size()];
        {
            std::unique_ptr<Probe> probe = lf.make();
            const std::string items = "{\"type\":\"line\",\"startpos\":\"0, 8\",\"endpos\":\"30, 8\"},"
                                      "{\"type\":\"bmp\",\"startpos\":\"1, 1\",\"path\":\"" +
                                      JsonPath(path) + "\"}";
            EXPECT_EQ(1, probe->printer().PrintJsonFmt(Layout("40, 10", items).c_str())) << lf.name << ", " << trace;
            rasterdec::Decoded d = rasterdec::Decode(probe->all());
            ASSERT_EQ(Dots(10), d.image.rows()) << lf.name << ", " << trace;
            EXPECT_GE(d.image.inkInRow(Dots(8)), Dots(30) - 1) << lf.name << ", " << trace;
        }
        RemoveFileIfAny(path);
    }
    printf("mutated bitmap files: %d printed, %d refused\n", printed, refused);
    EXPECT_GT(printed, kFiles / 20) << "mutations that keep a file whole still print";
    EXPECT_GT(refused, kFiles / 2);
}
