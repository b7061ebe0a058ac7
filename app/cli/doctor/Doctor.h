// --doctor: checks the set-up this program needs (device access, serial port, store, update
// server) and prints one line per check with the fix for each problem, or with --json one
// document. Changes nothing on the system.
#ifndef UPDATER_DOCTOR_H
#define UPDATER_DOCTOR_H

#include "DoctorCheck.h"
#include "Parameters.h"

#include <cstdio>

// Runs every check for the command line's settings (-s, -i, -u and the default server) and
// prints the report; 0 when no check failed, 1 otherwise.
int RunDoctor(const Parameters& params);

// Writes the report for people: "STATUS name: detail" and an indented "fix:" line for every
// warning and failure.
void PrintDoctorReport(FILE* to, const DoctorReport& report);

#endif
