// Link kinds and the link specifier: the single description from which a link to a module
// is created. The 128-byte image of a linkSpec also travels on the wire, so its layout is
// fixed.
#ifndef KESTRELON2_LINKSPEC_H
#define KESTRELON2_LINKSPEC_H

#include "aError.h"

#include <stddef.h>
#include <stdint.h>

typedef uint32_t linkType;
enum {
    INVALID = 0,
    USB = 1,
    TCPIP = 2,
    SERIAL = 3,
    NODARA = 4,
    NODARA_USB = 5,
    NODARA_TCPIP = 6,
    NODARA_SERIAL = 7,
};

static inline bool isNODARA(linkType type)
{
    return type >= NODARA && type <= NODARA_SERIAL;
}

#define LINKSPEC_SIZE 128
#define LINKSPEC_PORT_NAME_SIZE 100

// All words little-endian on the wire; bytes no field covers are zero. The fields at
// offsets 24 and 28 overlay each other by type (anonymous unions, so each reads by its
// own name).
typedef struct linkSpec {
    uint32_t type;              // offset 0
    uint32_t serial_num;        // offset 4
    uint32_t module;            // offset 8
    uint32_t router;            // offset 12
    uint32_t router_serial_num; // offset 16
    uint32_t model;             // offset 20, low 8 bits significant
    union {                     // offset 24, by type
        uint32_t usb_id;
        uint32_t ip_address; // in_addr, network byte order
        uint32_t baud_rate;
    };
    union { // offset 28
        uint32_t ip_port;
        char port_name[LINKSPEC_PORT_NAME_SIZE];
    };
} linkSpec;

static_assert(sizeof(linkSpec) == LINKSPEC_SIZE, "linkSpec is a 128-byte record");
static_assert(offsetof(linkSpec, usb_id) == 24 && offsetof(linkSpec, ip_port) == 28,
              "the overlaid fields keep their wire offsets");

// New zero-filled record of the given type, freed with aLinkSpec_Destroy; NULL when memory
// runs out.
linkSpec* aLinkSpec_Create(linkType type);
// New copy of the 128 bytes of src, freed with aLinkSpec_Destroy. src may be NULL (then
// NULL); NULL also when memory runs out.
linkSpec* aLinkSpec_Copy(const linkSpec* src);
// Frees *spec and sets *spec to NULL. spec may be NULL.
// Returns aErrNone; aErrParam when spec or *spec is NULL (nothing is freed).
aErr aLinkSpec_Destroy(linkSpec** spec);

#endif
