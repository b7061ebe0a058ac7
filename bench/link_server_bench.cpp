// UEI round trips through a link server against direct ones, in one run. A virtual module on
// loopback; one process serves it (a direct link with networking on); 1, 2, 4 and 8 client
// processes each do UEI gets (the serial number) through the server at once, and one process
// with networking off does them straight to the module. Each figure is round trips per second
// summed over the clients; rounds alternate between the kinds so that a change in the
// machine's load weighs on all of them alike. Figures are medians of the rounds.
//
// Runs in a network namespace of its own (the server's discovery answers on loopback), so it
// needs root.
#include "PrivateNetwork.h"
#include "Process.h"
#include "TestSupport.h"
#include "VirtualModule.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using testsupport::Process;

namespace {

constexpr int kRounds = 5;
constexpr int kTripsPerClient = 2000;
const char* const kSerial = "0x40F5849A";

std::string peerPath()
{
    return testsupport::buildDir() + "/tests/support/link_peer";
}

// Seconds a client took for its round trips, from its "bench N round trips in S s" line;
// negative when it failed.
double sClientSeconds(Process& p)
{
    if (p.wait(120000) != 0) return -1;
    const size_t at = p.out().find(" round trips in ");
    if (at == std::string::npos) return -1;
    return std::strtod(p.out().c_str() + at + 16, nullptr);
}

// Round trips per second of `clients` processes running at once, each connected with args.
double sRate(int clients, const std::vector<std::string>& connect)
{
    std::vector<std::unique_ptr<Process>> running;
    for (int i = 0; i < clients; ++i) {
        std::vector<std::string> argv = {peerPath(), "client", "--serial", kSerial};
        argv.insert(argv.end(), connect.begin(), connect.end());
        argv.insert(argv.end(), {"bench", std::to_string(kTripsPerClient)});
        running.push_back(Process::start(argv));
        if (!running.back()) return -1;
    }
    double rate = 0;
    for (auto& p : running) {
        const double seconds = sClientSeconds(*p);
        if (seconds <= 0) {
            std::fprintf(stderr, "client failed: %s%s\n", p->out().c_str(), p->err().c_str());
            return -1;
        }
        rate += kTripsPerClient / seconds;
    }
    return rate;
}

double sMedian(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    std::string why;
    if (!testsupport::enterPrivateNetwork(&why)) {
        std::fprintf(stderr, "link_server_bench: needs a private network namespace: %s\n",
                     why.c_str());
        return 1;
    }
    testsupport::VirtualModule module;
    if (!module.start()) {
        std::fprintf(stderr, "link_server_bench: the virtual module did not start\n");
        return 1;
    }
    auto server = Process::start(
        {peerPath(), "serve", "--serial", kSerial, "--tcp", std::to_string(module.port)});
    std::string line;
    if (!server || !server->waitForLine("serving port=", line, 15000)) {
        std::fprintf(stderr, "link_server_bench: the server did not start\n");
        return 1;
    }
    const std::string port = std::to_string(std::stoul(line.substr(line.find("port=") + 5)));
    const std::vector<std::string> direct = {"--direct", std::to_string(module.port)};
    const std::vector<std::string> served = {"--port", port};

    struct Kind {
        const char* name;
        int clients;
        const std::vector<std::string>* connect;
        std::vector<double> rates;
    } kinds[] = {{"direct, 1 process", 1, &direct, {}},
                 {"server, 1 client", 1, &served, {}},
                 {"server, 2 clients", 2, &served, {}},
                 {"server, 4 clients", 4, &served, {}},
                 {"server, 8 clients", 8, &served, {}}};
    for (int round = 0; round < kRounds; ++round) {
        for (Kind& k : kinds) {
            const double rate = sRate(k.clients, *k.connect);
            if (rate <= 0) return 1;
            k.rates.push_back(rate);
        }
    }
    const double directRate = sMedian(kinds[0].rates);
    std::printf("UEI round trips per second (median of %d rounds, %d per client):\n", kRounds,
                kTripsPerClient);
    for (const Kind& k : kinds) {
        const double rate = sMedian(k.rates);
        std::printf("  %-20s %9.0f /s  %6.1f us per trip per client  %.2f x direct\n", k.name, rate,
                    1e6 * k.clients / rate, rate / directRate);
    }
    // Goals against the direct link: one client at least 0.25 of it, four at least 0.8 in all.
    const double one = sMedian(kinds[1].rates) / directRate;
    const double four = sMedian(kinds[3].rates) / directRate;
    std::printf("server 1 client / direct: %.2f (goal >= 0.25: %s)\n", one,
                one >= 0.25 ? "met" : "not met");
    std::printf("server 4 clients / direct: %.2f (goal >= 0.8: %s)\n", four,
                four >= 0.8 ? "met" : "not met");
    server->stop();
    module.stop();
    return 0;
}
