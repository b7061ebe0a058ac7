// Decompression of a whole zlib stream into a BirdImage's reserved room, with the results
// of zlib's one-shot uncompress. The output pages are made resident a window at a time just
// ahead of the decompressor, so at most one window more than the image is ever resident.
#ifndef UPDATER_BIRDINFLATE_H
#define UPDATER_BIRDINFLATE_H

#include "BirdImage.h"

#include <cstddef>
#include <cstdint>

// src may be NULL only when len is 0. *produced (must not be NULL) gets the bytes written.
// Returns Z_OK; Z_BUF_ERROR when the image needs more than the reserved room; Z_DATA_ERROR
// for a corrupt, cut or empty stream; Z_MEM_ERROR when zlib cannot get its state.
int BirdInflate(BirdImage& image, const uint8_t* src, size_t len, size_t* produced);

#endif
