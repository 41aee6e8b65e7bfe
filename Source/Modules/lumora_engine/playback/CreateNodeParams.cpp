#include "lumora_engine/playback/CreateNodeParams.h"

namespace lumora::engine
{
std::unique_ptr<graph::Node> createNodeForEdit (Edit&, const CreateNodeParams&)
{
    return {};
}
} // namespace lumora::engine
