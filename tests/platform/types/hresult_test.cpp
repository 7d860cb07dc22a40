/*
 * Checks that ERROR_SUCCESS maps to S_OK and that S_FALSE still counts as success.
 */
#include "platform/types/hresult.h"

#include <gtest/gtest.h>

TEST(HResult, Win32ErrorsMapIntoTheWin32Facility) {
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
}
