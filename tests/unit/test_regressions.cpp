// Inputs the fuzzers once broke, replayed through the properties they broke:
// LF and CR LF line ends give one report, and neither block sizes nor the
// sizes of the pieces the input arrives in change it; raw compressed bytes
// (files named compressed-*) end in a report and a status either way.
#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(FuzzRegressions, KeepTheirProperties)
{
    int replayed = 0;
    for (const auto &entry : std::filesystem::directory_iterator(VESTREL_REGRESSIONS_DIR)) {
        SCOPED_TRACE(entry.path().string());
        const std::string input = read_file(entry.path());
        if (entry.path().filename().string().starts_with("compressed-")) {
            // Raw bytes for the compressed path, whole and in pieces.
            const Summary whole = summarise(input);
            EXPECT_TRUE(whole.status == 0 || whole.status == 1);
            EXPECT_EQ(summarise(MemorySource{input, 3}, 1025).status, whole.status);
            ++replayed;
            continue;
        }
        // The fuzz targets take their first bytes as options; here every
        // block size of note is tried instead, in whole reads and in pieces.
        const std::string_view log =
            std::string_view(input).substr(std::min<std::size_t>(4, input.size()));
        for (std::size_t block : {1UL, 2UL, 3UL, 7UL, 286UL, 1023UL, 1024UL, 1025UL}) {
            SCOPED_TRACE(block);
            EXPECT_TRUE(reports_agree(log, block, 0));
            EXPECT_TRUE(reports_agree(log, block, 0x9e3779b9U));
        }
        ++replayed;
    }
    EXPECT_GT(replayed, 0); // the directory was found
}

} // namespace
