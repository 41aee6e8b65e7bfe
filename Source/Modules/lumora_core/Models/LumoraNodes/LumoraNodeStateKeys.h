#pragma once

// Type and property names of a node's own state tree. They are part of saved
// graphs and presets: never rename them.

namespace LumoraNodes::NodeStateKeys
{
/** Type of the tree written by LumoraNode::saveState. */
inline constexpr const char* kNodeTreeType = "LumoraNode";

inline constexpr const char* kNodeId = "nodeId";
inline constexpr const char* kNodeType = "nodeType";
inline constexpr const char* kDisplayName = "displayName";
inline constexpr const char* kPositionX = "positionX";
inline constexpr const char* kPositionY = "positionY";
inline constexpr const char* kSizeX = "sizeX";
inline constexpr const char* kSizeY = "sizeY";
inline constexpr const char* kSelected = "selected";
inline constexpr const char* kZOrder = "zOrder";
inline constexpr const char* kCustomData = "customData";

// Older names, still written beside the current ones and read when those are missing.
inline constexpr const char* kLegacyName = "name";
inline constexpr const char* kLegacyX = "x";
inline constexpr const char* kLegacyY = "y";
inline constexpr const char* kLegacyWidth = "width";
inline constexpr const char* kLegacyHeight = "height";
} // namespace LumoraNodes::NodeStateKeys
