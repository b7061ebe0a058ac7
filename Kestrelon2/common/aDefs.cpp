// Model names of the module family and the library's feature table.
#include "aDefs.h"

namespace {

// Holds two constant tables, model names looked up by code and library features reached by index,
// and the functions that read them. Both are static, so the returned pointers stay valid and are
// not to be freed.
struct sModelEntry {
    uint8_t code;
    const char* name;
};

const sModelEntry sModels[] = {
    {4, "KX-Hub-A4"},      {5, "KX-Hub-B7"},     {13, "KX-Relay-8"},  {14, "KX-Switch-S2"},
    {15, "KX-Digital-16"}, {16, "KX-Analog-4"},  {17, "KX-Power-2"},  {18, "KX-Router-1"},
    {19, "KX-Hub-C8"},     {20, "KX-Serial-2"},  {21, "KX-Load-1"},   {22, "KX-Thermo-4"},
    {23, "KX-Hub-D4"},     {24, "KX-Switch-S4"}, {25, "KX-Bridge-2"}, {26, "KX-Meter-3"},
    {27, "KX-Hub-E12"},
};

const aFeature sFeatures[] = {
    {"VERSION", "Version Query API"},
};

} // namespace

const char* aDefs_GetModelName(uint8_t model)
{
    // Searched entry by entry because the codes have gaps: 5 is followed by 13.
    for (const sModelEntry& entry : sModels) {
        if (entry.code == model) {
            return entry.name;
        }
    }
    return aDEFS_UNKNOWN_MODEL_NAME;
}

size_t aDefs_GetFeatureCount(void)
{
    // Computed from the table, so a new feature needs only a new row.
    return sizeof(sFeatures) / sizeof(sFeatures[0]);
}

const aFeature* aDefs_GetFeature(size_t index)
{
    return index < aDefs_GetFeatureCount() ? &sFeatures[index] : nullptr;
}
