/*
 * Copies the URL and store path, and borrows the display.
 */
#include "Updater.h"

Updater::Updater(const std::string& url, const std::string& storeDirectory,
                 UpdaterDisplayInterface& display)
    : m_url(url), m_storeDirectory(storeDirectory), m_display(display)
{
}
