// Module model codes and names, and the library's feature table.
#ifndef KESTRELON2_ADEFS_H
#define KESTRELON2_ADEFS_H

#include <stddef.h>
#include <stdint.h>

#define aDEFS_UNKNOWN_MODEL_NAME "Unknown"

// Display name of a module model; "Unknown" for a code without a name. Never NULL.
const char* aDefs_GetModelName(uint8_t model);

// One optional capability of the library, as listed by aVersion_GetFeatureList.
typedef struct aFeature {
    const char* name;
    const char* description;
} aFeature;

// Number of entries of the feature table.
size_t aDefs_GetFeatureCount(void);

// Entry index of the feature table; NULL when index is out of range.
const aFeature* aDefs_GetFeature(size_t index);

#endif
