#include "Updater.h"
#include "UpdaterStore.h"

#include <stdexcept>

std::unique_ptr<UpdaterStore>
_createUpdaterStore(EventReporter& events, const std::string& storeDirectory, const char* caller)
{
    try {
        return std::make_unique<UpdaterStore>(storeDirectory);
    } catch (const std::runtime_error& e) {
        events.message(kLevelError, "Failed to Create UpdaterStore in: %s - Exception: %s",
                       caller ? caller : "", e.what());
        return nullptr;
    }
}
