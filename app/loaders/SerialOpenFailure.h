// Why a serial port could not be opened, in words for the person at the keyboard: the port
// that is missing, held by another program, or closed to this user (with what to do then).
#ifndef UPDATER_SERIAL_OPEN_FAILURE_H
#define UPDATER_SERIAL_OPEN_FAILURE_H

#include "aError.h"

#include <string>

// The sentence for error, the result of opening port (the codes of aStream_CreateSerial):
// aErrNotFound: the port does not exist; aErrBusy: another program has it open;
// aErrPermission: access denied, with the access the user needs; any other code: the
// library's text for it. port is copied as it is (it is never used as a format).
std::string DescribeSerialOpenFailure(const std::string& port, aErr error);

#endif
