// The back-end table of this platform: termios serial ports, USB through libusb or the
// kernel driver, files through stdio, and discovery over libusb and UDP.
#include "unix_platform.h"
#include "unix_streamserial.h"
#include "unix_streamusb.h"

namespace {

// 8N1 and packetized, as the link engine speaks over a serial port.
aErr sOpenSerialStream(const char* path, uint32_t baudRate, aStreamRef* stream)
{
    if (stream) *stream = nullptr;
    const int baudIndex = aStream_SerialIndexForBaud(baudRate);
    if (baudIndex < 0) return aErrParam;
    return aStream_CreateSerial_Packetized(path, baudIndex, false, 0, 0, stream);
}

} // namespace

const aPlatformBackend aPlatform_Backend = {
    aStream_CreateUSBAt,         // openUSBStream
    sOpenSerialStream,           // openSerialStream
    aUnix_OpenFileStream,        // openFileStream
    aUnix_EnumerateUSBModules,   // enumerateUSB
    aUnix_EnumerateTCPIPModules, // enumerateTCPIP
    aUnix_ListIPv4Interfaces,    // listIPv4Interfaces
};
