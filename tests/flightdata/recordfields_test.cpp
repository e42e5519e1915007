#include "recordfields.h"
#include <gtest/gtest.h>
TEST(RecordFields, Sizes) {}
