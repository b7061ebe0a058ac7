// Child processes for tests: start a program with captured output (pipes, or a
// pseudo-terminal for standard output), read its lines with a bound, wait with a bound and
// stop it by its process id.
#ifndef TESTS_PROCESS_H
#define TESTS_PROCESS_H

#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct ProcessOptions {
    std::map<std::string, std::string> env; // added to (or replacing in) the environment
    std::string stdinData;                  // written to standard input, which is then closed
    bool stdoutIsTerminal = false;          // standard output on a pseudo-terminal
    std::string cwd;                        // working directory; empty: unchanged
};

struct RunResult {
    int status = -1; // exit status; 128 + signal when killed; -1 on time-out
    std::string out; // standard output
    std::string err; // standard error
};

class Process {
public:
    // Starts argv[0] (a path) with the rest as arguments. Null when it cannot be started.
    static std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                          const ProcessOptions& options = {});
    ~Process(); // stops the child if still running

    pid_t pid() const { return m_pid; }

    // Next line of standard output (without its line end), waiting at most timeoutMs.
    bool readLine(std::string& line, int timeoutMs);
    // Reads standard output until a line containing `text` arrives; that line goes to `line`.
    bool waitForLine(const std::string& text, std::string& line, int timeoutMs);

    // Waits for the exit at most timeoutMs, collecting all output. Returns the status, or -1
    // on time-out (the child keeps running).
    int wait(int timeoutMs);
    // SIGTERM, then SIGKILL after a grace period; always reaps the child.
    void stop();

    // Everything read so far (after wait(), everything the child wrote).
    const std::string& out() const { return m_out; }
    const std::string& err() const { return m_err; }

private:
    Process() = default;
    bool pump(int timeoutMs); // reads what is available; false when nothing came in time
    bool reap(bool block);

    pid_t m_pid = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    bool m_exited = false;
    int m_status = -1;
    std::string m_out, m_err;
    size_t m_lineStart = 0; // first unread character of m_out for readLine
};

// Runs a program to its end (bounded by timeoutMs; killed after it).
RunResult run(const std::vector<std::string>& argv, int timeoutMs,
              const ProcessOptions& options = {});

} // namespace testsupport

#endif
