#pragma once

#include <cstdint>

namespace LumoraNodes
{
enum class MacroBindability : std::int32_t
{
    NotBindable = 0,
    Bindable = 1
};

enum class MacroSafety : std::int32_t
{
    RtSafe = 0,
    RenderOnly = 1,
    Blocked = 2
};

/** How a macro may drive one parameter of a node: only a bindable parameter that
    is not blocked. */
struct MacroParamClass
{
    MacroBindability bindability = MacroBindability::NotBindable;
    MacroSafety safety = MacroSafety::RenderOnly;

    bool operator== (const MacroParamClass& other) const noexcept
    {
        return bindability == other.bindability && safety == other.safety;
    }
};
} // namespace LumoraNodes
