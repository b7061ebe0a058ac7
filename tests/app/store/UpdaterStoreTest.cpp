// The local store: device directories, their settings and stored BIRD files.
#include "UpdaterStore.h"

#include "BirdFixtures.h"
#include "FileChecks.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testsupport::isDirectory;
using testsupport::listNames;
using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Runs f and returns the message of the std::runtime_error it throws. If nothing is thrown the
// fixed text comes back and the comparison fails with a readable difference. Exceptions of other
// types are not caught here and pass on to the test framework.
std::string thrownText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// None of the three levels a, b and updater exists, so the constructor has to make the parents as
// well. Opening the same root again is not an error and differs only in the message logged.
TEST(UpdaterStore, OpeningCreatesTheRootAndItsParents)
{
    TempDir dir;
    const std::string root = dir.file("a/b/updater");
    LogCapture log(DEBUG_Updater);
    UpdaterStore store(root);
    EXPECT_TRUE(isDirectory(root));
    EXPECT_STREQ(store.BasePath(), root.c_str());
    EXPECT_EQ(log.text(), "UpdaterStore: Created directory [" + root + "].\n");

    LogCapture again(DEBUG_Updater);
    UpdaterStore reopened(root);
    EXPECT_EQ(again.text(), "UpdaterStore: [" + root + "] already exists.\n");
}

TEST(UpdaterStore, RootsThatCannotBeUsedThrow)
{
    TempDir dir;
    writeFile(dir.file("plain"), "x");
    EXPECT_EQ(thrownText([&] { UpdaterStore s(dir.file("plain")); }),
              "UpdaterStore: " + dir.file("plain") + " exists and is a file");
    // Here the parent is a plain file, so the directory cannot be made below it. This is reported
    // as a failed creation, not as a name already taken.
    EXPECT_EQ(thrownText([&] { UpdaterStore s(dir.file("plain/below")); }),
              "UpdaterStore: Could not create directory " + dir.file("plain/below") + " error 12");

    UpdaterStore store(dir.path());
    // The serial number becomes a directory name of eight capital hex digits, so 0xBEEF collides
    // with this file.
    writeFile(dir.file("0000BEEF"), "x");
    EXPECT_EQ(thrownText([&] { store.AddDevice(0xBEEF); }),
              "UpdaterStore: " + dir.file("0000BEEF") + " exists and is a file");
}

TEST(UpdaterStore, AddDeviceMakesTheDirectoryAndItsSettingsOnce)
{
    TempDir dir;
    UpdaterStore store(dir.path());
    // AddDevice also creates the settings file and returns an item with those settings loaded, so
    // no Save is needed before the file is read below.
    UpdaterStoreItem item = store.AddDevice(0x1A2B);
    const std::string device = dir.file("00001A2B");
    EXPECT_TRUE(isDirectory(device));
    EXPECT_EQ(item.basePath, dir.path());
    EXPECT_EQ(item.name, "00001A2B");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(item.IsValid());

    const std::string settings = readFile(device + "/.settings");
    const std::string created = item.settings.GetString("CREATED_TIME");
    EXPECT_EQ(settings, "CREATED_TIME=" + created + "\nUPDATED_TIME=" + created + "\n");

    LogCapture log(DEBUG_Updater);
    // This overload takes the directory name itself. Since it equals the name made from 0x1A2B,
    // the existing directory is opened and its settings file stays byte for byte the same.
    UpdaterStoreItem second = store.AddDevice("00001A2B");
    EXPECT_EQ(log.text(), "UpdaterStore: [" + device + "] already exists.\n");
    EXPECT_EQ(readFile(device + "/.settings"), settings);
    EXPECT_EQ(second.settings.GetString("CREATED_TIME"), created);
}

TEST(UpdaterStore, FindDeviceMatchesTheEntrysOwnName)
{
    TempDir dir;
    // The root's own path holds the sought name; another device directory must not match.
    const std::string root = dir.file("0000ABCD-store");
    UpdaterStore store(root);
    // The store must hold at least one entry for the trap to work: its full path contains
    // "0000ABCD" through the root, so a search over whole paths would wrongly match it.
    store.AddDevice(0x00000001);

    // The sentinel values show that a failed search leaves the caller's item as it was.
    UpdaterStoreItem untouched("", "sentinel", STORE_ITEM_NONE);
    EXPECT_FALSE(store.FindDevice(0xABCD, &untouched));
    EXPECT_EQ(untouched.name, "sentinel");
    EXPECT_EQ(untouched.kind, STORE_ITEM_NONE);
    // Nor does a name that is only part of an entry's name.
    EXPECT_FALSE(store.FindDevice("0000000", nullptr));

    store.AddDevice(0xABCD).settings.Add("LATEST_DOWNLOAD", "1.bird"); // in memory only
    UpdaterStoreItem found;
    LogCapture log(DEBUG_Updater);
    ASSERT_TRUE(store.FindDevice(0xABCD, &found));
    EXPECT_EQ(found.basePath, root);
    EXPECT_EQ(found.name, "0000ABCD");
    EXPECT_EQ(found.kind, STORE_ITEM_DIRECTORY);
    // The found item arrives with its settings read from disk, so CREATED_TIME is present.
    EXPECT_FALSE(found.settings.GetString("CREATED_TIME").empty());
    EXPECT_NE(log.text().find("_find_item([" + root + "/0000ABCD], 1, "), std::string::npos);
    EXPECT_NE(log.text().find("searching for 0000ABCD\n"), std::string::npos);
    EXPECT_NE(log.text().find("UpdaterStore: FindDevice Found 0000ABCD.\n"), std::string::npos);
    EXPECT_TRUE(store.FindDevice(0xABCD));

    LogCapture missing(DEBUG_Updater);
    EXPECT_FALSE(store.FindDevice(0x77));
    EXPECT_NE(missing.text().find("UpdaterStore: FindDevice Not Found 00000077.\n"),
              std::string::npos);
}

TEST(UpdaterStore, FindLocalBuildsListsVisibleEntriesOfTheDevice)
{
    TempDir dir;
    UpdaterStore store(dir.path());
    std::vector<UpdaterStoreItem> items;
    // A device without a directory is not a failure: the result is true and the list stays empty.
    // Callers have to look at the list to learn whether there are builds.
    EXPECT_TRUE(store.FindLocalBuilds(0x42, items)); // no directory: nothing added
    EXPECT_TRUE(items.empty());

    UpdaterStoreItem device = store.AddDevice(0x42);
    writeFile(dir.file("00000042/100.bird"), "a");
    writeFile(dir.file("00000042/101.bird"), "b");
    writeFile(dir.file("00000042/.hidden"), "c");
    // A placeholder at index 0 shows that results are appended, which is why the loop below starts
    // at 1. The expected size of 3 is this item plus the two .bird files; names starting with a
    // dot are left out.
    items.push_back(UpdaterStoreItem()); // earlier contents stay
    EXPECT_TRUE(store.FindLocalBuilds(0x42, items));
    ASSERT_EQ(items.size(), 3u);
    std::vector<std::string> names;
    for (size_t i = 1; i < items.size(); ++i) {
        // For a file entry the base path is the device's directory, not the root of the store.
        EXPECT_EQ(items[i].basePath, dir.file("00000042"));
        EXPECT_EQ(items[i].kind, STORE_ITEM_FILE);
        names.push_back(items[i].name);
    }
    // The order in which a directory lists its entries is not fixed, so the names are sorted
    // before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"100.bird", "101.bird"}));
    // The settings of a file entry cannot be created; nothing is left behind.
    EXPECT_EQ(listNames(dir.file("00000042")),
              (std::vector<std::string>{".hidden", ".settings", "100.bird", "101.bird"}));
}

// A history line is a time stamp followed by tab-separated fields. Tabs and line ends inside a
// field must therefore be replaced, or one entry would read back as extra fields or lines.
TEST(UpdaterStore, HistoryLinesAreAppendedWholeWithTheirFieldsKeptApart)
{
    TempDir dir;
    UpdaterStore store(dir.path());
    UpdaterStoreItem device = store.AddDevice(0x42);
    EXPECT_TRUE(device.ReadHistory().empty());
    // A line an older run left without its line end is kept and ended.
    writeFile(dir.file("00000042/.history"), "old line");
    HistoryEntry entry;
    entry.command = "update";
    entry.from = "12400";
    entry.to = "11000.bird";
    entry.code = aErrVersion;
    entry.seconds = 1.5;
    // The tab and the line end both come back as single spaces, so the note stays one field on one
    // line.
    entry.note = "tab\there\nand line";
    EXPECT_EQ(device.AppendHistory(entry), aErrNone);
    // The entry is reset so that the second line shows the defaults: empty from and to are written
    // as "-", the seconds as 0.000, and the empty note leaves a trailing tab.
    entry = HistoryEntry();
    entry.command = "download";
    EXPECT_EQ(device.AppendHistory(entry), aErrNone);

    const std::vector<std::string> lines = device.ReadHistory();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "old line");
    // Only the length of this sample is used, 19 characters, to skip the stamp, whose value
    // depends on when the test runs.
    const size_t stamp = std::string("2027-01-03 02:50:00").size();
    // This must hold before the substr call, which throws if its start lies beyond the end of the
    // string.
    ASSERT_GT(lines[1].size(), stamp);
    EXPECT_EQ(lines[1].substr(stamp),
              "\tupdate\t12400\t11000.bird\t20 aErrVersion\t1.500\ttab here and line");
    EXPECT_EQ(lines[2].substr(stamp), "\tdownload\t-\t-\t0 aErrNone\t0.000\t");
    EXPECT_EQ(listNames(dir.file("00000042")), (std::vector<std::string>{".history", ".settings"}))
        << "no temporary file is left";
    // An item that names no directory has nowhere to keep a history and reports that as not found.
    EXPECT_EQ(UpdaterStoreItem().AppendHistory(entry), aErrNotFound);
}

TEST(UpdaterStore, ListDevicesNamesDeviceDirectoriesInOrderAndAReaderMakesNothing)
{
    TempDir dir;
    const std::string root = dir.file("updater");
    // With false as second argument the store does not create its root. Listing and searching then
    // treat the missing directory as empty instead of throwing.
    UpdaterStore reader(root, false);
    EXPECT_FALSE(isDirectory(root));
    EXPECT_TRUE(reader.ListDevices().empty());
    EXPECT_FALSE(reader.FindDevice(0x42));

    UpdaterStore store(root);
    // The larger serial is added first, so the ascending result cannot simply be the order of
    // creation.
    store.AddDevice(0xBCDBFBEE);
    store.AddDevice(0x42);
    store.AddDevice("notes");   // not a serial number
    // All seven characters are valid hex digits, so the name is rejected for its length alone.
    store.AddDevice("1234567"); // seven digits
    // The name has the right form for a device, so this entry is left out because it is not a
    // directory.
    writeFile(root + "/0000ABCD", "a file, not a device");
    EXPECT_EQ(store.ListDevices(), (std::vector<uint32_t>{0x42, 0xBCDBFBEE}));
}

TEST(UpdaterStore, DefaultItemNamesNothing)
{
    UpdaterStoreItem item;
    EXPECT_FALSE(item.IsValid());
    EXPECT_EQ(item.kind, STORE_ITEM_NONE);
    EXPECT_TRUE(item.settings.path.empty());
    // A name alone does not make an item valid when it has no base path and its kind is
    // STORE_ITEM_NONE.
    EXPECT_FALSE(UpdaterStoreItem("", "x", STORE_ITEM_NONE).IsValid());
}

TEST(UpdaterStore, WriteFileReplacesTheStoredFile)
{
    TempDir dir;
    UpdaterStore store(dir.path());
    UpdaterStoreItem device = store.AddDevice(0x42);
    const std::string bytes = "first version";
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());

    // Null data with a length of 4 is refused before a file is made, as the listing on the next
    // line confirms.
    EXPECT_EQ(device.WriteFile("7.bird", nullptr, 4), aErrNotFound);
    EXPECT_EQ(listNames(dir.file("00000042")), std::vector<std::string>{".settings"});

    EXPECT_EQ(device.WriteFile("7.bird", data, bytes.size()), aErrNone);
    EXPECT_EQ(readFile(dir.file("00000042/7.bird")), bytes);
    // The second write is shorter than the first. The file must hold just "first", with no tail of
    // the earlier bytes left behind.
    EXPECT_EQ(device.WriteFile("7.bird", data, 5), aErrNone);
    EXPECT_EQ(readFile(dir.file("00000042/7.bird")), "first");

    // The item is built by hand, so no directory stands behind it. WriteFile does not create one
    // and reports not found.
    UpdaterStoreItem gone(dir.path(), "nodir", STORE_ITEM_DIRECTORY);
    EXPECT_EQ(gone.WriteFile("7.bird", data, 5), aErrNotFound);

    // A stored file its owner made read-only cannot be opened for writing, so it stays.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    // Both directories are opened to everyone, so the refusal below is due to the file's mode 0444
    // and not to the folders. The write runs unprivileged because root would pass that check.
    ASSERT_EQ(chmod(dir.file("00000042").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.file("00000042/7.bird").c_str(), 0444), 0);
    EXPECT_EQ(testsupport::runUnprivileged(
                  [&] { return static_cast<int>(device.WriteFile("7.bird", data, 3)); }),
              aErrNotFound);
    EXPECT_EQ(readFile(dir.file("00000042/7.bird")), "first");
    EXPECT_EQ(listNames(dir.file("00000042")), (std::vector<std::string>{".settings", "7.bird"}));
}

TEST(UpdaterStore, WriteFileOnAFullDiskKeepsTheOldFile)
{
    TempDir dir;
    UpdaterStore store(dir.path());
    UpdaterStoreItem device = store.AddDevice(0x42);
    const std::string old = "old build";
    device.WriteFile("7.bird", reinterpret_cast<const uint8_t*>(old.data()), old.size());

    const std::string big(100000, 'n');
    // Declared outside the block so that the result outlives the limit, which must be lifted
    // before the checks run.
    aErr e = aErrNone;
    {
        testsupport::FileSizeLimit full(1000);
        // 100000 bytes against a limit of 1000: the file can be opened but not written in full.
        // That gives aErrIO, whereas a target that cannot be opened gives aErrNotFound.
        e = device.WriteFile("7.bird", reinterpret_cast<const uint8_t*>(big.data()), big.size());
    }

    EXPECT_EQ(e, aErrIO);
    EXPECT_EQ(readFile(dir.file("00000042/7.bird")), old);
    EXPECT_EQ(listNames(dir.file("00000042")), (std::vector<std::string>{".settings", "7.bird"}));
}

// Reading has two stages with different messages. A wrong signature or a missing file fails the
// header check and gives "Invalid bird" with the path, while a file that passes it but is cut
// short fails in the load.
TEST(UpdaterStore, ReadBirdFileChecksTheHeaderThenLoads)
{
    TempDir dir;
    UpdaterStore store(dir.path());
    UpdaterStoreItem device = store.AddDevice(0x42);
    const std::string folder = dir.file("00000042");
    ASSERT_TRUE(testsupport::makeBird(
        {"-o", folder + "/12345.bird", "--info", "build=12345,version=2.0.1,serial=42,model=KX"}));
    ASSERT_TRUE(testsupport::makeBird(
        {"-o", folder + "/bad.bird", "--signature", "BIRD", "--info", "build=1"}));
    ASSERT_TRUE(testsupport::makeBird(
        {"-o", folder + "/short.bird", "--truncate-file", "9", "--info", "build=1"}));

    BirdFile bird = device.ReadBirdFile("12345.bird");
    EXPECT_EQ(bird.GetBuild(), 12345u);
    EXPECT_EQ(bird.GetVersion(), "2.0.1");
    EXPECT_EQ(bird.path, folder + "/12345.bird");

    LogCapture log(DEBUG_BirdFile);
    EXPECT_EQ(thrownText([&] { device.ReadBirdFile("bad.bird"); }),
              "Invalid bird " + folder + "/bad.bird");
    // Checked before short.bird is read, because that call gets as far as the loader and may log
    // there.
    EXPECT_EQ(log.text(), ""); // refused before loading
    EXPECT_EQ(thrownText([&] { device.ReadBirdFile("short.bird"); }), "Failed to load bird data");
    EXPECT_EQ(thrownText([&] { device.ReadBirdFile("none.bird"); }),
              "Invalid bird " + folder + "/none.bird");
}

// A module folder that is a symbolic link is neither read nor written through; inside a
// folder, a stored file that is a link or a FIFO is refused with the path and the reason
// instead of being followed or blocking.
TEST(UpdaterStore, LinksAndFifosAreRefusedWithThePathAndTheReason)
{
    TempDir dir, elsewhere;
    UpdaterStore store(dir.path());
    const std::string linked = dir.file("0000BEEF");
    ASSERT_EQ(symlink(elsewhere.path().c_str(), linked.c_str()), 0);
    // The expected reason is built once, as DeviceProblem and the settings of a found item must
    // give the same text. AddDevice words its exception slightly differently.
    const std::string why = "Module folder " + linked + " is a symbolic link";

    EXPECT_EQ(thrownText([&] { store.AddDevice(0xBEEF); }),
              "UpdaterStore: module folder " + linked + " is a symbolic link");
    EXPECT_EQ(store.DeviceProblem(0xBEEF), why);
    UpdaterStoreItem found;
    // The linked folder is still found, so a true result does not mean it can be used. The reason
    // is in settings.problem.
    ASSERT_TRUE(store.FindDevice(0xBEEF, &found));
    EXPECT_EQ(found.settings.problem, why);
    const uint8_t byte = 1;
    EXPECT_EQ(found.WriteFile("1.bird", &byte, 1), aErrNotFound);
    found.settings.Add("LATEST_DOWNLOAD", "1.bird");
    // The added key makes the settings dirty, yet the recorded problem keeps Save from writing.
    // The listing of the link's target below would show a settings file otherwise.
    found.settings.Save();
    EXPECT_EQ(found.AppendHistory(HistoryEntry()), aErrNotFound);
    std::vector<UpdaterStoreItem> builds;
    store.FindLocalBuilds(0xBEEF, builds);
    EXPECT_TRUE(builds.empty());
    EXPECT_TRUE(listNames(elsewhere.path()).empty()) << "nothing made through the link";

    UpdaterStoreItem device = store.AddDevice(0x42);
    const std::string folder = dir.file("00000042");
    // The target is a well-formed bird file, so the refusal below can only be due to the link.
    ASSERT_TRUE(testsupport::makeBird({"-o", elsewhere.file("real.bird"), "--info", "build=7"}));
    ASSERT_EQ(symlink(elsewhere.file("real.bird").c_str(), (folder + "/7.bird").c_str()), 0);
    // Opening a FIFO for reading normally waits for a writer. There is none here, so without a
    // check of the file type the read would hang the test.
    ASSERT_EQ(mkfifo((folder + "/8.bird").c_str(), 0600), 0);
    EXPECT_EQ(thrownText([&] { device.ReadBirdFile("7.bird"); }),
              "Invalid bird " + folder + "/7.bird: is a symbolic link");
    EXPECT_EQ(thrownText([&] { device.ReadBirdFile("8.bird"); }),
              "Invalid bird " + folder + "/8.bird: is not a regular file");
    // Had the write gone through the link, it would have changed real.bird outside the store.
    EXPECT_EQ(device.WriteFile("7.bird", &byte, 1), aErrNotFound);
    EXPECT_EQ(device.FileProblem("7.bird"), folder + "/7.bird is a symbolic link");
    EXPECT_EQ(device.FileProblem("8.bird"), folder + "/8.bird is not a regular file");
    EXPECT_EQ(listNames(elsewhere.path()), std::vector<std::string>{"real.bird"});
}

} // namespace
