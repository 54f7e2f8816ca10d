// Everything of the configuration that lives in the Windows folder: config.ini
// there (candidates C and D), the scale parameter list QT310SPECLIST.json and
// hardware.ini under Windows\vemo. The Windows folder is shared by every test
// program of a run, so these tests are kept together here, and each one puts
// back whatever it found there.
#include <gtest/gtest.h>
#include <windows.h>
#include <functional>
#include <memory>
#include <string>
#include "TestSupport.h"
#include "config/Config.h"

using namespace testsupport;

namespace {

// Keeps a file's content (or its absence) and restores it at the end.
class SavedFile {
public:
    // The state is captured at construction, so the object has to exist before a test first
    // touches the file. A later one would save the test's own content.
    explicit SavedFile(std::string path) : path_(std::move(path))
    {
        existed_ = FileExists(path_);
        if (existed_) content_ = ReadTextFile(path_);
    }
    ~SavedFile()
    {
        // A file that was absent at construction is deleted, so one written by a test does not
        // outlive it.
        if (existed_)
            WriteTextFile(path_, content_);
        else
            RemoveFileIfAny(path_);
    }
    const std::string& path() const { return path_; }
private:
    std::string path_;
    bool existed_ = false;
    std::string content_;
};

// Makes a folder when missing and removes it again at the end.
class EnsuredDir {
public:
    explicit EnsuredDir(std::string path) : path_(std::move(path))
    {
        // CreateDirectoryA also fails when the folder is already there. created_ then stays false
        // and the destructor leaves that folder alone.
        created_ = CreateDirectoryA(path_.c_str(), nullptr) != FALSE;
    }
    ~EnsuredDir()
    {
        // RemoveDirectoryA removes only an empty folder, so files inside must be gone before this
        // object is destroyed.
        if (created_) RemoveDirectoryA(path_.c_str());
    }
private:
    std::string path_;
    bool created_ = false;
};

std::string WithoutWhiteSpace(const std::string& s)
{
    std::string out;
    // strchr also finds the terminator of its search string, so a zero byte in s is dropped along
    // with the white space.
    for (char c : s)
        if (!strchr(" \t\r\n\v\f", c)) out += c;
    return out;
}

// Writes the values as a JSON object keyed by index, without blanks: "a" and "b" give
// {"0":"a","1":"b"}. The tests compare this as plain text, so the order of the keys counts too.
std::string CompactList(const char* const* values, int count)
{
    std::string s = "{";
    for (int i = 0; i < count; ++i) {
        if (i) s += ",";
        s += "\"" + std::to_string(i) + "\":\"" + values[i] + "\"";
    }
    return s + "}";
}

const char* const kQT310[20] = {
    "01011011", "00011110", "00000111", "01100111", "00001000", "00000000", "00000000",
    "10000100", "00000000", "01001000", "00000000", "01000000", "00000001", "00010000",
    "00100000", "00000000", "00000000", "00000001", "00000000", "00000000"};

// Ten of the 40 entries, 0 to 7, 25 and 27, are set one by one; the other thirty keep "0000".
std::string QT5200Compact()
{
    const char* v[40];
    for (int i = 0; i < 40; ++i) v[i] = "0000";
    const char* head[8] = {"1110", "0011", "0101", "1011", "0101", "0110", "1101", "1000"};
    for (int i = 0; i < 8; ++i) v[i] = head[i];
    v[25] = "0010";
    v[27] = "0110";
    return CompactList(v, 40);
}

// Starts each test with none of the candidate files present. Those in the Windows folder are saved
// before they are deleted and come back in TearDown; the local ones are simply removed.
class WinFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        char buf[512] = {0};
        // Remembers whether the variable had a value at all, since TearDown has to tell an unset
        // variable from one to be written back.
        hadSystemDrive_ = GetEnvironmentVariableA("SystemDrive", buf, sizeof buf) != 0;
        oldSystemDrive_ = buf;
        std::string drive = CurrentDir() + "\\sysdrive";
        MakeDirs(drive + "\\vemo");
        // With SystemDrive pointing below the current folder, candidate A is looked up there and
        // not on the real drive.
        SetEnvironmentVariableA("SystemDrive", drive.c_str());
        a_ = drive + "\\vemo\\config.ini";
        b_ = ExeFolder() + "config.ini";
        top_ = ExeFolder() + "toppriority";
        RemoveLocal();

        const std::string win = WindowsFolder();
        // The folder comes before the SavedFile objects, because three of the four files lie in it
        // and tests write them there.
        vemo_.reset(new EnsuredDir(win + "\\vemo"));
        c_.reset(new SavedFile(win + "\\config.ini"));
        d_.reset(new SavedFile(win + "\\vemo\\config.ini"));
        spec_.reset(new SavedFile(win + "\\vemo\\QT310SPECLIST.json"));
        hardware_.reset(new SavedFile(win + "\\vemo\\hardware.ini"));
        // The files may go only now that the SavedFile objects hold their old contents.
        RemoveFileIfAny(c_->path());
        RemoveFileIfAny(d_->path());
        RemoveFileIfAny(spec_->path());
        RemoveFileIfAny(hardware_->path());
    }
    void TearDown() override
    {
        // The files are restored or removed before the folder: vemo_ can delete a folder it made
        // only once that is empty.
        hardware_.reset();
        spec_.reset();
        d_.reset();
        c_.reset();
        vemo_.reset();
        RemoveLocal();
        // A null value deletes the variable, which is its former state when it was not set.
        SetEnvironmentVariableA("SystemDrive", hadSystemDrive_ ? oldSystemDrive_.c_str() : nullptr);
    }
    void RemoveLocal()
    {
        RemoveFileIfAny(a_);
        RemoveFileIfAny(b_);
        RemoveFileIfAny(top_);
    }

    bool hadSystemDrive_ = false;
    std::string oldSystemDrive_;
    std::string a_, b_, top_;
    std::unique_ptr<EnsuredDir> vemo_;
    std::unique_ptr<SavedFile> c_, d_, spec_, hardware_;
};

struct SearchCase {
    const char* name;
    bool a, b, c, d, top;
    char expect;   // 'A', 'B', 'C' or 'D'; 'd' for D absent (defaults)
};

TEST_F(WinFolder, SearchReachesTheWindowsFolder)
{
    const SearchCase cases[] = {
        {"C only", false, false, true, false, false, 'C'},
        {"A before C", true, false, true, false, false, 'A'},
        {"B before C", false, true, true, false, false, 'B'},
        {"toppriority without B: A, then C", false, false, true, false, true, 'C'},
        {"toppriority without B, with A", true, false, true, false, true, 'A'},
        {"toppriority with B", true, true, true, true, true, 'B'},
        {"C before D", false, false, true, true, false, 'C'},
        {"D when nothing else", false, false, false, true, false, 'D'},
        {"no file at all", false, false, false, false, false, 'd'},
    };
    for (const SearchCase& k : cases) {
        SCOPED_TRACE(k.name);
        // Leftovers of the previous case would win the search, so every candidate and the
        // toppriority file are cleared first.
        RemoveLocal();
        RemoveFileIfAny(c_->path());
        RemoveFileIfAny(d_->path());
        // Each candidate carries its own COMMMODE, so the number read proves which file was really
        // used, apart from the path reported.
        struct { bool on; std::string path; int value; } files[] = {
            {k.a, a_, 11}, {k.b, b_, 22}, {k.c, c_->path(), 33}, {k.d, d_->path(), 44}};
        for (auto& f : files)
            if (f.on) {
                ASSERT_TRUE(WriteTextFile(f.path, "[CONFIG]\r\nCOMMMODE=" + std::to_string(f.value) + "\r\n"));
            }
        // An empty file is enough here: its presence changes the search, not its content.
        if (k.top) {
            ASSERT_TRUE(WriteTextFile(top_, ""));
        }
        switch (k.expect) {
        case 'A': EXPECT_EQ(a_, GetIniFilePath()); EXPECT_EQ(11, GetCommMode()); break;
        case 'B': EXPECT_EQ(b_, GetIniFilePath()); EXPECT_EQ(22, GetCommMode()); break;
        case 'C': EXPECT_EQ(c_->path(), GetIniFilePath()); EXPECT_EQ(33, GetCommMode()); break;
        case 'D': EXPECT_EQ(d_->path(), GetIniFilePath()); EXPECT_EQ(44, GetCommMode()); break;
        // With no file anywhere the path of D is still returned, and the getters fall back to
        // their defaults.
        default:
            EXPECT_EQ(d_->path(), GetIniFilePath());
            EXPECT_EQ(1, GetCommMode());
            EXPECT_EQ(-1, GetPrinter2Type());
            EXPECT_EQ("127.0.0.1", GetScaleModuleIp());
            break;
        }
    }
}

TEST_F(WinFolder, MissingListFileGivesTheBuiltInLists)
{
    std::string qt310 = GetQT310SpecList();
    std::string qt5200 = GetQT5200SpecList();
    EXPECT_EQ(CompactList(kQT310, 20), WithoutWhiteSpace(qt310));
    EXPECT_EQ(QT5200Compact(), WithoutWhiteSpace(qt5200));
    // The built-in texts carry blanks and tabs between their tokens.
    EXPECT_NE(std::string::npos, qt310.find(' '));
    EXPECT_NE(std::string::npos, qt310.find('\t'));
    EXPECT_NE(std::string::npos, qt5200.find(' '));
    EXPECT_NE(std::string::npos, qt5200.find('\t'));
}

TEST_F(WinFolder, ListFileThatCannotBeOpenedGivesTheBuiltInLists)
{
    ASSERT_TRUE(CreateDirectoryA(spec_->path().c_str(), nullptr));   // a folder of that name
    EXPECT_EQ(CompactList(kQT310, 20), WithoutWhiteSpace(GetQT310SpecList()));
    EXPECT_EQ(QT5200Compact(), WithoutWhiteSpace(GetQT5200SpecList()));
    // The folder has to go before TearDown, which puts back a file of the same name or none and
    // may then remove vemo itself.
    RemoveDirectoryA(spec_->path().c_str());
}

struct ListCase {
    const char* name;
    std::string file;
    std::string expect;   // for both lists
};

// The text is not parsed: whatever the file holds comes back without its white space, the same for
// both lists. An empty file gives an empty text and not the built-in list.
TEST_F(WinFolder, ListFileIsTakenWholeWithoutWhiteSpace)
{
    const std::string word150(150, '1');
    const ListCase cases[] = {
        {"object over several lines", "{\r\n\t\"0\" :\t\"01011011\" ,\r\n  \"1\"  : \"00011110\"\r\n}\r\n",
         "{\"0\":\"01011011\",\"1\":\"00011110\"}"},
        {"white space inside strings goes too", "{ \"0\" : \"0101 1011\" }", "{\"0\":\"01011011\"}"},
        {"every kind of white space", "\v{\f\"0\"\r:\"1\"\n}\t ", "{\"0\":\"1\"}"},
        {"a 150-character word", "{\"0\":\"" + word150 + "\"}", "{\"0\":\"" + word150 + "\"}"},
        {"not JSON at all", "no list here", "nolisthere"},
        {"empty file", "", ""},
        {"only white space", " \r\n\t\r\n", ""},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is rewritten for each case, so the lists must be read afresh on every
        // call.
        ASSERT_TRUE(WriteTextFile(spec_->path(), c.file));
        EXPECT_EQ(c.expect, GetQT310SpecList());
        EXPECT_EQ(c.expect, GetQT5200SpecList());
    }
}

TEST_F(WinFolder, ListFileIsReadWhileAnotherProgramHoldsItOpen)
{
    ASSERT_TRUE(WriteTextFile(spec_->path(), "{ \"0\" : \"1\" }"));
    // This handle has write access, so a reader can open the file only if its own share mode
    // allows writing; otherwise Windows reports a sharing violation.
    HANDLE h = CreateFileA(spec_->path().c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ("{\"0\":\"1\"}", GetQT310SpecList());
    EXPECT_EQ("{\"0\":\"1\"}", GetQT5200SpecList());
    // The handle does not share deletion, so it must be closed before TearDown can remove the
    // file.
    CloseHandle(h);
}

std::string ReadHardware(const std::string& path, const char* section, const char* key)
{
    char buf[256] = {0};
    DWORD n = GetPrivateProfileStringA(section, key, "<none>", buf, sizeof buf, path.c_str());
    return std::string(buf, n);
}

TEST_F(WinFolder, HardwareIniIsCreatedAndUpdated)
{
    const std::string path = hardware_->path();
    // SetUp has removed the file, so this first write must create it.
    EXPECT_TRUE(WriteHardwareIni("DESCRIPTION", "SCALE", "QT310"));
    EXPECT_TRUE(FileExists(path));
    EXPECT_EQ("QT310", ReadHardware(path, "DESCRIPTION", "SCALE"));

    EXPECT_TRUE(WriteDllVersion("ZAN DLL 2.3.0.1"));
    EXPECT_EQ("ZAN DLL 2.3.0.1", ReadHardware(path, "DESCRIPTION", "DLL_VERSION"));
    EXPECT_TRUE(WriteDllVersion("ZAN DLL 2.3.0.2"));
    EXPECT_EQ("ZAN DLL 2.3.0.2", ReadHardware(path, "DESCRIPTION", "DLL_VERSION"));
    EXPECT_EQ("QT310", ReadHardware(path, "DESCRIPTION", "SCALE"));   // other entries kept
}

// Does not use the WinFolder fixture, because its SetUp would create the very folder that has to
// be missing here.
TEST(WinFolderNoVemo, HardwareIniWithoutTheVemoFolderFails)
{
    const std::string vemo = WindowsFolder() + "\\vemo";
    const bool existed = FileExists(vemo);
    // Removal succeeds only for an empty folder, so a folder with files in it stays untouched and
    // the test is skipped.
    if (existed && !RemoveDirectoryA(vemo.c_str()))
        GTEST_SKIP() << vemo << " holds files of somebody else";
    EXPECT_FALSE(WriteHardwareIni("DESCRIPTION", "DLL_VERSION", "x"));
    EXPECT_FALSE(WriteDllVersion("ZAN DLL 1.0"));
    EXPECT_FALSE(FileExists(vemo));   // the folder is not created
    if (existed) CreateDirectoryA(vemo.c_str(), nullptr);
}

}  // namespace
