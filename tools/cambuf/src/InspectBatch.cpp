#include "InspectBatch.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <thread>

#include "Mutex.h"

namespace cambuf {

namespace {

namespace fs = std::filesystem;

InspectOutcome Refused(const std::string& path, const std::string& error) {
    InspectOutcome outcome;
    outcome.path = path;
    outcome.error = error;
    return outcome;
}

// What a folder of captures holds beside them (reports, logs, pages) is not a capture: only
// JPEGs and block files are taken from folders.
bool LooksLikeCapture(const fs::path& file) {
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".jpg" || extension == ".jpeg" || extension == ".block";
}

// The captures under `folder`, sorted; false with `error` when the folder cannot be walked.
bool FilesUnder(const std::string& folder, std::vector<std::string>& files, std::string& error) {
    std::error_code code;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, code);
    std::vector<std::string> found;
    for (; !code && it != fs::recursive_directory_iterator(); it.increment(code)) {
        std::error_code typeCode;
        if (it->is_regular_file(typeCode) && LooksLikeCapture(it->path())) {
            found.push_back(it->path().string());
        }
    }
    if (code) {
        error = folder + ": " + code.message();
        return false;
    }
    if (found.empty()) {
        error = folder + ": no JPEG or block file (*.jpg, *.jpeg, *.block) in this folder";
        return false;
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

}  // namespace

bool IsFolder(const std::string& path) {
    std::error_code code;
    return fs::is_directory(path, code);
}

std::vector<std::string> ExpandInputs(const std::vector<std::string>& inputs,
                                      std::vector<InspectOutcome>& refused) {
    std::vector<std::string> files;
    for (const std::string& input : inputs) {
        std::string error;
        if (input != "-" && IsFolder(input)) {
            if (!FilesUnder(input, files, error)) {
                refused.push_back(Refused(input, error));
            }
        } else {
            // Files, standard input and names that do not exist alike: reading them tells why.
            files.push_back(input);
        }
    }
    return files;
}

std::vector<InspectOutcome> InspectAll(const std::vector<std::string>& paths,
                                       const InspectOneFn& inspectOne, size_t threads,
                                       std::ostream* progress) {
    std::vector<InspectOutcome> outcomes(paths.size());
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    base::Mutex progressMutex;  // one writer of the progress line at a time
    const auto work = [&] {
        for (size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1)) {
            outcomes[i] = inspectOne(paths[i]);
            const size_t finished = done.fetch_add(1) + 1;
            if (progress != nullptr) {
                base::MutexLocker lock(progressMutex);
                *progress << "\rinspect: " << finished << '/' << paths.size() << " files"
                          << std::flush;
            }
        }
    };
    const size_t workers = std::max<size_t>(1, std::min(threads, paths.size()));
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    for (size_t i = 1; i < workers; ++i) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer helpers than asked: the calling thread still does the rest
        }
    }
    work();
    for (std::thread& thread : pool) {
        thread.join();
    }
    if (progress != nullptr && !paths.empty()) {
        *progress << "\n" << std::flush;
    }
    return outcomes;
}

}  // namespace cambuf
