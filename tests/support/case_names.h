// Parameterized cases named by what they hold, so a failure reads "…/no_host" rather than
// "…/7" and a case keeps its name when others are added before it.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace quill::test {

// The case's `name` made into a test name: each run of characters other than ASCII letters and
// digits becomes one "_".
struct NamedByWhatItHolds {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        std::string out;
        bool gap = false;
        for (const char c : std::string(info.param.name)) {
            if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
                if (gap && !out.empty()) {
                    out += '_';
                }
                out += c;
                gap = false;
            } else {
                gap = true;
            }
        }
        return out.empty() ? "unnamed_" + std::to_string(info.index) : out;
    }
};

}  // namespace quill::test
