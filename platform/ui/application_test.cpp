#include <gtest/gtest.h>

#include "testing/ui/ui_fixture.h"

static auto* const QtEnv = testing::AddGlobalTestEnvironment(new mtest::TQtEnvironment);
