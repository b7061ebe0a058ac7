// One block of a loaded BIRD image: a plain value that points into the image of the
// BirdFile it came from and stays valid as long as that file lives.
#ifndef UPDATER_BIRDBLOCK_H
#define UPDATER_BIRDBLOCK_H

#include <cstdint>

struct BirdBlock {
    uint8_t type = 0;        // 0 to 31
    uint8_t flags = 0;       // 0 to 7, handed to the device unchanged
    uint32_t length = 0;     // number of data bytes
    uint32_t address = 0;    // first four data bytes for loader and firmware blocks, else 0
    uint8_t* data = nullptr; // first data byte inside the image; not owned
};

#endif
