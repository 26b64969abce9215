/*
 * The main program of every test executable: GoogleTest's, and a check
 * that no test leaves a process running.  Each test's descendants that were
 * not there when it began (processes of a suite's shared daemon are) are
 * killed and reaped at its end, and the test fails if any was still alive;
 * at a suite's end, the same for everything.
 */
#include "descendants.h"

#include <gtest/gtest.h>

namespace {

std::string listed(const std::vector<std::string> &processes)
{
    std::string text;
    for (const std::string &p : processes)
        text += "\n  " + p;
    return text;
}

class LeftoverCheck : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { kept_ = trv_test::descendant_groups(); }

    void OnTestEnd(const ::testing::TestInfo &) override
    {
        std::vector<std::string> left = trv_test::end_descendants(kept_);
        if (!left.empty())
            ADD_FAILURE() << "processes the test left running (now killed):" << listed(left);
    }

    void OnTestSuiteEnd(const ::testing::TestSuite &) override
    {
        std::vector<std::string> left = trv_test::end_descendants();
        if (!left.empty())
            ADD_FAILURE() << "processes the test suite left running (now killed):" << listed(left);
    }

    std::set<pid_t> kept_;
};

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!trv_test::become_subreaper()) {
        fprintf(stderr, "cannot become a subreaper\n");
        return 1;
    }
    /* Appended last, it hears of a test's end first, before the result is
     * printed. */
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverCheck);
    return RUN_ALL_TESTS();
}
