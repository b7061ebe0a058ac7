// Shared helpers for the tests: temporary directories, paths of the build.
#ifndef TESTS_SUPPORT_H
#define TESTS_SUPPORT_H

#include <string>

namespace testsupport {

// A fresh empty directory under the system's temporary folder, removed with its contents
// when the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string sourceDir();
std::string buildDir();

// Whole contents of a file ("" when it cannot be read) and writing one.
std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& bytes);

} // namespace testsupport

#endif
