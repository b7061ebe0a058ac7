// The device's firmware upgrade protocol over an established module link: the resident
// loader is initialised, a RAM loader is sent and started, then the firmware goes out block
// by block, each piece verified by its byte sum and committed, and the device is rebooted.
// Every exchange is one packet of the upgrade command (95) with a sub-command byte and, for
// most, one reply; replies are awaited for the link's 1000 ms.
#ifndef UPDATER_UPDATERENTITY_H
#define UPDATER_UPDATERENTITY_H

#include "Entity.h"
#include "EventReporter.h"
#include "LoaderSerialNumber.h"
#include "aError.h"

#include <cstdint>

class BirdFile;

class UpdaterEntity : public Veltrane::Kestrelon::EntityClass {
public:
    static constexpr uint8_t cmdUPGRADE = 95;

    enum : uint8_t {
        val_UPGRADE_INIT = 0,
        val_UPGRADE_DATA = 1,
        val_UPGRADE_LOAD = 2,
        val_UPGRADE_PREPARE = 3,
        val_UPGRADE_SUM = 4,
        val_UPGRADE_WRITE = 5,
        val_UPGRADE_REBOOT = 6,
        val_UPGRADE_STATUS = 7,
        val_UPGRADE_DATA_UEI = 10,
    };

    // Sends of one DATA chunk whose acknowledgement names another count, and reconnection
    // attempts of a flow (declared by the protocol).
    static constexpr uint32_t BLOCK_RETRIES = 5;
    static constexpr uint32_t CONNECT_ATTEMPTS = 15;
    // Payload bytes of one DATA packet.
    static constexpr uint32_t DATA_CHUNK = 26;
    // The serial number a device's loader answers with before it knows its own.
    static constexpr uint32_t LOADER_SERIAL_NUMBER = kLoaderSerialNumber;
    // Longest wait for a rebooting device to leave.
    static constexpr uint32_t REBOOT_WAIT_MS = 30000;

    UpdaterEntity() = default;
    ~UpdaterEntity() override = default;

    void init(Veltrane::Kestrelon::Module* module, uint8_t index, bool verifySum,
              bool linkPersists);

    aErr LoaderInit();
    aErr TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags, uint16_t& blockSize);
    aErr LoaderTransfer(const uint8_t* block, uint32_t length);
    // Sends LOAD. aErrTimeout when no reply came: usually the device is re-enumerating
    // into the loader, and the caller reconnects and then calls AwaitLoaderStarted.
    aErr LoaderStart();
    aErr AwaitLoaderStarted();
    aErr CheckUEIDataSupport();
    aErr CheckPooledPacketsSupport();
    // One firmware block in pieces of blockSize; progress goes out as events, as block
    // blockNumber of blockCount when those are given.
    aErr FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize,
                          EventReporter& events, uint32_t blockNumber = 0, uint32_t blockCount = 0);
    aErr FirmwareWrite(uint32_t count);
    aErr LoaderReboot(EventReporter& events);

    aErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t& blocks);
    aErr _block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& blocks,
                                    uint32_t& sum);

    bool usesUEIData() const { return useUEIData; }
    // The bound of LoaderReboot's wait for the device to leave (REBOOT_WAIT_MS unless set).
    void setRebootWaitMs(uint32_t ms) { rebootWaitMs = ms; }

private:
    // Sends 5F followed by length bytes.
    aErr sendUpgrade(uint8_t length, const uint8_t* bytes);
    // Awaits the reply whose data start with 5F sub; its data into reply, length into *got.
    aErr awaitReply(uint8_t sub, uint8_t* reply, uint8_t* got);
    // Drops status replies still queued from an earlier exchange.
    void dropStaleStatus();
    // Awaits the status reply of exactly length data bytes (the three exchanges answered
    // by a status reply tell theirs apart by length). aErrInvalidOption when only status
    // replies of another length came; aErrTimeout when none did.
    aErr awaitStatus(uint8_t length, uint8_t* reply);
    // The raw DATA path of one block transfer.
    aErr rawTransfer(const uint8_t* data, uint32_t length, uint32_t& blocks, uint32_t& sum);
    // The SUM exchange: compares the device's sum with sum.
    aErr verify(uint32_t sum);

    Veltrane::Kestrelon::Module* module = nullptr;
    bool verifySum = true;
    bool linkPersists = false;
    bool useUEIData = false;
    uint32_t rebootWaitMs = REBOOT_WAIT_MS;
};

// The transfers as the flows run them; each binds its own UpdaterEntity. The loader:
// INIT, its blocks, LOAD (reconnecting when the device re-enumerated). The firmware's
// blocks, each tried again from PREPARE when it fails. The restart: REBOOT and the wait for
// the device to leave. _transfer_firmware is the firmware's blocks, then the restart.
aErr _transfer_loader(EventReporter& events, Veltrane::Kestrelon::Module& module, BirdFile& bird);
aErr _transfer_firmware_blocks(EventReporter& events, Veltrane::Kestrelon::Module& module,
                               BirdFile& bird, bool tryUEIData);
aErr _restart_device(EventReporter& events, Veltrane::Kestrelon::Module& module, bool linkPersists);
aErr _transfer_firmware(EventReporter& events, Veltrane::Kestrelon::Module& module, BirdFile& bird,
                        bool linkPersists, bool tryUEIData);

#endif
