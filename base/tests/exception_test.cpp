/*
 * Checks that a default-made exception describes itself as a lone colon.
 */
#include "base/exception.h"

#include <gtest/gtest.h>

TEST(Exception, Placeholder) { EXPECT_EQ(vexa::exception().description(), ":"); }
