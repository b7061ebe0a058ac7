// The decompressed image of a BIRD file. Its room is reserved as untouched anonymous
// memory, so the generous decompression limit costs address space only; after
// decompression the unused tail is given back and only the pages written stay.
// Moving the object moves the bytes' ownership, never the bytes.
#ifndef UPDATER_BIRDIMAGE_H
#define UPDATER_BIRDIMAGE_H

#include <cstddef>
#include <cstdint>

class BirdImage {
public:
    BirdImage() = default;
    ~BirdImage();
    BirdImage(BirdImage&& other) noexcept;
    BirdImage& operator=(BirdImage&& other) noexcept;
    BirdImage(const BirdImage&) = delete;
    BirdImage& operator=(const BirdImage&) = delete;

    // Drops any earlier bytes and reserves room for capacity bytes. False when the room
    // cannot be had; the image is then empty. A capacity of 0 leaves it empty.
    bool Reserve(size_t capacity);
    // Makes the n bytes from offset resident in one step, ahead of writing them: far cheaper
    // than a page fault for every page. Best effort; clipped to the reserved room.
    void Prepare(size_t offset, size_t n);
    // Keeps the first used bytes (at most the reserved room) and gives back the rest.
    void Keep(size_t used);
    void Release();

    uint8_t* data() const { return m_data; }
    uint8_t* get() const { return m_data; }
    size_t capacity() const { return m_capacity; }

private:
    uint8_t* m_data = nullptr;
    size_t m_capacity = 0; // bytes the caller may use
    size_t m_mapped = 0;   // bytes mapped (whole pages)
};

#endif
