// main() of the test programs that link the library's code directly: the
// program's own module stands in for the library's (it carries the same
// string table and version resource).
#include <gtest/gtest.h>
#include "config/Settings.h"

int main(int argc, char** argv)
{
    g_hInstance = GetModuleHandleA(nullptr);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
