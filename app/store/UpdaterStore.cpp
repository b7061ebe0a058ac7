/*
 * Manages a root directory with a folder for each device, and reads and writes the files inside
 * those folders. Lookups hand a callback and a small state struct on the caller's stack to
 * aDirectory_List; the callbacks filter by the entry's own name and turn matches into items or
 * serial numbers. An item joins its base path and name for each access, and asks FolderProblem
 * before it loads settings, reads a bird file or writes, so that a linked folder is not followed.
 * History is kept by reading the whole file, adding a line and replacing the file through
 * WriteFile.
 */
#include "UpdaterStore.h"
#include "TextFormat.h"

#include "AtomicFile.h"
#include "Log.h"
#include "aDirectory.h"
#include "aFile.h"
#include "RegularFile.h"
#include "path.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>

namespace {

// A module folder must be a folder of its own: a symbolic link would send every file of
// the module to wherever it points.
void _ensure_module_directory(const std::string& path)
{
    const std::string why = DescribeOwnFolderProblem(path);
    // Matched by exact text, so this must stay in step with the wording of
    // DescribeOwnFolderProblem. Other answers pass on purpose: _ensure_directory, called next,
    // creates a missing folder and throws for a plain file.
    if (why == "is a symbolic link")
        throw std::runtime_error("UpdaterStore: module folder " + path + " " + why);
}

void _ensure_directory(const std::string& path)
{
    if (aDirectory_Exists(path.c_str())) {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
        return;
    }
    if (aFile_Exists(path.c_str()))
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    aErr e = aDirectory_Ensure(path.c_str(), UpdaterStore::DIRECTORY_MODE);
    if (e != aErrNone)
        throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                 std::to_string(static_cast<int>(e)));
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

// Splits a listed full path into the directory part and the entry's own name.
void _split(const char* full, std::string& dir, std::string& name)
{
    // "/a/b/c" gives dir "/a/b" and name "c". A path ending in a slash gives an empty name, which
    // the callbacks below pass over.
    const char* slash = std::strrchr(full, '/');
    if (!slash) {
        dir.clear();
        name = full;
        return;
    }
    dir.assign(full, static_cast<size_t>(slash - full));
    name = slash + 1;
}

store_item_t _kind(const aDirectoryListData* entry)
{
    return entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
}

// Borrows the caller's name and item, so it must not outlive the FindDevice call that fills it.
// item may be null when just the presence matters.
struct FindState {
    const std::string* sought;
    UpdaterStoreItem* item;
    bool found;
};

bool _find_item(const aDirectoryListData* entry, void* ref)
{
    FindState* state = static_cast<FindState*>(ref);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             static_cast<int>(entry->isDirectory), static_cast<int>(entry->size),
             state->sought->c_str());
    std::string dir, name;
    _split(entry->path, dir, name);
    // The entry's own name must be the one sought: a test on the whole path would also
    // match text in the root's own path.
    if (name == "." || name == ".." || name != *state->sought) return true;
    state->found = true;
    // This constructor loads settings by default, so a match may create the entry's .settings
    // file. With a null item nothing is loaded or made.
    if (state->item) *state->item = UpdaterStoreItem(dir, name, _kind(entry));
    return false;
}

struct ListState {
    std::vector<UpdaterStoreItem>* items;
};

bool _find_items(const aDirectoryListData* entry, void* ref)
{
    ListState* state = static_cast<ListState*>(ref);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path,
             static_cast<int>(entry->isDirectory), static_cast<int>(entry->size));
    std::string dir, name;
    _split(entry->path, dir, name);
    // Leaves out "." and ".." and also the store's own .settings and .history files.
    if (name.empty() || name[0] == '.') return true;
    // A listed file has no settings of its own: nothing is loaded (or made) for it.
    state->items->push_back(UpdaterStoreItem(dir, name, _kind(entry), false));
    return true;
}

struct DeviceListState {
    std::vector<uint32_t>* serials;
};

bool _find_devices(const aDirectoryListData* entry, void* ref)
{
    DeviceListState* state = static_cast<DeviceListState*>(ref);
    if (!entry->isDirectory) return true;
    std::string dir, name;
    _split(entry->path, dir, name);
    // Exactly eight hex digits always fit in 32 bits, so the conversion below cannot overflow:
    // "40F5849A" gives 0x40F5849A. Lower-case digits are accepted too.
    if (name.size() != 8) return true;
    for (char c : name)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return true;
    state->serials->push_back(static_cast<uint32_t>(std::strtoul(name.c_str(), nullptr, 16)));
    return true;
}

// One field of a history line: no tabs or line ends inside it.
std::string _history_field(const std::string& text)
{
    // Replaces character for character; a stray tab would otherwise shift the columns after it,
    // and a line end would split the entry in two.
    std::string field = text;
    for (char& c : field)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return field;
}

// Local time as "YYYY-MM-DD HH:MM:SS".
std::string _history_time()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[32] = "";
    // When the time cannot be converted, text keeps its empty start value and the line gets an
    // empty time field.
    if (localtime_r(&now, &local)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string _history_path(const UpdaterStoreItem& item)
{
    return BuildPath(item.basePath, item.name, UpdaterStore::HISTORY_FILENAME);
}

} // namespace

// Builds seven fields with six tabs between them and no line feed, which AppendHistory adds. The
// code and its name share one field, parted by a space. An empty from or to becomes "-", while an
// empty note stays empty. Seconds are rounded to three decimals: 12.3456 becomes "12.346".
std::string FormatHistoryLine(const HistoryEntry& entry, const std::string& time)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", entry.seconds);
    return _history_field(time) + "\t" + _history_field(entry.command) + "\t" +
           _history_field(entry.from.empty() ? "-" : entry.from) + "\t" +
           _history_field(entry.to.empty() ? "-" : entry.to) + "\t" + std::to_string(entry.code) +
           " " + aError_GetErrorText(entry.code) + "\t" + seconds + "\t" +
           _history_field(entry.note);
}

UpdaterStoreItem::UpdaterStoreItem(const std::string& base, const std::string& entry,
                                   store_item_t itemKind, bool loadSettings)
    : basePath(base), name(entry), kind(itemKind)
{
    if (!loadSettings) return;
    const std::string settingsPath = BuildPath(base, entry, KeyValueStore::DEFAULT_FILENAME);
    // Has to precede Load, which would create a missing settings file inside whatever folder the
    // path leads to. The call relies on basePath, name and kind, already set by the initializer
    // list.
    const std::string why = FolderProblem();
    if (!why.empty()) {
        // Neither read nor made through a folder that is not the module's own.
        settings.path = settingsPath;
        // Setting problem by hand makes later saves of these settings refuse, just as after a
        // failed Load.
        settings.problem = why;
        Log::log(DEBUG_Updater, "UpdaterStore: %s\n", why.c_str());
        return;
    }
    settings.Load(settingsPath.c_str());
}

std::string UpdaterStoreItem::FolderProblem() const
{
    if (kind != STORE_ITEM_DIRECTORY || !IsValid()) return std::string();
    const std::string folder = BuildPath(basePath, name);
    const std::string why = DescribeOwnFolderProblem(folder);
    // A missing folder is no problem, since it may still be created. The text is compared exactly,
    // as in _ensure_module_directory.
    if (why.empty() || why == "does not exist") return std::string();
    return "Module folder " + folder + " " + why;
}

std::string UpdaterStoreItem::FileProblem(const std::string& fileName) const
{
    const std::string folder = FolderProblem();
    // The folder is judged first and its reason wins; the file is looked at once the folder has
    // passed.
    if (!folder.empty()) return folder;
    const std::string path = BuildPath(basePath, name, fileName);
    const std::string why = DescribeReplacedFileProblem(path);
    return why.empty() ? why : path + " " + why;
}

aErr UpdaterStoreItem::WriteFile(const std::string& fileName, const uint8_t* data,
                                 size_t count) const
{
    // Refused even when count is 0, so an empty file needs a non-null pointer.
    if (!data) return aErrNotFound;
    const std::string path = BuildPath(basePath, name, fileName);
    const std::string why = FileProblem(fileName);
    if (!why.empty()) {
        Log::log(DEBUG_Updater, "UpdaterStore: not writing [%s]: %s\n", path.c_str(), why.c_str());
        // Set after the log call, which might change errno. The same value stands for any reason
        // FileProblem gives, so the log holds the detail.
        errno = ELOOP;
        return aErrNotFound;
    }
    aErr e = AtomicWriteFile(path, data, count);
    if (e != aErrNone)
        Log::log(DEBUG_Updater, "UpdaterStore: Error (%d) writing [%s] (%d)\n", static_cast<int>(e),
                 path.c_str(), errno);
    return e;
}

// Checks the folder, reads the file whole, tests the signature and then decodes, so the exception
// text tells a file that is no bird from one whose contents fail to load.
BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& fileName) const
{
    const std::string path = BuildPath(basePath, name, fileName);
    const std::string folder = FolderProblem();
    if (!folder.empty()) throw std::runtime_error("Invalid bird " + path + ": " + folder);
    std::string bytes, why;
    // A missing file gives the bare "Invalid bird PATH"; other read failures add their reason.
    if (!ReadRegularFile(path, FileLinks::Refuse, BirdFile::MAX_FILE_BYTES, bytes, why))
        throw std::runtime_error("Invalid bird " + path + (errno == ENOENT ? "" : ": " + why));
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    if (!BirdFile::HasSignature(data, bytes.size()))
        throw std::runtime_error("Invalid bird " + path);
    BirdFile bird;
    // LoadBytes is given just the bytes, so the path is filled in here.
    bird.path = path;
    if (!bird.LoadBytes(data, bytes.size())) throw std::runtime_error("Failed to load bird data");
    return bird;
}

aErr UpdaterStoreItem::AppendHistory(const HistoryEntry& entry) const
{
    if (!IsValid()) return aErrNotFound;
    std::string text, why;
    // A missing history is no error: the file then starts with this entry. One larger than
    // MAX_HISTORY_BYTES counts as unreadable and gets no new line.
    if (!ReadRegularFile(_history_path(*this), FileLinks::Refuse, MAX_HISTORY_BYTES, text, why) &&
        errno != ENOENT) {
        // Replacing a history that could not be read whole would lose its lines.
        Log::log(DEBUG_Updater, "UpdaterStore: not appending to [%s]: %s\n",
                 _history_path(*this).c_str(), why.c_str());
        return aErrNotFound;
    }
    // Closes an unfinished last line so that the new entry does not run into it: "a\nb" becomes
    // "a\nb\n" first.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += FormatHistoryLine(entry, _history_time()) + "\n";
    // WriteFile also makes the folder and link checks for the append.
    return WriteFile(UpdaterStore::HISTORY_FILENAME, reinterpret_cast<const uint8_t*>(text.data()),
                     text.size());
}

std::vector<std::string> UpdaterStoreItem::ReadHistory() const
{
    std::vector<std::string> lines;
    if (!IsValid()) return lines;
    std::string text, why;
    // A refused folder or unreadable file gives the same empty result as no history; callers
    // needing the reason must ask FolderProblem.
    if (!FolderProblem().empty() ||
        !ReadRegularFile(_history_path(*this), FileLinks::Refuse, MAX_HISTORY_BYTES, text, why))
        return lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

UpdaterStore::UpdaterStore(const std::string& root, bool ensureRoot) : basePath(root)
{
    if (ensureRoot) _ensure_directory(basePath);
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial)
{
    return AddDevice(SerialNumberText(serial));
}

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name)
{
    // The link test comes first because _ensure_directory accepts whatever aDirectory_Exists
    // reports as a directory, which could include a link to one.
    _ensure_module_directory(BuildPath(basePath, name));
    _ensure_directory(BuildPath(basePath, name));
    // Loads the settings, creating .settings when missing, so the folder must exist by now.
    return UpdaterStoreItem(basePath, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item) const
{
    return FindDevice(SerialNumberText(serial), item);
}

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem* item) const
{
    // found starts false and is set by a match alone, so a root that cannot be listed reads as not
    // found.
    FindState state{&name, item, false};
    aDirectory_List(basePath.c_str(), _find_item, &state);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n",
             state.found ? "Found" : "Not Found", name.c_str());
    return state.found;
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) const
{
    const std::string name = SerialNumberText(serial);
    // The null item keeps this lookup from loading or creating settings. Results are appended, so
    // whatever the caller already had in items stays.
    if (!FindDevice(name, nullptr) || !DeviceProblem(serial).empty()) return true;
    ListState state{&items};
    aDirectory_List(BuildPath(basePath, name).c_str(), _find_items, &state);
    return true;
}

std::string UpdaterStore::DeviceProblem(uint32_t serial) const
{
    // Built without loading settings, so asking creates nothing. The directory kind is needed
    // because FolderProblem reports nothing for other kinds.
    return UpdaterStoreItem(basePath, SerialNumberText(serial), STORE_ITEM_DIRECTORY, false)
        .FolderProblem();
}

std::vector<uint32_t> UpdaterStore::ListDevices() const
{
    std::vector<uint32_t> serials;
    DeviceListState state{&serials};
    aDirectory_List(basePath.c_str(), _find_devices, &state);
    // Sorted as numbers, so the result does not depend on the order in which the directory is
    // listed.
    std::sort(serials.begin(), serials.end());
    return serials;
}
