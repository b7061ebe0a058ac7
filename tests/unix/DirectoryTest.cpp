/*
 * Checks path building, directory creation, listing and deletion, and the lookup of the home and
 * executable paths. Path building works on plain buffers, while creation, listing and deletion act
 * on real directories under a TempDir and are read back through the exists calls or the list
 * callback. The tests make their own directories and need no order among themselves. One test
 * changes the working directory of the whole process and changes it back before its absolute-path
 * checks.
 */
#include "aDirectory.h"
#include "path.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::TempDir;

namespace {

TEST(Directory, BuildPathJoinsWithOneSeparator)
{
    struct Case {
        const char* a;
        const char* b;
    } cases[] = {{"a/", "b"}, {"a", "/b"}, {"a", "b"}};
    for (const Case& c : cases) {
        char buf[64];
        // The part list ends at a null pointer, so a call must pass one last.
        EXPECT_EQ(aDirectory_BuildPath(buf, sizeof buf, c.a, c.b, (const char*)nullptr), aErrNone);
        EXPECT_STREQ(buf, "a/b") << c.a << " + " << c.b;
    }
}

TEST(Directory, BuildPathLimitsPartsAndRoom)
{
    char buf[64];
    const char* p = "p";
    // Ten parts, "r" and nine times "p", are still accepted; the next call passes eleven and is
    // refused.
    EXPECT_EQ(
        aDirectory_BuildPath(buf, sizeof buf, "r", p, p, p, p, p, p, p, p, p, (const char*)nullptr),
        aErrNone);
    EXPECT_STREQ(buf, "r/p/p/p/p/p/p/p/p/p");
    EXPECT_EQ(aDirectory_BuildPath(buf, sizeof buf, "r", p, p, p, p, p, p, p, p, p, p,
                                   (const char*)nullptr),
              aErrParam);
    // "abcd" and its NUL would fill the 5 bytes exactly, yet this counts as an overrun.
    EXPECT_EQ(aDirectory_BuildPath(buf, 5, "abcd", (const char*)nullptr), aErrOverrun);
    // "ab/" takes 3 of the 6 bytes, and "cdef" with its NUL would need 5 more.
    EXPECT_EQ(aDirectory_BuildPath(buf, 6, "ab", "cdef", (const char*)nullptr), aErrOverrun);
    EXPECT_STREQ(buf, "ab/"); // keeps what was built so far
    // The output buffer may not also be a part, since building would overwrite its own input.
    EXPECT_EQ(aDirectory_BuildPath(buf, sizeof buf, buf, (const char*)nullptr), aErrParam);
    EXPECT_EQ(aDirectory_BuildPath(nullptr, 8, "a", (const char*)nullptr), aErrParam);
    EXPECT_EQ(aDirectory_JoinPath(buf, sizeof buf, "x", "y"), aErrNone);
    EXPECT_STREQ(buf, "x/y");
}

TEST(Directory, AppBuildPathNeverMergesSeparators)
{
    // Unlike aDirectory_BuildPath, which turns "a/" and "b" into "a/b", this helper puts its
    // separator in regardless.
    EXPECT_EQ(BuildPath("a/", "b"), "a//b");
    EXPECT_EQ(BuildPath("home", ".veltrane", "updater"), "home/.veltrane/updater");
    EXPECT_EQ(BuildPath("only"), "only");
}

TEST(Directory, EnsureCreatesMissingAncestors)
{
    TempDir dir;
    char cwd[4096];
    ASSERT_EQ(aDirectory_CWD(cwd, sizeof cwd), aErrNone);
    // The relative path below must land in the temporary directory. The checks up to the change
    // back are EXPECTs, which do not leave the test, so a failing one still lets the working
    // directory be restored.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(aDirectory_Ensure("x/y/z", 0755), aErrNone);
    EXPECT_TRUE(aDirectory_Exists("x"));
    EXPECT_TRUE(aDirectory_Exists("x/y/z"));
    // A directory that already exists counts as success.
    EXPECT_EQ(aDirectory_Ensure("x/y/z", 0755), aErrNone);
    ASSERT_EQ(chdir(cwd), 0);

    // Doubled and trailing slashes must not produce extra or empty components.
    const std::string abs = dir.path() + "/a//b/c/";
    EXPECT_EQ(aDirectory_Ensure(abs.c_str(), 0755), aErrNone);
    EXPECT_TRUE(aDirectory_Exists((dir.path() + "/a/b/c").c_str()));
}

TEST(Directory, EnsureReportsPermissionWhenBlockedByAFile)
{
    TempDir dir;
    testsupport::writeFile(dir.file("file"), "x");
    EXPECT_EQ(aDirectory_Ensure(dir.file("file/sub").c_str(), 0755), aErrPermission);
}

TEST(Directory, ListVisitsEveryEntryAndStopsWhenAsked)
{
    TempDir dir;
    testsupport::writeFile(dir.file("one"), "12345");
    mkdir(dir.file("sub").c_str(), 0755);
    std::set<std::string> seen;
    auto collect = [](const aDirectoryListData* d, void* ref) {
        std::string p = d->path;
        std::string name = p.substr(p.find_last_of('/') + 1);
        // Encodes kind and size in one string: a directory gets a trailing slash, a file its size,
        // so "one" with 5 bytes becomes "one:5".
        static_cast<std::set<std::string>*>(ref)->insert(
            name + (d->isDirectory ? "/" : ":" + std::to_string(d->size)));
        return true;
    };
    EXPECT_EQ(aDirectory_List(dir.path().c_str(), collect, &seen), aErrNone);
    EXPECT_EQ(seen, (std::set<std::string>{"./", "../", "one:5", "sub/"}));

    int calls = 0;
    auto stopAtFirst = [](const aDirectoryListData*, void* ref) {
        ++*static_cast<int*>(ref);
        return false;
    };
    // Stopping from the callback is not an error; the list call still returns aErrNone.
    EXPECT_EQ(aDirectory_List(dir.path().c_str(), stopAtFirst, &calls), aErrNone);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(aDirectory_List(dir.file("none").c_str(), stopAtFirst, &calls), aErrNotFound);
}

TEST(Directory, DeleteTreeRemovesEverythingButNotThroughLinks)
{
    TempDir dir;
    TempDir outside;
    testsupport::writeFile(outside.file("keep"), "k");
    const std::string root = dir.file("tree");
    ASSERT_EQ(aDirectory_Ensure((root + "/a/b").c_str(), 0755), aErrNone);
    testsupport::writeFile(root + "/a/b/f", "1");
    testsupport::writeFile(root + "/g", "2");
    // The link sits inside the tree but leads to a directory outside it, so following it would
    // delete "keep".
    ASSERT_EQ(symlink(outside.path().c_str(), (root + "/link").c_str()), 0);
    EXPECT_EQ(aDirectory_Delete(root.c_str()), aErrUnknown); // not empty
    EXPECT_EQ(aDirectory_DeleteTree(root.c_str()), aErrNone);
    EXPECT_FALSE(aDirectory_Exists(root.c_str()));
    EXPECT_TRUE(aFile_Exists(outside.file("keep").c_str()));
    EXPECT_EQ(aDirectory_DeleteTree(root.c_str()), aErrNotFound);
}

TEST(Directory, HomeAndExecutablePaths)
{
    char buf[4096];
    EXPECT_EQ(aDirectory_GetHomeDirectory(buf, sizeof buf), aErrNone);
    EXPECT_NE(buf[0], '\0');
    EXPECT_EQ(aDirectory_ExecutableFilePath(buf, sizeof buf), aErrNone);
    EXPECT_NE(std::string(buf).find("test_unix"), std::string::npos);
}

} // namespace
