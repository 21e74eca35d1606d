#pragma once

// Runs a program with arguments (no shell) and collects its exit status and output, and a
// scratch folder that goes away with the test.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace cambuf_test {

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cambuf-test-XXXXXX");
        char* made = mkdtemp(pattern.data());
        if (made != nullptr) {
            m_path = made;
        }
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!m_path.empty()) {
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool Ok() const { return !m_path.empty(); }
    std::string File(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

struct RunResult {
    int status = -1;  // exit status; -1 when the program could not run or was killed
    std::string out;
    std::string err;
};

inline std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs `args` with its output collected; its standard input is `inputPath` when one is given,
// this process's otherwise.
inline RunResult RunProgram(const std::vector<std::string>& args,
                            const std::string& inputPath = "") {
    RunResult result;
    ScratchDir scratch;
    if (!scratch.Ok() || args.empty()) {
        return result;
    }
    const std::string outPath = scratch.File("stdout");
    const std::string errPath = scratch.File("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (!inputPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return result;
    }
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    }
    result.out = ReadText(outPath);
    result.err = ReadText(errPath);
    return result;
}

// The program an environment variable names (the build's own, set by the test registration),
// or `fallback` found on PATH.
inline std::string EnvOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

inline RunResult Cambuf(std::vector<std::string> args, const std::string& inputPath = "") {
    args.insert(args.begin(), EnvOr("CAMBUF", "cambuf"));
    return RunProgram(args, inputPath);
}

inline RunResult Exiftool(std::vector<std::string> args) {
    args.insert(args.begin(), EnvOr("EXIFTOOL", "exiftool"));
    return RunProgram(args);
}

}  // namespace cambuf_test
