/*
 * Defines display functions for fingerprints, builds and device lists whose bodies print nothing.
 */
#include "Listings.h"

void _display_fingerprint(UpdaterDisplayInterface&, const Fingerprint&) {}
void _display_builds(UpdaterDisplayInterface&, const std::map<std::string, std::string>&, uint32_t) {}
void _display_device_list(UpdaterDisplayInterface&, const std::vector<DeviceInfo>&, linkType) {}
