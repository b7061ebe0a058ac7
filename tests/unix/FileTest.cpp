/*
 * Checks the file calls through real files in a TempDir: open modes, reads and writes, seeking,
 * line reading, deletion and the refusal of bad handles. A handle comes from aFile_Open, which
 * gives null on failure, and ends with aFile_Close, which also clears the caller's variable.
 * Content is prepared or verified with the testsupport helpers where a test should not depend on
 * the calls it checks. Counts and lengths come back through out parameters, and several of these
 * start at 99 so that a call that leaves them alone shows up.
 */
#include "aFile.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>

using testsupport::TempDir;

namespace {

TEST(File, WriteThenReadBackAndEndOfFile)
{
    TempDir dir;
    const std::string path = dir.file("data.bin");
    aFileHandle f = aFile_Open(path.c_str(), kFileWrite);
    ASSERT_NE(f, nullptr);
    size_t count = 99;
    EXPECT_EQ(aFile_Write(f, reinterpret_cast<const uint8_t*>("hello"), 5, &count), aErrNone);
    EXPECT_EQ(count, 5u);
    uint8_t buf[16];
    // The mode given at open is enforced per call: a write handle refuses reads, and the read
    // handle below refuses writes.
    EXPECT_EQ(aFile_Read(f, buf, 1, &count), aErrMode);
    EXPECT_EQ(aFile_Close(&f), aErrNone);
    EXPECT_EQ(f, nullptr);

    f = aFile_Open(path.c_str(), kFileRead);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(aFile_Write(f, buf, 1, &count), aErrMode);
    // Asking for 16 bytes when 5 remain is a success with a short count; end of file is reported
    // by the next read, which finds nothing.
    EXPECT_EQ(aFile_Read(f, buf, sizeof buf, &count), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), count), "hello");
    EXPECT_EQ(aFile_Read(f, buf, sizeof buf, &count), aErrEOF);
    EXPECT_EQ(count, 0u);
    // A read of zero bytes succeeds even at the end of the file, so it cannot be used to test for
    // the end.
    EXPECT_EQ(aFile_Read(f, buf, 0, &count), aErrNone);
    aFile_Close(&f);
}

TEST(File, OpenRefusesBadArguments)
{
    TempDir dir;
    EXPECT_EQ(aFile_Open(nullptr, kFileRead), nullptr);
    EXPECT_EQ(aFile_Open("", kFileRead), nullptr);
    EXPECT_EQ(aFile_Open(dir.file("x").c_str(), kFileInvalidMode), nullptr);
    EXPECT_EQ(aFile_Open(dir.file("missing").c_str(), kFileRead), nullptr);
    // One character more than 4096; open can only answer null, while delete names the reason.
    const std::string longPath(4097, 'a');
    EXPECT_EQ(aFile_Open(longPath.c_str(), kFileWrite), nullptr);
    EXPECT_FALSE(aFile_Exists(longPath.c_str()));
    EXPECT_EQ(aFile_Delete(longPath.c_str()), aErrFileNameLength);
}

TEST(File, AppendStartsAtTheEndAndCanRead)
{
    TempDir dir;
    const std::string path = dir.file("log.txt");
    testsupport::writeFile(path, "abc");
    aFileHandle f = aFile_Open(path.c_str(), kFileAppend);
    ASSERT_NE(f, nullptr);
    size_t pos = 0;
    // The position is 3 before anything is written, so it counts the existing content and not just
    // this handle's output.
    EXPECT_EQ(aFile_GetPosition(f, &pos), aErrNone);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(aFile_Printf(f, "%d", 42), aErrNone);
    EXPECT_EQ(aFile_SetUnbuffered(f), aErrNone);
    aFile_Close(&f);
    EXPECT_EQ(testsupport::readFile(path), "abc42");
}

TEST(File, SeekStaysWithinTheFile)
{
    TempDir dir;
    const std::string path = dir.file("ten");
    testsupport::writeFile(path, "0123456789");
    aFileHandle f = aFile_Open(path.c_str(), kFileRead);
    ASSERT_NE(f, nullptr);
    size_t size = 0, pos = 0;
    EXPECT_EQ(aFile_GetSize(f, &size), aErrNone);
    EXPECT_EQ(size, 10u);
    // From the start to 4, then 2 further, gives position 6.
    EXPECT_EQ(aFile_Seek(f, 4, kSeekStart), aErrNone);
    EXPECT_EQ(aFile_Seek(f, 2, kSeekCurrent), aErrNone);
    EXPECT_EQ(aFile_GetPosition(f, &pos), aErrNone);
    EXPECT_EQ(pos, 6u);
    EXPECT_EQ(aFile_Seek(f, 0, kSeekEnd), aErrNone);
    // The end itself, 10, is a valid position, as the seek before shows; 11 is the first one
    // refused.
    EXPECT_EQ(aFile_Seek(f, 11, kSeekStart), aErrRange);
    EXPECT_EQ(aFile_Seek(f, -1, kSeekStart), aErrRange);
    EXPECT_EQ(aFile_GetPosition(f, &pos), aErrNone);
    EXPECT_EQ(pos, 10u); // unchanged by the refused seeks
    EXPECT_EQ(aFile_GetSize(f, nullptr), aErrParam);
    aFile_Close(&f);
}

TEST(File, ReadLineReportsOverrunOnlyWhenTheLineDoesNotFit)
{
    TempDir dir;
    const std::string path = dir.file("lines");
    testsupport::writeFile(path, "abcd\nabcdefgh\n");
    aFileHandle f = aFile_Open(path.c_str(), kFileRead);
    ASSERT_NE(f, nullptr);
    // Six bytes hold five characters and the NUL, so "abcd" with its newline fits exactly.
    char buf[6];
    size_t len = 99;
    EXPECT_EQ(aFile_ReadLine(f, buf, sizeof buf, &len), aErrNone); // 4 chars + newline fit
    EXPECT_STREQ(buf, "abcd\n");
    // The second line has nine characters with its newline. The first five are returned with
    // aErrOverrun, and the rest stays in the file for the next call, which gives "fgh" and the
    // newline.
    EXPECT_EQ(aFile_ReadLine(f, buf, sizeof buf, &len), aErrOverrun);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(aFile_ReadLine(f, buf, sizeof buf, &len), aErrNone);
    EXPECT_STREQ(buf, "fgh\n");
    // At the end the buffer is emptied too, so text from the previous line cannot be taken for a
    // new one.
    EXPECT_EQ(aFile_ReadLine(f, buf, sizeof buf, &len), aErrEOF);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(buf, "");
    aFile_Close(&f);
}

TEST(File, BadHandlesAreRefusedAndCloseAlwaysNulls)
{
    aFileHandle none = nullptr;
    uint8_t b = 0;
    EXPECT_EQ(aFile_Read(none, &b, 1, nullptr), aErrParam);
    EXPECT_EQ(aFile_Write(none, &b, 1, nullptr), aErrParam);
    EXPECT_EQ(aFile_Close(&none), aErrParam);
    EXPECT_EQ(aFile_Close(nullptr), aErrParam);
    // A record that is not an open handle (wrong check word) is never touched.
    struct Fake {
        void* stream;
        uint32_t mode;
        uint32_t check;
    } fake = {nullptr, 0, 0x1234};
    aFileHandle bogus = reinterpret_cast<aFileHandle>(&fake);
    // The close fails, yet the variable is cleared, so callers must not expect to try again with
    // it.
    EXPECT_EQ(aFile_Close(&bogus), aErrParam);
    EXPECT_EQ(bogus, nullptr);
}

TEST(File, DeleteMapsSystemErrors)
{
    TempDir dir;
    const std::string path = dir.file("gone");
    EXPECT_EQ(aFile_Delete(nullptr), aErrParam);
    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNotFound);
    testsupport::writeFile(path, "x");
    EXPECT_TRUE(aFile_Exists(path.c_str()));
    // A directory is not a file here, although the path exists.
    EXPECT_FALSE(aFile_Exists(dir.path().c_str()));
    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNone);
    EXPECT_FALSE(aFile_Exists(path.c_str()));
}

} // namespace
