// The lab's Python tools as tests and benchmarks run them: the interpreter, and the
// firmware-file maker (lab/make_bird.py).
#ifndef TESTS_SUPPORT_LABTOOLS_H
#define TESTS_SUPPORT_LABTOOLS_H

#include "Process.h"

#include <string>
#include <vector>

namespace testsupport {

// The command that starts Python 3: the system interpreter when there is one (quick to
// start), else python3 from PATH.
std::vector<std::string> python3();

// Runs the firmware-file maker with these arguments to its end (bounded).
RunResult runBirdMaker(const std::vector<std::string>& args);

} // namespace testsupport

#endif
