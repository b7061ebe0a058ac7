// The usage and help text pieces: the short usage, the parameters and commands, the
// extended parameters and commands (shown after -X), and the samples.
#ifndef UPDATER_USAGE_TEXT_H
#define UPDATER_USAGE_TEXT_H

extern const char* const kUsageShort;
extern const char* const kUsageCommands;
extern const char* const kUsageExtended;
extern const char* const kUsageSamples;

#endif
