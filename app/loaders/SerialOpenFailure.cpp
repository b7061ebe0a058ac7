#include "SerialOpenFailure.h"

std::string DescribeSerialOpenFailure(const std::string& port, aErr error)
{
    const std::string name = "Serial port " + port;
    switch (error) {
    case aErrNotFound:
        return name + " does not exist";
    case aErrBusy:
        return name + " is busy: another program has it open";
    case aErrPermission:
        return name + " cannot be opened: permission denied; the user needs read and write "
                      "access to it (on Debian: membership of the dialout group)";
    default:
        return name + " cannot be opened: " + aError_GetErrorText(error);
    }
}
