#include "worker/base64.h"

#include <gtest/gtest.h>

TEST(Base64, EmptyEncodesToEmpty) { EXPECT_EQ(base64_encode(""), ""); }
