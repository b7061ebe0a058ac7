// The command line: any words (the input split at NUL bytes, at most 64) through the
// front end's parser. Every word is either used or refused with a message; the parser
// answers 0 or 1, and a refused command line always says why.
#include "Log.h"
#include "Parameters.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kWordsMax = 64;

// Counts what the parser says instead of showing it.
class QuietDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override { ++infos; }
    void error_message(const char* text) override
    {
        if (!text) std::abort();
        ++errors;
    }
    int infos = 0;
    int errors = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> words = {"Updater"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < kWordsMax; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += char(data[i]);
        }
    }
    if (!word.empty() && words.size() < kWordsMax) words.push_back(word);
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());

    QuietDisplay display;
    Parameters params;
    const int result = _get_params(display, int(argv.size()), argv.data(), &params);
    Log::DeactivatePackage(~0u); // -X switches the log's packages on for the process
    if (result != 0 && result != 1) std::abort();
    if (result == 1 && display.errors == 0) std::abort(); // refused without a reason
    return 0;
}
