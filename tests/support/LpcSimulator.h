// The lab's LPC17xx boot-loader simulator (lab/lpc_isp) for tests: started with its options
// on a fresh pseudo-terminal, its flash image kept in a temporary folder, stopped by process
// id when the object goes.
#ifndef TESTS_SUPPORT_LPCSIMULATOR_H
#define TESTS_SUPPORT_LPCSIMULATOR_H

#include "Process.h"
#include "TestSupport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class LpcSimulator {
public:
    // The words the simulator answers to "N" unless told otherwise.
    static const uint32_t SERIAL[4];
    static constexpr uint32_t PART_ID = 0x26013F37;
    static constexpr size_t FLASH_SIZE = 512 * 1024;

    LpcSimulator() = default;
    ~LpcSimulator() { stop(); }

    // Starts the simulator with these options (added to --flash-file); false when it does not
    // report its port in time.
    bool start(const std::vector<std::string>& options = {});
    void stop();

    const std::string& port() const { return m_port; }
    // The simulated flash as the simulator last wrote it (it writes before it answers).
    std::string flash() const;
    // Waits (bounded) for a line of the simulator's output holding text.
    bool waitForLine(const std::string& text, std::string& line);

private:
    testsupport::TempDir m_dir;
    std::unique_ptr<testsupport::Process> m_process;
    std::string m_port;
};

#endif
