// Answers of an i.MX boot ROM as the serial download client gathers and reads them: any
// input reports a device may send over HID (the input is cut into reports, each led by its
// length byte), and any bytes on a serial line. An answer never grows past 70 bytes, and a
// value is read only from a well-formed answer.
#include "SDPLoader_wire.h"

#include <stdlib.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> answer;
    bool complete = false;
    size_t at = 0;
    while (at < size && !complete) {
        const size_t length = data[at++] % (MAX_READ_BYTES + 1);
        const size_t take = length < size - at ? length : size - at;
        const size_t before = answer.size();
        complete = SDP_AppendHIDReport(answer, take ? data + at : nullptr, take);
        if (answer.size() > SDP_HID_ANSWER_BYTES || answer.size() < before) abort();
        if (take && answer.size() == before && before < SDP_HID_ANSWER_BYTES) abort();
        at += take;
    }
    const unsigned offset = size ? data[0] % 20 : 0;
    uint32_t value = 0;
    const bool hid = SDP_HIDAnswerValue(answer.data(), answer.size(), offset, value);
    if (hid != (answer.size() == SDP_HID_ANSWER_BYTES && offset <= SDP_MAX_VALUE_OFFSET)) abort();
    if (!hid && value != 0) abort();

    value = 0;
    const bool serial = SDP_SerialAnswerValue(data, size, offset, value);
    if (serial != (offset <= SDP_MAX_VALUE_OFFSET && size >= 4 * (size_t(offset) + 2))) abort();
    if (!serial && value != 0) abort();
    return 0;
}
