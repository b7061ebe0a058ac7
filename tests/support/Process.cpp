/*
 * Runs children and gathers their output in memory. start() forks and keeps the parent's ends of
 * the pipes or terminal; pump() alone reads them, appending to m_out and m_err, and the line
 * readers and wait() are loops around it with a deadline. A descriptor becomes -1 at the end of
 * its stream, which tells those loops that nothing more will come. reap() collects the exit status
 * once; after that m_exited keeps stop() from signalling a process id the system may have reused.
 */
#include "Process.h"

#include "Pty.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

long long sNowMs()
{
    using namespace std::chrono;
    // The steady clock keeps deadlines unaffected by changes to the wall clock.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void sCloseFd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

} // namespace

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv,
                                        const ProcessOptions& options)
{
    if (argv.empty()) return nullptr;
    std::unique_ptr<Pty> pty;
    int inPipe[2], errPipe[2], outPipe[2] = {-1, -1};
    if (options.stdoutIsTerminal) {
        pty.reset(new Pty(true)); // raw: the bytes the child writes arrive exactly
        if (!pty->ok()) return nullptr;
    }
    // The copies dup2 makes lack close-on-exec, so the new program keeps only descriptors 0, 1 and
    // 2 of these. Other children do not inherit the write ends, which would hold back end of file.
    if (pipe2(inPipe, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        return nullptr;
    }
    if (!pty && pipe2(outPipe, O_CLOEXEC) != 0) {
        for (int fd : {inPipe[0], inPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
        return nullptr;
    }

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
        // In a process group of its own, the child is spared signals sent to the test's group,
        // such as Ctrl-C at a terminal.
        setpgid(0, 0);
        dup2(inPipe[0], 0);
        dup2(pty ? pty->slave() : outPipe[1], 1);
        dup2(errPipe[1], 2);
        for (const auto& kv : options.env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        // start() has already succeeded for the parent by now, so a bad directory shows up as exit
        // status 126 and a failed execv as 127.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }

    std::unique_ptr<Process> p(new Process());
    p->m_pid = pid;
    ::close(inPipe[0]);
    ::close(errPipe[1]);
    // The parent must not keep the write end of the child's output, or end of file would never
    // arrive.
    if (pty) {
        p->m_outFd = pty->takeMaster(); // the slave is the child's alone now
    } else {
        ::close(outPipe[1]);
        p->m_outFd = outPipe[0];
    }
    p->m_errFd = errPipe[0];
    if (!options.stdinData.empty()) {
        size_t done = 0;
        while (done < options.stdinData.size()) {
            ssize_t n = ::write(inPipe[1], options.stdinData.data() + done,
                                options.stdinData.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    ::close(inPipe[1]);
    return p;
}

Process::~Process()
{
    stop();
    sCloseFd(m_outFd);
    sCloseFd(m_errFd);
}

bool Process::pump(int timeoutMs)
{
    struct pollfd fds[2];
    int n = 0;
    // Open streams are packed to the front of fds: with standard output closed, standard error
    // sits at index 0 and outIndex stays -1.
    int outIndex = -1, errIndex = -1;
    if (m_outFd >= 0) {
        fds[n] = {m_outFd, POLLIN, 0};
        outIndex = n++;
    }
    if (m_errFd >= 0) {
        fds[n] = {m_errFd, POLLIN, 0};
        errIndex = n++;
    }
    if (n == 0) return false;
    int r = ::poll(fds, n, timeoutMs);
    if (r <= 0) return false;
    char buf[4096];
    auto drain = [&](int index, int& fd, std::string& into) {
        // A hang-up without data must be read too: that read closes the descriptor, while skipping
        // it would make every later poll return at once.
        if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0)
            into.append(buf, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR)
            sCloseFd(fd); // end of output (EIO on a pty whose child has gone)
    };
    drain(outIndex, m_outFd, m_out);
    drain(errIndex, m_errFd, m_err);
    // True may also mean that a stream ended, without new bytes.
    return true;
}

bool Process::readLine(std::string& line, int timeoutMs)
{
    const long long deadline = sNowMs() + timeoutMs;
    for (;;) {
        // m_out is never cut, so out() stays complete; only m_lineStart moves. With "ab\r\ncd" the
        // newline is at 3, line becomes "ab" and m_lineStart 4, and "cd" waits for its own
        // newline.
        size_t nl = m_out.find('\n', m_lineStart);
        if (nl != std::string::npos) {
            line = m_out.substr(m_lineStart, nl - m_lineStart);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            m_lineStart = nl + 1;
            return true;
        }
        long long left = deadline - sNowMs();
        // Text left without a newline at the end of output is not returned as a line; it is still
        // in out().
        if (left <= 0 || m_outFd < 0) return false;
        pump(static_cast<int>(left));
    }
}

bool Process::waitForLine(const std::string& text, std::string& line, int timeoutMs)
{
    const long long deadline = sNowMs() + timeoutMs;
    for (;;) {
        long long left = deadline - sNowMs();
        if (left <= 0) return false;
        // Lines that do not match are consumed, and line holds the last one read even on failure.
        if (!readLine(line, static_cast<int>(left))) return false;
        if (line.find(text) != std::string::npos) return true;
    }
}

bool Process::reap(bool block)
{
    if (m_exited) return true;
    int st = 0;
    pid_t r = ::waitpid(m_pid, &st, block ? 0 : WNOHANG);
    if (r != m_pid) return false;
    m_exited = true;
    // A child killed by SIGKILL (9) gives 137.
    m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

int Process::wait(int timeoutMs)
{
    const long long deadline = sNowMs() + timeoutMs;
    // Read output until both streams end, then reap.
    while (m_outFd >= 0 || m_errFd >= 0) {
        long long left = deadline - sNowMs();
        if (left <= 0) return -1;
        // Rounds of at most 100 ms let the check below notice an exit while a stream is still held
        // open.
        pump(static_cast<int>(left < 100 ? left : 100));
        if (m_outFd >= 0 || m_errFd >= 0) {
            // A pty may stay open after the child exits if a grandchild holds it.
            if (reap(false)) {
                // Collects what is already buffered, without waiting for whoever still holds the
                // stream.
                while (pump(0)) {}
                break;
            }
        }
    }
    // A child can close its outputs and run on, so the exit still needs waiting for, within the
    // same deadline.
    while (!reap(false)) {
        if (sNowMs() >= deadline) return -1;
        struct timespec ts = {0, 2 * 1000 * 1000};
        nanosleep(&ts, nullptr); // reaping has no descriptor to wait on
    }
    return m_status;
}

void Process::stop()
{
    if (m_pid <= 0 || m_exited) return;
    if (reap(false)) return;
    ::kill(m_pid, SIGTERM);
    // wait() goes on reading during the grace period, so a child writing its last output does not
    // block on a full pipe.
    if (wait(3000) >= 0) return;
    ::kill(m_pid, SIGKILL);
    reap(true);
}

RunResult run(const std::vector<std::string>& argv, int timeoutMs, const ProcessOptions& options)
{
    RunResult result;
    std::unique_ptr<Process> p = Process::start(argv, options);
    if (!p) return result;
    result.status = p->wait(timeoutMs);
    // status stays -1 to report the time-out, even though stop() reaps the child; the output
    // gathered so far is still returned.
    if (result.status < 0) p->stop();
    result.out = p->out();
    result.err = p->err();
    return result;
}

} // namespace testsupport
