// One line of the set-up report of --doctor: what was checked, how it went, and for a
// warning or a failure what to do about it.
#ifndef UPDATER_DOCTOR_CHECK_H
#define UPDATER_DOCTOR_CHECK_H

#include <string>
#include <vector>

enum class DoctorStatus { Ok, Warn, Fail };

struct DoctorCheck {
    std::string name; // what was checked, for example "udev rules" or "USB 001/004"
    DoctorStatus status = DoctorStatus::Ok;
    std::string detail; // what was found
    std::string fix;    // what to do; empty for OK
};

typedef std::vector<DoctorCheck> DoctorReport;

inline void AddCheck(DoctorReport& report, const std::string& name, DoctorStatus status,
                     const std::string& detail, const std::string& fix = std::string())
{
    report.push_back(DoctorCheck{name, status, detail, fix});
}

// "OK", "WARN" or "FAIL".
const char* DoctorStatusText(DoctorStatus status);

#endif
