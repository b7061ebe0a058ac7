#include "Updater.h"

Updater::Updater(const std::string& url, const std::string& storeDirectory, UpdaterEventSink& sink)
    : m_sink(sink)
{
    m_config.url = url;
    m_config.storeDirectory = storeDirectory;
}

EventReporter Updater::reporter(uint32_t serialNumber, const std::string& port) const
{
    EventDevice device;
    device.serialNumber = serialNumber;
    device.port = port;
    return EventReporter(m_sink, device);
}
