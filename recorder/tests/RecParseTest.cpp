#include "RecParse.h"

#include <gtest/gtest.h>

TEST(RecParse, Placeholder) { EXPECT_TRUE(CRecParse::IsPlainName("a", 10)); }
