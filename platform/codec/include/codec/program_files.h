#pragma once

// Where a program's companion file (a helper program, a module) is looked
// for: beside the running program, then in the folder it was installed
// to. Never a name from the environment or from input. Header only, for
// the programs' small starts, which link nothing of codec.

#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace platform {

// The folder of the running program as the system has it (bytes, without
// its last "/"); none without /proc.
inline std::optional<std::string> runningProgramFolder()
{
    char link[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link);
    if (n <= 0 || std::size_t(n) >= sizeof link)
        return std::nullopt;
    const std::string exe(link, std::size_t(n));
    const std::size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
        return std::nullopt;
    return exe.substr(0, slash);
}

inline std::vector<std::string> companionPaths(std::string_view name, std::string_view installedFolder)
{
    std::vector<std::string> paths;
    if (const std::optional<std::string> folder = runningProgramFolder())
        paths.push_back(*folder + "/" + std::string(name));
    const std::string installed = std::string(installedFolder) + "/" + std::string(name);
    if (paths.empty() || paths.front() != installed)
        paths.push_back(installed);
    return paths;
}

} // namespace platform
