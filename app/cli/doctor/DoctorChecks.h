// The checks of --doctor, one function per area. Each only looks: it opens devices and
// connects to the update server to see whether it can, and changes nothing on the system.
#ifndef UPDATER_DOCTOR_CHECKS_H
#define UPDATER_DOCTOR_CHECKS_H

#include "DoctorCheck.h"

#include <cstdint>
#include <string>

// The name the package and `cmake --install` give the udev rules file.
extern const char* const kDoctorUdevRulesName;

// Whether the udev rules are installed where udev reads them, and for which vendor.
void CheckUdevRules(DoctorReport& report, uint16_t vendorId);
// Every module of the family on USB and every i.MX boot ROM: can this user open it (and, for
// a module that opens, whether the kernel driver's node for it exists); the libusb version.
void CheckUsbDevices(DoctorReport& report, uint16_t vendorId);
// The serial port: exists, may be opened by this user, is not held by another process, and
// ModemManager leaves it alone.
void CheckSerialPort(DoctorReport& report, const std::string& port);
// The store root: exists (or can be made), is a directory and no symbolic link, is writable
// and has room.
void CheckStoreRoot(DoctorReport& report, const std::string& root);
// The update server at url: its host resolves, it takes a connection, its certificate
// verifies (https) and it answers the ping.
void CheckUpdateServer(DoctorReport& report, const std::string& url);

#endif
