// Inputs the fuzzers once broke, replayed through the properties they broke:
// LF and CR LF line ends give one report, and neither block sizes nor the
// sizes of the pieces the input arrives in change it.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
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
        // The fuzz targets take their first bytes as options; every size of
        // block is tried here instead.
        std::string lf = input.size() > 4 ? input.substr(4) : std::string();
        lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
        std::string crlf;
        for (char c : lf) {
            if (c == '\n')
                crlf += '\r';
            crlf += c;
        }
        const RunResult whole = summarise(lf);
        for (std::size_t block : {1UL, 2UL, 3UL, 7UL, 286UL, 1023UL, 1024UL, 1025UL}) {
            SCOPED_TRACE(block);
            const RunResult lf_blocks = summarise(lf, block);
            const RunResult crlf_blocks = summarise(crlf, block);
            EXPECT_EQ(lf_blocks.output, whole.output);
            EXPECT_EQ(crlf_blocks.output, whole.output);
            EXPECT_EQ(crlf_blocks.status, whole.status);
        }
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}

} // namespace
