// Why a folder cannot be made or used, in words a person can act on.
#ifndef UPDATER_DIRECTORY_PROBLEM_H
#define UPDATER_DIRECTORY_PROBLEM_H

#include <string>

// One line naming the path that is in the way and why: a file where a folder must be, no
// permission to create or enter a folder, or the system's reason for the folder itself.
// Empty when path is a folder that can be written.
std::string DescribeDirectoryProblem(const std::string& path);

#endif
