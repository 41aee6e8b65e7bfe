#pragma once

namespace lumora
{
/** The builder that turns a graph snapshot into one processing graph. The graph
    owns one, made by its engine node factory, and hands it out to the render
    orchestration. */
class IUnifiedGraphBuilder
{
public:
    virtual ~IUnifiedGraphBuilder() = default;

    /** Whether the builder works in insert mode (the graph hosted as one plug-in
        of an edit track). */
    virtual bool isInsertMode() const = 0;
};
} // namespace lumora
