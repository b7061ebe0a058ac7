// virtual_module: a simulated instrument module for the link engine's tests, benchmarks and
// manual experiments. See --help.
#include "module.h"
#include "options.h"
#include "transport.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdio>
#include <list>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace vm;

// The module left (upgrade re-enumeration or reboot): its TCP sessions end after what was
// already sent, and nothing listens until it is back.
static void sLeave(Module& module, std::list<Session>& sessions, int& listener)
{
    for (Session& s : sessions) {
        if (s.kind != Session::Tcp || s.closed) continue;
        module.flush(s);
        shutdown(s.fd, SHUT_WR);
        s.closed = true;
    }
    if (listener >= 0) close(listener);
    listener = -1;
}

// Back from a leave: listening again on the same port; the pseudo-terminal's session starts
// afresh, as after a power cycle. False while the port cannot be had (tried again later).
static bool sReturn(Module& module, const Options& options, std::list<Session>& sessions,
                    int& listener, uint16_t port)
{
    if (options.tcp) {
        uint16_t bound = 0;
        listener = listenTcp(options.bind, port, &bound);
        if (listener < 0) return false;
        module.say("listening tcp %s:%u", addressText(options.bind).c_str(), unsigned(bound));
    }
    for (Session& s : sessions) {
        if (s.kind != Session::Pty) continue;
        module.closed(s);
        Session fresh;
        fresh.kind = Session::Pty;
        fresh.id = module.newSessionId();
        fresh.fd = s.fd;
        s = std::move(fresh);
    }
    return true;
}

// Reads what a closing peer still sent, so that the close sends no reset that could cost the
// peer the last replies.
static void sDrain(int fd)
{
    char bytes[4096];
    while (read(fd, bytes, sizeof bytes) > 0) {}
}

static volatile sig_atomic_t sStop = 0;
static void sOnSignal(int)
{
    sStop = 1;
}

int main(int argc, char** argv)
{
    Options options;
    const int parsed = parseOptions(argc, argv, options);
    if (parsed == 2) return 0;
    if (parsed != 0) return 1;

    // On a pipe, a reader that stops reading must not stall the module: log lines are then
    // dropped (Module::say writes each line whole or not at all).
    struct stat out {};
    if (fstat(STDOUT_FILENO, &out) == 0 && S_ISFIFO(out.st_mode))
        fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);

    struct sigaction sa {};
    sa.sa_handler = sOnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Module module(options);
    if (!module.openPacketFile()) return 1;
    int listener = -1;
    uint16_t port = 0;
    if (options.tcp) {
        listener = listenTcp(options.bind, options.port, &port);
        if (listener < 0) return 1;
        module.say("listening tcp %s:%u", addressText(options.bind).c_str(), unsigned(port));
    }
    std::unique_ptr<DiscoveryResponder> discovery;
    if (options.discovery) {
        discovery.reset(new DiscoveryResponder(module, port));
        if (!discovery->open()) return 1;
    }
    std::list<Session> sessions;
    int ptySlave = -1;
    if (options.pty) {
        Session s;
        s.kind = Session::Pty;
        s.id = module.newSessionId();
        std::string path;
        s.fd = openPty(&path, &ptySlave);
        if (s.fd < 0) return 1;
        sessions.push_back(std::move(s));
        module.say("listening pty %s", path.c_str());
    }

    std::vector<uint8_t> buffer(65536);
    bool away = false;
    while (!sStop) {
        uint64_t now = nowMs();
        uint64_t wait = module.serviceDevices(now, 100);
        if (module.isAway(module.self()) && !away) {
            sLeave(module, sessions, listener);
            away = true;
        } else if (!module.isAway(module.self()) && away) {
            away = !sReturn(module, options, sessions, listener, port);
            if (away) wait = std::min<uint64_t>(wait, 50);
        }
        for (Session& s : sessions) wait = std::min(wait, module.tick(s, now));
        if (discovery) wait = discovery->tick(now, wait);

        std::vector<pollfd> fds;
        std::vector<Session*> owners;
        if (listener >= 0) {
            fds.push_back({listener, POLLIN, 0});
            owners.push_back(nullptr);
        }
        for (Session& s : sessions) {
            fds.push_back({s.fd, POLLIN, 0});
            owners.push_back(&s);
        }
        if (discovery) fds.push_back({discovery->fd(), POLLIN, 0}); // last, no owner
        const int n = poll(fds.data(), fds.size(), int(wait));
        if (n < 0) continue; // EINTR: the loop condition decides
        if (discovery && fds.back().revents) discovery->onReadable(nowMs());
        for (size_t i = 0; i < owners.size(); ++i) {
            if (!fds[i].revents) continue;
            Session* s = owners[i];
            if (!s) {
                const int fd = acceptTcp(listener);
                if (fd >= 0) {
                    Session t;
                    t.id = module.newSessionId();
                    t.fd = fd;
                    sessions.push_back(std::move(t));
                    if (!options.quiet) module.say("connected tcp");
                }
                continue;
            }
            const ssize_t got = read(s->fd, buffer.data(), buffer.size());
            if (got > 0) {
                module.onBytes(*s, buffer.data(), size_t(got));
            } else if (s->kind == Session::Tcp &&
                       (got == 0 || (errno != EAGAIN && errno != EINTR))) {
                s->closed = true;
            }
        }
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (it->closed) {
                module.closed(*it);
                sDrain(it->fd);
                close(it->fd);
                if (!options.quiet) module.say("closed %s", it->name().c_str());
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Session& s : sessions) close(s.fd);
    if (ptySlave >= 0) close(ptySlave);
    if (listener >= 0) close(listener);
    return 0;
}
