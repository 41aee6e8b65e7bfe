/*
 * Checks that "1", "true" and "yes", in the letter cases listed and with spaces around "1", switch
 * a flag on, while the other listed values and a null name do not.
 */
#include <gtest/gtest.h>

#include "LumoraTestSupport.h"
#include "utils/LumoraEnvironment.h"

using lumora::environment::isTruthyEnvFlag;
using lumora::test::ScopedEnv;

TEST (EnvironmentSwitches, TruthyValuesAndNot)
{
    struct Case { const char* value; bool on; };
    const Case cases[] = {
        { nullptr, false }, { "", false }, { "   ", false }, { "0", false },
        { "1", true }, { " 1 ", true }, { "true", true }, { "TRUE", true }, { "True", true },
        { "yes", true }, { "YES", true },
        { "on", false }, { "y", false }, { "2", false }, { "enabled", false }, { "1.0", false },
    };

    for (const auto& c : cases)
    {
        // A null value stands for an unset variable.
        ScopedEnv env ("LUMORA_TEST_SWITCH", c.value);
        EXPECT_EQ (isTruthyEnvFlag ("LUMORA_TEST_SWITCH"), c.on) << (c.value ? c.value : "<unset>");
    }

    EXPECT_FALSE (isTruthyEnvFlag (nullptr));
}
