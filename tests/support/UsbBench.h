// The lab's USB bench for tests: starts lab/usb_bench with the devices asked for, reads
// where its testbed and control port are, sends it control commands, and stops it by
// process id.
//
// libusb in the test program itself sees the bench's devices when:
// - the program was started with LD_PRELOAD=libumockdev-preload.so.0 (ctest sets it, and
//   under AddressSanitizer ASAN_OPTIONS=verify_asan_link_order=0);
// - UMOCKDEV_DIR names the bench's testbed (pointLibusbHere()) before a libusb context is
//   made, and no context made earlier is still open: libusb watches for arriving and
//   leaving devices from its first libusb_init to its last libusb_exit, and a watch begun
//   outside the testbed never sees the bench's devices come and go;
// - every context is ended before the bench stops: the preload ends the program when a
//   device node's bench has gone and libusb still uses the node.
#ifndef TESTS_SUPPORT_USB_BENCH_H
#define TESTS_SUPPORT_USB_BENCH_H

#include "Process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// One "device" line of the bench.
struct BenchDevice {
    std::string name; // serial text, or the port when the device has none
    int bus = 0;      // 0 while off the bus
    int address = 0;  // device number; 0 while off the bus
    uint16_t vid = 0;
    uint16_t pid = 0;
    int maxPacketSize = 0;
    std::string serial; // "-" when the device has no serial-number string
    int modulePort = 0; // the virtual module's TCP port (0: no module behind it)
    std::string hidraw; // a HID device's node ("/dev/hidraw0"); empty for others
};

// One line command on a connected control socket of the lab (the bench's, or a simulator's
// speaking the same line protocol) and its answer line, "" when none came within timeoutMs.
std::string controlCommand(int fd, const std::string& line, int timeoutMs);

// Why USB tests cannot run in this process, or "" when they can: the umockdev preload
// must be loaded (ctest sets LD_PRELOAD for this test program).
std::string preloadMissing();

class UsbBench {
public:
    ~UsbBench();

    // Starts the bench with these device options (--module, --device, ...); the family
    // vendor id and the build's virtual module are added. False when it does not report
    // ready in time; unavailable() then tells whether the machine lacks umockdev.
    bool start(const std::vector<std::string>& options);
    // Stops the bench by its process id; returns its exit status (-1 if it was not running).
    int stop();

    bool unavailable() const { return m_unavailable; }
    const std::string& umockdevDir() const { return m_umockdevDir; }
    const std::vector<BenchDevice>& devices() const { return m_devices; }
    // Every line the bench printed up to "ready".
    const std::vector<std::string>& lines() const { return m_lines; }
    pid_t pid() const { return m_process ? m_process->pid() : -1; }
    // Everything the bench wrote to standard error so far (after stop(): all of it).
    std::string errors() const { return m_process ? m_process->err() : std::string(); }

    // Sends one control command and returns the answer line ("" when none came in time).
    std::string command(const std::string& line);
    // The answer of `urbs NAME`: the bulk IN URBs waiting on the device.
    int pendingIn(const std::string& name);
    // The device's current device number from `device NAME` (0 while off the bus).
    int address(const std::string& name);

    // Sets UMOCKDEV_DIR to the testbed, so that the next libusb_init sees its devices (and
    // hidapi, which reads the testbed's devices at every enumeration, its HID devices).
    void pointLibusbHere() const;
    // The environment a child program needs to see the bench's devices: umockdev's preload,
    // the testbed, and the AddressSanitizer option that lets the preload come first.
    ProcessOptions programEnvironment() const;

private:
    std::unique_ptr<testsupport::Process> m_process;
    std::string m_umockdevDir;
    int m_controlPort = 0;
    int m_control = -1;
    bool m_unavailable = false;
    std::vector<BenchDevice> m_devices;
    std::vector<std::string> m_lines;
};

} // namespace testsupport

#endif
