// The virtual update server for end-to-end tests: writes a small catalog and its firmware
// files (made with the lab's firmware maker) into a temporary folder, starts the server on
// a free loopback port, reads back the request lines it logs, and stops it by process id.
#ifndef TESTS_E2E_UPDATE_SERVER_LAB_H
#define TESTS_E2E_UPDATE_SERVER_LAB_H

#include "Process.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class UpdateServerLab {
public:
    // The catalog's device, its latest build and the firmware identifier it hands out.
    static constexpr const char* SERIAL = "40F5849A";
    static constexpr const char* FIRMWARE_ID = "kx-hub-a4-main";
    // Builds 99 (2.10.0), 100 (2.9.1) and 101 (2.12.5, the latest) are listed; 102
    // (2.13.0) is served but not listed.

    UpdateServerLab();
    ~UpdateServerLab();

    // Starts the server with extra options (faults, --cert/--key). False when the firmware
    // files could not be made or the server does not report its port in time.
    bool start(const std::vector<std::string>& options = {});
    void stop();
    std::string url(const char* scheme = "http") const;

    // The request lines logged since the last call (the server logs each line before it
    // answers, so they are all there once the client has its answers).
    std::vector<std::string> takeRequests();

    // Bytes of a firmware file the server hands out.
    std::string firmware(const std::string& build) const;
    // Makes the throwaway CA and certificates in the lab folder; false on failure.
    bool makeCertificates();

    const testsupport::TempDir& dir() const { return m_dir; }

private:
    testsupport::TempDir m_dir;
    std::unique_ptr<testsupport::Process> m_server;
    int m_port = 0;
    bool m_firmwareMade = false;
};

// A lab server and a fresh store, for runs of the server commands on the catalog's device.
class ServerCommandTest : public ::testing::Test {
protected:
    // The command's words followed by "-i STORE -u URL".
    std::vector<std::string> args(std::initializer_list<std::string> command) const;
    // The store directory of the catalog's device.
    std::string deviceDir() const;

    UpdateServerLab lab;
    testsupport::TempDir store;
};

#endif
