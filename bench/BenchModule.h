// Starts the virtual module for a benchmark and stops it again, by process id.
#ifndef BENCH_BENCHMODULE_H
#define BENCH_BENCHMODULE_H

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// The process's own environment, handed to posix_spawn so that the module inherits it.
extern char** environ;

// Reads exactly n bytes from a blocking descriptor; false on end of file or error.
inline bool benchReadAll(int fd, uint8_t* buf, size_t n)
{
    // A read may return fewer bytes than asked for: with n = 6, a read of 4 leaves the pointer 4
    // further on and 2 still to fetch.
    while (n > 0) {
        const ssize_t r = read(fd, buf, n);
        if (r <= 0) return false;
        buf += r;
        n -= size_t(r);
    }
    return true;
}

struct BenchModule {
    pid_t pid = -1;
    FILE* out = nullptr;
    uint16_t port = 0;
    std::string ptyPath;

    bool start(std::vector<std::string> args)
    {
        bool wantPty = true;
        for (const std::string& a : args)
            if (a == "--no-pty") wantPty = false;
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string path = std::string(KX_BUILD_DIR) + "/lab/virtual_module";
        // The path becomes argv[0]. It is inserted before any pointers are taken, since inserting
        // moves the strings and would leave earlier pointers dangling.
        args.insert(args.begin(), path);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end, or fgets would never see end of file if the module
        // exited early.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            // Restores the "nothing running" value so the destructor neither signals nor waits.
            pid = -1;
            return false;
        }
        out = fdopen(fds[0], "r");
        char line[512];
        // The module prints its listening lines first; --quiet keeps it from printing more.
        while ((port == 0 || (wantPty && ptyPath.empty())) && out && fgets(line, sizeof line, out)) {
            // The prefix is 24 characters long, so atoi starts at the port's first digit.
            if (!strncmp(line, "listening tcp 127.0.0.1:", 24)) port = uint16_t(atoi(line + 24));
            if (!strncmp(line, "listening pty ", 14)) {
                ptyPath = line + 14;
                while (!ptyPath.empty() && (ptyPath.back() == '\n' || ptyPath.back() == '\r')) ptyPath.pop_back();
            }
        }
        return port != 0;
    }
    ~BenchModule()
    {
        // Waiting after SIGTERM reaps the child and blocks until it has gone; the pipe is closed
        // only afterwards, so the module keeps a reader while it shuts down.
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        if (out) fclose(out);
    }
};

#endif
