// Check words: the first field of every handle record of the library. Each record kind has a
// value of its own, so that a handle of one kind passed where another is expected is refused
// like a stale one; every record is stamped with aCHECK_DEAD as it is freed. All of them are
// listed here, so that no two kinds can come to share a value.
#ifndef KESTRELON2_ACHECK_H
#define KESTRELON2_ACHECK_H

#include <stddef.h>
#include <stdint.h>

#define aCHECK_DEAD 0xDEADDEADu // written into a record as it is freed

// Portable core.
#define aPACKET_CHECK 0x504B5431u        // "PKT1"
#define aSTREAM_CHECK 0x5354524Du        // "STRM"
#define aSTREAM_SOCKET_CHECK 0x534F434Bu // "SOCK"
#define aSTREAM_COBS_CHECK 0x434F4253u   // "COBS"
#define aLINK_CHECK 0x4C494E4Bu          // "LINK"
#define aLOGGER_CHECK 0x4C4F4747u        // "LOGG"
// Link server and networked discovery.
#define aSERVER_CHECK 0x53525652u              // "SRVR"
#define aSTREAM_CLIENT_CHECK 0x434C4E54u       // "CLNT"
#define aMULTICAST_CHECK 0x4D434153u           // "MCAS"
#define aDISCOVERY_RESPONDER_CHECK 0x52535044u // "RSPD"
// Platform layer.
#define aSTREAM_SERIAL_CHECK 0x53455249u // "SERI"
#define aSTREAM_USB_CHECK 0x55534253u    // "USBS"
#define KXUSB_CHECK 0x4B585553u          // "KXUS"
#define aTHREAD_CHECK 0x54485244u        // "THRD"
#define aMUTEX_CHECK 0x4D555458u         // "MUTX"
#define aFILE_CHECK 0x46494C45u          // "FILE"

#ifdef __cplusplus
namespace aCheckWords {
constexpr uint32_t kAll[] = {
    aCHECK_DEAD,
    aPACKET_CHECK,
    aSTREAM_CHECK,
    aSTREAM_SOCKET_CHECK,
    aSTREAM_COBS_CHECK,
    aLINK_CHECK,
    aLOGGER_CHECK,
    aSERVER_CHECK,
    aSTREAM_CLIENT_CHECK,
    aMULTICAST_CHECK,
    aDISCOVERY_RESPONDER_CHECK,
    aSTREAM_SERIAL_CHECK,
    aSTREAM_USB_CHECK,
    KXUSB_CHECK,
    aTHREAD_CHECK,
    aMUTEX_CHECK,
    aFILE_CHECK,
};
constexpr bool distinct()
{
    for (size_t i = 0; i < sizeof kAll / sizeof kAll[0]; ++i)
        for (size_t j = i + 1; j < sizeof kAll / sizeof kAll[0]; ++j)
            if (kAll[i] == kAll[j] || kAll[i] == 0) return false;
    return true;
}
static_assert(distinct(), "every record kind has a check word of its own, none 0");
} // namespace aCheckWords
#endif

#endif
