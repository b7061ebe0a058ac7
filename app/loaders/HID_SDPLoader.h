// The serial download transport over USB HID (hidapi on hidraw): commands go out as report 1,
// data as report 2, and an answer is gathered from input reports 3 (security mode) and 4
// (status or data).
#ifndef UPDATER_HID_SDPLOADER_H
#define UPDATER_HID_SDPLOADER_H

#include "SDPLoader_Interface.h"

#include <cstdint>

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
public:
    // The device to open: the first one with these identifiers (the recovery flow passes
    // IMX1050::VID and IMX1050::PID). Opens nothing yet.
    HID_SDPLoader(uint16_t vendorId, uint16_t productId);
    // Closes the device and shuts hidapi down (when init started it).
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    // Starts hidapi and opens the device; logs "handle: %p". False when no such device opens.
    bool init() override;
    // One hidapi write of the whole packet, report id included: hidapi's count, -1 on error.
    ssize_t writeData(const std::vector<uint8_t>& bytes) override;
    // Reads 65-byte input reports until the answer is complete (a report other than 3, or 70
    // bytes), a read brings nothing, or timeoutMs (counted from the call) has passed.
    ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) override;
    // Refuses unless the answer is exactly 70 bytes; the word is at bytes 6 + offset to
    // 9 + offset.
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, unsigned offset,
                           uint32_t& value) override;

private:
    hid_device_* handle = nullptr;
    uint16_t vendorId;
    uint16_t productId;
    bool hidStarted = false;
};

#endif
