// Settings files: reading, typed access, change tracking and safe saving.
#include "KeyValueStore.h"

#include "FileChecks.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testsupport::listNames;
using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The settings file does not exist yet, so the constructor itself creates and writes it, without a
// Save call from the test. Both stamps get the same text, which is why one value, read back
// through CREATED_TIME, is enough to predict the whole file.
TEST(KeyValueStore, LoadingAMissingFileCreatesItWithBothTimeStamps)
{
    TempDir dir;
    const std::string path = dir.file("settings");
    // The capture has to exist before the store, because the message checked at the end is logged
    // inside the constructor.
    LogCapture log(DEBUG_Attributes);
    KeyValueStore store(path.c_str());

    const std::string created = store.GetString("CREATED_TIME");
    EXPECT_FALSE(created.empty());
    EXPECT_EQ(created.find('\n'), std::string::npos);
    EXPECT_EQ(readFile(path), "CREATED_TIME=" + created + "\nUPDATED_TIME=" + created + "\n");
    EXPECT_FALSE(store.dirty);
    EXPECT_EQ(store.path, path);
    // The 2 is errno ENOENT. A missing file is logged as an error, yet the store ends up usable,
    // clean and bound to the path.
    EXPECT_EQ(log.text(), "Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n");
}

TEST(KeyValueStore, ParsesKeysAndValuesLineByLine)
{
    TempDir dir;
    const std::string path = dir.file("s");
    // One file holds all the parsing cases. Outer blanks, tabs and the carriage return are trimmed
    // from keys and values, a line splits at its first '=' so "A=B=C" gives A and "B=C", and a
    // later duplicate wins. A '#' line is dropped, and so is the one-character line "x", while
    // "lonely key" becomes a key with an empty value.
    writeFile(path, "  VERSION = 2.1.0   \n"
                    "A=B=C\n"
                    "#COMMENT=1\n"
                    "x\n"
                    "k=\n"
                    "lonely key\n"
                    "dup=1\n"
                    "dup=2\n"
                    "crlf=v\r\n"
                    "\tTAB\t=\t t \n"
                    "=novalue\n"
                    "last=no newline");
    KeyValueStore store(path.c_str());
    // The whole map is compared, so a line that should have been skipped would show up as an extra
    // entry. Note the empty key made by "=novalue".
    const std::map<std::string, std::string> expected = {
        {"VERSION", "2.1.0"}, {"A", "B=C"}, {"k", ""},       {"lonely key", ""},    {"dup", "2"},
        {"crlf", "v"},        {"TAB", "t"}, {"", "novalue"}, {"last", "no newline"}};
    EXPECT_EQ(store.entries, expected);
    EXPECT_FALSE(store.dirty);
}

// Lines of any length are read, comments included, and every key survives the next save.
TEST(KeyValueStore, LongLinesAreReadAndKeptOnSave)
{
    TempDir dir;
    const std::string path = dir.file("s");
    const std::string longValue(5000, 'v');
    // The long comment sits between two short keys. If a reader cut it into pieces, a later piece
    // would no longer begin with '#' and would turn up as a key of its own.
    writeFile(path, "before=1\n#" + std::string(5000, 'c') + "\nlong=" + longValue + "\nafter=2\n");
    KeyValueStore store(path.c_str());
    EXPECT_TRUE(store.problem.empty()) << store.problem;
    EXPECT_STREQ(store["before"], "1");
    EXPECT_EQ(store.GetString("long"), longValue);
    EXPECT_STREQ(store["after"], "2");

    // The added key makes the store dirty. Without a change Save would leave the file alone and
    // the second load would prove nothing.
    store.Add("LATEST_DOWNLOAD", "101.bird");
    store.Save();
    KeyValueStore again(path.c_str());
    EXPECT_EQ(again.GetString("long"), longValue);
    EXPECT_STREQ(again["after"], "2");
    EXPECT_STREQ(again["LATEST_DOWNLOAD"], "101.bird");
}

// A settings file that cannot be read whole is not read, and no save replaces it, so what
// it holds (or what its link points to) stays as it was.
TEST(KeyValueStore, AFileThatCannotBeReadWholeIsNeverSaved)
{
    TempDir dir;
    const std::string target = dir.file("target");
    // The value alone fills the limit, so "k=" and the line end push the file three bytes over it.
    const std::string big = "k=" + std::string(KeyValueStore::MAX_FILE_BYTES, 'v') + "\n";
    struct Case {
        const char* name;
        // Each maker returns void because the ASSERT macros inside return from the enclosing
        // function without a value.
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"link",
         [&](const std::string& p) {
             writeFile(target, "kept=1\n");
             ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
         },
         "is a symbolic link"},
        {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "is not a regular file"},
        {"folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
         "is not a regular file"},
        {"too large", [&](const std::string& p) { writeFile(p, big); },
         "is larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string("settings-") + c.name);
        c.make(path);
        struct stat before = {};
        // lstat looks at the link itself, where stat would describe its target and miss a link
        // that had been replaced by a regular file.
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        KeyValueStore store(path.c_str());
        EXPECT_EQ(store.problem, "Settings file " + path + " " + c.reason);
        EXPECT_TRUE(store.entries.empty());
        // This makes a change worth saving, so an untouched file afterwards is due to the recorded
        // problem and not to a clean store.
        store.Add("LATEST_DOWNLOAD", "101.bird");
        store.Save();
        struct stat after = {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        // A save that puts a new file under the name would change the inode number, even if the
        // size happened to match.
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
        EXPECT_EQ(after.st_size, before.st_size);
    }
    EXPECT_EQ(readFile(target), "kept=1\n") << "nothing written through the link";
    // The five names are the link's target and one entry for each of the four cases.
    EXPECT_EQ(listNames(dir.path()).size(), 5u) << "no file left beside them";
}

// Numbers are read from the start of the text up to the first character that does not fit, so
// "1.5" is 1 as an int. The hex getter reads the same text in base 16: "42" gives 0x42, and "-7"
// wraps to 0xFFFFFFF9. In these cases the bool is true exactly when the int is not zero.
TEST(KeyValueStore, TypedGettersReadTheValueText)
{
    struct Case {
        const char* text;
        int asInt;
        uint32_t asHex;
        bool asBool;
        double asDouble;
    };
    const Case cases[] = {
        {"42", 42, 0x42, true, 42.0},
        {"-7", -7, 0xFFFFFFF9u, true, -7.0},
        {"1.5", 1, 0x1, true, 1.5},
        {"abc", 0, 0xABC, false, 0.0},
        {"0x00000ABC", 0, 0xABC, false, 2748.0},
        {"", 99, 0x99, true, 9.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        KeyValueStore store;
        store.Add("K", c.text);
        EXPECT_EQ(store.GetInt("K", 99), c.asInt);
        EXPECT_EQ(store.GetHex("K", 0x99), c.asHex);
        EXPECT_EQ(store.GetBOOL("K", true), c.asBool);
        EXPECT_DOUBLE_EQ(store.GetDouble("K", 9.5), c.asDouble);
        EXPECT_EQ(store.GetString("K", "default"), c.text);
    }
}

// The steps share one store and depend on their order: the second "I" step is unchanged only
// because the first one already stored "12" from the integer. Setters keep outer blanks as given,
// whereas the file parser trims them.
TEST(KeyValueStore, SettersStoreFixedFormatsAndMarkOnlyRealChanges)
{
    KeyValueStore store;
    struct Step {
        std::function<void()> add;
        const char* key;
        const char* text;
        bool dirty;
    };
    const Step steps[] = {
        {[&] { store.Add("I", 12); }, "I", "12", true},
        {[&] { store.Add("D", 1.5); }, "D", "1.500000", true},
        {[&] { store.AddHex("H", 0xABC); }, "H", "0x00000ABC", true},
        {[&] { store.Add("S", std::string(" spaced ")); }, "S", " spaced ", true},
        {[&] { store.Add("C", "text"); }, "C", "text", true},
        {[&] { store.Add("I", "12"); }, "I", "12", false}, // same text
        {[&] { store.AddHex("H", 0xABC); }, "H", "0x00000ABC", false},
        {[&] { store.Add("E", ""); }, "E", "", false}, // absent counts as empty
        {[&] { store.Add("N", static_cast<const char*>(nullptr)); }, "N", "", false},
        {[&] { store.Add("E", "x"); }, "E", "x", true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.key);
        // The flag is cleared before each step, so it shows the effect of that step alone.
        store.dirty = false;
        s.add();
        EXPECT_STREQ(store[s.key], s.text);
        EXPECT_EQ(store.dirty, s.dirty);
    }
    EXPECT_EQ(store.GetHex("H"), 0xABCu);
    // The stored text is "0x00000ABC", which a decimal read leaves after the leading 0. Values set
    // with AddHex need GetHex.
    EXPECT_EQ(store.GetInt("H"), 0);
}

TEST(KeyValueStore, LookupsOfAbsentKeys)
{
    KeyValueStore store;
    EXPECT_EQ(store["none"], nullptr);
    EXPECT_EQ(store.GetString("none"), "");
    EXPECT_EQ(store.GetString("none", nullptr), "");
    EXPECT_EQ(store.GetString("none", "fallback"), "fallback");
    EXPECT_TRUE(store.entries.empty()); // these do not insert

    // The default is returned but not stored: the entry that appears has an empty value, and the
    // store stays clean.
    EXPECT_EQ(store.GetInt("MISSING", 5), 5);
    EXPECT_FALSE(store.dirty);
    ASSERT_NE(store["MISSING"], nullptr); // the numeric getters do insert, quietly
    EXPECT_STREQ(store["MISSING"], "");
}

// The entry inserted by GetInt does not make the store dirty, but it goes to disk with the next
// real change. Reading it back is harmless, since an empty value gives the default 7 just as an
// absent key does.
TEST(KeyValueStore, AbsentKeyReadByANumericGetterIsSavedEmpty)
{
    TempDir dir;
    const std::string path = dir.file("s");
    KeyValueStore store(path.c_str());
    EXPECT_EQ(store.GetInt("LATEST_DOWNLOAD", 7), 7);
    store.Add("LATEST_TRANSFER", "100.bird");
    store.Save();
    // The leading line end anchors the match at the start of a line. The two keys are neighbours
    // because entries are written in key order, between CREATED_TIME and UPDATED_TIME.
    EXPECT_NE(readFile(path).find("\nLATEST_DOWNLOAD=\nLATEST_TRANSFER=100.bird\n"),
              std::string::npos);
    KeyValueStore again(path.c_str());
    EXPECT_EQ(again.GetInt("LATEST_DOWNLOAD", 7), 7);
}

TEST(KeyValueStore, SaveWritesKeysInOrderAndStampsOnlyChanges)
{
    TempDir dir;
    const std::string path = dir.file("s");
    // The word "then" stands in for a time stamp, so any real stamp written later is sure to
    // differ from it.
    writeFile(path, "UPDATED_TIME=then\nb=2\n");
    KeyValueStore store(path.c_str());

    store.Add("b", 2); // same text: nothing changes
    store.Save();
    EXPECT_EQ(readFile(path), "UPDATED_TIME=then\nb=2\n");
    EXPECT_FALSE(store.dirty);

    store.Add("a", "1");
    store.Add("Z", "last of the capitals");
    store.Save();
    const std::string now = store.GetString("UPDATED_TIME");
    EXPECT_NE(now, "then");
    // Keys are sorted by character code, so capitals come before small letters: UPDATED_TIME, Z,
    // a, b. No CREATED_TIME is added to a file that already existed.
    EXPECT_EQ(readFile(path), "UPDATED_TIME=" + now + "\nZ=last of the capitals\na=1\nb=2\n");
    EXPECT_FALSE(store.dirty);
}

// Merging overwrites keys that both stores hold and keeps those found only in the target. Unlike
// the single-value setters, a merge marks the store dirty without comparing texts.
TEST(KeyValueStore, MergeAndClearMarkTheStoreChanged)
{
    KeyValueStore a, b;
    a.Add("k", "old");
    a.Add("only", "a");
    b.Add("k", "new");
    a.dirty = false;
    EXPECT_TRUE(a.Add(b));
    EXPECT_TRUE(a.dirty);
    EXPECT_STREQ(a["k"], "new");
    EXPECT_STREQ(a["only"], "a");

    KeyValueStore copy(a);
    EXPECT_EQ(copy.entries, a.entries);
    EXPECT_TRUE(copy.dirty);

    a.dirty = false;
    EXPECT_TRUE(a.Add(KeyValueStore())); // even when nothing is copied
    EXPECT_TRUE(a.dirty);
    a.dirty = false;
    EXPECT_TRUE(a.Clear());
    EXPECT_TRUE(a.entries.empty());
    EXPECT_TRUE(a.dirty);
}

// Restores the working directory when it goes out of scope.
struct CwdGuard {
    CwdGuard() { m_ok = getcwd(m_old, sizeof m_old) != nullptr; }
    // If getcwd failed, m_old holds no path, so nothing is restored. ADD_FAILURE is used because
    // the ASSERT macros cannot be used in a destructor.
    ~CwdGuard()
    {
        if (m_ok && chdir(m_old) != 0) ADD_FAILURE() << "cannot return to " << m_old;
    }
    char m_old[4096];
    bool m_ok;
};

TEST(KeyValueStore, SaveWithoutAnyPathWritesTheDefaultFileHere)
{
    TempDir dir;
    // Declared after dir, so it is destroyed first and the process has left the temporary
    // directory before dir goes away.
    CwdGuard cwd;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    LogCapture log(DEBUG_Attributes);
    KeyValueStore store;
    store.Add("k", "v");
    store.Save(nullptr);
    // The default name is kept as the store's path, and being relative it resolves against the
    // current directory.
    EXPECT_EQ(store.path, ".settings");
    EXPECT_EQ(log.text(),
              "Attibutes: no filename given for attributes, using default:[.settings]\n");
    EXPECT_NE(readFile(dir.file(".settings")).find("k=v\n"), std::string::npos);
}

TEST(KeyValueStore, SaveReplacesTheFileAsAWhole)
{
    TempDir dir;
    const std::string path = dir.file("s");
    writeFile(path, "a=1\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    // A second hard link keeps the original file reachable after the save. Had Save rewritten the
    // file in place, "old" would show the new bytes too.
    ASSERT_EQ(link(path.c_str(), dir.file("old").c_str()), 0);
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    KeyValueStore store(path.c_str());
    store.Add("a", "2");
    store.Save();

    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);        // a new file took the name
    EXPECT_EQ(after.st_mode & 07777, 0640u);       // with the old permissions
    EXPECT_EQ(readFile(dir.file("old")), "a=1\n"); // the old bytes were never rewritten
    EXPECT_NE(readFile(path).find("a=2\n"), std::string::npos);
    EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"old", "s"})); // no temporary left
}

TEST(KeyValueStore, AFailedSaveLeavesTheOldFileAndTheStoreChanged)
{
    TempDir dir;
    const std::string path = dir.file("s");
    writeFile(path, "a=1\n");
    KeyValueStore store(path.c_str());
    // The value is far larger than the 64 bytes allowed below, so the write must fail part way.
    store.Add("big", std::string(4096, 'x'));
    {
        LogCapture log(DEBUG_Attributes);
        // The inner scope lifts the limit and ends the capture before the checks that follow. The
        // 27 in the message is errno EFBIG.
        testsupport::FileSizeLimit full(64);
        store.Save();
        EXPECT_EQ(log.text(),
                  "Attibutes: Error - cannot write attributes file: '" + path + "' (27)\n");
    }
    EXPECT_EQ(readFile(path), "a=1\n");
    // The store stays dirty after a failure, so a later Save still has something to write.
    EXPECT_TRUE(store.dirty);
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"s"});

    const std::string nowhere = dir.file("missing/s");
    LogCapture log(DEBUG_Attributes);
    store.Save(nowhere.c_str());
    EXPECT_EQ(log.text(), "Attibutes: Error - cannot open attributes file for writting: '" +
                              nowhere + "' (2)\n");
    EXPECT_TRUE(store.dirty);
    // The new path is taken over even though the save to it failed, so a later Save without a path
    // would go there.
    EXPECT_EQ(store.path, nowhere);
}

// A settings file its owner made read-only is not replaced behind the owner's back.
TEST(KeyValueStore, SaveRefusesAReadOnlyFile)
{
    TempDir dir;
    // The directory is open to everyone, so the refusal can come only from the file's own mode. A
    // plain rename over the file would succeed here, as it needs write permission on the directory
    // alone.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir.file("s");
    writeFile(path, "a=1\n");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);

    // Root passes permission checks regardless of the mode bits, so the save has to run without
    // privileges to be refused.
    const int result = testsupport::runUnprivileged([&] {
        LogCapture log(DEBUG_Attributes);
        KeyValueStore store(path.c_str());
        store.Add("a", "2");
        store.Save();
        const bool logged =
            log.text() ==
            "Attibutes: Error - cannot open attributes file for writting: '" + path + "' (13)\n";
        // Both checks are folded into one number: 1 means a wrong log text, 2 a store that lost
        // its dirty flag, 3 both. The 13 in the expected text is errno EACCES.
        return (logged ? 0 : 1) | (store.dirty ? 0 : 2);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(readFile(path), "a=1\n");
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"s"});
}

} // namespace
