/*
 * Runs the lab's update server as a child process for tests and gives them its URL, its files and
 * the requests it has seen. The constructor writes a catalog and makes the firmware files it
 * names; start() then launches the server on a free port and reads that port from its output. The
 * URL is of use only after a successful start(), and takeRequests() reads from the same output.
 * The end of the file holds helpers for tests of single commands.
 */
#include "UpdateServerLab.h"

#include "BirdFixtures.h"
#include "LabTools.h"

namespace {

const int kStartMs = 15000;
const int kToolMs = 60000;
const char* const kRequestPrefix = "request: ";
// The server logs each request before answering it, so by the time the client is done
// every line is in the pipe; this only bounds reading what is already there.
const int kDrainMs = 50;

// The file names must match those made by sFirmwareDescription(). Version order differs from build
// order: build 100 is 2.9.1, lower than the 2.10.0 of build 99.
const char* const kCatalog = R"({
  "devices": [
    {"serial": "40F5849A", "firmware_id": "kx-hub-a4-main", "latest": 101,
     "builds": [
       {"build": 99, "version": "2.10.0", "file": "fw-99.bird"},
       {"build": 100, "version": "2.9.1", "file": "fw-100.bird"},
       {"build": 101, "version": "2.12.5", "file": "fw-101.bird"},
       {"build": 102, "version": "2.13.0", "file": "fw-102.bird", "listed": false}]}
  ]
})";

// The build number also goes into the source of the firmware block, so each build has its own
// description of contents.
std::string sFirmwareDescription(const testsupport::TempDir& dir)
{
    const char* builds[][2] = {
        {"99", "2.10.0"}, {"100", "2.9.1"}, {"101", "2.12.5"}, {"102", "2.13.0"}};
    std::string json = "[";
    for (const auto& b : builds) {
        if (json.size() > 1) json += ",";
        json += R"({"output": ")" + dir.file(std::string("fw-") + b[0] + ".bird") +
                R"(", "blocks": [)" + R"({"kind": "info", "build": )" + b[0] + R"(, "version": ")" +
                b[1] + R"(", "serial": "40F5849A", "model": "KX-Hub-A4"},)" +
                R"({"kind": "loader", "address": "0x20000000", "source": "count=256"},)" +
                R"({"kind": "firmware", "address": "0x8000", "source": "random=3000@)" + b[0] +
                R"("}]})";
    }
    return json + "]";
}

} // namespace

UpdateServerLab::UpdateServerLab()
{
    testsupport::writeFile(m_dir.file("catalog.json"), kCatalog);
    // A constructor cannot return a failure, so the result is kept and start() reports it.
    m_firmwareMade =
        testsupport::makeBirdsFromJson(m_dir.file("firmware.json"), sFirmwareDescription(m_dir));
}

UpdateServerLab::~UpdateServerLab()
{
    stop();
}

bool UpdateServerLab::start(const std::vector<std::string>& options)
{
    // Ends a server still running, so a test may call start() again with other options.
    stop();
    if (!m_firmwareMade) return false;
    std::vector<std::string> argv = testsupport::python3();
    // Port 0 lets the system pick a free port, so labs running side by side do not collide.
    argv.insert(argv.end(), {testsupport::sourceDir() + "/lab/update_server.py", "--catalog",
                             m_dir.file("catalog.json"), "--port", "0"});
    argv.insert(argv.end(), options.begin(), options.end());
    m_server = testsupport::Process::start(argv);
    std::string line;
    if (!m_server || !m_server->waitForLine("port: ", line, kStartMs)) return false;
    m_port = std::stoi(line.substr(line.find("port: ") + 6));
    return m_port > 0;
}

void UpdateServerLab::stop()
{
    if (m_server) m_server->stop();
    m_server.reset();
}

std::string UpdateServerLab::url(const char* scheme) const
{
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port) + "/cgi/u";
}

std::vector<std::string> UpdateServerLab::takeRequests()
{
    // Lines are used up as they are read: a second call returns only newer requests, and other
    // output is dropped.
    std::vector<std::string> requests;
    std::string line;
    while (m_server && m_server->readLine(line, kDrainMs))
        if (line.rfind(kRequestPrefix, 0) == 0)
            requests.push_back(line.substr(std::string(kRequestPrefix).size()));
    return requests;
}

std::string UpdateServerLab::firmware(const std::string& build) const
{
    return testsupport::readFile(m_dir.file("fw-" + build + ".bird"));
}

bool UpdateServerLab::makeCertificates()
{
    return testsupport::run(
               {"/bin/bash", testsupport::sourceDir() + "/lab/make_test_ca.sh", m_dir.file("tls")},
               kToolMs)
               .status == 0;
}

std::vector<std::string> ServerCommandTest::args(std::initializer_list<std::string> command) const
{
    std::vector<std::string> a(command);
    a.insert(a.end(), {"-i", store.path(), "-u", lab.url()});
    return a;
}

std::string ServerCommandTest::deviceDir() const
{
    return store.path() + "/updater/" + UpdateServerLab::SERIAL;
}
