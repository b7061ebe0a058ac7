// Engine operations whose flows are not built yet. Each reports failure so that the front
// end maps it to exit status 1.
#include "Updater.h"

bool Updater::Get_Fingerprint(Fingerprint&, const std::string&, uint32_t, const std::string&,
                              uint32_t, bool)
{
    m_display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Fingerprint reading is not available");
    return false;
}

bool Updater::Recover_Firmware(const std::string&, uint32_t, uint32_t, uint32_t, const std::string&,
                               bool)
{
    m_display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Recovery is not available");
    return false;
}
