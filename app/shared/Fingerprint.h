// The four words that identify a recovery chip.
#ifndef UPDATER_FINGERPRINT_H
#define UPDATER_FINGERPRINT_H

#include <cstdint>

struct Fingerprint {
    uint32_t word[4] = {0, 0, 0, 0};
};

#endif
