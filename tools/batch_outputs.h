#pragma once

// The files a batch writes: each named by one line only, so that the first
// of two lines naming one output is the card written however the cards are
// scheduled.

#include <optional>
#include <string>
#include <unordered_map>

class BatchOutputs {
public:
    // Relative outputs are taken from the current folder as it is now.
    BatchOutputs();

    // Claims `output` (bytes, as a line names it) for batch line `line`.
    // Returns the earlier line that already claimed the same file by its
    // absolute path, or none when the claim is new.
    std::optional<long long> claim(const std::string &output, long long line);

private:
    std::string workingFolder_;
    std::unordered_map<std::string, long long> claimed_;
};
