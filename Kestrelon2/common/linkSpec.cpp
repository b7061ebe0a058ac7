// Link specifiers: making, copying and freeing the 128-byte records.
#include "linkSpec.h"

#include <cstdlib>
#include <cstring>

linkSpec* aLinkSpec_Create(linkType type)
{
    linkSpec* spec = static_cast<linkSpec*>(std::calloc(1, sizeof(linkSpec)));
    if (spec) spec->type = type;
    return spec;
}

linkSpec* aLinkSpec_Copy(const linkSpec* src)
{
    if (!src) return nullptr;
    linkSpec* spec = static_cast<linkSpec*>(std::malloc(sizeof(linkSpec)));
    if (spec) std::memcpy(spec, src, sizeof(linkSpec));
    return spec;
}

aErr aLinkSpec_Destroy(linkSpec** spec)
{
    if (!spec || !*spec) return aErrParam;
    std::free(*spec);
    *spec = nullptr;
    return aErrNone;
}
